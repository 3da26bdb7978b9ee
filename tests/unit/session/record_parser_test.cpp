// The fast record reader must agree with the general JSON reader on what is
// valid and on the value it builds.
#include <gtest/gtest.h>

#include <cstdint>

#include "session/adapters/record_parser.hpp"
#include "session/agent_adapter.hpp"

namespace vorn {
namespace {

std::optional<Json> general(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Value and JSON type of every node, so 1, 1.0 and -0 stay apart.
std::string typed(const Json& value) {
  std::string out = std::to_string(static_cast<int>(value.type())) + ":";
  if (value.is_object()) {
    out += "{";
    for (const auto& [k, v] : value.items()) out += Json(k).dump() + "=" + typed(v) + ",";
    return out + "}";
  }
  if (value.is_array()) {
    out += "[";
    for (const auto& v : value) out += typed(v) + ",";
    return out + "]";
  }
  return out + value.dump();
}

TEST(RecordParser, AgreesWithTheGeneralReader) {
  const std::string cases[] = {
      R"({})",
      R"(  {"a" : [ 1 , -2 , 3.5 , -0 , 0.0 , 1e3 , 1E-2 , -1.5e+2 , true , false , null ] } )",
      "{\"a\":1}\n",
      R"({"big":18446744073709551615,"bigger":18446744073709551616,"neg":-9223372036854775808,"negger":-9223372036854775809})",
      R"({"huge":1e400})",
      R"({"neghuge":-1e400})",
      R"({"tiny":1e-400,"negtiny":-1e-400,"sub":4.9e-324,"sub2":2e-320,"max":1.7976931348623157e308})",
      R"({"s":"plain \"quoted\" \\ \/ \b\f\n\r\t \u00e9 \u2026 \ud83d\ude00 \u0000"})",
      "{\"utf8\":\"h\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80\"}",
      R"({"dup":1,"x":2,"dup":3})",
      R"({"nested":{"a":[{"b":[[],{}]}]}})",
      R"({"a":1,})",
      R"({"a":[1,]})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":1e})",
      R"({"a":+1})",
      R"({"a":-})",
      R"({"a":tru})",
      R"({"a":nul})",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\ud83d"})",
      R"({"a":"\ud83dx"})",
      R"({"a":"\ude00"})",
      R"({"a":"\ud83d\u0041"})",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"\xc0\x80\"}",
      "{\"a\":\"\xe0\x80\x80\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":\"\xf4\x90\x80\x80\"}",
      "{\"a\":\"\xf0\x9f\x98\"}",
      "{\"a\":\"\x80\"}",
      "{\"a\":\"\xff\"}",
      R"({"a":"unterminated)",
      R"({"a" 1})",
      R"({a:1})",
      R"({"a":1} {"b":2})",
      R"({"a":1}x)",
      R"([{"a":1}])",
      R"("text")",
      R"(42)",
      "",
      "{",
      R"({"a":[)",
      "{\"a\":1}\v",
      // Out of range: an underflow without a negative exponent reads as zero,
      // an overflow with one is refused.
      "{\"a\":0." + std::string(330, '0') + "1}",
      "{\"a\":-0." + std::string(330, '0') + "1}",
      "{\"a\":1" + std::string(330, '0') + "e-1}",
      "{\"a\":1" + std::string(330, '0') + "}",
      "{\"a\":0." + std::string(330, '0') + "1e400}",
      "{\"a\":1e-400}",
      "\xEF\xBB\xBF{\"a\":1}",
      std::string("{\"a\":1}\0garbage", 15),
      "{\"a\":" + nested(kMaxJsonDepth - 1) + "}",
      "{\"a\":" + nested(kMaxJsonDepth) + "}",
  };
  for (const auto& text : cases) {
    auto mine = parse_record(text);
    auto theirs = general(text);
    ASSERT_EQ(mine.has_value(), theirs.has_value()) << text;
    if (mine) {
      EXPECT_EQ(typed(*mine), typed(*theirs)) << text;
    }
  }
}

// Each key of a long object is found by hash, not by a scan: 160,000 keys
// read as the object built member by member, a repeated key in its first place.
TEST(RecordParser, ReadsObjectsOfManyKeysWithRepeatsInTheirPlace) {
  std::string text = "{";
  Json expected = Json::object();
  auto& members = expected.get_ref<Json::object_t&>();
  for (int i = 0; i < 160000; ++i) {
    const std::string key = "k" + std::to_string(i);
    const Json value = i % 2 ? Json(static_cast<std::uint64_t>(i)) : Json::object({{"n", key}});
    text += "\"" + key + "\":" + value.dump() + ",";
    members.emplace_back(key, value);
  }
  text += R"("k7":"last"})";
  std::next(members.begin(), 7)->second = "last";
  auto read = parse_record(text);
  ASSERT_TRUE(read);
  EXPECT_TRUE(typed(*read) == typed(expected));  // not printed: 5 MB each
}

// Text cut inside a surrogate pair, as node writes it, reads as U+FFFD; so a
// Claude Code line holding it still gives its event.
TEST(RecordParser, LoneSurrogateEscapesReadAsReplacement) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"t":"abc \ud83d"})", "abc \uFFFD"},
      {R"({"t":"\ude00x"})", "\uFFFDx"},
      {R"({"t":"\ud83d\u0041"})", "\uFFFDA"},
      {R"({"t":"\ud83d\ud83d\ude00"})", "\uFFFD\U0001F600"},
      {R"({"t":"\\ud83d"})", "\\ud83d"},
  };
  for (const auto& [text, expected] : cases) {
    auto read = parse_record(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->at("t"), expected) << text;
  }
  EXPECT_FALSE(parse_record(R"({"t":"\ud83d\u12"})"));

  auto claude = make_agent_adapter(AgentKind::claude, {"/home/dev/site"});
  const auto events = claude->translate_line(
      R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Cut here \ud83d"}]}})");
  ASSERT_EQ(events.size(), 1u);
  std::string written;
  write_session_event(events[0], written);
  EXPECT_EQ(written, R"({"type":"message","message_id":"msg_1","text":"Cut here )" "\uFFFD" R"("})");
}

TEST(RecordParser, RefusesNestingDeeperThanItsLimit) {
  std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_FALSE(parse_record(deep));
  std::string fine = "{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_TRUE(parse_record(fine));
}

}  // namespace
}  // namespace vorn
