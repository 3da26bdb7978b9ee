/*
 * Tests the token and key stores built over an in-memory credential backend that can be made to
 * refuse a read, write or removal under one name. Each entry may sit under five names, the bare
 * one and then " #2" to " #5". A save tries those names in order and removes the other four, a
 * load takes the first entry that reads and parses, and a clear removes all five. The fixture
 * gives both stores the same backend and service name, so a test can seed entries or inject
 * failures directly and then check what the stores did.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/credential_store_backend.hpp"
#include "auth/credential_store_memory.hpp"

namespace vorn {
namespace {

using ::testing::ElementsAre;
using Op = MemoryCredentialBackend::Op;

constexpr const char* service = "test.service";
constexpr const char* server = "https://vorn.example";

// The save must write exactly this compact text, with the fields in this order, under the bare
// server name.
const Tokens sample{"acc", "ref", "dev", 1700000000};
const std::string sample_text =
    R"({"access_token":"acc","refresh_token":"ref","device_id":"dev","expires_at":1700000000})";

// Both stores share one backend, so each test can look at its raw entries.
class CredentialStore : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryCredentialBackend> backend = std::make_shared<MemoryCredentialBackend>();
  std::shared_ptr<TokenStore> tokens = make_token_store(backend, service);
  std::shared_ptr<KeyStore> keys = make_key_store(backend, service);

  // Seeds leftovers under every name so a test can check what a save or clear removes.
  void put_all_five(std::string_view name, std::string_view value) {
    for (const auto& n : credential_names(name)) backend->put(service, n, value);
  }
};

TEST(CredentialNames, FiveNamesInOrder) {
  EXPECT_THAT(credential_names("ollama-api-key"),
              ElementsAre("ollama-api-key", "ollama-api-key #2", "ollama-api-key #3",
                          "ollama-api-key #4", "ollama-api-key #5"));
}

TEST_F(CredentialStore, TokensRoundTripAsCompactJsonUnderTheBareName) {
  ASSERT_TRUE(tokens->save(server, sample).has_value());
  EXPECT_THAT(backend->entries(service), ElementsAre(server));
  EXPECT_EQ(backend->get(service, server), sample_text);
  EXPECT_EQ(tokens->load(server), sample);
  EXPECT_EQ(tokens->load("https://other.example"), std::nullopt);
  // Another service name is another store.
  EXPECT_EQ(make_token_store(backend, "other.service")->load(server), std::nullopt);
}

// The first two names refuse the write, so the save lands on " #3". The four "old" copies under
// the other names are removed, which leaves " #3" as the only entry.
TEST_F(CredentialStore, SaveFallsBackToTheNextNameAndLeavesExactlyOneCopy) {
  put_all_five(server, "old");
  backend->fail(Op::write, server, "first refused");
  backend->fail(Op::write, std::string(server) + " #2", "second refused");
  ASSERT_TRUE(tokens->save(server, sample).has_value());
  EXPECT_THAT(backend->entries(service), ElementsAre(std::string(server) + " #3"));
  EXPECT_EQ(tokens->load(server), sample);
}

// The removal of " #4" fails, yet the save succeeds. " #4" keeps "old", while " #2" is gone.
TEST_F(CredentialStore, FailedDeletionsDoNotFailTheSave) {
  put_all_five(server, "old");
  backend->fail(Op::remove, std::string(server) + " #4");
  ASSERT_TRUE(tokens->save(server, sample).has_value());
  EXPECT_EQ(backend->get(service, server), sample_text);
  EXPECT_EQ(backend->get(service, std::string(server) + " #4"), "old");
  EXPECT_EQ(backend->get(service, std::string(server) + " #2"), std::nullopt);
}

// Every name refuses, and the error carries the fifth refusal's text. " #2" still holds "kept", so
// a failed save removes nothing. The key store reports in the same form.
TEST_F(CredentialStore, SaveFailsWithTheLastFailureWhenNoNameTakesTheValue) {
  backend->put(service, std::string(server) + " #2", "kept");
  int i = 0;
  for (const auto& n : credential_names(server))
    backend->fail(Op::write, n, "refusal " + std::to_string(++i));
  auto saved = tokens->save(server, sample);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "couldn't save to the keychain: refusal 5");
  EXPECT_EQ(backend->get(service, std::string(server) + " #2"), "kept");

  auto key_saved = [&] {
    for (const auto& n : credential_names(ollama_key_entry)) backend->fail(Op::write, n, "locked");
    return keys->save("abcdefgh");
  }();
  ASSERT_FALSE(key_saved.has_value());
  EXPECT_EQ(key_saved.error(), "couldn't save to the keychain: locked");
}

// Each text under the bare name is rejected and the load falls through to " #2". The rejected
// shapes are a fractional, negative or float-written expiry, a missing or repeated field, a wrong
// type, arrays of three or five, a lone string, and trailing text. Once " #2" is also bad, nothing
// loads.
TEST_F(CredentialStore, LoadSkipsTextsThatAreNotTokensAndTriesTheNextName) {
  const std::string second = std::string(server) + " #2";
  const std::string bad_texts[] = {
      R"({"access_token":"a","refresh_token":"r","device_id":"d","expires_at":1.5e9})",
      R"({"access_token":"a","refresh_token":"r","device_id":"d","expires_at":-1})",
      R"({"access_token":"a","refresh_token":"r","device_id":"d","expires_at":17.0})",
      R"({"access_token":"a","refresh_token":"r","device_id":"d"})",
      R"({"access_token":"a","access_token":"b","refresh_token":"r","device_id":"d","expires_at":1})",
      R"({"access_token":1,"refresh_token":"r","device_id":"d","expires_at":1})",
      R"(["a","r","d"])",
      R"(["a","r","d",1,2])",
      R"("a")",
      "not json",
      R"({"access_token":"a","refresh_token":"r","device_id":"d","expires_at":1} x)",
  };
  for (const auto& text : bad_texts) {
    backend->put(service, server, text);
    backend->put(service, second, sample_text);
    EXPECT_EQ(tokens->load(server), sample) << text;
    // It stays in the store until a save or clear replaces it.
    EXPECT_EQ(backend->get(service, server), text);
  }
  backend->put(service, second, "not json either");
  EXPECT_EQ(tokens->load(server), std::nullopt);
}

// An object may list its fields in any order and carry extra ones. A four-element array may hold
// an expiry as large as the greatest unsigned 64-bit value.
TEST_F(CredentialStore, LoadAcceptsEveryTokensShape) {
  const std::pair<std::string, Tokens> good[] = {
      {R"({"expires_at":5,"device_id":"d","refresh_token":"r","access_token":"a","extra":[1]})",
       Tokens{"a", "r", "d", 5}},
      {R"( ["a", "r", "d", 18446744073709551615] )", Tokens{"a", "r", "d", 18446744073709551615u}},
      {sample_text, sample},
  };
  for (const auto& [text, expected] : good) {
    backend->put(service, server, text);
    EXPECT_EQ(tokens->load(server), expected) << text;
  }
}

// An unreadable bare entry is skipped rather than failing the load, so a copy under " #5" is then
// found.
TEST_F(CredentialStore, UnreadableEntryIsSkipped) {
  backend->put(service, server, sample_text);
  backend->fail(Op::read, server);
  EXPECT_EQ(tokens->load(server), std::nullopt);
  backend->put(service, std::string(server) + " #5", sample_text);
  EXPECT_EQ(tokens->load(server), sample);
}

// Unlike tokens, the first stored key decides even when it is invalid: "1234567" (seven
// characters) loads nothing although " #2" holds a valid key. Keys of 8 to 512 printable non-space
// ASCII characters load, while 513 characters, a space, a tab, DEL or a non-ASCII byte do not.
TEST_F(CredentialStore, FirstStoredKeyDecidesEvenWhenInvalid) {
  struct Case {
    std::string first;
    std::optional<std::string> loaded;
  };
  const std::string valid_second = "second-valid-key";
  const Case cases[] = {
      {"1234567", std::nullopt},  // too short: the valid second one is not looked at
      {"12345678", "12345678"},
      {std::string(512, 'k'), std::string(512, 'k')},
      {std::string(513, 'k'), std::nullopt},
      {"with space", std::nullopt},
      {"!~printable", "!~printable"},
      {"tab\tinside", std::nullopt},
      {"del\x7f" "inside", std::nullopt},
      {"caf\xc3\xa9-key", std::nullopt},
  };
  for (const auto& c : cases) {
    backend->put(service, "ollama-api-key", c.first);
    backend->put(service, "ollama-api-key #2", valid_second);
    EXPECT_EQ(keys->load(), c.loaded) << c.first;
  }
}

// A key found under " #3" loads, and saving writes to the bare name and leaves no other entry.
TEST_F(CredentialStore, KeyUnderALaterNameLoadsAndSaveMovesItToTheFirst) {
  EXPECT_EQ(keys->load(), std::nullopt);
  backend->put(service, "ollama-api-key #3", "later-key");
  EXPECT_EQ(keys->load(), "later-key");
  ASSERT_TRUE(keys->save("fresh-key").has_value());
  EXPECT_THAT(backend->entries(service), ElementsAre("ollama-api-key"));
  EXPECT_EQ(keys->load(), "fresh-key");
}

// Clearing the tokens touches only the server's five names and skips the failed removal of " #2".
TEST_F(CredentialStore, ClearDeletesAllFiveNamesAndIgnoresFailures) {
  tokens->clear(server);  // nothing stored: silent
  keys->clear();
  put_all_five(server, sample_text);
  put_all_five(ollama_key_entry, "some-valid-key");
  backend->fail(Op::remove, std::string(server) + " #2");
  tokens->clear(server);
  EXPECT_THAT(backend->entries(service),
              ::testing::UnorderedElementsAre(std::string(server) + " #2", "ollama-api-key",
                                              "ollama-api-key #2", "ollama-api-key #3",
                                              "ollama-api-key #4", "ollama-api-key #5"));
  keys->clear();
  EXPECT_THAT(backend->entries(service), ElementsAre(std::string(server) + " #2"));
}

}  // namespace
}  // namespace vorn
