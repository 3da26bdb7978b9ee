// The Ollama key commands and the checks of an Ollama model name.
#include "session/ollama.hpp"
#include "session_fixture.hpp"

namespace vorn::testing {
namespace {

using OllamaKeyTest = SessionTest;

// Trimmed keys from 8 to 512 characters pass; shorter, longer, spaced or non-ASCII ones are
// refused.
TEST_F(OllamaKeyTest, SetTrimsAndChecksTheKeyClearRemovesIt) {
  const std::string bad = "That doesn't look like an Ollama API key";
  EXPECT_EQ(error_of_call("ollama_key_set", {{"key", "1234567"}}), bad);
  EXPECT_EQ(error_of_call("ollama_key_set", {{"key", std::string(513, 'k')}}), bad);
  EXPECT_EQ(error_of_call("ollama_key_set", {{"key", "abcd efgh"}}), bad);
  EXPECT_EQ(error_of_call("ollama_key_set", {{"key", "abcdefg\xC3\xA9"}}), bad);
  // Refused keys leave nothing stored.
  EXPECT_FALSE(keys->load());
  // Surrounding spaces and the newline are trimmed before the length check.
  EXPECT_EQ(call("ollama_key_set", {{"key", "  12345678\n"}}), Json(nullptr));
  EXPECT_EQ(keys->load(), "12345678");
  EXPECT_EQ(call("ollama_key_set", {{"key", std::string(512, 'k')}}), Json(nullptr));
  EXPECT_EQ(keys->load(), std::string(512, 'k'));
  // The same clear is refused when it comes from the "preview-1" window.
  EXPECT_EQ(error_of_call("ollama_key_clear", Json::object(), "preview-1"), "not allowed from this window");
  EXPECT_EQ(call("ollama_key_clear", Json::object()), Json(nullptr));
  EXPECT_FALSE(keys->load());
}

TEST(OllamaModel, NamesAndTheDefault) {
  // No name or a blank one gives the default; any other is trimmed.
  EXPECT_EQ(ollama_model_choice(std::nullopt), "qwen3-coder:480b-cloud");
  EXPECT_EQ(ollama_model_choice(std::string("  ")), "qwen3-coder:480b-cloud");
  EXPECT_EQ(ollama_model_choice(std::string(" gpt-oss:20b ")), "gpt-oss:20b");
  // Accepted: up to 100 characters of letters, digits, colons, slashes, underscores and single
  // dots.
  for (std::string ok : std::vector<std::string>{"gpt-oss:20b", "library/qwen_3.5", std::string(100, 'a')}) EXPECT_TRUE(check_ollama_model(ok)) << ok;
  // Refused: empty, a leading dash, slash or dot, doubled dots, spaces, semicolons, 101 characters
  // or non-ASCII.
  for (std::string bad : std::vector<std::string>{"", "-x", "/x", ".x", "a..b", "a b", "a;b", std::string(101, 'a'), std::string("caf\xC3\xA9")})
    EXPECT_FALSE(check_ollama_model(bad)) << bad;
}

TEST_F(OllamaKeyTest, StopOfAnUnknownOrIdleSessionAnswersFalse) {
  // An unknown session answers false rather than an error.
  EXPECT_EQ(call("session_stop", {{"sessionId", "nope"}}), Json(false));
  EXPECT_EQ(error_of_call("session_stop", {{"sessionId", "nope"}}, "preview-1"), "not allowed from this window");
}

}  // namespace
}  // namespace vorn::testing
