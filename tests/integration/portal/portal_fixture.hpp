/*
 * Sets up the fixture for the portal tests. PortalTest declares the fake server, token store,
 * event sink, dialogs and state before the dispatcher, so all of them exist when the dispatcher is
 * built. SetUp then points the state at the fake's address and hands it over. call runs a command
 * from a named window, and api and rejected shorten the common cases.
 */
#pragma once
// The real dispatcher and application state pointed at the fake server, with
// stored tokens that the fake's refresh endpoint renews once.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/dispatcher.hpp"
#include "auth/server_tokens.hpp"
#include "core/clock.hpp"
#include "net/http_client.hpp"
#include "platform/dialogs.hpp"
#include "support/fake_stores.hpp"
#include "support/fake_vorn_server.hpp"
#include "support/invoke.hpp"
#include "support/recording_sink.hpp"

namespace vorn::test {

// Hands save_file whatever path the test set in answer, where nullopt acts as a cancelled dialog.
// Each call, with its title and suggested name, is recorded under the mutex.
class FakeDialogs final : public Dialogs {
 public:
  std::optional<std::filesystem::path> pick_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested) override {
    std::lock_guard lock(mutex);
    ++shown;
    last_title = title;
    last_suggested = suggested;
    return answer;
  }
  std::mutex mutex;
  std::optional<std::filesystem::path> answer;
  int shown = 0;
  std::string last_title;
  std::string last_suggested;
};

class PortalTest : public ::testing::Test {
 protected:
  FakeVornServer server;
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  std::shared_ptr<testing::RecordingSink> events = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  Dispatcher dispatcher{AppHandle{.events = events, .dialogs = dialogs, .clock = std::make_shared<SystemClock>()},
                        std::make_shared<WorkerPool>()};

  // Must run before any call(). Until set_state, the dispatcher has no state that points at the
  // fake server.
  void SetUp() override {
    st->settings.value.server = server.base_url();
    st->client = std::make_shared<HttpClient>();
    st->token_store = tokens;
    dispatcher.set_state(st);
  }

  void sign_in(std::string access = "tok-1", std::string refresh = "ref-1") {
    // Stored under the fake's address with an expiry one hour from now, so no refresh is needed
    // during a test.
    ASSERT_TRUE(tokens->save(server.base_url(), Tokens{access, refresh, "dev-1", std::uint64_t(unix_now() + 3600)}));
  }
  // The refresh endpoint renews "ref-1" into "tok-2"/"ref-2".
  void serve_refresh() {
    server.serve_token_refresh(
        "ref-1", {{"access_token", "tok-2"}, {"refresh_token", "ref-2"}, {"expires_in", 3600}, {"device_id", "dev-1"}});
  }

  // The window defaults to "main". Tests pass "preview-1" to reach the per-window refusals.
  CommandResult call(std::string command, Json args, std::string window = "main") {
    return testing::invoke(dispatcher, std::move(command), std::move(args), std::move(window));
  }
  CommandResult api(std::string method, std::string path, Json extra = Json::object()) {
    Json req = {{"method", std::move(method)}, {"path", std::move(path)}};
    // Extra keys are merged into the request and overwrite "method" or "path" if repeated.
    for (auto& [k, v] : extra.items()) req[k] = v;
    return call("portal_api", {{"req", req}});
  }
  std::size_t auth_changed_count() const {
    std::size_t n = 0;
    for (const auto& e : events->events())
      if (e.name == "auth-changed") ++n;
    return n;
  }
};

// The rejected answer's JSON text, or a marker when the call succeeded.
inline std::string rejected(const CommandResult& r) {
  // The "resolved " prefix keeps a success from ever comparing equal to an expected rejection.
  return r.has_value() ? "resolved " + r->dump() : r.error().value.dump();
}

}  // namespace vorn::test
