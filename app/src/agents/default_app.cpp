/*
 * Moves the default-handler role for the listed types between this application and whichever one
 * held it, with a small JSON file as the only state kept between calls. Taking over reads the
 * present handlers before overwriting them and records what it found; giving back replays that
 * record through the same `Handlers` and then removes it. Both end by asking the handler table
 * again, so the status they return is what the table reports, not what was requested.
 */
#include "agents/default_app.h"

#include <unistd.h>

#include <vector>

#include "agents/files.h"
#include "documents/disk.h"
#include "twick/socket_path.h"

namespace tarnwick::default_app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTypes[] = {MARKDOWN_TYPE};

bool in_list(std::string_view type) {
  for (auto t : kTypes)
    if (t == type) return true;
  return false;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

nlohmann::ordered_json DefaultAppStatus::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["is_default"] = is_default;
  j["has_previous"] = has_previous;
  return j;
}

bool same_id(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Lowers A to Z alone, so the result does not depend on the locale and the bytes of multi-byte
    // characters must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<fs::path> prev_path() {
  auto dir = twick::support_dir();
  if (!dir) return std::nullopt;
  return *dir / PREV_FILE;
}

std::map<std::string, std::string> load_prev(const std::optional<fs::path>& path) {
  std::map<std::string, std::string> out;
  if (!path) return out;
  auto f = agents::read_text(*path);
  if (f.kind != agents::FileText::Text) return out;
  auto doc = nlohmann::json::parse(f.text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // One value that is not a string discards the entries already gathered, so a revert does not
    // work from half a record.
    if (!it.value().is_string()) return {};
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

DefaultAppStatus status_with(Handlers& h, const std::optional<fs::path>& prev) {
  DefaultAppStatus s;
  // Types without a handler leave both flags alone. `any` is needed because `all_ours` starts
  // true: with no handler at all the answer must be false.
  bool any = false, all_ours = true;
  for (auto t : kTypes) {
    if (auto id = h.default_handler(t)) {
      any = true;
      all_ours = all_ours && same_id(*id, OWN_ID);
    }
  }
  s.is_default = any && all_ours;
  s.has_previous = !load_prev(prev).empty();
  return s;
}

Result<DefaultAppStatus> set_with(Handlers& h, const std::optional<fs::path>& prev) {
  std::map<std::string, std::string> memory;
  bool already_ours = false;
  for (auto t : kTypes) {
    auto id = h.default_handler(t);
    // Read before the first set_handler call below, since afterwards the table could name this
    // application and the earlier handler would be lost.
    if (id && !same_id(*id, OWN_ID)) memory[std::string(t)] = *id;
    if (id && same_id(*id, OWN_ID)) already_ours = true;
  }
  std::vector<std::string> failures;
  bool success = false;
  for (auto t : kTypes) {
    if (auto err = h.set_handler(t, OWN_ID))
      failures.push_back(*err);
    else
      success = true;
  }
  // One accepted type is enough to go on; when none is accepted, the record stays untouched.
  if (!success)
    return CmdError("SET_DEFAULT_APP_FAILED")
        .with("detail", failures.empty() ? std::string("no resolvable markdown UTI") : join(failures));
  if (!memory.empty()) {
    // Through the crash-safe replacement: a half-written memory would lose the way back.
    if (prev) (void)disk::atomic_replace(*prev, nlohmann::json(memory).dump(2));
  } else if (!already_ours && prev) {
    // Nothing to remember and nothing was ours before: an older memory is stale. A set while this
    // application already is the default keeps the memory, the only record of the way back.
    ::unlink(prev->c_str());
  }
  return status_with(h, prev);
}

Result<DefaultAppStatus> revert_with(Handlers& h, const std::optional<fs::path>& prev) {
  auto memory = load_prev(prev);
  if (memory.empty()) return CmdError("REVERT_DEFAULT_APP_FAILED").with("detail", "no previous default on record");
  std::vector<std::string> failures;
  bool success = false;
  for (const auto& [type, id] : memory) {
    // The file may name types outside kTypes; they are skipped, and if nothing else remains the
    // call fails with the fallback detail.
    if (!in_list(type)) continue;
    if (auto err = h.set_handler(type, id))
      failures.push_back(*err);
    else
      success = true;
  }
  if (!success)
    return CmdError("REVERT_DEFAULT_APP_FAILED")
        .with("detail", failures.empty() ? std::string("no resolvable markdown UTI") : join(failures));
  // Removed before the status is taken, because status_with reads this file for has_previous.
  if (prev) ::unlink(prev->c_str());
  return status_with(h, prev);
}

}  // namespace tarnwick::default_app
