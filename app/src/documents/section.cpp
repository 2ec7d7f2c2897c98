/*
 * Splits Markdown text into nested heading sections, finds the section a heading query names, and
 * reads or edits that section under a content hash. Parsing runs from lines through front matter
 * and headings to sections, then indexes each section under the suffixes of its heading path.
 * Queries are split, checked for an ordinal such as "#2", unescaped and looked up in that index.
 * Sections hold byte offsets, so they fit only the exact text they were parsed from, and an edit
 * parses its result again to hash it. The disk functions wrap the pure text functions with
 * decoding, a path lock and a bounded retry.
 */
#include "documents/section.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "documents/disk.h"

namespace tarnwick::section {
namespace fs = std::filesystem;

// ---- text helpers ----

namespace {

std::string_view::size_type count_leading(std::string_view s, char c) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == c) ++n;
  return n;
}

bool only_spaces_tabs(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view trim_spaces_tabs_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view trim_spaces_tabs_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Segment texts are joined with a byte that never occurs in valid UTF-8.
constexpr char kKeySep = '\xFF';

// The separator keeps different splits apart: {"a", "b"} and {"ab"} get different keys, and so do
// {"a::b"} and {"a", "b"}.
std::string suffix_key(std::span<const std::string> segments) {
  std::string key;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) key.push_back(kKeySep);
    key += segments[i];
  }
  return key;
}

}  // namespace

// ASCII text takes a short path without ICU. Other text is lowered with the root locale, so the
// result does not depend on the user's language (Turkish would otherwise lower "I" differently).
// The byte length can change, so offsets into the input do not carry over to the result.
std::string lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ---- lines, front matter, headings ----

std::vector<Line> split_lines(std::string_view text) {
  // A final LF opens no extra line: "a\n" gives one line, "a\n\n" gives two, and empty text gives
  // none. Each line's text is a view into the input without its LF, so the input must outlive the
  // list.
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
    std::size_t nl = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    lines.push_back(Line{text.substr(pos, nl - pos), pos});
    // Without a further LF, nl is the text's size and this steps one past it, which ends the loop.
    pos = nl + 1;
  }
  return lines;
}

namespace {
// The prefix test has to come first: substr(3) throws on a line shorter than three bytes. "---  "
// is a fence; "----" is not, because the rest holds a dash.
bool is_fm_fence(std::string_view line) { return line.substr(0, 3) == "---" && only_spaces_tabs(line.substr(3)); }
}  // namespace

// Returns the index of the closing fence. A leading "---" may also be a plain horizontal rule, so
// the second line must look like YAML: a closing fence, a "#" comment, or a key with a colon.
// "---", "title: x", "---" gives 2; "---", "Some prose" gives nothing, and headings are then
// looked for from the first line.
std::optional<std::size_t> frontmatter_close_line(const std::vector<Line>& lines) {
  if (lines.size() < 2) return std::nullopt;
  if (!is_fm_fence(lines[0].text)) return std::nullopt;
  std::string_view second = lines[1].text;
  if (second.empty()) return std::nullopt;
  if (!is_fm_fence(second)) {
    std::string_view rest = trim_spaces_tabs_left(second);
    if (rest.empty()) return std::nullopt;
    if (rest.front() != '#') {
      if (rest.front() == '-' || rest.front() == ':') return std::nullopt;
      std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      if (colon + 1 < rest.size() && rest[colon + 1] != ' ' && rest[colon + 1] != '\t') return std::nullopt;
    }
  }
  // Starting at 1 lets an empty block, two fences in a row, close on its second line. A block that
  // is not closed counts as no front matter, so its lines are scanned for headings.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (is_fm_fence(lines[i].text)) return i;
  }
  return std::nullopt;
}

