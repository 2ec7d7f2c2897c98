#pragma once
// section: cuts a Markdown document into sections under its ATX headings and finds one section from
// a heading path ("Guide::Setup", "Notes#2"), the address agents use to read or change one part of a
// document. The web interface applies the very same rules to its live buffer, so both must give the
// same sections, anchors, matches and hashes for the same text (see testdata/sections).
//
// Offsets are byte offsets into the LF-only text; line numbers are 1-based.

#include "twick/utf8.h"
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwick::section {

struct Line {
  std::string_view text;  // without its LF
  std::size_t start = 0;  // offset of its first byte
};

struct Head {
  std::string text;
  std::size_t start = 0;
  std::size_t body_start = 0;
  std::uint32_t line = 0;
  std::uint8_t level = 0;
};

struct Section {
  std::string path_text;          // path joined with "::", unescaped
  std::vector<std::string> path;  // enclosing heading texts, outermost first, ending with its own
  std::optional<std::string> anchor;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t body_start = 0;
  std::uint32_t line = 0;
  std::uint32_t end_line = 0;
  std::uint8_t level = 0;
};

// For every suffix of every section's path, the sections (ascending indices) whose path ends with it.
// The same table over the lower-cased texts is made on the first case-insensitive match, so that
// every match is one lookup whatever the heading texts hold: resolving a query never scans the
// sections, and giving all anchors stays linear in the number of headings.
class ExactSuffixes {
 public:
  using Table = std::unordered_map<std::string, std::vector<std::size_t>>;
  static ExactSuffixes of(const std::vector<Section>& sections);
  // The sections whose path ends with exactly these texts, or null when none does.
  const std::vector<std::size_t>* find(std::span<const std::string> segments) const;
  // The sections whose path ends with these texts when both are lower-cased (the segments already
  // are), or null when none does.
  const std::vector<std::size_t>* find_lowered(const std::vector<Section>& sections,
                                               std::span<const std::string> lowered_segments) const;
  // The sections sharing section i's whole path (section i among them).
  const std::vector<std::size_t>& same_path(std::size_t i) const { return *full_[i]; }

 private:
  Table map_;
  std::vector<const std::vector<std::size_t>*> full_;  // into map_'s values, which never move
  mutable std::shared_ptr<Table> lowered_;
};

struct Anchor {
  enum class Kind { Found, NotFound, Ambiguous };
  Kind kind = Kind::NotFound;
  std::size_t index = 0;                // Found
  std::vector<std::string> candidates;  // Ambiguous: anchors in document order
};

// Text helpers shared with the disk engine.
using twick::utf8::is_white_space;  // the Unicode White_Space property
using twick::utf8::trim_white_space;
std::string lower(std::string_view s);  // full Unicode lower-casing (root locale)
inline bool valid_utf8(std::string_view s) { return twick::utf8::valid(s); }

std::vector<Line> split_lines(std::string_view text);
// 0-based index of the line that closes the front matter, if the text has front matter.
std::optional<std::size_t> frontmatter_close_line(const std::vector<Line>& lines);
std::vector<Head> parse_heads(std::string_view text);
std::vector<Section> parse_sections(std::string_view text);

std::string escape_segment(std::string_view text);
std::string anchor_of(const std::vector<std::string>& path);  // escaped texts joined with "::"
std::vector<std::string> split_query(std::string_view query);
std::string unescaped(std::string_view segment);

std::vector<std::size_t> matches(const std::vector<Section>& sections, const ExactSuffixes& suffixes,
                                 std::span<const std::string> segments);
std::vector<std::size_t> resolve_indices(const std::vector<Section>& sections, const ExactSuffixes& suffixes,
                                         std::string_view query);
Anchor resolve_anchor(const std::vector<Section>& sections, std::string_view query);
// NOT_FOUND {heading: query as passed} or AMBIGUOUS_HEADING {candidates: compact JSON array text}.
Result<std::size_t> resolve_or_err(const std::vector<Section>& sections, std::string_view query);

// 64-bit FNV-1a as 16 lower-case hexadecimal digits.
std::string fnv1a64(std::string_view bytes);

struct Range {
  std::uint32_t from_line = 0;
  std::uint32_t to_line = 0;
};

struct SectionReadData {
  std::string content;
  std::string base_hash;
  std::optional<Range> range;                       // for a section
  std::optional<std::vector<std::string>> outline;  // for the whole document
  nlohmann::ordered_json to_json() const;
};

struct SectionWriteData {
  bool applied = true;
  std::optional<std::string> base_hash;
  nlohmann::ordered_json to_json() const;
};

struct WritePlan {
  std::string new_text;
  std::optional<std::string> base_hash;  // of the edited section found again, or of the whole text
};

std::string insertion_between(std::string_view before, std::string_view after, std::string_view content);
std::size_t append_at(std::string_view text, std::size_t body_start, std::size_t end);

// The engine on a text held in memory (LF line ends, no byte-order mark). A heading that is absent or
// only white space means the whole document; otherwise it is used trimmed. An empty base hash counts
// as absent.
Result<SectionReadData> read_text(std::string_view text, const std::optional<std::string>& heading);
Result<WritePlan> plan_write(std::string_view text, const std::optional<std::string>& heading,
                             std::string_view operation, std::string_view content,
                             const std::optional<std::string>& base_hash);

// The same on a file: decoded first, and stored again with its byte-order mark and line ends. When
// another program changes the file between the read and the store, the file is left as that program
// made it and the edit is planned again from the new text; a file that keeps changing over five tries
// gives CONFLICT {content, baseHash} with the region as it is now.
Result<SectionReadData> read_from_disk(const std::filesystem::path& path, const std::optional<std::string>& heading);
Result<SectionWriteData> write_to_disk(const std::filesystem::path& path, const std::optional<std::string>& heading,
                                       std::string_view operation, std::string_view content,
                                       const std::optional<std::string>& base_hash);

}  // namespace tarnwick::section
