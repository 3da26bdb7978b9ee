// Runs against the real Secret Service (scripts/test provides a session bus
// with an unlocked keyring), under a service name of its own.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <array>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/secret_service.hpp"

namespace vorn {
namespace {

class SecretService : public ::testing::Test {
 protected:
  // With no session bus there is nothing to talk to, so the test is skipped rather than failed.
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "no session bus: run under dbus-run-session with gnome-keyring (scripts/test)";
    // Each test gets its own service name from the pid and the test name, so items from parallel
    // runs or other tests never collide.
    service = "app.vorn.desktop.test-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    // An empty service means SetUp skipped the test. Otherwise every name a credential may live
    // under is removed, for the server and for the key entry. Errors are ignored because many of
    // those names hold nothing.
    if (service.empty()) return;
    SecretServiceBackend backend;
    for (const auto& name : credential_names(server)) (void)backend.remove(service, name);
    for (const auto& name : credential_names(ollama_key_entry)) (void)backend.remove(service, name);
  }

  std::string service;
  const std::string server = "http://127.0.0.1:9";
};

TEST_F(SecretService, TokensSaveLoadClear) {
  auto store = make_token_store(service);
  EXPECT_EQ(store->load(server), std::nullopt);
  // Quotes and non-ASCII bytes in the access token check that the stored text survives a round
  // trip byte for byte.
  const Tokens first{"access \"quoted\" \xc3\xa9", "refresh", "device", 1700000000};
  ASSERT_TRUE(store->save(server, first).has_value());
  EXPECT_EQ(store->load(server), first);
  // A second handle reads the same entry; saving again replaces it.
  const Tokens second{"a2", "r2", "d2", 1800000000};
  ASSERT_TRUE(make_token_store(service)->save(server, second).has_value());
  EXPECT_EQ(store->load(server), second);
  // Exactly one item, under the bare name.
  SecretServiceBackend backend;
  auto names = credential_names(server);
  // The raw item under the first name equals tokens_to_stored_text's output, so the store writes
  // that serialised form there.
  EXPECT_EQ(backend.read(service, names[0]), tokens_to_stored_text(second));
  // The other names hold nothing: the store says so, it does not fail.
  for (std::size_t i = 1; i < names.size(); ++i) {
    auto other = backend.read(service, names[i]);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(*other, std::nullopt);
  }
  // Another service never sees it.
  EXPECT_EQ(make_token_store(service + ".other")->load(server), std::nullopt);
  store->clear(server);
  EXPECT_EQ(store->load(server), std::nullopt);
  // Clearing an entry that is already absent must neither fail nor throw.
  store->clear(server);  // nothing left: silent
}

// An unparsable item under the first name does not hide valid tokens under names[3]: load passes
// over it. A later save writes to the first name and empties the later one, leaving a single copy.
TEST_F(SecretService, TokensUnderALaterNameAreFoundAndASaveLeavesOneCopy) {
  SecretServiceBackend backend;
  auto names = credential_names(server);
  const Tokens tokens{"a", "r", "d", 42};
  ASSERT_TRUE(backend.write(service, names[0], "not tokens").has_value());
  ASSERT_TRUE(backend.write(service, names[3], tokens_to_stored_text(tokens)).has_value());
  auto store = make_token_store(service);
  EXPECT_EQ(store->load(server), tokens);
  ASSERT_TRUE(store->save(server, tokens).has_value());
  EXPECT_EQ(backend.read(service, names[0]), tokens_to_stored_text(tokens));
  auto later = backend.read(service, names[3]);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, std::nullopt);
}

TEST_F(SecretService, KeySaveLoadClear) {
  auto store = make_key_store(service);
  EXPECT_EQ(store->load(), std::nullopt);
  ASSERT_TRUE(store->save("ollama-key-0123456789").has_value());
  EXPECT_EQ(make_key_store(service)->load(), "ollama-key-0123456789");
  store->clear();
  EXPECT_EQ(store->load(), std::nullopt);
}

// Four threads share one store handle, each with its own server name so their items never overlap.
// Results go into ok and are asserted on the main thread after every join.
TEST_F(SecretService, HandlesAreSharedAcrossThreads) {
  auto store = make_token_store(service);
  std::vector<std::thread> threads;
  std::array<bool, 4> ok{};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      std::string name = server + "/" + std::to_string(i);
      Tokens tokens{"a" + std::to_string(i), "r", "d", static_cast<std::uint64_t>(i)};
      // Each thread uses a distinct name and token, so a matching load can only come from that
      // thread's own save.
      ok[i] = store->save(name, tokens).has_value() && store->load(name) == tokens;
      store->clear(name);
      ok[i] = ok[i] && !store->load(name);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ok[i]) << i;
}

// A value with an embedded NUL is refused as a whole and nothing is stored, so the following load
// finds no key.
TEST_F(SecretService, ValueWithNulIsRefusedRatherThanCut) {
  auto saved = make_key_store(service)->save(std::string("abcd\0efgh", 9));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "couldn't save to the keychain: the value contains a NUL character");
  EXPECT_EQ(make_key_store(service)->load(), std::nullopt);
}

}  // namespace
}  // namespace vorn