namespace {

// The heading text of an ATX heading line (already known to be one).
std::string heading_text(std::string_view line) {
  std::string_view s = line.substr(count_leading(line, ' '));
  s.remove_prefix(count_leading(s, '#'));
  s = trim_spaces_tabs_right(trim_spaces_tabs_left(s));
  // A closing run of hashes is dropped only after a space or tab: "## Title ##" becomes "Title",
  // while "# C#" keeps "C#".
  if (!s.empty() && s.back() == '#') {
    std::size_t run_start = s.size();
    while (run_start > 0 && s[run_start - 1] == '#') --run_start;
    if (run_start > 0 && (s[run_start - 1] == ' ' || s[run_start - 1] == '\t')) s = s.substr(0, run_start);
  }
  return std::string(trim_white_space(s));
}

struct Parsed {
  // These lines are views into the parsed text, so a Parsed must not outlive the string it came
  // from.
  std::vector<Line> lines;
  std::optional<std::size_t> fm_close;
  std::vector<Section> sections;
  ExactSuffixes suffixes;
};

std::vector<Head> heads_of(std::string_view text, const std::vector<Line>& lines, std::optional<std::size_t> fm) {
  std::vector<Head> heads;
  // Non-zero while inside a fenced code block, where lines starting with "#" are code and not
  // headings. A block left open runs to the end of the text.
  char fence_char = 0;
  std::size_t fence_len = 0;
  for (std::size_t i = fm ? *fm + 1 : 0; i < lines.size(); ++i) {
    std::string_view s = lines[i].text;
    std::size_t sp = count_leading(s, ' ');
    if (fence_char) {
      if (sp <= 3) {
        std::size_t run = count_leading(s.substr(sp), fence_char);
        // Only a run of the same character, at least as long as the opening one and with nothing
        // but blanks behind it, closes the block. A block opened with four tildes therefore stays
        // open across a line of three.
        if (run >= fence_len && only_spaces_tabs(s.substr(sp + run))) fence_char = 0;
      }
      continue;
    }
    // Four or more leading spaces make indented code, so such a line opens neither a heading nor a
    // fence.
    if (s.empty() || sp > 3 || sp == s.size()) continue;
    char c = s[sp];
    if (c == '~' || c == '`') {
      std::size_t run = count_leading(s.substr(sp), c);
      // A backtick fence may have no further backtick on its line, since that would be inline
      // code. Tilde fences have no such limit.
      if (run >= 3 && !(c == '`' && s.substr(sp + run).find('`') != std::string_view::npos)) {
        fence_char = c;
        fence_len = run;
        continue;
      }
    }
    if (c != '#') continue;
    std::size_t run = count_leading(s.substr(sp), '#');
    if (run > 6) continue;
    // The hashes need a blank or the line's end behind them: "#tag" is text, while a bare "##" is
    // a heading with empty text.
    if (sp + run < s.size() && s[sp + run] != ' ' && s[sp + run] != '\t') continue;
    Head h;
    h.text = heading_text(s);
    h.start = lines[i].start;
    // The extra byte steps over the LF. A heading on a last line without LF would land one past
    // the end, hence the limit; its body is then empty.
    h.body_start = std::min(lines[i].start + s.size() + 1, text.size());
    h.line = static_cast<std::uint32_t>(i + 1);
    h.level = static_cast<std::uint8_t>(run);
    heads.push_back(std::move(h));
  }
  return heads;
}

// The resolution result: a view of the exact-suffix table's list, or indices held here.
struct Selection {
  // Points either into the suffix table or at the list below. The table must outlive the
  // selection, and a copied selection would still view the source's own list.
  std::span<const std::size_t> view;
  std::vector<std::size_t> own;
  void set_own(std::vector<std::size_t> v) {
    own = std::move(v);
    view = own;
  }
  void set_single(std::size_t i) { set_own({i}); }
};

std::vector<std::string> unescape_all(std::span<const std::string> segments) {
  std::vector<std::string> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.push_back(unescaped(s));
  return out;
}

// Case is ignored only when the exact lookup finds nothing. With headings "Intro" and "intro", the
// query "intro" selects just the second, while "INTRO" selects both. The result views a list
// inside the table and copies nothing.
void match_into(const std::vector<Section>& sections, const ExactSuffixes& suffixes,
                std::span<const std::string> segments, Selection& out) {
  if (const auto* exact = suffixes.find(segments)) {
    out.view = *exact;
    return;
  }
  std::vector<std::string> low;
  low.reserve(segments.size());
  for (const auto& s : segments) low.push_back(lower(s));
  if (const auto* folded = suffixes.find_lowered(sections, low)) {
    out.view = *folded;
  } else {
    out.view = {};
  }
}

// The ordinal marker of a query's last (escaped) segment: its position, when it is one.
std::optional<std::size_t> ordinal_pos(std::string_view seg) {
  // Accepts digits after the last "#" when something other than white space stands before it:
  // "Log#2" gives 3, while "Log #2", "#2" and "Log#" give nothing.
  std::size_t hash = seg.rfind('#');
  if (hash == std::string_view::npos || hash == 0 || hash + 1 == seg.size()) return std::nullopt;
  for (std::size_t k = hash + 1; k < seg.size(); ++k) {
    if (seg[k] < '0' || seg[k] > '9') return std::nullopt;
  }
  std::size_t len = 0;
  if (is_white_space(twick::utf8::decode_before(seg, hash, len))) return std::nullopt;
  // An odd number of backslashes before the hash means the hash itself is escaped, so it belongs
  // to the heading text. An even number is made of escaped backslashes and leaves the ordinal
  // valid.
  std::size_t slashes = 0;
  while (slashes < hash && seg[hash - 1 - slashes] == '\\') ++slashes;
  if (slashes % 2) return std::nullopt;
  return hash;
}

// An ordinal counts only when the path before it has several matches; otherwise the "#" is read as
// heading text. With two "Log" sections, "Log#2" selects the second and "Log#3" nothing. With one
// "Log" section, "Log#2" looks for a heading spelled that way.
void resolve_into(const std::vector<Section>& sections, const ExactSuffixes& suffixes, std::string_view query,
                  Selection& out) {
  std::vector<std::string> segs = split_query(trim_white_space(query));
  if (segs.empty()) {
    out.set_own({});
    return;
  }
  if (auto pos = ordinal_pos(segs.back())) {
    std::string_view last = segs.back();
    std::vector<std::string> base = unescape_all(std::span(segs).first(segs.size() - 1));
    base.push_back(unescaped(last.substr(0, *pos)));
    Selection b;
    match_into(sections, suffixes, base, b);
    if (b.view.size() > 1) {
      std::string_view digits = last.substr(*pos + 1);
      std::uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Digits too large for 64 bits fail in from_chars and select nothing, as do zero and a
      // number beyond the matches. There is no fall-back to the literal text here.
      if (ec != std::errc() || ptr != digits.data() + digits.size() || n == 0 || n > b.view.size()) {
        out.set_own({});
      } else {
        out.set_single(b.view[n - 1]);
      }
      return;
    }
  }
  match_into(sections, suffixes, unescape_all(segs), out);
}

// The round-trip test for anchors: a candidate is good only if a later query with it leads back to
// section i alone.
bool selects_only(const std::vector<Section>& sections, const ExactSuffixes& suffixes, std::string_view query,
                  std::size_t i) {
  Selection s;
  resolve_into(sections, suffixes, query, s);
  return s.view.size() == 1 && s.view[0] == i;
}

// 1-based position of section i among the sections matching the unescaped segments of `path`.
std::optional<std::size_t> position_among(const std::vector<Section>& sections, const ExactSuffixes& suffixes,
                                          std::string_view path, std::size_t i) {
  Selection s;
  match_into(sections, suffixes, unescape_all(split_query(path)), s);
  // Binary search works because the index lists hold section numbers in document order. Section i
  // can be missing, for instance when the text, read as a query, splits into other segments; there
  // is no position then.
  auto it = std::lower_bound(s.view.begin(), s.view.end(), i);
  if (it == s.view.end() || *it != i) return std::nullopt;
  return static_cast<std::size_t>(it - s.view.begin()) + 1;
}

// A path whose texts hold no ":", "\\" or "#" and none of which is empty reads back as exactly these
// texts: escaping changes nothing, no ordinal is seen in it, and resolving it is the exact lookup of
// the whole path.
bool plain_path(const std::vector<std::string>& path) {
  return std::all_of(path.begin(), path.end(), [](const std::string& t) {
    return !t.empty() && t.find_first_of(":\\#") == std::string::npos;
  });
}

// Tries spellings from the most readable on: the raw path, the escaped path, then each with a
// position. For a heading "C#1" beside two "C" headings, the raw text would select the first "C",
// so the escaped form with a backslash before the hash is used.
std::optional<std::string> anchor_for(const std::vector<Section>& sections, const ExactSuffixes& suffixes,
                                      std::size_t i) {
  const Section& sec = sections[i];
  // A query drops empty segments at its end, so no anchor could name a section whose heading is
  // empty.
  if (sec.path.back().empty()) return std::nullopt;
  const std::string& a = sec.path_text;
  if (plain_path(sec.path)) {
    // The general rule below gives the same: A when its path is unique, else A with its position,
    // which the ordinal rule maps back to this section because the base has several matches.
    const auto& same = suffixes.same_path(i);
    if (same.size() == 1) return a;
    auto pos = std::lower_bound(same.begin(), same.end(), i) - same.begin() + 1;
    return a + "#" + std::to_string(pos);
  }
  if (selects_only(sections, suffixes, a, i)) return a;
  std::string b = anchor_of(sec.path);
  // Escaping changed nothing: B resolves like A, and its ordinal form like A's.
  const bool same = b == a;
  if (!same && selects_only(sections, suffixes, b, i)) return b;
  // Kept in case no candidate selects this section alone; the numbered forms below replace it as
  // they are tried.
  std::string fallback = b;
  if (auto p = position_among(sections, suffixes, a, i)) {
    std::string c = a + "#" + std::to_string(*p);
    if (selects_only(sections, suffixes, c, i)) return c;
    fallback = std::move(c);
  }
  if (!same) {
    if (auto p = position_among(sections, suffixes, b, i)) {
      std::string d = b + "#" + std::to_string(*p);
      if (selects_only(sections, suffixes, d, i)) return d;
      fallback = std::move(d);
    }
  }
  return fallback;
}

// The sections of a text. Anchors are given to every section only when asked for (the outline, the
// public section list): a read or write of one section needs none but those of the candidates of an
// ambiguous query, and making them all costs more than the rest of the parse on headings that need
// escaping.
Parsed parse(std::string_view text, bool anchors) {
  Parsed out;
  out.lines = split_lines(text);
  out.fm_close = frontmatter_close_line(out.lines);
  std::vector<Head> heads = heads_of(text, out.lines, out.fm_close);

  auto& secs = out.sections;
  secs.resize(heads.size());
  // The stack holds the chain of sections still open, with levels rising from bottom to top. For
  // "# A", "## B", "# C", the third heading closes B and then A, and both end where C starts. A
  // section thus spans its subsections too.
  std::vector<std::size_t> stack;  // indices of the open ancestors
  const auto line_count = static_cast<std::uint32_t>(out.lines.size());
  for (std::size_t j = 0; j < heads.size(); ++j) {
    Head& h = heads[j];
    while (!stack.empty() && secs[stack.back()].level >= h.level) {
      Section& closed = secs[stack.back()];
      closed.end = h.start;
      // Line numbers count from 1 and the end line is included, so the last line is the one before
      // the new heading.
      closed.end_line = h.line - 1;
      stack.pop_back();
    }
    Section& s = secs[j];
    s.path.reserve(stack.size() + 1);
    // The path takes the open ancestors as they are and leaves no gap for skipped levels: "# A"
    // followed by "### B" gives {"A", "B"}.
    for (std::size_t k : stack) s.path.push_back(secs[k].path.back());
    s.path.push_back(std::move(h.text));
    s.start = h.start;
    s.body_start = h.body_start;
    s.line = h.line;
    s.level = h.level;
    stack.push_back(j);
  }
  // Sections still open after the last heading reach to the end of the text.
  for (std::size_t k : stack) {
    secs[k].end = text.size();
    secs[k].end_line = line_count;
  }
  for (auto& s : secs) {
    // This joined text is not escaped, so it can read back differently from the path; anchor_for
    // tests it before using it.
    for (std::size_t k = 0; k < s.path.size(); ++k) {
      if (k) s.path_text += "::";
      s.path_text += s.path[k];
    }
  }
  // The index needs the finished paths, and anchors need both the index and the joined path texts,
  // so this order matters.
  out.suffixes = ExactSuffixes::of(secs);
  if (anchors) {
    for (std::size_t i = 0; i < secs.size(); ++i) secs[i].anchor = anchor_for(secs, out.suffixes, i);
  }
  return out;
}

// The candidates' anchors, made here when the sections were parsed without them.
std::string candidates_json(const std::vector<Section>& sections, const ExactSuffixes& suffixes,
                            std::span<const std::size_t> idx) {
  // The array is returned as JSON text, since it becomes a field of the error. Sections with an
  // empty heading have no anchor and are left out.
  nlohmann::json arr = nlohmann::json::array();
  for (std::size_t i : idx) {
    auto anchor = sections[i].anchor ? sections[i].anchor : anchor_for(sections, suffixes, i);
    if (anchor) arr.push_back(*anchor);
  }
  return arr.dump();
}

Result<std::size_t> resolve_err(const std::vector<Section>& sections, const ExactSuffixes& suffixes,
                                std::string_view query) {
  Selection s;
  resolve_into(sections, suffixes, query, s);
  if (s.view.empty()) return CmdError("NOT_FOUND").with("heading", query);
  if (s.view.size() > 1) return CmdError("AMBIGUOUS_HEADING").with("candidates", candidates_json(sections, suffixes, s.view));
  return s.view[0];
}

}  // namespace

