#pragma once
// The freedesktop Trash, reached through GIO. This header includes no GIO header.

#include "documents/fs_commands.h"

namespace tarnwick::platform {

// Moves items to the Trash of the volume they are on (the user's home Trash under
// $XDG_DATA_HOME/Trash for files on the same file system). An item that cannot be trashed is left
// where it is and the failure's text returned: it is never deleted instead.
class GioTrash : public fs_commands::Trash {
 public:
  std::optional<std::string> move_to_trash(const std::filesystem::path& path) override;
};

}  // namespace tarnwick::platform
