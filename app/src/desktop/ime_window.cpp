#include "desktop/ime_window.h"

#include <algorithm>

namespace tarnwick::ime_window {

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Length of the UTF-8 sequence starting at `i` (1 for a byte that starts none) and its UTF-16 units.
std::pair<std::size_t, std::uint64_t> char_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return {1, 1};
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return {1, 1};
  return {n, n == 4 ? 2u : 1u};
}

bool continuation(std::string_view s, std::size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

// `i` moved back to the start of the character it falls in.
std::size_t boundary_at_or_before(std::string_view s, std::size_t i) {
  i = std::min(i, s.size());
  std::size_t back = 0;
  while (i > 0 && continuation(s, i) && back < 3) {
    --i;
    ++back;
  }
  return i;
}

}  // namespace

TextRange bounded_sync(TextRange r) {
  if (r.location == kNotFound) return r;
  return {r.location, std::min(r.length, kBound)};
}

bool needs_marked_range(TextRange r) { return r.location != kNotFound && r.length > kBound; }

TextRange bounded_async(TextRange r, TextRange m) {
  if (!needs_marked_range(r)) return r;
  if (m.location == kNotFound || m.length == 0) return {r.location, kBound};
  const std::uint64_t r_end = sat_add(r.location, r.length);
  const std::uint64_t m_end = sat_add(m.location, m.length);
  const std::uint64_t s = std::max(r.location, m.location);
  const std::uint64_t e = std::min(r_end, m_end);
  if (e <= s) return {r.location, kBound};
  if (e - s >= kBound) return {s, kBound};
  const std::uint64_t start = e < kBound ? 0 : e - kBound;
  return {std::max(r.location, start), kBound};
}

std::uint64_t utf16_units(std::string_view text) {
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [n, u] = char_at(text, i);
    i += n;
    units += u;
  }
  return units;
}

Surrounding surrounding_window(std::string_view text, std::size_t cursor, std::size_t anchor) {
  cursor = boundary_at_or_before(text, cursor);
  anchor = boundary_at_or_before(text, anchor);
  // Characters start at boundaries; walk back from the caret up to 224 units.
  std::size_t start = cursor;
  std::uint64_t before = 0;
  while (start > 0) {
    std::size_t prev = boundary_at_or_before(text, start - 1);
    auto [n, u] = char_at(text, prev);
    if (prev + n != start) {  // an invalid byte inside a would-be sequence counts alone
      prev = start - 1;
      u = 1;
    }
    if (before + u > kBefore) break;
    before += u;
    start = prev;
  }
  std::size_t end = start;
  std::uint64_t units = 0;
  while (end < text.size()) {
    auto [n, u] = char_at(text, end);
    if (units + u > kBound) break;
    units += u;
    end += n;
  }
  // The caret lies inside the window: at most 224 units precede it and the window takes 256.
  Surrounding out;
  out.text = std::string(text.substr(start, end - start));
  out.cursor = cursor - start;
  out.anchor = std::clamp(anchor, start, end) - start;
  return out;
}

}  // namespace tarnwick::ime_window
