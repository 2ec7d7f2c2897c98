#pragma once
// A small pool of named worker threads for asynchronous command tasks and other background work.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick {

class TaskPool {
 public:
  explicit TaskPool(unsigned threads);
  ~TaskPool();  // finishes queued work, then joins
  void spawn(std::function<void()> fn);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Names the calling thread (at most 15 bytes are kept).
void name_this_thread(const char* name);

}  // namespace tarnwick
