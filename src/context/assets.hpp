#pragma once
// The front end packed into the program: every built file as one Brotli
// stream under its path, with the script hashes the page policy needs.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// What the asset packer generates (plain static data).
struct PackedAsset {
  std::string_view path;    // "/index.html"
  std::string_view brotli;  // one Brotli stream
};
struct PackedPage {
  std::string_view path;                         // an HTML asset
  std::span<const std::string_view> inline_hashes;  // its inline scripts
};
struct PackedAssets {
  std::span<const PackedAsset> assets;
  std::span<const std::string_view> script_hashes;  // sorted, "'sha256-...'"
  std::span<const PackedPage> pages;
  std::string_view frame_document_brotli;  // the live-page frame document
};

// The packer's output for this executable.
const PackedAssets& packed_assets();

// Decodes a whole Brotli stream; nothing when it does not decode.
std::optional<std::string> brotli_decode(std::string_view stream);

// Read-only and safe to share across threads. Each asset is decoded on its
// first lookup and kept, so later page loads do not pay a decode.
class EmbeddedAssetTable {
 public:
  explicit EmbeddedAssetTable(const PackedAssets& packed);
  EmbeddedAssetTable(EmbeddedAssetTable&&) noexcept;
  ~EmbeddedAssetTable();

  // Exact match: case and the leading "/" count. The view lives as long as the table.
  std::optional<std::string_view> lookup(std::string_view path) const;
  std::vector<std::string_view> paths() const;
  const std::vector<std::string>& script_hashes() const;
  // Inline-script hashes of an HTML asset; nothing for a path that is no page.
  const std::vector<std::string>* page_hashes(std::string_view path) const;
  // The live-page frame document (also carried by the page-frame asset).
  std::string_view frame_document() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Content type by extension; nothing for an extension we do not serve.
std::optional<std::string_view> asset_content_type(std::string_view path);

}  // namespace vorn