std::vector<Head> parse_heads(std::string_view text) {
  auto lines = split_lines(text);
  return heads_of(text, lines, frontmatter_close_line(lines));
}

std::vector<Section> parse_sections(std::string_view text) { return std::move(parse(text, true).sections); }

// ---- exact suffixes ----

ExactSuffixes ExactSuffixes::of(const std::vector<Section>& sections) {
  // Enters each section under every suffix of its path: {"A", "B", "C"} is found by C, B::C and
  // A::B::C. Sections are visited in document order, which keeps each list ascending; ordinals and
  // the binary searches depend on that.
  ExactSuffixes out;
  out.map_.reserve(sections.size() * 2);
  out.full_.reserve(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto& path = sections[i].path;
    std::span<const std::string> all(path);
    for (std::size_t k = 1; k <= path.size(); ++k) {
      auto& list = out.map_[suffix_key(all.last(k))];
      list.push_back(i);
      // The list for the whole path can also hold deeper sections that end in it: a top-level "B"
      // shares its list with "A::B". The kept pointer requires that the table's lists stay in
      // place while further keys are added.
      if (k == path.size()) out.full_.push_back(&list);
    }
  }
  return out;
}

const std::vector<std::size_t>* ExactSuffixes::find(std::span<const std::string> segments) const {
  auto it = map_.find(suffix_key(segments));
  return it == map_.end() ? nullptr : &it->second;
}

