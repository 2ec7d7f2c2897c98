#pragma once
// The disk lane: one thread, "disk-lane", that runs the 35 lane commands one at a time in the order
// in which they arrived. `route` wraps the dispatcher into the router that the shell calls for every
// IPC call: lane commands are queued for the lane, every other call goes to the dispatcher on the
// delivering thread. A lane command whose body throws is answered COMMAND_PANICKED {command} and the
// lane goes on with the next one.

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/dispatcher.h"
#include "shell/shell.h"

namespace tarnwick {

// The 35 lane commands, in the order in which they are compared.
extern const std::array<std::string_view, 35> LANE_COMMANDS;
bool is_lane_command(std::string_view name);

// An unbounded FIFO with any number of senders and one consuming thread. `offer` never blocks; it
// gives the item back when the consumer has ended.
template <typename T>
class Lane {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> items;
    bool closed = false;    // no sender left
    bool ended = false;     // the consumer has ended
  };

  // Starts the thread under `name`; `handler` is called once per item, in order, on that thread.
  // Throws std::system_error when the thread cannot be started.
  static std::shared_ptr<Shared> spawn(const char* name, std::function<void(T)> handler);

  // Queues `item`; gives it back when the lane thread no longer exists.
  static std::optional<T> offer(Shared& s, T item) {
    std::lock_guard lock(s.mutex);
    if (s.ended) return std::optional<T>(std::move(item));
    s.items.push_back(std::move(item));
    s.cv.notify_one();
    return std::nullopt;
  }
  static void close(Shared& s) {
    std::lock_guard lock(s.mutex);
    s.closed = true;
    s.cv.notify_one();
  }
};

// The router installed as the shell's IPC handler.
class Router {
 public:
  // Starts the lane thread ("disk-lane"); fatal error "start the disk lane thread: <reason>" when it
  // cannot be started (the process ends).
  explicit Router(std::shared_ptr<Dispatcher> dispatcher);
  ~Router();  // closes the sending end; the lane ends once its queue is drained
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  bool operator()(shell::Invocation inv);
  // Ends the lane thread after the queued calls (tests use it to exercise the fallback).
  void stop_lane_for_test();

 private:
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<Lane<shell::Invocation>::Shared> lane_;
};

std::shared_ptr<Router> route(std::shared_ptr<Dispatcher> dispatcher);

}  // namespace tarnwick
