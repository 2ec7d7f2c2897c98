/*
 * Keeps pending requests from socket clients until a file's content differs from a known hash,
 * messages reach a bound terminal, or time runs out. `register_wait` stores a waiter under its id,
 * files that id under its path, workspace and terminal, and starts a detached time-out thread.
 * `wake`, `deliver_messages`, `run_timeout` and `disconnect` pick ids and then compete through
 * `remove_batch`; the caller that gets the waiter back finishes it. Destroying that waiter closes
 * its cancel cell, which ends the time-out thread's wait.
 */
#include "bridge/change_wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "twick/utf8.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bridge/line_reader.h"
#include "twick/protocol.h"

namespace tarnwick {

void CancelCell::close() {
  {
    // Set under the mutex the waiter checks the flag with, so a close cannot slip in between its
    // check and its sleep and be missed.
    std::lock_guard lock(mu);
    closed = true;
  }
  cv.notify_all();
}

bool SystemWaitClock::wait(CancelCell& cell, std::chrono::seconds timeout) {
  std::unique_lock lock(cell.mu);
  // `wait_for` returns the flag's value, so a cell closed right at the time-out counts as closed,
  // and one closed beforehand returns at once.
  return !cell.cv.wait_for(lock, timeout, [&] { return cell.closed; });
}

bool ManualWaitClock::wait(CancelCell& cell, std::chrono::seconds timeout) {
  // Fixed before the cell is listed, so once `waiting` counts this thread, later advances count in
  // full: from 0 with a time-out of 120, advancing by 119 leaves it asleep and 1 more ends the
  // wait.
  const int64_t deadline = now_.load() + timeout.count();
  {
    std::lock_guard lock(mu_);
    cells_.push_back(&cell);
  }
  bool timed_out;
  {
    std::unique_lock lock(cell.mu);
    cell.cv.wait(lock, [&] { return cell.closed || now_.load() >= deadline; });
    timed_out = !cell.closed;
  }
  // The cell's lock is released by now. `advance` takes `mu_` first and a cell's lock second, so
  // taking them here in the opposite order could deadlock. The raw pointer must leave the list
  // before the caller lets go of the cell.
  std::lock_guard lock(mu_);
  cells_.erase(std::find(cells_.begin(), cells_.end(), &cell));
  return timed_out;
}

void ManualWaitClock::advance(std::chrono::seconds by) {
  now_.fetch_add(by.count());
  std::lock_guard lock(mu_);
  for (CancelCell* c : cells_) {
    // Taking the cell's lock orders this notification after the waiter's check of the time.
    std::lock_guard cl(c->mu);
    c->cv.notify_all();
  }
}

size_t ManualWaitClock::waiting() const {
  std::lock_guard lock(mu_);
  return cells_.size();
}

Waiter::~Waiter() {
  // A moved-from waiter has a null `cancel`, so moving one between containers does not end the
  // wait; only the object that still holds the cell closes it.
  if (cancel) cancel->close();
}

std::chrono::seconds wait_timeout(std::optional<uint64_t> timeout_secs) {
  if (!timeout_secs) return std::chrono::seconds(120);
  if (*timeout_secs == 0) return std::chrono::seconds(1);
  // Capped while still unsigned, so a huge request cannot turn negative in the signed seconds
  // type; 45 stays 45 and 5000 becomes 600.
  return std::chrono::seconds(std::min<uint64_t>(*timeout_secs, 600));
}

namespace {

// Removes `id` from the list under `key`, dropping the key when the list empties; returns what is left.
template <typename Map, typename Key>
size_t remove_from_index(Map& index, const Key& key, uint64_t id) {
  auto it = index.find(key);
  if (it == index.end()) return 0;
  auto& list = it->second;
  // Keeps the order of the remaining ids, which `deliver_messages` relies on to find the oldest at
  // the front.
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
  size_t left = list.size();
  if (left == 0) index.erase(it);
  return left;
}

}  // namespace

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  // Only regular files: opening a named pipe would block the caller (a connection thread, the
  // watcher's wake thread) until some writer appears, and a device such as /dev/zero never ends.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Non-blocking open, checked again on the descriptor, for a path swapped in the meantime.
  sock::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // Checked on the whole text, since a multi-byte character may straddle two reads. An empty file
  // passes as an empty string, which is distinct from no result.
  if (!twick::utf8::valid(text)) return std::nullopt;
  return text;
}

// State shared by all copies of the handle and by the time-out threads, which keep it alive. `mu`
// guards the four maps; the callbacks and the clock are set in the constructor and then read
// without it.
struct ChangeWaitRegistry::Shared {
  ChangeWaitCallbacks cb;
  std::shared_ptr<WaitClock> clock;
  std::atomic<uint64_t> next_id{1};

