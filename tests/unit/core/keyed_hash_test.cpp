// The keyed hash behind the JSON readers' object index.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorn
