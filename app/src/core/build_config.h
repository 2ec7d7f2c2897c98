#pragma once
// What a build carries as its own: the version it reports, the shell configuration document
// (identity and the updater's "plugins.updater": endpoints and public key) and, in test builds
// only, a CA bundle the updater trusts besides the system store.
//
// The shipped values live in config/shipped_config.cpp (its own library); a test build links its
// own definitions of these three functions instead (config/updatetest_config.cpp).

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::build_config {

std::string_view version();
std::string_view shell_config_text();
std::optional<std::string> updater_ca_file();

}  // namespace tarnwick::build_config
