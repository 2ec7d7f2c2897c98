/*
 * Turns failures from the system, the JSON library and commands into text or JSON, and repairs
 * bytes that are not UTF-8. System and JSON errors are first captured as a number or a position,
 * and the render overloads word them later, with zero meaning that there is none to show. A
 * CmdError goes out either as a JSON object or as a one-line debug string whose quoting keeps
 * control characters visible.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

namespace tarnwick {

// Must run straight after the failing call, since a library call in between may overwrite errno.
OsError OsError::last() { return from_errno(errno); }

std::string render(const OsError& e) {
  if (e.number == 0) return e.message;
  return std::system_category().message(e.number) + " (os error " + std::to_string(e.number) + ")";
}

std::string render(const JsonError& e) {
  if (e.line == 0) return e.message;
  return e.message + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
}

JsonError JsonError::from(const nlohmann::json::exception& e, std::string_view text) {
  JsonError out;
  std::string what = e.what();
  // The library prefixes "[json.exception.<kind>.<id>] "; the rest is the message.
  if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
    what.erase(0, close + 2);
  out.message = std::move(what);
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e); pe && pe->byte > 0) {
    std::size_t line = 1, column = 0;
    // The parser counts the end of input as a byte read, so its position can lie one past the
    // text: byte 3 over a two-byte text is clamped to 2.
    const std::size_t end = std::min<std::size_t>(pe->byte, text.size());
    if (text.empty()) {
      column = pe->byte;
    } else {
      for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
          ++line;
          column = 0;
        } else {
          ++column;
        }
      }
    }
    out.line = line;
    out.column = column;
  }
  return out;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = 0;
    // Range of the second byte only. The narrowed cases below shut out overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A maximal valid prefix of a sequence becomes one replacement character, as the
    // standard lossy decoding does.
    std::size_t j = i + 1;
    bool valid = len != 0;
    if (valid) {
      for (std::size_t k = 1; k < len; ++k, ++j) {
        if (j >= n) { valid = false; break; }
        unsigned char b = p[j];
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) { valid = false; break; }
      }
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      // Resumes at the byte that broke the sequence, which may start a character: E2 82 41 gives
      // one replacement, then "A". A byte that cannot lead is skipped alone.
      i = len == 0 ? i + 1 : j;
    }
  }
  return out;
}

nlohmann::ordered_json CmdError::to_json() const {
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  for (const auto& [k, v] : params_) params[k] = v;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = code_;
  out["params"] = std::move(params);
  return out;
}

namespace {
void debug_quote(std::string& out, std::string_view s) {
  out.push_back('"');
  // Unsigned, so that bytes from 0x80 up do not compare below 0x20 and UTF-8 text passes through
  // unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}
}  // namespace

std::string CmdError::debug() const {
  std::string out = "CmdError { code: ";
  debug_quote(out, code_);
  out += ", params: {";
  bool first = true;
  for (const auto& [k, v] : params_) {
    if (!first) out += ", ";
    first = false;
    debug_quote(out, k);
    out += ": ";
    debug_quote(out, v);
  }
  out += "} }";
  return out;
}

}  // namespace tarnwick
