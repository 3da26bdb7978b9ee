#include "core/url.hpp"

#include <gtest/gtest.h>

namespace vorn::url {
namespace {

constexpr int kNoPort = -1;

struct Vector {
  const char* input;
  const char* base;  // nullptr: parsed without a base
  const char* href;  // nullptr: the parse must fail
  const char* host = nullptr;  // nullptr: no host
  int port = kNoPort;
  const char* path = "";
};

void PrintTo(const Vector& v, std::ostream* os) {
  *os << '"' << v.input << '"' << (v.base ? std::string(" against \"") + v.base + '"' : std::string());
}

class UrlVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(UrlVectors, ParsesAndSerialises) {
  const Vector& v = GetParam();
  std::optional<Url> base;
  if (v.base) {
    base = parse(v.base);
    ASSERT_TRUE(base.has_value()) << "base does not parse";
  }
  const auto url = parse(v.input, base ? &*base : nullptr);
  if (!v.href) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), v.href);
  if (v.host) {
    EXPECT_EQ(url->host, std::optional<std::string>(v.host));
  } else {
    EXPECT_FALSE(url->host.has_value()) << *url->host;
  }
  EXPECT_EQ(url->port, v.port == kNoPort ? std::nullopt : std::optional<std::uint16_t>(v.port));
  EXPECT_EQ(url->path, v.path);
  // What href() writes must read back as the same address.
  const auto again = parse(url->href());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->href(), url->href());
}

const char* const kBase = "http://example.com/a/b/c?q#f";

