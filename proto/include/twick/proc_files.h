#pragma once
// Reading the files of Linux's /proc, for both programs.
//
// A process may end at any moment, also between the open of one of its files and the read: the
// read then fails (ESRCH). These readers use plain open/read and answer nullopt for that, as for a
// file that is missing or unreadable; they never throw for it.

#include <optional>
#include <string>
#include <string_view>

namespace twick::proc {

// The whole content of the file at `path`, read until its end (the files of /proc report a size of
// 0, so the size is never trusted). nullopt when it cannot be opened or a read fails.
std::optional<std::string> read_file(const std::string& path);

// The whole content of /proc/<pid>/<name>, as `read_file`.
std::optional<std::string> read_file(long pid, std::string_view name);

// The leading fields of a /proc/<pid>/stat line that follow the command name.
struct Stat {
  char state = 0;  // R, S, D, Z, T, ...
  long ppid = 0;
  long pgrp = 0;
  long session = 0;
  long tty_nr = 0;
  long tpgid = 0;
  bool operator==(const Stat&) const = default;
};

// The fields of a stat line "pid (comm) state ppid pgrp session tty_nr tpgid ...". The command name
// may hold anything, ")" and blanks included, so the fields are those after the LAST ")". nullopt
// for a line without "(...)", with fewer fields, a state that is not one character, or a field that
// is not a whole decimal number in range. Fields after tpgid are not looked at.
std::optional<Stat> parse_stat(std::string_view line);

// parse_stat of /proc/<pid>/stat; nullopt for a process that does not exist (or no longer does).
std::optional<Stat> read_stat(long pid);

}  // namespace twick::proc
