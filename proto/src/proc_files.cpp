/*
 * Reads files under /proc whole and splits a process's stat line into its first fields. A failed
 * open, a failed read and text that does not fit all come back as an empty optional. read_stat
 * chains read_file into parse_stat, which works on a view of text that read_stat still owns.
 */
#include "twick/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace twick::proc {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next blank-separated word of `s` from `pos` (empty at the end), with `pos` moved past it.
std::string_view next_word(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && blank(s[pos])) ++pos;
  std::size_t start = pos;
  while (pos < s.size() && !blank(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

std::optional<long> whole_number(std::string_view w) {
  long v = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  // Refuses a partial match: for "12x" from_chars stops at the x, short of the word's end.
  if (w.empty() || ec != std::errc{} || end != w.data() + w.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // A signal came before any byte was read; out keeps what it has.
      continue;
    } else {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return out;
    }
  }
}

std::optional<std::string> read_file(long pid, std::string_view name) {
  std::string path = "/proc/" + std::to_string(pid) + "/";
  path += name;
  return read_file(path);
}

std::optional<Stat> parse_stat(std::string_view line) {
  // The name in parentheses may hold blanks and ')' itself, so the last ')' ends it: "7 (a) b) S
  // 1" leaves " S 1".
  auto close = line.rfind(')');
  if (close == std::string_view::npos || line.find('(') > close) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  std::size_t pos = 0;
  Stat s;
  auto state = next_word(rest, pos);
  if (state.size() != 1) return std::nullopt;
  s.state = state[0];
  for (long* field : {&s.ppid, &s.pgrp, &s.session, &s.tty_nr, &s.tpgid}) {
    auto v = whole_number(next_word(rest, pos));
    if (!v) return std::nullopt;
    *field = *v;
  }
  return s;
}

std::optional<Stat> read_stat(long pid) {
  auto text = read_file(pid, "stat");
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

}  // namespace twick::proc
