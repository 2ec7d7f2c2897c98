#pragma once
// Logging: every line names its module as its target ("tarnwick_lib::watch"), its level and an
// English message. The sinks (standard output and the rotating log file) are set up at start-up;
// before that, and in tests, lines go to spdlog's default logger.
//
// Text arguments come from outside (paths, names, what another program said) and may hold any
// bytes: a line break would split a log line, forging one, and escape sequences would reach a
// terminal showing the log. So every argument that is text is written through `escaped`; the
// format text itself is the program's own.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

#include "twick/utf8.h"

namespace tarnwick::log {

// `text` for a log line: well-formed UTF-8 stays as it is, except the control characters (C0
// U+0000–U+001F, DEL, C1 U+0080–U+009F), whose bytes are written as \xNN, and so is each byte
// that is not part of well-formed UTF-8. A backslash is left alone, so text that is already
// escaped (a JSON string, a debug form) reads the same.
inline std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto put_bytes = [&](std::size_t at, std::size_t len) {
    for (std::size_t k = at; k < at + len; ++k) {
      const auto b = static_cast<unsigned char>(text[k]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += char(b);
      ++i;
      continue;
    }
    if (b < 0x80) {  // C0 or DEL
      put_bytes(i, 1);
      ++i;
      continue;
    }
    std::size_t len = 0;
    const char32_t c = twick::utf8::decode_at(text, i, len);
    const bool ill_formed = c == U'\uFFFD' && len == 1;
    if (ill_formed || (c >= 0x80 && c <= 0x9F)) {
      put_bytes(i, len);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

namespace detail {

template <typename T>
inline constexpr bool is_text_v =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);
template <typename T>
inline constexpr bool is_c_string_v =
    std::is_pointer_v<T> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

// An argument as it goes into the line: text escaped, anything else unchanged.
template <typename T>
decltype(auto) safe_arg(const T& v) {
  if constexpr (is_c_string_v<T>) {
    return escaped(v != nullptr ? std::string_view(v) : std::string_view("(null)"));
  } else if constexpr (is_text_v<T>) {
    return escaped(std::string_view(v));
  } else {
    return (v);
  }
}

}  // namespace detail

template <typename... Args>
void write(spdlog::level::level_enum level, std::string_view target, spdlog::format_string_t<Args...> fmt,
           Args&&... args) {
  auto logger = spdlog::default_logger_raw();
  if (!logger->should_log(level)) return;
  // The format was checked against the arguments' own types; escaping turns text into text.
  logger->log(level, "{} {}", target,
              fmt::vformat(fmt::string_view(fmt), fmt::make_format_args(detail::safe_arg(args)...)));
}

template <typename... Args>
void info(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  write(spdlog::level::info, target, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  write(spdlog::level::warn, target, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  write(spdlog::level::err, target, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  write(spdlog::level::debug, target, fmt, std::forward<Args>(args)...);
}

}  // namespace tarnwick::log
