#pragma once
// Fallible<T>: the result of a protocol-library operation that can fail: a value, or a Failure
// with a code and a one-line English message. No exception leaves the library.

#include <string>
#include <utility>
#include <variant>

namespace twick {

struct Failure {
  std::string code;     // e.g. "PROTO_ERROR", "NO_HOME", "PATH_TOO_LONG", "INVALID_PATH"
  std::string message;  // one line of English, e.g. "HOME is not set"
  bool operator==(const Failure&) const = default;
};

template <typename T>
class Fallible {
 public:
  Fallible(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Fallible(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Failure& failure() const { return std::get<1>(v_); }
  // The failure's message (the description a reader gives of bad input).
  const std::string& error() const { return failure().message; }
  const std::string& code() const { return failure().code; }

 private:
  std::variant<T, Failure> v_;
};

}  // namespace twick
