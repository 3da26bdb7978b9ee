#pragma once
// Stream tasks against the fake server, with the pauses between attempts
// recorded instead of waited and the idle limit cut to a second.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "auth/server_tokens.hpp"
#include "net/http_client.hpp"
#include "portal/event_stream.hpp"
#include "portal/stream_registry.hpp"
#include "support/fake_stores.hpp"
#include "support/fake_vorn_server.hpp"
#include "support/stream_scripts.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

using namespace std::chrono_literals;

class StreamTest : public ::testing::Test {
 protected:
  FakeVornServer server;
  testing::TempDir dir;
  RecordingApp app;
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  std::shared_ptr<AppState> st = std::make_shared<AppState>();

  void SetUp() override {
    st->settings_path = dir.path() / "settings.json";
    st->cache_dir = dir.path() / "cache";
    st->settings.value.server = server.base_url();
    st->client = std::make_shared<HttpClient>();
    st->token_store = tokens;
    st->boxes = std::make_shared<BoxState>();
  }

  void sign_in(std::string access = "tok-1") {
    ASSERT_TRUE(tokens->save(server.base_url(),
                             Tokens{std::move(access), "ref-1", "dev-1", std::uint64_t(unix_now() + 3600)}));
  }
  StreamSource source() const { return StreamSource{st->client, tokens, server.base_url()}; }
  std::shared_ptr<const StreamTiming> timing(RecordedPauses& pauses, std::chrono::milliseconds idle = 1s) {
    return std::make_shared<const StreamTiming>(pauses.timing(idle));
  }

  // Runs a task to its end on a thread; one that has not ended in 20 s is aborted and fails the test.
  void run_to_end(std::function<void()> task, StreamGate& gate) {
    auto done = std::async(std::launch::async, std::move(task));
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the stream task did not end";
      gate.abort();
    }
    done.get();
  }

  // Names and payloads of every UI event so far.
  std::vector<std::pair<std::string, Json>> emitted() const { return app.events->snapshot(); }
  // The "state" of each event named `name`.
  std::vector<std::string> states(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : emitted())
      if (event == name) out.push_back(payload.at("state").get<std::string>());
    return out;
  }
  std::vector<Json> payloads(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& [event, payload] : emitted())
      if (event == name) out.push_back(payload);
    return out;
  }
  // Waits until `ready` holds, for at most 10 s.
  bool eventually(const std::function<bool()>& ready) const {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return ready();
  }
};

}  // namespace vorn::test