  mutable std::mutex mu;
  std::unordered_map<uint64_t, Waiter> waiters;
  std::map<std::filesystem::path, std::vector<uint64_t>> by_path;
  std::map<std::string, std::vector<uint64_t>> by_workspace;
  std::map<uint64_t, std::vector<uint64_t>> by_terminal;
};

ChangeWaitRegistry::ChangeWaitRegistry(ChangeWaitCallbacks callbacks, std::shared_ptr<WaitClock> clock)
    : s_(std::make_shared<Shared>()) {
  s_->cb = std::move(callbacks);
  s_->clock = clock ? std::move(clock) : std::make_shared<SystemWaitClock>();
}

uint64_t ChangeWaitRegistry::register_wait(const WaitSpec& spec, sock::ClientStream stream, uint64_t request_id,
                                           std::chrono::seconds timeout) {
  const uint64_t id = s_->next_id.fetch_add(1);
  auto cell = std::make_shared<CancelCell>();
  size_t path_count = 0, workspace_count = 0;
  // A terminal given without a workspace is neither indexed nor kept in the waiter, so such a wait
  // never receives messages.
  bool bound = spec.terminal && spec.workspace;
  {
    // The index entries and the waiter go in under one lock, so no other thread sees an id without
    // its waiter.
    std::lock_guard lock(s_->mu);
    if (spec.path) {
      auto& list = s_->by_path[*spec.path];
      list.push_back(id);
      path_count = list.size();
    }
    if (spec.workspace) {
      auto& list = s_->by_workspace[*spec.workspace];
      list.push_back(id);
      workspace_count = list.size();
    }
    if (bound) s_->by_terminal[*spec.terminal].push_back(id);
    Waiter w;
    if (bound) w.terminal = spec.terminal;
    w.cancel = cell;
    w.path = spec.path;
    w.baseline = spec.baseline;
    w.workspace = spec.workspace;
    w.request_id = request_id;
    w.stream = std::move(stream);
    s_->waiters.emplace(id, std::move(w));
  }
  if (spec.path && s_->cb.on_path_waiters) s_->cb.on_path_waiters(*spec.path, path_count);
  if (spec.workspace && s_->cb.on_workspace_listeners)
    s_->cb.on_workspace_listeners(*spec.workspace, workspace_count, spec.name);
  if (bound && s_->cb.on_terminal_waits) s_->cb.on_terminal_waits(*spec.terminal);

  // The thread's copy of the handle shares the state, so the registry outlives its other owners
  // until this wait ends.
  ChangeWaitRegistry self = *this;
  bool started = sock::spawn_detached(
      "tw-wait-timeout", [self, id, cell, timeout]() mutable { self.run_timeout(id, std::move(cell), timeout); },
      512 * 1024);
  if (!started) {
    // Without a thread the wait could never time out; answer it as timed out now rather than
    // leave its client waiting for good.
    auto removed = remove_batch({id});
    // Empty when the wait was already ended by someone else; then there is nothing left to answer.
    for (auto& w : removed) {
      auto path = w.path;
      bool named = w.workspace.has_value();
      respond(std::move(w), twick::ChangeWaitData::timed_out(named));
      if (path && s_->cb.on_path_done) s_->cb.on_path_done(*path);
    }
  }
  return id;
}

void ChangeWaitRegistry::run_timeout(uint64_t id, std::shared_ptr<CancelCell> cell, std::chrono::seconds timeout) {
  if (!s_->clock->wait(*cell, timeout)) return;  // answered or disconnected first
  // A wake or a disconnect may have taken the wait since the clock ran out; the batch is then
  // empty and no second answer is written.
  auto removed = remove_batch({id});
  cell.reset();
  for (auto& w : removed) {
    auto path = w.path;
    bool named = w.workspace.has_value();
    respond(std::move(w), twick::ChangeWaitData::timed_out(named));
    if (path && s_->cb.on_path_done) s_->cb.on_path_done(*path);
  }
}

void ChangeWaitRegistry::wake(const std::filesystem::path& path) {
  {
    std::lock_guard lock(s_->mu);
    // Spares reading a file nobody waits on. The read itself happens without the lock, so a slow
    // disk does not hold up other waits.
    if (!s_->by_path.count(path)) return;
  }
  std::optional<std::string> text = read_utf8_file(path);
  uint64_t hash = 0;
  if (text && s_->cb.content_hash) hash = s_->cb.content_hash(*text);
  std::vector<uint64_t> selected;
  {
    std::lock_guard lock(s_->mu);
    // Looked up again because waits may have come or gone during the read.
    auto it = s_->by_path.find(path);
    if (it == s_->by_path.end()) return;
    for (uint64_t id : it->second) {
      auto w = s_->waiters.find(id);
      if (w == s_->waiters.end()) continue;
      // With a current hash of 9, a wait with baseline 7 is picked and one with baseline 9 stays
      // pending, so a save that leaves the content unchanged answers nobody.
      if (!text || w->second.baseline != hash) selected.push_back(id);
    }
  }
  if (selected.empty()) return;
  for (auto& w : remove_batch(selected)) {
    // Copied first, because `respond` consumes the waiter. `on_path_done` then runs once per
    // waiter: two waits on one file make two calls.
    auto wpath = w.path;
    bool named = w.workspace.has_value();
    respond(std::move(w), twick::ChangeWaitData::file_changed(text.has_value(), named));
    if (wpath && s_->cb.on_path_done) s_->cb.on_path_done(*wpath);
  }
}

