#pragma once
// The attention table: for each terminal whose agent needs the user (it replied, finished a piece
// of work, or its terminal's process ended) one lit row, newest first. Every change raises the
// version and is published as a snapshot ("tw:session-attention") followed by a tray refresh.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::attention {

enum class Need { Replied, Done, Exited };
const char* need_name(Need n);

struct Lit {
  uint64_t terminal = 0;
  std::string home;
  std::string full_name;
  Need need = Need::Replied;
  uint64_t seq = 0;
  nlohmann::ordered_json to_json() const;  // {"terminal","home","fullName","need","seq"}
  bool operator==(const Lit&) const = default;
};

struct Snapshot {
  uint64_t version = 0;
  std::vector<Lit> rows;  // newest first
  nlohmann::ordered_json to_json() const;  // {"version","rows"}
};

struct StateNote {
  uint64_t terminal = 0;
  std::string home;
  std::optional<std::string> state;  // agent state name, none when the terminal has none
  std::string full_name;
};
struct MessageNote {
  uint64_t terminal = 0;
  std::string home;
};
struct SeenNote {
  uint64_t terminal = 0;
};
struct ClosedNote {
  uint64_t terminal = 0;
};
using AttentionNote = std::variant<StateNote, MessageNote, SeenNote, ClosedNote>;

class Table {
 public:
  // A copy of all rows, newest first.
  std::vector<Lit> rows() const;
  // Lights (or relights, with a new seq) the terminal's row.
  void light(uint64_t terminal, const std::string& home, Need need);
  // Applies a note; true when the rows changed.
  bool apply(const AttentionNote& note);

 private:
  std::unordered_map<uint64_t, std::optional<std::string>> last_state_;
  std::unordered_map<uint64_t, std::string> full_name_;
  std::unordered_map<uint64_t, Lit> lit_;
  uint64_t seq_ = 0;
};

// The managed state: the table and its version behind one mutex.
class Attention {
 public:
  // Applies the note under the lock; when the table changed, raises the version and returns the
  // snapshot taken under the same lock.
  std::optional<Snapshot> apply(const AttentionNote& note);
  Snapshot snapshot() const;
  // The lit rows, newest first (for the tray).
  std::vector<Lit> rows() const;

 private:
  mutable std::mutex mu_;
  Table table_;
  uint64_t version_ = 0;
};

// Where a changed snapshot goes: the broadcast of "tw:session-attention" and the tray refresh.
struct Publish {
  std::function<void(const nlohmann::ordered_json& snapshot)> emit;  // failures are the callee's to ignore
  std::function<void()> tray_refresh_soon;
};

// Applies the note and, when the table changed, publishes the snapshot after the lock is released.
void note(Attention& attention, const Publish& publish, const AttentionNote& n);

}  // namespace tarnwick::attention
