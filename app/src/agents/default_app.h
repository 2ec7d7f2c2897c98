#pragma once
// The default application for Markdown: makes this application the handler of "text/markdown",
// remembers which application it took over from (in default_app_prev.json in the support folder),
// and gives the type back to that one. The desktop's handler table is reached through `Handlers`,
// which the platform implements.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwick::default_app {

inline constexpr std::string_view MARKDOWN_TYPE = "text/markdown";
// The application's own id: its desktop entry's name without ".desktop".
inline constexpr std::string_view OWN_ID = "com.fenwold.tarnwick";
inline constexpr std::string_view PREV_FILE = "default_app_prev.json";

class Handlers {
 public:
  virtual ~Handlers() = default;
  // The id of the type's default application, none when it has none.
  virtual std::optional<std::string> default_handler(std::string_view type) = 0;
  // Makes `id` the type's default; none on success, else "{type}: {reason}".
  virtual std::optional<std::string> set_handler(std::string_view type, std::string_view id) = 0;
};

struct DefaultAppStatus {
  bool is_default = false;
  bool has_previous = false;
  nlohmann::ordered_json to_json() const;
};

bool same_id(std::string_view a, std::string_view b);  // ASCII letters compared ignoring case

// support_dir/default_app_prev.json; none without a home folder.
std::optional<std::filesystem::path> prev_path();
// The memory; empty when missing, unreadable, malformed or not an object of texts.
std::map<std::string, std::string> load_prev(const std::optional<std::filesystem::path>& path);

DefaultAppStatus status_with(Handlers& h, const std::optional<std::filesystem::path>& prev);
Result<DefaultAppStatus> set_with(Handlers& h, const std::optional<std::filesystem::path>& prev);
Result<DefaultAppStatus> revert_with(Handlers& h, const std::optional<std::filesystem::path>& prev);

}  // namespace tarnwick::default_app
