/*
 * Turns the text of one ignore file into an ordered list of globs and decides from it whether an
 * entry is ignored, re-included or left open. Parsing moves '!', the trailing '/' and the leading
 * '/' out of a line into flags, so the matcher sees a bare glob. A decision walks that list from
 * the end and hands either the path below the base or the last name to a recursive glob matcher.
 * The list does not change after construction, and a file that cannot be opened gives an object
 * without patterns.
 */
#include "workspace/gitignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace tarnwick::gitignore {
namespace {

// Matches one bracket expression starting after '[' at p; sets `end` past its ']'. Returns false
// (and leaves `end` at npos) when the class is not closed.
bool class_matches(std::string_view pat, std::size_t p, unsigned char ch, std::size_t& end) {
  bool negate = false;
  if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
    negate = true;
    ++p;
  }
  bool matched = false;
  // A ']' in first place is an ordinary member, so "[]a]" matches ']' or 'a'.
  bool first = true;
  unsigned char prev = 0;
  // A '-' makes a range only after a single character. In "[a-c-e]" the second '-' follows a
  // finished range, so it stands for itself and the class holds a, b, c, '-' and e.
  bool have_prev = false;
  while (p < pat.size()) {
    char c = pat[p];
    if (c == ']' && !first) {
      end = p + 1;
      return matched != negate;
    }
    first = false;
    if (c == '[' && p + 1 < pat.size() && pat[p + 1] == ':') {
      std::size_t close = pat.find(":]", p + 2);
      if (close != std::string_view::npos) {
        std::string_view name = pat.substr(p + 2, close - p - 2);
        int (*fn)(int) = nullptr;
        if (name == "alnum") fn = ::isalnum;
        else if (name == "alpha") fn = ::isalpha;
        else if (name == "blank") fn = ::isblank;
        else if (name == "cntrl") fn = ::iscntrl;
        else if (name == "digit") fn = ::isdigit;
        else if (name == "graph") fn = ::isgraph;
        else if (name == "lower") fn = ::islower;
        else if (name == "print") fn = ::isprint;
        else if (name == "punct") fn = ::ispunct;
        else if (name == "space") fn = ::isspace;
        else if (name == "upper") fn = ::isupper;
        else if (name == "xdigit") fn = ::isxdigit;
        if (!fn) {
          end = std::string_view::npos;  // an unknown class makes the pattern fail, as in Git
          return false;
        }
        // Bytes from 0x80 up, such as those of multi-byte UTF-8 characters, never belong to a
        // named class.
        if (ch < 0x80 && fn(ch)) matched = true;
        p = close + 2;
        have_prev = false;
        continue;
      }
    }
    if (c == '\\' && p + 1 < pat.size()) {
      ++p;
      c = pat[p];
    } else if (c == '-' && have_prev && p + 1 < pat.size() && pat[p + 1] != ']') {
      unsigned char hi = static_cast<unsigned char>(pat[p + 1]);
      std::size_t step = 2;
      if (pat[p + 1] == '\\' && p + 2 < pat.size()) {
        hi = static_cast<unsigned char>(pat[p + 2]);
        step = 3;
      }
      // The lower end was already tested as a single character one step earlier, so a reversed
      // range like "[z-a]" still matches 'z' and nothing else.
      if (ch >= prev && ch <= hi) matched = true;
      p += step;
      have_prev = false;
      continue;
    }
    if (static_cast<unsigned char>(c) == ch) matched = true;
    prev = static_cast<unsigned char>(c);
    have_prev = true;
    ++p;
  }
  end = std::string_view::npos;
  return false;
}

// kAbortToStar comes from a '*' that met a '/', which a "**" further up may still pass. kAbortAll
// means the text ran out or a bracket is malformed, so trying a later start is pointless.
enum Result { kMatch, kNoMatch, kAbortToStar, kAbortAll };