const std::vector<std::size_t>* ExactSuffixes::find_lowered(const std::vector<Section>& sections,
                                                           std::span<const std::string> lowered_segments) const {
  // Built on the first lookup that needs it, so queries that match exactly pay nothing for it. It
  // is kept afterwards, so later calls must pass the same sections the table was built from.
  if (!lowered_) {
    auto table = std::make_shared<Table>();
    table->reserve(sections.size() * 2);
    std::vector<std::string> low;
    for (const auto& s : sections) {
      low.clear();
      for (const auto& t : s.path) low.push_back(lower(t));
      std::span<const std::string> all(low);
      for (std::size_t k = 1; k <= low.size(); ++k) (*table)[suffix_key(all.last(k))].push_back(static_cast<std::size_t>(&s - sections.data()));
    }
    lowered_ = std::move(table);
  }
  auto it = lowered_->find(suffix_key(lowered_segments));
  return it == lowered_->end() ? nullptr : &it->second;
}

// ---- heading paths ----

std::string escape_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '#') {
      out += "\\#";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == ':' && (i == 0 || i + 1 == text.size() || text[i + 1] == ':')) {
      out += "\\:";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string anchor_of(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k) out += "::";
    out += escape_segment(path[k]);
  }
  return out;
}

// Escapes stay in the segments because the ordinal test must still see them; unescaped removes
// them later. Empty segments are dropped at both ends but kept inside: "::A::" gives {"A"},
// "A::::B" gives {"A", "", "B"}, and an empty query gives no segments.
std::vector<std::string> split_query(std::string_view query) {
  std::vector<std::string> segs;
  std::string cur;
  for (std::size_t i = 0; i < query.size(); ++i) {
    char c = query[i];
    if (c == ':' && i + 1 < query.size() && query[i + 1] == ':') {
      segs.push_back(std::move(cur));
      cur.clear();
      ++i;
    } else if (c == '\\' && i + 1 < query.size()) {
      // Copying the backslash together with the next character keeps an escaped colon from
      // starting a separator.
      cur.push_back(c);
      cur.push_back(query[++i]);
    } else {
      cur.push_back(c);
    }
  }
  segs.push_back(std::move(cur));
  for (auto& s : segs) {
    std::string_view t = trim_white_space(s);
    if (t.size() != s.size()) s = std::string(t);
  }
  std::size_t first = 0, last = segs.size();
  while (first < last && segs[first].empty()) ++first;
  while (last > first && segs[last - 1].empty()) --last;
  return {std::make_move_iterator(segs.begin() + static_cast<std::ptrdiff_t>(first)),
          std::make_move_iterator(segs.begin() + static_cast<std::ptrdiff_t>(last))};
}

