// The configuration of the updater's end-to-end build (tarnwick-updatetest), never shipped: it
// reports version 0.0.1, takes the two endpoints and the CA of a local test server from the
// environment (TW_UPDATETEST_MIRROR, TW_UPDATETEST_GITHUB, TW_UPDATETEST_CA) and verifies archives
// with the public key made when the build folder was configured (TW_UPDATETEST_PUBKEY).

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/build_config.h"

namespace tarnwick::build_config {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

std::string_view version() { return "0.0.1"; }

std::string_view shell_config_text() {
  static const std::string text = [] {
    nlohmann::json doc = {
        {"productName", "Tarnwick"},
        {"identifier", "com.fenwold.tarnwick"},
        {"plugins",
         {{"updater",
           {{"endpoints", {env("TW_UPDATETEST_MIRROR"), env("TW_UPDATETEST_GITHUB")}},
            {"pubkey", TW_UPDATETEST_PUBKEY}}}}},
    };
    return doc.dump(2);
  }();
  return text;
}

std::optional<std::string> updater_ca_file() {
  std::string ca = env("TW_UPDATETEST_CA");
  if (ca.empty()) return std::nullopt;
  return ca;
}

}  // namespace tarnwick::build_config