// Git's wildmatch with WM_PATHNAME: kMatch, kNoMatch, or an abort telling the callers above that no
// later position can match either.
Result dowild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t) {
  // Zero stands for the end of the pattern or the text, which lets the code below look ahead
  // without bounds checks.
  auto pc_at = [&](std::size_t i) -> unsigned char { return i < pat.size() ? static_cast<unsigned char>(pat[i]) : 0; };
  auto tc_at = [&](std::size_t i) -> unsigned char { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  for (; p < pat.size(); ++t, ++p) {
    unsigned char pc = pc_at(p);
    unsigned char tc = tc_at(t);
    if (tc == 0 && pc != '*') return kAbortAll;
    switch (pc) {
      case '\\':
        // A pattern ending in a lone backslash yields zero here, which no remaining text character
        // equals, so it fails.
        pc = pc_at(++p);
        if (tc != pc) return kNoMatch;
        continue;
      case '?':
        if (tc == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash = false;
        if (pc_at(++p) == '*') {
          // p is now on the second star, so p - 2 is the character before the first one; p < 2
          // means the stars open the pattern.
          const bool after_slash = p < 2 || pat[p - 2] == '/';
          while (pc_at(++p) == '*') {
          }
          // "**" spans folders only as a whole component.
          if (after_slash && (p >= pat.size() || pat[p] == '/' || (pat[p] == '\\' && pc_at(p + 1) == '/'))) {
            if (pc_at(p) == '/' && dowild(pat, p + 1, text, t) == kMatch) return kMatch;
            match_slash = true;
          }
        }
        if (p >= pat.size()) {
          // A trailing "**" matches everything; a trailing '*' only what holds no more '/'.
          if (!match_slash && text.find('/', t) != std::string_view::npos) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && pat[p] == '/') {
          // One '*' before a '/' matches the rest of this component.
          std::size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return kNoMatch;
          t = slash;
          break;  // both slashes are consumed by the loop's step
        }
        for (;;) {
          if (tc == 0) break;
          Result r = dowild(pat, p, text, t);
          if (r != kNoMatch) {
            if (!match_slash || r != kAbortToStar) return r;
          } else if (!match_slash && tc == '/') {
            return kAbortToStar;
          }
          tc = tc_at(++t);
        }
        return kAbortAll;
      }
      case '[': {
        if (tc == '/') return kNoMatch;
        std::size_t end = std::string_view::npos;
        bool ok = class_matches(pat, p + 1, tc, end);
        if (end == std::string_view::npos) return kAbortAll;
        if (!ok) return kNoMatch;
        // The loop's step then lands just past the ']'.
        p = end - 1;
        continue;
      }
      default:
        if (tc != pc) return kNoMatch;
        continue;
    }
  }
  return t < text.size() ? kNoMatch : kMatch;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) { return dowild(pattern, 0, text, 0) == kMatch; }

Rules::Rules(std::string_view text, std::string base) : base_(std::move(base)) {
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // Trailing spaces go unless the last one is escaped.
    std::string s(line);
    // An odd number of backslashes before the space escapes it. With one, the space stays and the
    // matcher later reads the pair as a literal space; with two, they form an escaped backslash
    // and the space is dropped.
    while (!s.empty() && s.back() == ' ') {
      std::size_t bs = 0;
      for (std::size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++bs;
      if (bs % 2 == 1) break;
      s.pop_back();
    }
    Pattern pat;
    if (!s.empty() && s[0] == '!') {
      pat.negate = true;
      s.erase(0, 1);
    }
    if (s.size() > 1 && s.back() == '/') {
      pat.dir_only = true;
      s.pop_back();
    } else if (s == "/") {
      continue;  // matches nothing
    }
    if (s.empty()) continue;
    // Tested after the trailing '/' is gone and before the leading one is: "build/" stays
    // unanchored, while "/build" is anchored and then stored as "build".
    pat.anchored = s.find('/') != std::string::npos;
    if (s[0] == '/') s.erase(0, 1);
    pat.glob = std::move(s);
    patterns_.push_back(std::move(pat));
  }
}

std::shared_ptr<const Rules> Rules::load(const std::string& file, std::string base) {
  std::string text;
  // Non-blocking, and regular files only: a named pipe would stall the walk at its opening, and a
  // link to a device such as /dev/zero would be read without end.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  return std::make_shared<const Rules>(text, std::move(base));
}

Match Rules::match(std::string_view rel, bool is_dir) const {
  if (patterns_.empty()) return Match::None;
  // A non-empty base ends in '/', so rules of "src/" do not reach "srcx/a".
  if (rel.size() < base_.size() || rel.compare(0, base_.size(), base_) != 0) return Match::None;
  const std::string_view below = rel.substr(base_.size());
  const std::size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    // Just the entry itself is judged: with "build/" the file "build/a.o" gives None, so a caller
    // must not descend into an ignored folder.
    if (it->dir_only && !is_dir) continue;
    if (wildmatch(it->glob, it->anchored ? below : name)) return it->negate ? Match::Included : Match::Ignored;
  }
  return Match::None;
}

}  // namespace tarnwick::gitignore
