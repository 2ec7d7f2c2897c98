#pragma once
// CmdError: the one failure value of every IPC command and of the operations behind them.
// A code (upper-case snake words) and text params ordered by key; sent to the web interface as
// {"code": ..., "params": {...}} with "params" always present.

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "twick/utf8.h"

namespace tarnwick {

// An operating-system error number, rendered as "<description> (os error <n>)".
struct OsError {
  int number = 0;
  std::string message;  // used only when number is 0 (an I/O error without an error number)
  static OsError from_errno(int e) { return OsError{e, {}}; }
  static OsError last();  // the current errno
};

// A JSON parse or conversion error: rendered as "<message> at line L column C" when it has a
// position (line != 0).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // From an exception of the JSON library; `text` (when given) lets byte offsets become lines.
  static JsonError from(const nlohmann::json::exception& e, std::string_view text = {});
};

// Text of a path: bytes that are not valid UTF-8 each become U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) { return twick::utf8::lossy(bytes); }

std::string render(const OsError& e);
std::string render(const JsonError& e);

class CmdError {
 public:
  explicit CmdError(std::string_view code) : code_(code) {}

  const std::string& code() const { return code_; }
  const std::map<std::string, std::string>& params() const { return params_; }
  const std::string* param(std::string_view key) const {
    auto it = params_.find(std::string(key));
    return it == params_.end() ? nullptr : &it->second;
  }

  // Stores `value` rendered as text under `key` (replacing an earlier value) and returns the error,
  // so that calls chain: CmdError("READ_FAILED").with("path", p).with("detail", e).
  template <typename V>
  CmdError with(std::string_view key, const V& value) && {
    params_[std::string(key)] = to_text(value);
    return std::move(*this);
  }
  template <typename V>
  CmdError with(std::string_view key, const V& value) const& {
    CmdError copy = *this;
    return std::move(copy).with(key, value);
  }

  // {"code": ..., "params": {...}}, params in key order, always present.
  nlohmann::ordered_json to_json() const;
  // The record dump used in log lines: CmdError { code: "X", params: {"k": "v"} }
  std::string debug() const;

  bool operator==(const CmdError&) const = default;

 private:
  static std::string to_text(std::string_view s) { return std::string(s); }
  static std::string to_text(const std::string& s) { return s; }
  static std::string to_text(const char* s) { return std::string(s); }
  static std::string to_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }
  static std::string to_text(const OsError& e) { return render(e); }
  static std::string to_text(const JsonError& e) { return render(e); }
  static std::string to_text(const std::error_code& e) {
    return e.category() == std::system_category() || e.category() == std::generic_category()
               ? render(OsError::from_errno(e.value()))
               : e.message();
  }
  template <typename V>
  static std::string to_text(const V& v) {
    if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
      return std::to_string(v);
    } else {
      std::ostringstream out;
      out << v;
      return out.str();
    }
  }

  std::string code_;
  std::map<std::string, std::string> params_;  // std::string compares bytes as unsigned: byte order
};

// Result of an operation that may fail with a CmdError.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(CmdError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const CmdError& error() const { return std::get<1>(v_); }
  CmdError take_error() && { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, CmdError> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace tarnwick
