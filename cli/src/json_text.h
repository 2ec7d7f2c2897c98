// JSON text helpers shared by the command line and the MCP server.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace twick {

// Compact JSON text: no spaces, object members in ascending byte order of their keys at every depth
// (nlohmann::json keeps its members in a std::map), characters beyond ASCII written as UTF-8.
// Invalid UTF-8 inside strings is written as U+FFFD instead of failing.
std::string compact(const nlohmann::json& value);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The JSON reader's description of a parse fault, without the library's bracketed prefix.
std::string parse_fault_text(const nlohmann::json::parse_error& e);

}  // namespace twick
