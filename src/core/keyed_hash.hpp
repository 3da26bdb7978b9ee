#pragma once
// SipHash: a hash whose values depend on a secret key, so that no one who
// chooses the input can make keys share a value (as with std::hash, whose
// seed is fixed and whose mixing can be run backwards).
#include <cstdint>
#include <string_view>

namespace vorn {

struct SipKey {
  std::uint64_t k0 = 0, k1 = 0;
};

// SipHash-c-d of `bytes` under `key`: c rounds per 8-byte block, d at the end.
template <int C, int D>
std::uint64_t siphash(const SipKey& key, std::string_view bytes);

// SipHash-1-3 under a key drawn from the system's random bytes once per process.
std::uint64_t process_keyed_hash(std::string_view bytes);

namespace sip_detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

inline std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return out;
}

}  // namespace sip_detail

template <int C, int D>
std::uint64_t siphash(const SipKey& key, std::string_view bytes) {
  sip_detail::State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                      key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  const auto absorb = [&s](std::uint64_t m, int rounds) {
    s.v3 ^= m;
    for (int i = 0; i < rounds; ++i) s.round();
    s.v0 ^= m;
  };
  for (std::size_t at = 0; at < whole; at += 8) absorb(sip_detail::load_le(p + at, 8), C);
  absorb(sip_detail::load_le(p + whole, bytes.size() - whole) | (static_cast<std::uint64_t>(bytes.size()) << 56), C);
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace vorn