// Only a backslash before "#", ":" or another backslash is an escape. Elsewhere it stays, so a
// typed "a\b" still finds that heading.
std::string unescaped(std::string_view segment) {
  if (segment.find('\\') == std::string_view::npos) return std::string(segment);
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '\\' && i + 1 < segment.size() &&
        (segment[i + 1] == '#' || segment[i + 1] == ':' || segment[i + 1] == '\\')) {
      out.push_back(segment[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::size_t> matches(const std::vector<Section>& sections, const ExactSuffixes& suffixes,
                                 std::span<const std::string> segments) {
  Selection s;
  match_into(sections, suffixes, segments, s);
  return {s.view.begin(), s.view.end()};
}

std::vector<std::size_t> resolve_indices(const std::vector<Section>& sections, const ExactSuffixes& suffixes,
                                         std::string_view query) {
  Selection s;
  resolve_into(sections, suffixes, query, s);
  return {s.view.begin(), s.view.end()};
}

// Builds the index anew on each call. Candidates come from the anchors stored in the sections, so
// sections without anchors give an ambiguous result with fewer or no candidates.
Anchor resolve_anchor(const std::vector<Section>& sections, std::string_view query) {
  ExactSuffixes suffixes = ExactSuffixes::of(sections);
  Selection s;
  resolve_into(sections, suffixes, query, s);
  Anchor out;
  if (s.view.empty()) return out;
  if (s.view.size() == 1) {
    out.kind = Anchor::Kind::Found;
    out.index = s.view[0];
    return out;
  }
  out.kind = Anchor::Kind::Ambiguous;
  for (std::size_t i : s.view) {
    if (sections[i].anchor) out.candidates.push_back(*sections[i].anchor);
  }
  return out;
}

Result<std::size_t> resolve_or_err(const std::vector<Section>& sections, std::string_view query) {
  return resolve_err(sections, ExactSuffixes::of(sections), query);
}

// 64-bit FNV-1a as 16 lower-case hex digits; empty input gives cbf29ce484222325. It serves to
// notice changed text and is not a cryptographic digest.
std::string fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Each step takes the lowest four bits, so the digits are filled in from the right and leading
  // zeros remain.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[h & 0xF];
    h >>= 4;
  }
  return out;
}

// ---- reads and writes on a text ----

nlohmann::ordered_json SectionReadData::to_json() const {
  nlohmann::ordered_json j;
  j["content"] = content;
  j["baseHash"] = base_hash;
  if (range) j["range"] = {{"fromLine", range->from_line}, {"toLine", range->to_line}};
  if (outline) j["outline"] = *outline;
  return j;
}

nlohmann::ordered_json SectionWriteData::to_json() const {
  nlohmann::ordered_json j;
  j["applied"] = applied;
  // The hash is missing when the heading no longer names exactly one section after the write; the
  // client has to read again before a guarded edit.
  if (base_hash) j["baseHash"] = *base_hash;
  return j;
}

// Surrounds the content with one blank line on each side by adding only the line feeds still
// lacking. Between "# A\n" and "# B", the content "x" becomes "\nx\n\n". At the start of the text
// nothing is put in front, and at its end a single LF follows.
std::string insertion_between(std::string_view before, std::string_view after, std::string_view content) {
  std::size_t lead = 0;
  if (!before.empty()) {
    std::size_t l = 0;
    while (l < before.size() && before[before.size() - 1 - l] == '\n') ++l;
    // Text before that lacks even its own LF, such as a heading on the last line, gets two: one to
    // end the line and one for the blank line.
    lead = l < 2 ? 2 - l : 0;
  }
  std::size_t trail;
  if (after.empty()) {
    trail = 1;
  } else {
    std::size_t r = count_leading(after, '\n');
    // One LF is needed in any case to end the content's last line. If the following text starts
    // with an LF, that one already makes the blank line.
    trail = r < 1 ? 2 : std::max<std::size_t>(1, 2 - std::min<std::size_t>(r, 2));
  }
  std::string out;
  out.reserve(lead + content.size() + trail);
  out.append(lead, '\n');
  out.append(content);
  out.append(trail, '\n');
  return out;
}

// Returns the offset just past the last line with visible text, so blank lines at the section's
// end stay behind the appended content. For the body "x\n\n\n" that is 2 bytes in; for a body of
// blank lines only it is body_start.
std::size_t append_at(std::string_view text, std::size_t body_start, std::size_t end) {
  std::string_view body = text.substr(body_start, end - body_start);
  // Walk the body's lines backwards to the last one that holds more than white space.
  std::size_t line_end = body.size();
  if (line_end > 0 && body[line_end - 1] == '\n') --line_end;  // a final LF opens no line
  for (;;) {
    // The test for zero keeps line_end - 1 from wrapping around to a huge position.
    std::size_t nl = line_end == 0 ? std::string_view::npos : body.rfind('\n', line_end - 1);
    std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    if (!trim_white_space(body.substr(line_start, line_end - line_start)).empty()) {
      return std::min(body_start + line_end + 1, end);
    }
    if (nl == std::string_view::npos) return body_start;
    line_end = nl;
  }
}

namespace {

// A missing or blank heading means the whole document. The returned view points into the argument,
// which must stay alive while it is used.
std::optional<std::string_view> effective_heading(const std::optional<std::string>& heading) {
  if (!heading) return std::nullopt;
  std::string_view t = trim_white_space(*heading);
  if (t.empty()) return std::nullopt;
  return t;
}

// CRLF becomes LF, and line feeds at both ends go, because insertion_between sets the spacing
// itself: "\r\na\r\n\r\n" becomes "a". A lone CR is kept.
std::string normalize_content(std::string_view content) {
  std::string c;
  c.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    c.push_back(content[i]);
  }
  std::size_t a = 0, b = c.size();
  while (a < b && c[a] == '\n') ++a;
  while (b > a && c[b - 1] == '\n') --b;
  return c.substr(a, b - a);
}

CmdError invalid_args(std::string_view detail) { return CmdError("INVALID_ARGS").with("detail", detail); }

}  // namespace

