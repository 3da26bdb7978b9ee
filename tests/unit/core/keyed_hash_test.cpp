// The keyed hash behind the JSON readers' object index.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/keyed_hash.hpp"

namespace vorn {
namespace {

// The reference vectors of SipHash-2-4 (key 00..0f, message 00..len-1): the
// same code runs SipHash-1-3 with fewer rounds.
TEST(KeyedHash, SipHashMatchesTheReferenceVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const struct {
    std::size_t length;
    std::uint64_t hash;
  } rows[] = {{0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {8, 0x93f5f5799a932462ULL},
              {15, 0xa129ca6149be45e5ULL}};
  for (const auto& row : rows) {
    std::string message;
    for (std::size_t i = 0; i < row.length; ++i) message.push_back(static_cast<char>(i));
    EXPECT_EQ((siphash<2, 4>(key, message)), row.hash) << row.length << " bytes";
  }
}

// A hash of the same text as a new process of the probe prints it.
std::string hash_in_a_new_process() {
  std::unique_ptr<FILE, int (*)(FILE*)> probe(::popen(KEYED_HASH_PROBE, "r"), ::pclose);
  if (!probe) return "";
  std::string out;
  char buffer[64];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, probe.get())) > 0;) out.append(buffer, n);
  return out;
}

// Whoever learns which texts share a hash in one run of the program learns
// nothing about the next: a fixed key, zero or not, would carry it over.
TEST(KeyedHash, EachProcessDrawsAKeyOfItsOwn) {
  const std::string first = hash_in_a_new_process(), second = hash_in_a_new_process();
  ASSERT_EQ(first.size(), 17u) << first;
  ASSERT_EQ(second.size(), 17u) << second;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace vorn
