#pragma once
// Internal helpers shared by the protocol and record readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace twick::detail {

// "a string", "null", "an object", "-1", "1.5" ...: how an offending value is named in a
// read-failure description.
template <typename Json>
std::string describe(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::binary: return "binary data";
    case nlohmann::json::value_t::discarded: return "nothing";
    default: return v.dump();  // numbers: their own text
  }
}

// An unsigned integer no larger than `max`, from a JSON number that is an integer.
template <typename Json>
std::optional<std::uint64_t> as_unsigned(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto n = v.template get<std::uint64_t>();
    if (n <= max) return n;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.template get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// The JSON reader's description without its "[json.exception.parse_error.101] " prefix.
inline std::string reader_message(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace twick::detail