Result<SectionReadData> read_text(std::string_view text, const std::optional<std::string>& heading) {
  SectionReadData out;
  auto h = effective_heading(heading);
  // Anchors are made only for a read of the whole document, which returns them as its outline.
  Parsed p = parse(text, !h);
  if (!h) {
    out.content = std::string(text);
    out.base_hash = fnv1a64(text);
    std::vector<std::string> outline;
    for (const auto& s : p.sections) {
      if (s.anchor) outline.push_back(*s.anchor);
    }
    out.outline = std::move(outline);
    return out;
  }
  auto r = resolve_err(p.sections, p.suffixes, *h);
  if (!r) return r.error();
  const Section& s = p.sections[r.value()];
  out.content = std::string(text.substr(s.start, s.end - s.start));
  // Hashes exactly the returned text, heading line and subsections included. plan_write hashes the
  // same span, so this value serves as the baseHash of the next edit.
  out.base_hash = fnv1a64(out.content);
  out.range = Range{s.line, s.end_line};
  return out;
}

// Works on text alone and stores nothing. The region is what the hash covers; the body, which
// starts after the heading line or front matter, is where content may go. Arguments are checked
// before the hash, so a wrong operation is reported even when the text has changed too.
Result<WritePlan> plan_write(std::string_view text, const std::optional<std::string>& heading,
                             std::string_view operation, std::string_view content,
                             const std::optional<std::string>& base_hash) {
  enum class Op { Prepend, Append, Replace };
  Op op;
  if (operation == "prepend") {
    op = Op::Prepend;
  } else if (operation == "append") {
    op = Op::Append;
  } else if (operation == "replace") {
    op = Op::Replace;
  } else {
    return invalid_args("unknown operation: " + std::string(operation));
  }
  const std::string c = normalize_content(content);
  // Empty content is meaningful only for a replace, where it clears the section and leaves its
  // heading line.
  if (c.empty() && op != Op::Replace) return invalid_args("content is empty");

  Parsed p = parse(text, false);
  auto h = effective_heading(heading);
  std::size_t region_start = 0, region_end = text.size(), body = 0;
  if (h) {
    auto r = resolve_err(p.sections, p.suffixes, *h);
    if (!r) return r.error();
    const Section& s = p.sections[r.value()];
    region_start = s.start;
    region_end = s.end;
    body = s.body_start;
  } else {
    if (op == Op::Replace) return invalid_args("document-level replace is not allowed");
    if (p.fm_close) {
      const Line& close = p.lines[*p.fm_close];
      // Puts prepended text after the front matter, which must stay at the top of the file. The
      // limit covers a closing fence without LF.
      body = std::min(close.start + close.text.size() + 1, text.size());
    }
  }
  const bool guarded = base_hash && !base_hash->empty();
  // An empty baseHash counts as none. Prepend and append may go without one because they keep the
  // existing text; a replace discards text and must prove which version it was based on.
  if (op == Op::Replace && !guarded) return invalid_args("replace requires baseHash");
  if (guarded) {
    std::string_view region = text.substr(region_start, region_end - region_start);
    std::string current = fnv1a64(region);
    // The error carries the region's present text and hash, so the client can redo its edit
    // without another read.
    if (current != *base_hash) return CmdError("CONFLICT").with("content", region).with("baseHash", current);
  }

  WritePlan plan;
  if (op == Op::Replace) {
    // The heading line stays, and everything after it up to the section's end is replaced,
    // subsections included.
    std::string_view before = text.substr(0, body);
    std::string_view after = text.substr(region_end);
    plan.new_text.reserve(text.size() + c.size() + 3);
    plan.new_text.append(before);
    if (!c.empty()) plan.new_text += insertion_between(before, after, c);
    plan.new_text.append(after);
  } else {
    std::size_t at;
    if (op == Op::Append) {
      at = append_at(text, body, region_end);
    } else {
      // Prepending skips blank lines below the heading. In "# A\n\nold\n" the offset moves from 4
      // to 5, and adding "new" gives "# A\n\nnew\n\nold\n". A body without visible text keeps the
      // offset at its start.
      at = body;
      for (const Line& l : split_lines(text.substr(body, region_end - body))) {
        if (!trim_white_space(l.text).empty()) {
          at = body + l.start;
          break;
        }
      }
    }
    std::string_view before = text.substr(0, at);
    std::string_view after = text.substr(at);
    plan.new_text.reserve(text.size() + c.size() + 4);
    plan.new_text.append(before);
    plan.new_text += insertion_between(before, after, c);
    plan.new_text.append(after);
  }

  if (!h) {
    plan.base_hash = fnv1a64(plan.new_text);
  } else {
    // The content may itself hold headings that end the section early or repeat its name, so the
    // old offsets cannot be reused. If the query no longer selects exactly one section, the plan
    // carries no hash.
    Parsed again = parse(plan.new_text, false);
    Selection s;
    resolve_into(again.sections, again.suffixes, *h, s);
    if (s.view.size() == 1) {
      const Section& sec = again.sections[s.view[0]];
      plan.base_hash = fnv1a64(std::string_view(plan.new_text).substr(sec.start, sec.end - sec.start));
    }
  }
  return plan;
}

