/*
 * Adds, finds and removes one marker-delimited block in the shell start-up files of a home folder.
 * find_block is the base: status reports the files where it succeeds, install replaces the range
 * it returns or appends a new block, and uninstall cuts that range out. Install writes to the
 * files install_targets picks, while status and uninstall go through all of rc_candidates, so a
 * block is still found when the choice of bash file has since changed. The `_in` forms take the
 * home folder, and the last three functions look it up first.
 */
#include "agents/visual_env.h"

#include <sys/stat.h>

#include "agents/files.h"
#include "documents/disk.h"

namespace tarnwick::visual_env {

namespace {

namespace fs = std::filesystem;

// `start` is an offset into the scanned text and `text` a view of it, so that string must outlive
// the lines.
struct Line {
  std::size_t start;
  std::string_view text;  // without its line feed
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> out;
  std::size_t pos = 0;
  // Text that ends in a line feed yields no extra empty line after it.
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back({pos, text.substr(pos)});
      break;
    }
    out.push_back({pos, text.substr(pos, nl - pos)});
    pos = nl + 1;
  }
  return out;
}

Status write_rc(const fs::path& home, const fs::path& path, std::string_view content, std::string_view code) {
  auto st = disk::atomic_replace(path, content);
  if (st.ok()) return st;
  return CmdError(code).with("detail", agents::display(home, path) + ": " + st.error().debug());
}

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

nlohmann::ordered_json VisualStatus::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = state;
  j["paths"] = paths;
  if (targets) j["targets"] = *targets;
  return j;
}

std::vector<fs::path> rc_candidates(const fs::path& home) {
  return {home / ".zshrc", home / ".bash_profile", home / ".bashrc"};
}

std::optional<std::pair<std::size_t, std::size_t>> find_block(std::string_view text) {
  std::optional<std::size_t> start;
  for (const auto& line : lines_of(text)) {
    auto t = agents::trim(line.text);
    // A later begin marker before any end marker starts the block afresh: a stray begin marker
    // above the block must not make the lines between them part of it (a rewrite would drop them).
    if (t == BEGIN_MARKER) {
      start = line.start;
      continue;
    }
    if (!start) continue;
    if (t == END_MARKER) {
      // Writing B and E for the marker lines and | for a line feed, "a|B|x|E|b" gives (2, 8): E
      // starts at 6 and ends at 7, and its line feed is included, so cutting the range leaves
      // "a|b".
      std::size_t end = line.start + line.text.size();
      if (end < text.size()) ++end;  // its line feed
      return std::make_pair(*start, end);
    }
  }
  return std::nullopt;
}

bool has_foreign_assignment(std::string_view text, std::string_view name) {
  auto block = find_block(text);
  for (const auto& line : lines_of(text)) {
    // Lines inside the block are passed over, or an assignment written by install would count as
    // the user's own.
    if (block && line.start >= block->first && line.start < block->second) continue;
    auto t = agents::trim_start(line.text);
    if (t.empty() || t.front() == '#') continue;
    if (t.size() >= 7 && t.substr(0, 7) == "export ") t = agents::trim_start(t.substr(7));
    // The name must be followed directly by "=": for VISUAL, "VISUAL=" matches and "VISUAL_X=1"
    // does not. The size test comes first so that t[name.size()] is in range.
    if (t.size() > name.size() && t.substr(0, name.size()) == name && t[name.size()] == '=') return true;
  }
  return false;
}

std::string block_text(bool with_editor) {
  std::string s;
  s.append(BEGIN_MARKER).append("\n").append(VISUAL_LINE).append("\n");
  if (with_editor) s.append(EDITOR_LINE).append("\n");
  // The block ends in a line feed, as a range from find_block does when more text follows, so
  // rebuilding an unchanged block gives identical text and install can skip the write.
  s.append(END_MARKER).append("\n");
  return s;
}

