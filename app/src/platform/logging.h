#pragma once
// The logging add-on: Info and above to standard output and to tarnwick.log in the log folder,
// rotated at 1,000,000 bytes with the two most recent old files kept.

#include <filesystem>
#include <optional>

namespace tarnwick::platform {

inline constexpr std::size_t kLogFileMaxBytes = 1'000'000;
inline constexpr std::size_t kLogFilesKept = 2;

// Installs the application's logger as the default one; without a log folder only standard
// output is written.
void init_logging(const std::optional<std::filesystem::path>& log_dir);

}  // namespace tarnwick::platform
