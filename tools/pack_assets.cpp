// Packs a built front-end folder into C++ source: every file as one Brotli
// stream under its "/"-rooted path, the SHA-256 hash of every script for the
// page policy, the inline-script hashes of every page, and the live-page frame
// document, which also becomes the page-frame module so the two cannot differ.
//
//   vorn-pack-assets <output .cpp> <frame document> <front-end folder>...
//
// A file in a later folder replaces the file of the same path in an earlier one.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

// "'sha256-<standard base64>'"
std::string script_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The bodies of <script> elements that have no src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string folded = lower(html);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    const std::string tag = folded.substr(at, tag_end - at);
    if (tag.find(" src=") == std::string::npos && tag.find(" src ") == std::string::npos)
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return out;
}

// The frame document as an ES module exporting it as one template literal.
std::string frame_module(const std::string& document) {
  std::string literal;
  for (std::size_t i = 0; i < document.size(); ++i) {
    char c = document[i];
    if (c == '\\' || c == '`' || c == '$') {
      literal += '\\';
      literal += c;
    } else if (c == '/' && i > 0 && document[i - 1] == '<' && document.compare(i + 1, 6, "script") == 0) {
      literal += "\\/";
    } else {
      literal += c;
    }
  }
  return "var e=`" + literal + "`;export{e as default};";
}

std::string c_array(const std::string& name, const std::string& bytes) {
  std::string out = "alignas(8) const unsigned char " + name + "[] = {";
  char buf[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n  ";
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  out += bytes.empty() ? "0};\n" : "\n};\n";
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::cerr << "usage: vorn-pack-assets <output .cpp> <frame document> <front-end folder>...\n";
    return 2;
  }
  const fs::path output = argv[1];
  const fs::path frame_path = fs::canonical(argv[2]);

  std::map<std::string, std::string> files;  // path -> bytes, sorted by path
  for (int i = 3; i < argc; ++i) {
    const fs::path root = fs::canonical(argv[i]);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      // The frame document is served only by the live-page scheme, never as an app page.
      if (fs::canonical(entry.path()) == frame_path) continue;
      files["/" + fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    }
  }
  const std::string frame_document = read_file(frame_path);
  files["/assets/page-frame.js"] = frame_module(frame_document);

  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const auto& [path, bytes] : files) {
    if (path.ends_with(".js")) script_hashes.push_back(script_hash(bytes));
    if (path.ends_with(".html")) {
      auto& hashes = page_hashes[path];
      for (const auto& body : inline_scripts(bytes)) hashes.push_back(script_hash(body));
    }
  }
  std::sort(script_hashes.begin(), script_hashes.end());

  std::string out = "// Generated by vorn-pack-assets. Do not edit.\n#include \"context/assets.hpp\"\n\nnamespace {\n\n";
  std::size_t index = 0;
  for (const auto& [path, bytes] : files) out += c_array("asset_" + std::to_string(index++), brotli(bytes));
  out += c_array("frame_document", brotli(frame_document));
  out += "\nconst vorn::PackedAsset kAssets[] = {\n";
  index = 0;
  for (const auto& [path, bytes] : files) {
    const std::string name = "asset_" + std::to_string(index++);
    out += "  {" + quoted(path) + ", {reinterpret_cast<const char*>(" + name + "), sizeof " + name + "}},\n";
  }
  out += "};\n\nconst std::string_view kScriptHashes[] = {\n";
  for (const auto& hash : script_hashes) out += "  " + quoted(hash) + ",\n";
  if (script_hashes.empty()) out += "  \"\",\n";
  out += "};\n\n";
  index = 0;
  for (const auto& [path, hashes] : page_hashes) {
    out += "const std::string_view kPage" + std::to_string(index++) + "[] = {";
    for (const auto& hash : hashes) out += quoted(hash) + ", ";
    out += "\"\"};\n";
  }
  out += "\nconst vorn::PackedPage kPages[] = {\n";
  index = 0;
  for (const auto& [path, hashes] : page_hashes)
    out += "  {" + quoted(path) + ", {kPage" + std::to_string(index++) + ", " + std::to_string(hashes.size()) + "}},\n";
  out += "};\n\n}  // namespace\n\nconst vorn::PackedAssets& vorn::packed_assets() {\n"
         "  static const PackedAssets packed{\n"
         "      .assets = kAssets,\n"
         "      .script_hashes = {kScriptHashes, " + std::to_string(script_hashes.size()) + "},\n"
         "      .pages = kPages,\n"
         "      .frame_document_brotli = {reinterpret_cast<const char*>(frame_document), sizeof frame_document},\n"
         "  };\n  return packed;\n}\n";

  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary);
    file << out;
    if (!file) throw std::runtime_error("cannot write " + temp.string());
  }
  fs::rename(temp, output);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "vorn-pack-assets: " << e.what() << '\n';
  return 1;
}
