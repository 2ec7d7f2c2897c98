#pragma once
// The desktop's default-application table (mimeapps.list), reached through GIO. This header
// includes no GIO header.

#include <filesystem>
#include <optional>
#include <string>

#include "agents/default_app.h"

namespace tarnwick::platform {

// The application's desktop entry: Exec is `exe` quoted as the Desktop Entry rules ask, with %F;
// none when the path cannot be written there (a control character).
std::optional<std::string> desktop_entry(const std::filesystem::path& exe);

class GioHandlers : public default_app::Handlers {
 public:
  std::optional<std::string> default_handler(std::string_view type) override;
  // Making this application the default first writes its desktop entry into
  // $XDG_DATA_HOME/applications and takes the application from that file, so the entry's freshly
  // written state is what is registered. Returns once GIO reports the new default (at most 1 s).
  std::optional<std::string> set_handler(std::string_view type, std::string_view id) override;
};

}  // namespace tarnwick::platform
