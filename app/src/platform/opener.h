#pragma once
// The system opener through GIO: default applications for links, and the file manager for revealing.
// This header includes no GIO header.

#include "documents/external_open.h"

namespace tarnwick::platform {

class GioOpener : public external_open::Opener {
 public:
  // Launches the default application of the URI's scheme, detached.
  std::optional<std::string> open_uri(std::string_view uri) override;
  // Asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems) to show the item
  // selected; without such a service, opens the folder that holds it.
  std::optional<std::string> reveal(const std::filesystem::path& canonical_path) override;
};

}  // namespace tarnwick::platform
