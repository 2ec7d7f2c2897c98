// The failure value of twick and the result type that carries it.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace twick {

// A failure to report: a fixed upper-case code and the message shown to the user.
struct RunErr {
  std::string code;
  std::string message;

  RunErr() = default;
  RunErr(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}

  // A failure whose message is the system's text for errno value `err`.
  static RunErr from_errno(std::string code, int err);
};

// Holds a T or a RunErr.
template <class T>
class Res {
 public:
  Res(T value) : v_(std::move(value)) {}
  Res(RunErr err) : v_(std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  RunErr& error() { return std::get<1>(v_); }
  const RunErr& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, RunErr> v_;
};

struct Done {};
using Status = Res<Done>;
inline Status ok_done() { return Status(Done{}); }

}  // namespace twick
