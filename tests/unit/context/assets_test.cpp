// The packed front end: the packer's output for ui/ as the program embeds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "context/assets.hpp"
#include "core/codec.hpp"

namespace vorn {
namespace {

const std::string kHello = "hello, vorn";
// The explicit length 16 keeps the bytes after the embedded zero byte, where a plain C-string
// constructor would stop.
const std::string kHelloStream{"\x21\x28\x00\x04\x68\x65\x6c\x6c\x6f\x2c\x20\x76\x6f\x72\x6e\x03", 16};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Undoes the four escapes of the page-frame module's template literal.
std::string unescape_literal(std::string_view literal) {
  // Drops each backslash and keeps the character after it, so a backslash before a backtick leaves
  // the backtick. A backslash at the very end is kept as is.
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '\\' && i + 1 < literal.size()) ++i;
    out += literal[i];
  }
  return out;
}

// brotli_decode returns bytes only for one complete stream. A cut stream, bytes after the end of
// the stream, or text that is not brotli all give nullopt.
TEST(BrotliDecode, DecodesAWholeStreamAndRefusesBrokenOnes) {
  EXPECT_EQ(brotli_decode(kHelloStream), kHello);
  EXPECT_EQ(brotli_decode(kHelloStream.substr(0, 10)), std::nullopt);
  EXPECT_EQ(brotli_decode(kHelloStream + "x"), std::nullopt);
  EXPECT_EQ(brotli_decode("not brotli at all"), std::nullopt);
}

// lookup matches the stored path exactly, including the leading slash and the case. An entry whose
// bytes fail to decode gives nullopt.
TEST(EmbeddedAssetTable, LooksUpExactPathsAndDecodesEachAssetOnce) {
  const PackedAsset assets[] = {{"/index.html", kHelloStream}, {"/broken.js", "garbage"}};
  EmbeddedAssetTable table(PackedAssets{.assets = assets});
  auto first = table.lookup("/index.html");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kHello);
  // The second lookup hands out the kept bytes, not a new decode.
  EXPECT_EQ(table.lookup("/index.html")->data(), first->data());
  EXPECT_EQ(table.lookup("index.html"), std::nullopt);
  EXPECT_EQ(table.lookup("/INDEX.HTML"), std::nullopt);
  EXPECT_EQ(table.lookup("/broken.js"), std::nullopt);
}

// The fixture decodes the real packed table and compares it with the files in VORN_UI_DIR, so
// these tests fail whenever the packed output and the ui directory disagree.
class PackedFrontEnd : public ::testing::Test {
 protected:
  EmbeddedAssetTable table{packed_assets()};
  std::filesystem::path ui{VORN_UI_DIR};
};

TEST_F(PackedFrontEnd, PageIsTheBuiltIndexWithoutInlineScript) {
  auto page = table.lookup("/index.html");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(*page, read_file(ui / "index.html"));
  // page_hashes gives a non-null but empty list for the index page, in line with a page that has
  // no inline script.
  ASSERT_NE(table.page_hashes("/index.html"), nullptr);
  EXPECT_TRUE(table.page_hashes("/index.html")->empty());
  EXPECT_EQ(table.lookup("/icon.png"), read_file(ui / "icon.png"));
}

// Each hash takes the CSP form 'sha256-' plus the base64 of the 32-byte digest and a closing
// quote: 44 base64 characters and 9 more make 53. script_hashes must list exactly the hashes of
// the .js assets, sorted.
TEST_F(PackedFrontEnd, ScriptHashesAreExactlyThoseOfTheScripts) {
  std::vector<std::string> expected;
  for (auto path : table.paths()) {
    if (!path.ends_with(".js")) continue;
    auto bytes = table.lookup(path);
    ASSERT_TRUE(bytes) << path;
    auto digest = sha256(*bytes);
    std::string hash = "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)) + "'";
    EXPECT_EQ(hash.size(), 53u);
    expected.push_back(hash);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(table.script_hashes(), expected);
}

// The module must be the frame document inside a template literal between kHead and kTail. The
// literal must hold no </script, and removing its escapes must give back frame.html byte for byte.
TEST_F(PackedFrontEnd, PageFrameModuleCarriesTheFrameDocumentByteForByte) {
  const std::string document = read_file(ui / "frame.html");
  EXPECT_EQ(table.frame_document(), document);
  auto module = table.lookup("/assets/page-frame.js");
  ASSERT_TRUE(module);
  constexpr std::string_view kHead = "var e=`", kTail = "`;export{e as default};";
  ASSERT_TRUE(module->starts_with(kHead) && module->ends_with(kTail));
  std::string_view literal = module->substr(kHead.size(), module->size() - kHead.size() - kTail.size());
  EXPECT_EQ(literal.find("</script"), std::string_view::npos);
  EXPECT_EQ(unescape_literal(literal), document);
  // The frame is served only by the live-page scheme, never as a page of the app.
  EXPECT_EQ(table.lookup("/frame.html"), std::nullopt);
}

// Known extensions map to a type, and text types carry charset=utf-8. An extension not in the
// table, such as .txt, gives nullopt.
TEST(AssetContentType, ByExtension) {
  EXPECT_EQ(asset_content_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(asset_content_type("/assets/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(asset_content_type("/assets/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(asset_content_type("/f.woff2"), "font/woff2");
  EXPECT_EQ(asset_content_type("/f.woff"), "font/woff");
  EXPECT_EQ(asset_content_type("/p.jpg"), "image/jpeg");
  EXPECT_EQ(asset_content_type("/icon.png"), "image/png");
  EXPECT_EQ(asset_content_type("/notes.txt"), std::nullopt);
}

}  // namespace
}  // namespace vorn
