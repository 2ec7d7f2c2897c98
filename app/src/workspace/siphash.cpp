#include "workspace/siphash.h"

#include <bit>
#include <cstring>

namespace tarnwick::siphash {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// A word of the message: eight bytes, little-endian, from any alignment.
inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  template <int Rounds>
  void rounds() {
    for (int r = 0; r < Rounds; ++r) round();
  }
  void rounds(int n) {
    for (int r = 0; r < n; ++r) round();
  }
};

// The message loop, with the rounds per word and at the end handed in: fixed at compile time for the
// two variants in use, so that a word costs its rounds and nothing more (the content hash of a large
// document is on the path of every save).
template <typename Compress, typename Finish>
std::uint64_t run(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, Compress compress, Finish finish) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    compress(s);
    s.v0 ^= m;
  }
  // Last block: the remaining bytes little-endian, the message length's low byte on top.
  std::uint64_t b = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = 0; i < n % 8; ++i) b |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
  s.v3 ^= b;
  compress(s);
  s.v0 ^= b;
  s.v2 ^= 0xff;
  finish(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template <int C, int D>
std::uint64_t fixed(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return run(k0, k1, bytes, [](State& s) { s.rounds<C>(); }, [](State& s) { s.rounds<D>(); });
}

}  // namespace

std::uint64_t hash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  if (c_rounds == 1 && d_rounds == 3) return fixed<1, 3>(k0, k1, bytes);
  if (c_rounds == 2 && d_rounds == 4) return fixed<2, 4>(k0, k1, bytes);
  return run(k0, k1, bytes, [c_rounds](State& s) { s.rounds(c_rounds); }, [d_rounds](State& s) { s.rounds(d_rounds); });
}

}  // namespace tarnwick::siphash
