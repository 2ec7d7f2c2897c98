#pragma once
// UTF-8 helpers shared by both programs: validation, lossy decoding for display, code-point
// stepping, and Unicode white space (the White_Space property) for trimming user text.

#include <cstddef>
#include <string>
#include <string_view>

namespace twick::utf8 {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid(std::string_view s);

// `s` with each ill-formed sequence (its longest valid prefix) replaced by one U+FFFD.
std::string lossy(std::string_view s);

// The code point that starts at s[i]; `len` gets its length in bytes. A byte that does not start a
// well-formed sequence decodes as U+FFFD with length 1.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len);

// The code point that ends just before s[end] (end > 0); `len` gets its length in bytes. A byte
// that does not end a well-formed sequence decodes as U+FFFD with length 1.
char32_t decode_before(std::string_view s, std::size_t end, std::size_t& len);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);

// True when `s` holds nothing but Unicode white space (or nothing at all).
inline bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

}  // namespace twick::utf8
