#pragma once
// SipHash with a configurable number of compression and finalisation rounds. The application uses
// SipHash-1-3 with both keys zero as the content hash of a file's bytes; the generic form exists so
// the implementation can be checked against published vectors of both variants.

#include <cstdint>
#include <string_view>

namespace tarnwick::siphash {

// The standard 64-bit SipHash-c-d output of `bytes` under the 128-bit key (k0, k1), computed over the
// bytes as one message.
std::uint64_t hash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

inline std::uint64_t sip13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return hash(1, 3, k0, k1, bytes);
}
inline std::uint64_t sip24(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return hash(2, 4, k0, k1, bytes);
}

}  // namespace tarnwick::siphash
