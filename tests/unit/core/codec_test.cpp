#include "core/codec.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vorn {
namespace {

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64, RefusesAnythingButTheCanonicalForm) {
  const char* bad[] = {
      "Zg",        "Zg=",      "Zm9vYg",  // padding missing or short
      "Zh==",      "Zm9=",               // non-zero trailing bits
      "Zm9v ",     "Zm 9v",    "Zm9v\n", "Zm9v\r\nYmFy",
      "-_8A",                            // URL-safe alphabet
      "Zg==Zg==",  "=Zg=",     "Z===",   "Zm9v====", "====", "Zg=a",
      "Zm9v\xC3\xA9",
  };
  for (const char* text : bad) EXPECT_FALSE(base64_decode(text).has_value()) << text;
  // All 256 byte values survive a round trip.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64Url, UnpaddedUrlSafeAndStrict) {
  EXPECT_EQ(base64url_encode(std::string("\xFB\xFF", 2)), "-_8");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_decode("-_8"), std::string("\xFB\xFF", 2));
  EXPECT_EQ(base64url_decode("Zm9vYmFy"), "foobar");
  EXPECT_EQ(base64url_decode(""), "");
  const char* bad[] = {"Zg==", "Zm8=", "+/8", "Zh", "Z", "Zm9vY", "Zg ", "Z g"};
  for (const char* text : bad) EXPECT_FALSE(base64url_decode(text).has_value()) << text;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // PKCE worked pair: challenge = base64url(sha256(verifier)).
  const auto digest = sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(base64url_encode(std::string(reinterpret_cast<const char*>(digest.data()), digest.size())),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0A, 0xAB, 0xFF};
  EXPECT_EQ(hex_lower(bytes), "000aabff");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(Randomness, BytesAndUuids) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  const std::string a = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, random_bytes(32));

  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vorn
