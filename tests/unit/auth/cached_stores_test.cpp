// The credential stores kept in memory: each entry is read from the system's
// store once, and every save and clear keeps memory and store in step.
#include <gtest/gtest.h>

#include "auth/cached_stores.hpp"
#include "auth/credential_store_backend.hpp"
#include "auth/credential_store_memory.hpp"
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

// A store that can't be read at start (locked, or its service not up yet)
// is no "nothing stored": the next use reads it again. Only an answer is kept.
TEST(CachedStores, AFailedReadIsTriedAgainAndOnlyAnAnswerIsKept) {
  using Op = MemoryCredentialBackend::Op;
  const std::string service = "test.service", server = "https://one.example";
  const Tokens stored_tokens{"a", "r", "d", 1};
  auto backend = std::make_shared<MemoryCredentialBackend>();
  ASSERT_TRUE(make_token_store(backend, service)->save(server, stored_tokens));
  ASSERT_TRUE(make_key_store(backend, service)->save("ollama-secret"));
  auto tokens = make_cached_token_store(make_token_store(backend, service));
  auto key = make_cached_key_store(make_key_store(backend, service));

  backend->fail(Op::read, server, "the keyring is locked");
  backend->fail(Op::read, std::string(ollama_key_entry), "the keyring is locked");
  for (int use = 0; use < 2; ++use) {
    EXPECT_EQ(tokens->load(server), std::nullopt);
    EXPECT_EQ(key->load(), std::nullopt);
  }
  backend->recover();
  EXPECT_EQ(tokens->load(server), stored_tokens);
  EXPECT_EQ(key->load(), "ollama-secret");

  // Once read, memory answers even when the store can't.
  backend->fail(Op::read, server);
  backend->fail(Op::read, std::string(ollama_key_entry));
  EXPECT_EQ(tokens->load(server), stored_tokens);
  EXPECT_EQ(key->load(), "ollama-secret");

  // A store that answered "nothing here" is believed until this handle writes.
  auto fresh = make_cached_token_store(make_token_store(backend, service));
  EXPECT_EQ(fresh->load("https://two.example"), std::nullopt);
  backend->put(service, "https://two.example", tokens_to_stored_text(stored_tokens));
  EXPECT_EQ(fresh->load("https://two.example"), std::nullopt);
}

}  // namespace
}  // namespace vorn
