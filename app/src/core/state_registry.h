#pragma once
// The typed state registry: every managed state is created once (in `run` or in setup), stored here
// under its type and shared until the process exits. Lookups are by type; `get` of a state that was
// never registered is a broken invariant and aborts, `try_get` answers null.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace tarnwick {

class StateRegistry {
 public:
  // Registers `state` under T; a second registration of the same type keeps the first (as the
  // shell's registry does) and returns false.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state))).second;
  }

  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  template <typename T>
  std::shared_ptr<T> get() const {
    auto s = try_get<T>();
    if (!s) {
      std::fprintf(stderr, "state not managed: %s\n", typeid(T).name());
      std::abort();
    }
    return s;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tarnwick
