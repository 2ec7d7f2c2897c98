#pragma once
// Waiting in tests for something another thread or process does: `cond` is checked again and
// again (every millisecond) until it holds or the limit passes.

#include <chrono>
#include <thread>

namespace twtest {

template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace twtest
