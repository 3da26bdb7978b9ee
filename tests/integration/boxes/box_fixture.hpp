#pragma once
// The real dispatcher and application state, signed in to the fake Vorn
// server, which hands out sessions for two projects' boxes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/dispatcher.hpp"
#include "auth/server_tokens.hpp"
#include "boxes/box_state.hpp"
#include "net/http_client.hpp"
#include "support/fake_stores.hpp"
#include "support/fake_vorn_server.hpp"
#include "support/invoke.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_app.hpp"

namespace vorn::test {

inline constexpr const char* kPid = "cp_0123456789";
inline constexpr const char* kOtherPid = "cp_abcdef0123";

class BoxTest : public ::testing::Test {
 protected:
  FakeVornServer server;
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  Dispatcher dispatcher{AppHandle{.events = events, .opener = opener, .clock = clock}, std::make_shared<WorkerPool>()};

  void SetUp() override { use_client({}); }

  // Rebuilds the state's HTTP client with test routes and trust.
  void use_client(HttpClient::Options options) {
    st->settings.value.server = server.base_url();
    st->client = std::make_shared<HttpClient>(std::move(options));
    st->token_store = tokens;
    if (!st->boxes) st->boxes = std::make_shared<BoxState>();
    st->boxes->timing.clock = clock;
    dispatcher.set_state(st);
    ASSERT_TRUE(tokens->save(server.base_url(), Tokens{"tok-1", "ref-1", "dev-1", std::uint64_t(unix_now() + 3600)}));
  }

  static std::string connect_path(const std::string& pid) { return "/api/portal/code/" + pid + "/connect"; }

  // The server's session answer for a box whose code and preview live at these origins.
  static Json session_answer(const std::string& code, const std::string& preview, const std::string& token = "box-1") {
    return Json{{"code_url", code + "/"},
                {"preview_url", preview + "/"},
                {"preview_signin", preview + "/__vorn/auth?k=1"},
                {"token", token}};
  }
  void serve_session(const std::string& pid, const Json& answer) {
    server.on("POST", connect_path(pid), {FakeVornServer::reply(200, answer)});
  }
  // A box on this computer whose API is the fake server itself.
  void serve_local_box(const std::string& pid = kPid, const std::string& token = "box-1") {
    serve_session(pid, session_answer(server.base_url(), "http://127.0.0.1:9", token));
  }

  CommandResult call(std::string command, Json args, std::string window = "main") {
    return testing::invoke(dispatcher, std::move(command), std::move(args), std::move(window));
  }

  std::vector<Json> payloads(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& [event, payload] : events->snapshot())
      if (event == name) out.push_back(payload);
    return out;
  }
  // Waits until `n` events of this name have arrived.
  bool wait_events(std::string_view name, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (payloads(name).size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

// The rejected answer's JSON text, or a marker when the call succeeded.
inline std::string rejected(const CommandResult& r) {
  return r.has_value() ? "resolved " + r->dump() : r.error().value.dump();
}

inline std::string box_failure(int status, const std::string& detail) {
  return Json{{"status", status}, {"detail", detail}, {"data", {{"from", "box"}}}}.dump();
}

}  // namespace vorn::test
