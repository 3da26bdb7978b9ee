// The credential stores kept in memory: each entry is read from the system's
// store once, and every save and clear keeps memory and store in step.
#include <gtest/gtest.h>

#include "auth/cached_stores.hpp"
#include "support/fake_stores.hpp"

namespace vorn {
namespace {

TEST(CachedStores, TokensAreReadOnceAndEveryWriteIsKept) {
  auto stored = std::make_shared<test::MemoryTokenStore>();
  const Tokens first{"a", "r", "d", 1}, second{"b", "s", "d", 2};
  ASSERT_TRUE(stored->save("https://one.example", first));
  auto tokens = make_cached_token_store(stored);

  EXPECT_EQ(tokens->load("https://one.example"), first);
  EXPECT_EQ(tokens->load("https://one.example"), first);
  EXPECT_EQ(tokens->load("https://two.example"), std::nullopt);  // an absent entry is remembered too
  EXPECT_EQ(tokens->load("https://two.example"), std::nullopt);
  EXPECT_EQ(stored->loads, 2);

  ASSERT_TRUE(tokens->save("https://one.example", second));
  EXPECT_EQ(stored->load("https://one.example"), second);
  EXPECT_EQ(tokens->load("https://one.example"), second);

  stored->fail_saves = true;
  EXPECT_FALSE(tokens->save("https://one.example", first));
  EXPECT_EQ(tokens->load("https://one.example"), second);  // the store still holds it

  tokens->clear("https://one.example");
  EXPECT_EQ(stored->load("https://one.example"), std::nullopt);
  EXPECT_EQ(tokens->load("https://one.example"), std::nullopt);
  EXPECT_EQ(stored->loads, 4);  // only this test's own two direct reads came after
}

TEST(CachedStores, TheKeyIsReadOnceAndEveryWriteIsKept) {
  auto stored = std::make_shared<test::MemoryKeyStore>();
  auto key = make_cached_key_store(stored);
  EXPECT_EQ(key->load(), std::nullopt);
  EXPECT_EQ(key->load(), std::nullopt);
  ASSERT_TRUE(key->save("ollama-secret"));
  EXPECT_EQ(key->load(), "ollama-secret");
  key->clear();
  EXPECT_EQ(key->load(), std::nullopt);
  EXPECT_EQ(stored->loads, 1);
  EXPECT_EQ(stored->load(), std::nullopt);
}

}  // namespace
}  // namespace vorn
