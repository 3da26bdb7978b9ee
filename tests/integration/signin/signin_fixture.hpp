/*
 * Builds a real Dispatcher over a fresh AppState that points at a FakeVornServer, an in-memory
 * token store and a ManualClock, with a per-test directory for settings and cache. Tests drive
 * commands through call(), which also names the calling window. They read the outcome through
 * sent() for recorded requests by path, payloads() for recorded events by name, and the stores
 * themselves. Deep links go to on_deep_link with a spawner that only queues tasks, and
 * run_spawned() runs that queue on the calling thread, so each test chooses when an exchange
 * happens. The free helpers are shared with the end-to-end test.
 */
#pragma once
// The real dispatcher and state pointed at the fake server, with a clock the
// test moves and a spawner that holds the deep-link handler's tasks until run.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "auth/deep_link.hpp"
#include "auth/device_info.hpp"
#include "auth/server_tokens.hpp"
#include "core/url.hpp"
#include "net/http_client.hpp"
#include "support/fake_stores.hpp"
#include "support/fake_vorn_server.hpp"
#include "support/invoke.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_app.hpp"

namespace vorn::test {

// The fake server's own PKCE check (RFC 7636, S256), written apart from the
// program's so the two can disagree.
inline bool pkce_matches(const std::string& verifier, const std::string& challenge) {
  // EVP_MAX_MD_SIZE fits any digest; EVP_Digest writes the real length to size, which is 32 for
  // SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating NUL. For
  // a 32-byte digest n is 44, ending in one '='.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(size));
  std::string text(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text == challenge;
}

// An address that doesn't parse, or has no query, gives an empty map. A key that repeats keeps its
// last value.
inline std::map<std::string, std::string> query_of(const std::string& address) {
  std::map<std::string, std::string> out;
  auto parsed = url::parse(address);
  if (parsed && parsed->query)
    for (auto& [k, v] : url::parse_form(*parsed->query)) out[k] = v;
  return out;
}

// A token answer as the server sends it. The password tests compare stored tokens against its
// refresh "r-1", device "dev-1" and a 3600-second lifetime.
inline Json issued(std::string access = "sso-access") {
  return Json{{"access_token", std::move(access)}, {"refresh_token", "r-1"}, {"expires_in", 3600u}, {"device_id", "dev-1"}};
}

class SignInTest : public ::testing::Test {
 protected:
  FakeVornServer server;
  RecordingApp recording;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::filesystem::path dir;
  std::unique_ptr<Dispatcher> dispatcher;
  std::mutex spawn_mutex;
  std::vector<std::function<void()>> spawned;

  void SetUp() override {
    // Named after the current test and removed first, so files from an earlier run of the same
    // test don't leak in.
    dir = std::filesystem::temp_directory_path() /
          ("vorn-signin-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "cache");
    // The app handle reads time from the test's clock, so clock->advance() moves the program's
    // expiry checks.
    recording.handle.clock = clock;
    st->settings_path = dir / "settings.json";
    st->cache_dir = dir / "cache";
    st->settings.value.server = server.base_url();
    st->client = std::make_shared<HttpClient>();
    st->token_store = tokens;
    st->boxes = std::make_shared<BoxState>();
    // The dispatcher is built only after the state is filled in, then handed that state.
    dispatcher = std::make_unique<Dispatcher>(recording.handle, std::make_shared<WorkerPool>());
    dispatcher->set_state(st);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string base() const { return server.base_url(); }

  // "main" is the default window. The password tests show a command from another window,
  // "preview-1", refused before any request.
  CommandResult call(std::string command, Json args = Json::object(), std::string window = "main") {
    return testing::invoke(*dispatcher, std::move(command), std::move(args), std::move(window));
  }

  DeepLinkTarget target() {
    // Tasks are queued under spawn_mutex because run_spawned may drain the queue from another
    // thread, as the single sign-on abandonment test does.
    return DeepLinkTarget{recording.handle, st, [this](std::function<void()> task) {
                            std::lock_guard lock(spawn_mutex);
                            spawned.push_back(std::move(task));
                          }};
  }
  // The handler takes its arguments as JSON text: an array holding the one address.
  void deep_link(const std::string& address) { on_deep_link(target(), Json::array({address}).dump()); }
  // Runs the tasks the handler spawned, in order, on this thread.
  std::size_t run_spawned() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(spawn_mutex);
      // The queue is swapped out under the lock and run outside it. A task that spawns more
      // therefore doesn't deadlock, and its new tasks wait for the next call.
      tasks.swap(spawned);
    }
    for (auto& task : tasks) task();
    // The count lets a test show that a callback spawned nothing, for example when it arrives too
    // late.
    return tasks.size();
  }

  std::vector<Json> payloads(std::string_view event) const {
    std::vector<Json> out;
    for (auto& [name, payload] : recording.events->snapshot())
      if (name == event) out.push_back(payload);
    return out;
  }
  std::vector<RecordedRequest> sent(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

// Success is prefixed with "resolved " so that a resolved answer can never equal an expected error
// text in a comparison.
inline std::string rejected(const CommandResult& r) {
  return r.has_value() ? "resolved " + r->dump() : r.error().message();
}

}  // namespace vorn::test
