/*
 * Checks, repairs and decodes UTF-8 held in byte strings, and trims Unicode white space from both
 * ends. One strict sequence reader decides what is well formed, and the validator, the repairer
 * and both decoders move by the length it reports. Malformed input shows up as false, as a
 * replacement character or as a one-byte step. No state is kept between calls.
 */
#include "twick/utf8.h"

#include <cstdint>
#include <cstring>

namespace twick::utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence at s[i], or 0 when there is none; `bad` then gets the length
// of the longest prefix that could still have begun a valid sequence (at least 1).
std::size_t sequence_at(const unsigned char* p, std::size_t n, std::size_t i, std::size_t& bad, char32_t* out) {
  unsigned char b = p[i];
  if (b < 0x80) {
    if (out) *out = b;
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c = 0;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. They fall to
  // the last branch with stray continuation bytes and 0xF5 to 0xFF.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, c = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, c = b & 0x07;
    if (b == 0xF0) lo = 0x90;  // no overlong forms
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // Only the second byte has a narrowed range. For E2 82 at the end of the text, k = 2 fails and
    // `bad` becomes 2.
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (i + k >= n || p[i + k] < l || p[i + k] > h) {
      bad = k;
      return 0;
    }
    c = (c << 6) | (p[i + k] & 0x3F);
  }
  if (out) *out = c;
  return len;
}

}  // namespace

bool valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0, bad = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t len = sequence_at(p, n, i, bad, nullptr);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0, bad = 0;
  while (i < n) {
    std::size_t len = sequence_at(p, n, i, bad, nullptr);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1 here, so the loop always advances. E2 82 41 becomes one replacement
      // character and then "A".
      i += bad;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// `i` must be below s.size(), since the byte there is read before any length check.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t bad = 0;
  char32_t c = 0;
  len = sequence_at(p, s.size(), i, bad, &c);
  if (len == 0) {
    len = 1;
    return kReplacement;
  }
  return c;
}

// `end` must be at least 1. The walk back passes at most three continuation bytes, the most a
// sequence can have.
char32_t decode_before(std::string_view s, std::size_t end, std::size_t& len) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t n = 0;
  char32_t c = decode_at(s, start, n);
  // For "A" followed by a stray 0x80, the decode from "A" ends one byte short of `end`, so the
  // last byte alone counts as malformed.
  if (start + n != end) {
    len = 1;
    return kReplacement;
  }
  len = n;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_white_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty() && is_white_space(decode_before(s, s.size(), len))) s.remove_suffix(len);
  return s;
}

}  // namespace twick::utf8
