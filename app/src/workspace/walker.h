#pragma once
// The directory walk of a home: depth first, each folder's entries in ascending byte order of their
// names, directly after the folder itself. Hidden entries are visited; below the start folder an
// entry named ".git" or "node_modules" is skipped with everything in it; symbolic links are never
// followed; entries that cannot be read are skipped silently. Git's ignore rules (every ".gitignore"
// on the way, the repository's "info/exclude" and the user's global excludes file) are honoured only
// inside a repository, that is where the folder or one of its ancestors holds an entry named ".git".
// Each ignore file is read once per walk and matched in memory (gitignore.h); libgit2 finds the
// repository's info/exclude and the global excludes file that its configuration names.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::walker {

struct Entry {
  const std::string& path;  // the start folder's path joined with the entry's names
  std::string_view name;    // the last component, raw bytes
  bool is_dir = false;      // the entry's own type: a link is never a folder
  std::size_t depth = 0;    // 1 for the start folder's direct entries
};

struct Options {
  // 1 visits only the start folder's direct entries; nothing means no bound.
  std::optional<std::size_t> max_depth;
  // Asked now and then while a folder's names are read; true stops the walk there.
  std::function<bool()> interrupt;
};

struct Outcome {
  bool stopped = false;     // the visitor or `interrupt` ended the walk early
  std::string interrupted;  // the folder whose names were being read when `interrupt` fired
};

// Calls `visit` for every entry below `start` (never for `start` itself); `visit` returns false to
// end the walk at once.
Outcome walk(const std::string& start, const Options& options, const std::function<bool(const Entry&)>& visit);

}  // namespace tarnwick::walker