const Vector kVectors[] = {
    // Special schemes: case, default ports, dot segments, slashes.
    {"http://EXAMPLE.com:80/a/../b", nullptr, "http://example.com/b", "example.com", kNoPort, "/b"},
    {"https://a.b:443", nullptr, "https://a.b/", "a.b", kNoPort, "/"},
    {"HTTPS://a.b:8443/x", nullptr, "https://a.b:8443/x", "a.b", 8443, "/x"},
    {"ws://a:80/", nullptr, "ws://a/", "a", kNoPort, "/"},
    {"wss://a:443/", nullptr, "wss://a/", "a", kNoPort, "/"},
    {"ftp://a:21/", nullptr, "ftp://a/", "a", kNoPort, "/"},
    {"http://a:443/", nullptr, "http://a:443/", "a", 443, "/"},
    {"http://a:0080/", nullptr, "http://a/", "a", kNoPort, "/"},
    {"http://a:/", nullptr, "http://a/", "a", kNoPort, "/"},
    {"http://a:0/", nullptr, "http://a:0/", "a", 0, "/"},
    {"http://a:65535", nullptr, "http://a:65535/", "a", 65535, "/"},
    {"http://a:65536/", nullptr, nullptr},
    {"http://a:99999999999999999999/", nullptr, nullptr},
    {"http://a:8o/", nullptr, nullptr},
    {"http://a:-1/", nullptr, nullptr},
    {"http://a: 1/", nullptr, nullptr},
    {"http://h/a/./b/../c", nullptr, "http://h/a/c", "h", kNoPort, "/a/c"},
    {"http://h/a/%2e/b/%2E%2e/c", nullptr, "http://h/a/c", "h", kNoPort, "/a/c"},
    {"http://h/a/.%2E", nullptr, "http://h/", "h", kNoPort, "/"},
    {"http://h/a/b/..", nullptr, "http://h/a/", "h", kNoPort, "/a/"},
    {"http://h/../../x", nullptr, "http://h/x", "h", kNoPort, "/x"},
    {"http://h/a/..%2f", nullptr, "http://h/a/..%2f", "h", kNoPort, "/a/..%2f"},
    {"HTTP:\\\\h\\a\\b", nullptr, "http://h/a/b", "h", kNoPort, "/a/b"},
    {"http:///x", nullptr, "http://x/", "x", kNoPort, "/"},
    {" \x01 http://h/a\tb\nc\r \x1f", nullptr, "http://h/abc", "h", kNoPort, "/abc"},
    // Hosts of special schemes.
    {"http://exa mple.com", nullptr, nullptr},
    {"http://", nullptr, nullptr},
    {"http://a<b/", nullptr, nullptr},
    {"http://a^b/", nullptr, nullptr},
    {"http://a%25b/", nullptr, nullptr},
    {"http://a%20b/", nullptr, nullptr},
    {"http://a%41b/", nullptr, "http://aab/", "aab", kNoPort, "/"},
    // International names become their ASCII form (UTS #46, as the URL standard uses it).
    {"https://b\xC3\xBC" "cher.example/", nullptr, "https://xn--bcher-kva.example/", "xn--bcher-kva.example", kNoPort, "/"},
    {"https://B\xC3\x9C" "CHER.Example/", nullptr, "https://xn--bcher-kva.example/", "xn--bcher-kva.example", kNoPort, "/"},
    {"https://fa\xC3\x9F.example/", nullptr, "https://xn--fa-hia.example/", "xn--fa-hia.example", kNoPort, "/"},
    {"http://\xEF\xBC\xA7o.com", nullptr, "http://go.com/", "go.com", kNoPort, "/"},  // full-width G
    {"https://b%C3%BCcher.example/", nullptr, "https://xn--bcher-kva.example/", "xn--bcher-kva.example", kNoPort, "/"},
    {"https://xn--bcher-kva.example/", nullptr, "https://xn--bcher-kva.example/", "xn--bcher-kva.example", kNoPort, "/"},
    // Hyphens are not checked, in ASCII names or converted ones.
    {"https://ab--cd.example/", nullptr, "https://ab--cd.example/", "ab--cd.example", kNoPort, "/"},
    {"https://x-.example/", nullptr, "https://x-.example/", "x-.example", kNoPort, "/"},
    {"https://b\xC3\xBC" "cher-.x-.example/", nullptr, "https://xn--bcher--3ya.x-.example/", "xn--bcher--3ya.x-.example",
     kNoPort, "/"},
    // What the standard refuses stays refused.
    {"http://a.b.c.xn--pokxncvks/", nullptr, nullptr},  // bad punycode
    {"http://xn--/", nullptr, nullptr},
    {"http://a\xE2\x80\x8D" "b.example/", nullptr, nullptr},  // a joiner out of context
    {"http://\xD7\x90" "a.example/", nullptr, nullptr},  // right-to-left and left-to-right in one label
    {"http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com/", nullptr, nullptr},  // full-width "%41"
    {"http://ex%FFample.com/", nullptr, nullptr},  // not UTF-8
    {"http://\xC2\xAD/", nullptr, nullptr},  // maps to nothing
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "127.0.0.1", kNoPort, "/"},
    {"http://127.1", nullptr, "http://127.0.0.1/", "127.0.0.1", kNoPort, "/"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/", "127.0.0.1", kNoPort, "/"},
    {"http://0177.0.0.1./", nullptr, "http://127.0.0.1/", "127.0.0.1", kNoPort, "/"},
    {"http://0x/", nullptr, "http://0.0.0.0/", "0.0.0.0", kNoPort, "/"},
    {"http://1.2.65535", nullptr, "http://1.2.255.255/", "1.2.255.255", kNoPort, "/"},
    {"http://256.0.0.1/", nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://4294967296/", nullptr, nullptr},
    {"http://1.2.3.09/", nullptr, nullptr},
    {"http://foo.09/", nullptr, nullptr},
    {"http://1..2/", nullptr, nullptr},
    {"http://example.1a/", nullptr, "http://example.1a/", "example.1a", kNoPort, "/"},
    {"http://[::1]:8080/", nullptr, "http://[::1]:8080/", "[::1]", 8080, "/"},
    {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/", "[::1]", kNoPort, "/"},
    {"http://[ABCD::]/", nullptr, "http://[abcd::]/", "[abcd::]", kNoPort, "/"},
    {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/", "[1:0:0:2::3]", kNoPort, "/"},
    {"http://[1:0:2:0:0:3:0:0]/", nullptr, "http://[1:0:2::3:0:0]/", "[1:0:2::3:0:0]", kNoPort, "/"},
    {"http://[1:2:3:4:5:6:0:8]/", nullptr, "http://[1:2:3:4:5:6:0:8]/", "[1:2:3:4:5:6:0:8]", kNoPort, "/"},
    {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", kNoPort, "/"},
    {"http://[::1/", nullptr, nullptr},
    {"http://[:1]/", nullptr, nullptr},
    {"http://[1::2::3]/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7]/", nullptr, nullptr},
    {"http://[::1.2.3.04]/", nullptr, nullptr},
    {"http://[::1.2.3]/", nullptr, nullptr},
    {"http://[12345::]/", nullptr, nullptr},
    // User info.
    {"http://user:pa:ss@host/", nullptr, "http://user:pa%3Ass@host/", "host", kNoPort, "/"},
    {"http://a@b@c/", nullptr, "http://a%40b@c/", "c", kNoPort, "/"},
    {"http://:@h/", nullptr, "http://h/", "h", kNoPort, "/"},
    {"http://u%20 x@h/", nullptr, "http://u%20%20x@h/", "h", kNoPort, "/"},
    {"http://user@/x", nullptr, nullptr},
    // Query and fragment encoding.
    {"http://h/p q\"{}?a b'c\"<#f g`<", nullptr, "http://h/p%20q%22%7B%7D?a%20b%27c%22%3C#f%20g%60%3C", "h", kNoPort,
     "/p%20q%22%7B%7D"},
    {"http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", nullptr, "http://h/%C3%A9?%C3%A9#%C3%A9", "h", kNoPort, "/%C3%A9"},
    {"http://h/\xFF", nullptr, "http://h/%EF%BF%BD", "h", kNoPort, "/%EF%BF%BD"},
    {"http://h?", nullptr, "http://h/?", "h", kNoPort, "/"},
    // Non-special schemes: opaque hosts keep case and escapes; opaque paths.
    {"vorn://ch%41t/x", nullptr, "vorn://ch%41t/x", "ch%41t", kNoPort, "/x"},
    {"VORN://TODAY?x=1#y", nullptr, "vorn://TODAY?x=1#y", "TODAY", kNoPort, ""},
    {"vorn:chat", nullptr, "vorn:chat", nullptr, kNoPort, "chat"},
    {"vorn://h:80/a/../b", nullptr, "vorn://h:80/b", "h", 80, "/b"},
    {"vorn://127.1/", nullptr, "vorn://127.1/", "127.1", kNoPort, "/"},
    {"vorn://h\xC3\xA4/", nullptr, "vorn://h%C3%A4/", "h%C3%A4", kNoPort, "/"},
    {"vorn://[::1]/", nullptr, "vorn://[::1]/", "[::1]", kNoPort, "/"},
    {"vorn:///x", nullptr, "vorn:///x", "", kNoPort, "/x"},
    {"vorn://a b/", nullptr, nullptr},
    {"vorn://a<b/", nullptr, nullptr},
    {"vorn://h/?a'b", nullptr, "vorn://h/?a'b", "h", kNoPort, "/"},
    {"vorn://h\\x", nullptr, nullptr},  // backslash is a forbidden host code point here, not a slash
    {"vorn:/a/../b", nullptr, "vorn:/b", nullptr, kNoPort, "/b"},
    {"vorn:/.//x", nullptr, "vorn:/.//x", nullptr, kNoPort, "//x"},
    {"mailto:a b ?c", nullptr, "mailto:a b%20?c", nullptr, kNoPort, "a b%20"},
    {"a1+-.B:x\x7F", nullptr, "a1+-.b:x%7F", nullptr, kNoPort, "x%7F"},
    {"1http://x/", nullptr, nullptr},
    // Relative references.
    {"d", kBase, "http://example.com/a/b/d", "example.com", kNoPort, "/a/b/d"},
    {"../d", kBase, "http://example.com/a/d", "example.com", kNoPort, "/a/d"},
    {"..", kBase, "http://example.com/a/", "example.com", kNoPort, "/a/"},
    {"../../../../x", kBase, "http://example.com/x", "example.com", kNoPort, "/x"},
    {"/a/./b/../c", kBase, "http://example.com/a/c", "example.com", kNoPort, "/a/c"},
    {"?y", kBase, "http://example.com/a/b/c?y", "example.com", kNoPort, "/a/b/c"},
    {"#g", kBase, "http://example.com/a/b/c?q#g", "example.com", kNoPort, "/a/b/c"},
    {"", kBase, "http://example.com/a/b/c?q", "example.com", kNoPort, "/a/b/c"},
    {"//other.org/p", kBase, "http://other.org/p", "other.org", kNoPort, "/p"},
    {"\\\\other.org\\p", kBase, "http://other.org/p", "other.org", kNoPort, "/p"},
    {"http:z", kBase, "http://example.com/a/b/z", "example.com", kNoPort, "/a/b/z"},
    {"https:z", kBase, "https://z/", "z", kNoPort, "/"},
    {"vorn:x", kBase, "vorn:x", nullptr, kNoPort, "x"},
    {"d", "http://u:p@h:81/a", "http://u:p@h:81/d", "h", 81, "/d"},
    {"x", "vorn://h/a/b", "vorn://h/a/x", "h", kNoPort, "/a/x"},
    {"#frag", "vorn:chat?q", "vorn:chat?q#frag", nullptr, kNoPort, "chat"},
    {"x", "vorn:chat", nullptr},
    {"a/b", nullptr, nullptr},
    {"", nullptr, nullptr},
    // file
    {"file:///C:/x/../../y", nullptr, "file:///C:/y", "", kNoPort, "/C:/y"},
    {"file:///c|/x", nullptr, "file:///c:/x", "", kNoPort, "/c:/x"},
    {"file://localhost/etc", nullptr, "file:///etc", "", kNoPort, "/etc"},
    {"file://HOST/x", nullptr, "file://host/x", "host", kNoPort, "/x"},
    {"file:/a", nullptr, "file:///a", "", kNoPort, "/a"},
    {"c", "file:///a/b", "file:///a/c", "", kNoPort, "/a/c"},
    {"/z", "file:///C:/a/b", "file:///C:/z", "", kNoPort, "/C:/z"},
};

INSTANTIATE_TEST_SUITE_P(Whatwg, UrlVectors, ::testing::ValuesIn(kVectors));

TEST(UrlOrigin, SerialisesTupleOriginsAndNull) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://A.b:8443/x?y#z", "https://a.b:8443"},
      {"http://a:80/", "http://a"},
      {"http://u:p@[::1]:81/", "http://[::1]:81"},
      {"wss://a/", "wss://a"},
      {"ftp://a:2121/", "ftp://a:2121"},
      {"file:///x", "null"},
      {"vorn://today", "null"},
      {"vorn:chat", "null"},
  };
  for (const auto& [input, origin] : cases) {
    const auto url = parse(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

TEST(UrlOrigin, PortInForceAndSpecialness) {
  EXPECT_EQ(parse("https://a/")->port_or_default(), 443);
  EXPECT_EQ(parse("http://a:8080/")->port_or_default(), 8080);
  EXPECT_EQ(parse("vorn://a/")->port_or_default(), std::nullopt);
  EXPECT_EQ(parse("file:///a")->port_or_default(), std::nullopt);
  EXPECT_TRUE(parse("file:///a")->special());
  EXPECT_FALSE(parse("vorn://a")->special());
  EXPECT_FALSE(parse("vorn:chat")->host.has_value());
  EXPECT_TRUE(parse("vorn:chat")->opaque_path);
  EXPECT_FALSE(parse("vorn:/chat")->opaque_path);
}

TEST(PercentEncoding, SetsDifferWhereTheyShould) {
  const std::string sample = "a b\"#<>?`{}/:;=@[\\]|$%&+,!'()~^\x01\xC3\xA9";
  EXPECT_EQ(percent_encode(sample, EncodeSet::c0_control),
            "a b\"#<>?`{}/:;=@[\\]|$%&+,!'()~^%01%C3%A9");
  EXPECT_EQ(percent_encode(sample, EncodeSet::fragment), "a%20b%22#%3C%3E?%60{}/:;=@[\\]|$%&+,!'()~^%01%C3%A9");
  EXPECT_EQ(percent_encode(sample, EncodeSet::query), "a%20b%22%23%3C%3E?`{}/:;=@[\\]|$%&+,!'()~^%01%C3%A9");
  EXPECT_EQ(percent_encode("'", EncodeSet::special_query), "%27");
  EXPECT_EQ(percent_encode("a/b c?d{}^", EncodeSet::path), "a/b%20c%3Fd%7B%7D%5E");
  EXPECT_EQ(percent_encode("u:p@h/x;y=z|", EncodeSet::userinfo), "u%3Ap%40h%2Fx%3By%3Dz%7C");
  EXPECT_EQ(percent_encode("a b&c=d/\xC3\xA9+,$%", EncodeSet::component), "a%20b%26c%3Dd%2F%C3%A9%2B%2C%24%25");
  EXPECT_EQ(percent_encode("a b!'()~*-._", EncodeSet::form_urlencoded), "a+b%21%27%28%29%7E*-._");
}

TEST(PercentEncoding, DecodeLeavesBrokenEscapesAlone) {
  EXPECT_EQ(percent_decode("%41%e2%82%AC"), "A\xE2\x82\xAC");
  EXPECT_EQ(percent_decode("%zz%4%"), "%zz%4%");
  EXPECT_EQ(percent_decode("%%41+"), "%A+");
  EXPECT_EQ(percent_decode("%00"), std::string("\0", 1));
}

TEST(FormEncoding, ParsesLikeABrowser) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form("a=1&&b&c=x+y%20z&=v&d=%FF&e=1=2&a=2"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", "x y z"}, {"", "v"}, {"d", "\xEF\xBF\xBD"}, {"e", "1=2"}, {"a", "2"}}));
  EXPECT_EQ(parse_form("%2B=%26"), (Pairs{{"+", "&"}}));
  EXPECT_EQ(parse_form(""), Pairs{});
}

TEST(FormEncoding, SerialisesAndReadsBack) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a b", "c+d&e=f"}, {"", ""}, {"\xC3\xA9", "~!'()*-._"}};
  const std::string text = serialize_form(pairs);
  EXPECT_EQ(text, "a+b=c%2Bd%26e%3Df&=&%C3%A9=%7E%21%27%28%29*-._");
  EXPECT_EQ(parse_form(text), pairs);
  EXPECT_EQ(serialize_form({}), "");
}

}  // namespace
}  // namespace vorn::url