VisualStatus status_at(const fs::path& home) {
  std::vector<std::string> configured, occupied;
  for (const auto& p : rc_candidates(home)) {
    auto f = agents::read_text(p);
    if (f.kind != agents::FileText::Text) continue;
    if (find_block(f.text))
      configured.push_back(agents::display(home, p));
    else if (has_foreign_assignment(f.text, "VISUAL"))
      occupied.push_back(agents::display(home, p));
  }
  // One configured file outweighs any number of occupied ones.
  if (!configured.empty()) return {"configured", std::move(configured), std::nullopt};
  if (!occupied.empty()) return {"occupied", std::move(occupied), std::nullopt};
  return {"not_configured", {}, std::nullopt};
}

std::vector<fs::path> install_targets(const fs::path& home) {
  // .zshrc is a target even when missing; a bash file is one only when it exists, and
  // .bash_profile is preferred to .bashrc.
  std::vector<fs::path> targets{home / ".zshrc"};
  if (exists_following_links(home / ".bash_profile"))
    targets.push_back(home / ".bash_profile");
  else if (exists_following_links(home / ".bashrc"))
    targets.push_back(home / ".bashrc");
  return targets;
}

VisualStatus visual_status_in(const fs::path& home) {
  VisualStatus s = status_at(home);
  s.targets.emplace();
  for (const auto& p : install_targets(home)) s.targets->push_back(agents::display(home, p));
  return s;
}

Status install_in(const fs::path& home) {
  const std::vector<fs::path> targets = install_targets(home);
  // Every target is read before anything is written: a file that exists but cannot be read as text
  // stops the command with nothing changed.
  std::vector<std::string> texts;
  for (const auto& p : targets) {
    auto f = agents::read_text(p);
    if (f.kind == agents::FileText::Failed)
      return CmdError("VISUAL_INSTALL_FAILED").with("detail", agents::display(home, p) + ": " + f.error);
    // A missing file adds an empty text, which keeps texts and targets in step by index.
    texts.push_back(std::move(f.text));
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string& old = texts[i];
    std::string block = block_text(!has_foreign_assignment(old, "EDITOR"));
    std::string next;
    if (auto b = find_block(old)) {
      next = old.substr(0, b->first) + block + old.substr(b->second);
    } else {
      next = old;
      // Without this the begin marker would join an unfinished last line, and find_block would not
      // recognise it.
      if (!next.empty() && next.back() != '\n') next += '\n';
      next += block;
    }
    if (next == old) continue;
    if (auto st = write_rc(home, targets[i], next, "VISUAL_INSTALL_FAILED"); !st.ok()) return st;
  }
  return ok_status();
}

Result<std::vector<std::string>> uninstall_in(const fs::path& home) {
  std::vector<std::string> changed;
  for (const auto& p : rc_candidates(home)) {
    auto f = agents::read_text(p);
    // Missing and unreadable files are passed over here, whereas an unreadable target makes
    // install fail.
    if (f.kind != agents::FileText::Text) continue;
    auto b = find_block(f.text);
    if (!b) continue;
    std::string next = f.text.substr(0, b->first) + f.text.substr(b->second);
    if (auto st = write_rc(home, p, next, "VISUAL_UNINSTALL_FAILED"); !st.ok()) return st.error();
    changed.push_back(agents::display(home, p));
  }
  return changed;
}

VisualStatus visual_status() {
  auto home = agents::home_dir();
  if (!home) return {"not_configured", {}, std::nullopt};
  return visual_status_in(*home);
}

Status install_visual() {
  auto home = agents::home_dir();
  if (!home) return CmdError("VISUAL_INSTALL_FAILED").with("detail", "unknown path");
  return install_in(*home);
}

Result<std::vector<std::string>> uninstall_visual() {
  auto home = agents::home_dir();
  if (!home) return CmdError("VISUAL_UNINSTALL_FAILED").with("detail", "unknown path");
  return uninstall_in(*home);
}

}  // namespace tarnwick::visual_env
