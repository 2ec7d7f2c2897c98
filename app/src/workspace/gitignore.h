#pragma once
// Git's ignore patterns, matched in memory. A walk reads each ".gitignore" once and asks about every
// entry without another system call; the rules are Git's own:
// - one pattern per line; blank lines and lines starting with '#' carry nothing; trailing spaces are
//   dropped unless escaped with '\'; a leading '!' re-includes what an earlier pattern excluded;
// - a trailing '/' makes a pattern match folders only;
// - a pattern holding a '/' anywhere but at its end is matched against the path relative to the
//   ignore file's folder (a leading '/' only anchors it); any other pattern against the last name;
// - '*' and '?' never match '/', "[...]" is a character class, "**/", "/**/" and a trailing "/**"
//   span folders; matching is case-sensitive;
// - within one file the last matching pattern decides; a deeper file decides before the files above
//   it, those before the repository's info/exclude, and that before the user's global excludes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::gitignore {

// True when `text` matches the glob `pattern`, '*' and '?' not matching '/' (Git's wildmatch with
// path names).
bool wildmatch(std::string_view pattern, std::string_view text);

enum class Match { None, Ignored, Included };

class Rules {
 public:
  // Parses the text of an ignore file whose folder is `base` (relative to the repository's working
  // folder, "" for its top, otherwise ending in '/').
  Rules(std::string_view text, std::string base);
  // Loads a file; an unreadable one holds no patterns.
  static std::shared_ptr<const Rules> load(const std::string& file, std::string base);

  // The decision of this file for the entry at `rel` (relative to the repository's working folder).
  Match match(std::string_view rel, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the path below `base`, not the last name
  };
  std::string base_;
  std::vector<Pattern> patterns_;
};

}  // namespace tarnwick::gitignore
