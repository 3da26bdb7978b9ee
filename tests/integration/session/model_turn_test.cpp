// OpenCode turns on Vorn's model and on Ollama: the fake OpenCode reads its
// configuration from the environment and calls the turn's model proxy with curl.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "session/model_token.hpp"
#include "support/fake_vorn_server.hpp"
#include "session_fixture.hpp"

namespace vorn::testing {
namespace {

using test::FakeVornServer;
// The streamed reply both chat routes give: one server-sent event whose delta carries "hi", then
// the [DONE] terminator, each ended by a blank line.
constexpr const char* kSse = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n";
// What the fake OpenCode shows of it: the answer as it came, trimmed.
constexpr const char* kShown = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]";

// Sends every upstream call of a turn to one fake server: a stored login, a model-token route and
// two chat routes all answering kSse, with the fake OpenCode scripted to call its model once.
class ModelTurnTest : public SessionTest {
 protected:
  FakeVornServer upstream;
  std::shared_ptr<test::MemoryTokenStore> tokens = std::make_shared<test::MemoryTokenStore>();
  // Tests search the OpenCode configuration for this exact string to show the token was never
  // handed to OpenCode.
  std::string model_token = std::string(model_token_prefix()) + "model-token-1";

  void SetUp() override {
    SessionTest::SetUp();
    st->client = std::make_shared<HttpClient>();
    st->token_store = tokens;
    st->settings.value.server = upstream.base_url();
    // Sharing the fake server's base means Ollama's chat calls are recorded alongside the hosted
    // ones.
    st->ollama_base_url = upstream.base_url() + "/ollama/v1";
    // A login saved under the fake server's URL, which the hosted-model start needs before it can
    // ask for a model token.
    ASSERT_TRUE(tokens->save(upstream.base_url(), Tokens{"access-1", "refresh-1", "device-1", 4'000'000'000u}));
    // The last test registers a 404 for this same route to see the start refused.
    upstream.on("POST", "/api/portal/code/model-token", {FakeVornServer::reply(200, {{"token", model_token}})});
    auto sse = FakeVornServer::reply_text(200, kSse);
    sse.headers = {{"content-type", "text/event-stream"}};
    upstream.on("POST", "/desktop-llm/v1/chat/completions", {sse});
    upstream.on("POST", "/ollama/v1/chat/completions", {sse});
    // The fake OpenCode calls its model proxy first, then prints one step_finish event whose
    // reason is stop.
    script("opencode", {"callmodel", R"(out {"type":"step_finish","sessionID":"ses_fake","part":{"type":"step-finish","reason":"stop"}})"});
  }

  // Returns the first request recorded for the path; later requests to it are ignored, and nullopt
  // means none came.
  std::optional<test::RecordedRequest> upstream_request(std::string_view path) const {
    for (const auto& r : upstream.requests())
      if (r.path == path) return r;
    return std::nullopt;
  }

  // The turn's configuration, its proxy's port, and whether the port still listens once the turn has ended.
  static Json opencode_config() { return Json::parse(record("opencode")["env"]["OPENCODE_CONFIG_CONTENT"].get<std::string>()); }
  static bool listening(const std::string& base_url) {
    const auto port = static_cast<std::uint16_t>(std::stoi(base_url.substr(base_url.rfind(':') + 1)));
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    return !ec;
  }
  static std::string answer_text(const std::vector<Json>& events) {
    for (const auto& e : events)
      if (e["type"] == "message") return e["text"];
    // An empty result fails the comparison instead of throwing when no message event came.
    return "";
  }
};

TEST_F(ModelTurnTest, AHostedModelTurnStreamsThroughItsProxyWhichClosesWithTheTurn) {
  const std::string id = start({{"agent", "opencode"}, {"prompt", "Say hi"}, {"vorn_model", true}, {"model", "mine"},
                                {"assistant", "asst-3"}});
  const auto events = events_of(wait_ended(id));
  EXPECT_EQ(answer_text(events), kShown);
  EXPECT_EQ(events.back()["type"], "session.ended");

  const Json config = opencode_config();
  // The person's "mine" is replaced by the hosted provider's default model.
  EXPECT_EQ(config["model"], "vorn/default");
  const std::string base = config["provider"]["vorn"]["options"]["baseURL"];
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_EQ(config.dump().find(model_token), std::string::npos) << "OpenCode was given the model token";
  const auto argv = record("opencode")["argv"].get<std::vector<std::string>>();
  auto flag = std::find(argv.begin(), argv.end(), "--model");
  ASSERT_TRUE(flag != argv.end() && flag + 1 != argv.end());
  EXPECT_EQ(*(flag + 1), "vorn/default") << "the hosted model wins over the person's model";

  auto asked = upstream_request("/api/portal/code/model-token");
  ASSERT_TRUE(asked);
  // The token request names only the assistant given at start.
  EXPECT_EQ(asked->json(), (Json{{"assistant", "asst-3"}}));
  auto chat = upstream_request("/desktop-llm/v1/chat/completions");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->header("authorization"), "Bearer " + model_token);
  // The proxy forwards the model without its "vorn/" provider prefix and adds the model token
  // itself.
  EXPECT_EQ(chat->json()["model"], "default");
  EXPECT_EQ(upstream.count("POST", "/api/portal/code/model-token"), 1u) << "the start's token is the proxy's too";
  EXPECT_FALSE(listening(base)) << "the proxy outlived its turn";
}

TEST_F(ModelTurnTest, AnOllamaTurnUsesTheStoredKeyAndKeepsTheModelName) {
  ASSERT_TRUE(keys->save("ollama-key-1"));
  // The spaces around the model name test that it is trimmed before use.
  const std::string id = start({{"agent", "opencode"}, {"prompt", "Say hi"}, {"ollama", true}, {"model", " gpt-oss:20b "}});
  const auto events = events_of(wait_ended(id));
  EXPECT_EQ(answer_text(events), kShown);
  const Json config = opencode_config();
  EXPECT_EQ(config["model"], "ollama/gpt-oss:20b");
  // The provider lists its model under the trimmed name.
  EXPECT_EQ(config["provider"]["ollama"]["models"].begin().key(), "gpt-oss:20b");
  EXPECT_EQ(config.dump().find("ollama-key-1"), std::string::npos) << "OpenCode was given the key";
  auto chat = upstream_request("/ollama/v1/chat/completions");
  ASSERT_TRUE(chat);
  // The stored key reaches Ollama only through the proxy's header.
  EXPECT_EQ(chat->header("authorization"), "Bearer ollama-key-1");
  EXPECT_EQ(chat->json()["model"], "gpt-oss:20b");
  EXPECT_FALSE(listening(config["provider"]["ollama"]["options"]["baseURL"]));

  EXPECT_EQ(st->settings.value.ollama_model, "gpt-oss:20b");
  // The trimmed choice is also written to the settings file, not only kept in memory.
  EXPECT_NE(read_text(st->settings_path).find("\"ollama_model\": \"gpt-oss:20b\""), std::string::npos);
  // A second turn on the same session that names no model falls back to the default and overwrites
  // the saved choice.
  start({{"agent", "opencode"}, {"prompt", "Again"}, {"ollama", true}, {"session_id", id}});
  wait_ended(id, 2);
  EXPECT_EQ(st->settings.value.ollama_model, "qwen3-coder:480b-cloud");
}

TEST_F(ModelTurnTest, TheProviderIsPreparedBeforeThePromptCheckAndItsRefusalEndsTheStart) {
  // A blank prompt is refused after the provider was prepared.
  EXPECT_EQ(start_error({{"agent", "opencode"}, {"prompt", " "}, {"vorn_model", true}}), "say what you'd like done");
  // With the token refused, the start itself must fail with a message in words.
  upstream.on("POST", "/api/portal/code/model-token", {FakeVornServer::reply(404, {{"detail", "x"}})});
  EXPECT_EQ(start_error({{"agent", "opencode"}, {"prompt", "x"}, {"vorn_model", true}}),
            "This Vorn doesn't offer its model to Vorn Desktop yet: choose your own OpenCode setup");
  // Neither refused start produced any event.
  EXPECT_TRUE(sink->events().empty());
}

}  // namespace
}  // namespace vorn::testing
