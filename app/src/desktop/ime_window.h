#pragma once
// The input-method query bound. An input method asks the view it types into for the text around
// the caret; a web view answers with the whole paragraph, which for a long paragraph means hundreds
// of kilobytes on every caret move. These functions bound what is passed on to at most 256 UTF-16
// code units. The range functions bound a proposed range of a query; `surrounding_window` cuts the
// text a web view hands to the input method down to the window around the caret. All pure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::ime_window {

inline constexpr std::uint64_t kBound = 256;
// The most of the window that lies before the caret.
inline constexpr std::uint64_t kBefore = 224;
inline constexpr std::uint64_t kNotFound = 9223372036854775807ull;

struct TextRange {
  std::uint64_t location = 0;
  std::uint64_t length = 0;
  bool operator==(const TextRange&) const = default;
};

// A synchronous query's range: a found range is cut to at most 256 units.
TextRange bounded_sync(TextRange proposed);
// Whether an asynchronous query must learn the marked range before it is bounded.
bool needs_marked_range(TextRange proposed);
// An asynchronous query's range once the marked text (the uncommitted composition) is known:
// unchanged when short or not found; else 256 units inside the proposed range, holding the overlap
// with the marked text where that is shorter than 256.
TextRange bounded_async(TextRange proposed, TextRange marked);

// The surrounding text as passed on: `text` (UTF-8), the caret and the selection's other end as
// byte offsets into it.
struct Surrounding {
  std::string text;
  std::size_t cursor = 0;
  std::size_t anchor = 0;
  bool operator==(const Surrounding&) const = default;
};

// The window of at most 256 UTF-16 units holding the caret, at most 224 of them before it, cut on
// character boundaries (never inside a UTF-8 sequence or between the halves of a surrogate pair).
// `cursor` and `anchor` are byte offsets into `text` (clamped to it and moved back to a character
// boundary); the anchor is clamped into the window. Invalid UTF-8 counts one unit a byte.
Surrounding surrounding_window(std::string_view text, std::size_t cursor, std::size_t anchor);

// UTF-16 units of a UTF-8 text (as `surrounding_window` counts them).
std::uint64_t utf16_units(std::string_view text);

}  // namespace tarnwick::ime_window
