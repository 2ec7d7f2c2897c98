#pragma once
// What the agent setup modules share: the user's home folder, reading a configuration or start-up
// file whole as UTF-8 text (telling a missing file from one that cannot be read), a file's shown
// name under the home folder, and trimming Unicode white space.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::agents {

// HOME when it is set, not empty and absolute; none otherwise (the commands then say "unknown path").
std::optional<std::filesystem::path> home_dir();

struct FileText {
  enum Kind { Missing, Failed, Text } kind = Missing;
  std::string text;   // Text only
  std::string error;  // Failed only: the system's error text, or "stream did not contain valid UTF-8"
};
// Reads the file whole. Only a missing file (nothing at the path, or a dangling link) is Missing;
// a folder, a link loop, no permission or invalid UTF-8 are Failed.
FileText read_text(const std::filesystem::path& path);

// "~/" and the path relative to the home folder for a path inside it; else the whole path.
// Invalid UTF-8 is shown with replacement characters.
std::string display(const std::filesystem::path& home, const std::filesystem::path& path);

std::string_view trim_start(std::string_view s);  // Unicode white space
std::string_view trim(std::string_view s);
bool has_white_space(std::string_view s);

}  // namespace tarnwick::agents