unsigned ChangeWaitRegistry::deliver_messages(uint64_t terminal, const std::vector<twick::SidebarMessage>& messages) {
  if (messages.empty()) return 0;
  uint64_t id;
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->by_terminal.find(terminal);
    if (it == s_->by_terminal.end() || it->second.empty()) return 0;
    // One wait takes the whole batch: with waits 4 and 6 queued in that order, 4 is answered and 6
    // stays for the next delivery.
    id = it->second.front();
  }
  auto removed = remove_batch({id});
  // Another thread ended this wait after the lookup; the next one in line is not tried.
  if (removed.empty()) return 0;
  auto& w = removed.front();
  auto path = w.path;
  bool written = respond(std::move(w), twick::ChangeWaitData::messages(messages));
  if (path && s_->cb.on_path_done) s_->cb.on_path_done(*path);
  return written ? 1 : 0;
}

size_t ChangeWaitRegistry::bound_waits(uint64_t terminal) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->by_terminal.find(terminal);
  return it == s_->by_terminal.end() ? 0 : it->second.size();
}

size_t ChangeWaitRegistry::pending() const {
  std::lock_guard lock(s_->mu);
  return s_->waiters.size();
}

void ChangeWaitRegistry::disconnect(uint64_t id) {
  auto removed = remove_batch({id});
  for (auto& w : removed) {
    auto path = w.path;
    // Closed with nothing written. The time-out thread is released when `removed` goes out of
    // scope and the waiter is destroyed.
    w.stream.close();
    if (path && s_->cb.on_path_done) s_->cb.on_path_done(*path);
  }
}

std::vector<Waiter> ChangeWaitRegistry::remove_batch(const std::vector<uint64_t>& ids) {
  std::vector<Waiter> removed;
  std::vector<std::pair<std::filesystem::path, size_t>> paths;
  std::vector<std::pair<std::string, size_t>> workspaces;
  std::vector<uint64_t> terminals;
  {
    std::lock_guard lock(s_->mu);
    for (uint64_t id : ids) {
      auto it = s_->waiters.find(id);
      // Unknown, repeated or already ended ids are skipped; this check under the lock is what
      // gives each wait a single owner.
      if (it == s_->waiters.end()) continue;
      Waiter w = std::move(it->second);
      s_->waiters.erase(it);
      if (w.path) {
        size_t left = remove_from_index(s_->by_path, *w.path, id);
        // Keeps one entry per path with the latest count: taking two of three waits on a file
        // yields 2, then 1, and only 1 is announced.
        auto p = std::find_if(paths.begin(), paths.end(), [&](auto& e) { return e.first == *w.path; });
        if (p == paths.end()) paths.emplace_back(*w.path, left);
        else p->second = left;
      }
      if (w.workspace) {
        size_t left = remove_from_index(s_->by_workspace, *w.workspace, id);
        auto p = std::find_if(workspaces.begin(), workspaces.end(), [&](auto& e) { return e.first == *w.workspace; });
        if (p == workspaces.end()) workspaces.emplace_back(*w.workspace, left);
        else p->second = left;
      }
      if (w.terminal) {
        remove_from_index(s_->by_terminal, *w.terminal, id);
        if (std::find(terminals.begin(), terminals.end(), *w.terminal) == terminals.end())
          terminals.push_back(*w.terminal);
      }
      removed.push_back(std::move(w));
    }
  }
  // The lock must be free here, since a callback may lead back to `bound_waits`, which takes it.
  if (s_->cb.on_path_waiters)
    for (auto& [p, n] : paths) s_->cb.on_path_waiters(p, n);
  if (s_->cb.on_workspace_listeners)
    for (auto& [ws, n] : workspaces) s_->cb.on_workspace_listeners(ws, n, std::nullopt);
  if (s_->cb.on_terminal_waits)
    for (uint64_t t : terminals) s_->cb.on_terminal_waits(t);
  return removed;
}

// Takes the waiter by value, so its destruction on return closes the cancel cell and lets the
// time-out thread end.
bool ChangeWaitRegistry::respond(Waiter waiter, const twick::ChangeWaitData& data) {
  std::string line = twick::write_server_msg(twick::Response::success(waiter.request_id, data.to_json()));
  bool ok = waiter.stream.write_line(line);
  waiter.stream.close();
  return ok;
}

}  // namespace tarnwick
