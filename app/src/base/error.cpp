/*
 * Turns system errors, JSON library exceptions and CmdError values into text or JSON. The render
 * functions supply the detail text that CmdError::with stores as a param, while to_json and debug
 * write out the finished error. A number or line of 0 means there is none, and then the bare
 * message is rendered.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tarnwick {

// Must come straight after the failed call, since a later library call may overwrite errno.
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
  // Read as unsigned, so that bytes from 0x80 up are copied unchanged; as signed values they would
  // pass the test for control characters below 0x20.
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