// ---- on disk ----

namespace {

// Section writes that find the file changed under them before they give up with CONFLICT.
constexpr int kWriteAttempts = 5;

Result<disk::Snapshot> read_document(const fs::path& path) {
  // The system calls below take C strings and would stop at the NUL, checking a different path
  // from the one given.
  if (path.native().find('\0') != std::string::npos) return CmdError("INVALID_PATH").with("path", path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return CmdError("NOT_FOUND").with("path", path);
  auto snap = disk::read_snapshot(path);
  if (!snap) return snap.error();
  // The parser relies on valid UTF-8: the key separator must not occur in a heading, and the
  // ordinal test decodes a character backwards.
  if (!valid_utf8(snap->bytes)) {
    return CmdError("READ_FAILED").with("path", path).with("detail", "stream did not contain valid UTF-8");
  }
  return snap;
}

}  // namespace

Result<SectionReadData> read_from_disk(const fs::path& path, const std::optional<std::string>& heading) {
  auto snap = read_document(path);
  if (!snap) return snap.error();
  return read_text(disk::decode(snap->bytes).text, heading);
}

Result<SectionWriteData> write_to_disk(const fs::path& path, const std::optional<std::string>& heading,
                                       std::string_view operation, std::string_view content,
                                       const std::optional<std::string>& base_hash) {
  // Writes of this process to the file wait for each other (an editor save too), so none of them plans
  // from a text another is about to replace.
  disk::PathLock lock(path);
  // The plan is made anew on each try, so the base hash is checked again: a foreign change inside
  // the region ends in CONFLICT, while one elsewhere is kept and the edit applied around it. The
  // pauses last 1, 2, 3 and 4 ms, 10 ms in all.
  for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
    auto snap = read_document(path);
    if (!snap) return snap.error();
    // The line-ending style and the byte order mark are remembered here and handed back to the
    // encoder, since planning sees only the decoded text.
    disk::Decoded doc = disk::decode(snap->bytes);
    auto plan = plan_write(doc.text, heading, operation, content, base_hash);
    if (!plan) return plan.error();
    // Another program may change the file while the new text is being stored; then the file is not
    // replaced and the edit is planned again from the text it holds now.
    auto stored = disk::replace_if_unchanged(path, disk::encode(plan->new_text, doc.crlf, doc.bom), snap.value());
    if (!stored) return stored.error();
    // False is no failure: it means the file no longer matched the snapshot and was left alone.
    if (stored.value()) {
      SectionWriteData out;
      out.base_hash = std::move(plan->base_hash);
      return out;
    }
    // A writer that holds the file open is given a moment to finish.
    if (attempt < kWriteAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
  }
  // The file kept changing: answer as a stale base hash is answered, with the region as it is now, so
  // that the client can plan its edit again.
  auto snap = read_document(path);
  if (!snap) return snap.error();
  auto now = read_text(disk::decode(snap->bytes).text, heading);
  // If the heading has vanished or become ambiguous in the meantime, that error is returned in
  // place of CONFLICT.
  if (!now) return now.error();
  return CmdError("CONFLICT").with("content", now->content).with("baseHash", now->base_hash);
}

}  // namespace tarnwick::section
