// The shipped build's configuration. The endpoint hosts and the public key are the product
// maker's; the key verifies update archives and is public by nature (the signing key never lives
// in this repository).

#include "core/build_config.h"
#include "twick/version.h"

namespace tarnwick::build_config {

namespace {
constexpr std::string_view kShellConfig = R"({
  "productName": "Tarnwick",
  "identifier": "com.fenwold.tarnwick",
  "plugins": {
    "updater": {
      "endpoints": [
        "https://updates.fenwold.com/tarnwick/latest-v2.json",
        "https://github.com/fenwold/tarnwick/releases/latest/download/latest-v2.json"
      ],
      "pubkey": "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0Q2MTA3OTJEMkQ3NTdGNgpSV1QyVjlmU2tnZGhmUlJrSUxxOFVHd2NwbERTOTYybUxvY0FoWDQyYWk5OHRUZjFZNXB3QUIrNAo="
    }
  }
})";
}  // namespace

std::string_view version() { return twick::kVersion; }
std::string_view shell_config_text() { return kShellConfig; }
std::optional<std::string> updater_ca_file() { return std::nullopt; }

}  // namespace tarnwick::build_config
