/*
 * Keeps the embedded front end Brotli-compressed and decodes each asset lazily on its first
 * lookup, once per table even across threads, through std::call_once. The decoded bytes stay in
 * their slot for the table's lifetime, so the views returned by lookup and frame_document point
 * into them. Script hashes and per-page inline hashes are copied into owned strings for
 * page_policy.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <map>
#include <mutex>
#include <unordered_map>

namespace vorn {

std::optional<std::string> brotli_decode(std::string_view stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  auto next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t available_in = stream.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buffer[64 * 1024];
  // Decodes in 64 KiB steps, appending what each step produced, and stops on any result other than
  // needing more output.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    auto next_out = reinterpret_cast<std::uint8_t*>(buffer);
    std::size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after a finished stream are a fault as much as a truncated one.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

namespace {

struct DecodedSlot {
  std::string_view stream;
  std::once_flag once;
  std::optional<std::string> bytes;

  std::optional<std::string_view> get() {
    // A failed decode is cached as well, so later lookups of a broken asset return none without
    // decoding again.
    std::call_once(once, [this] { bytes = brotli_decode(stream); });
    if (!bytes) return std::nullopt;
    return std::string_view(*bytes);
  }
};

}  // namespace

struct EmbeddedAssetTable::Impl {
  // A std::once_flag can be neither copied nor moved, so each slot is built on the heap and kept
  // by pointer.
  std::unordered_map<std::string_view, std::unique_ptr<DecodedSlot>> assets;
  std::vector<std::string> script_hashes;
  // std::less<> lets page_hashes look up a string_view without building a std::string.
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;
  DecodedSlot frame;
};

EmbeddedAssetTable::EmbeddedAssetTable(const PackedAssets& packed) : impl_(std::make_unique<Impl>()) {
  for (const auto& asset : packed.assets) {
    auto slot = std::make_unique<DecodedSlot>();
    slot->stream = asset.brotli;
    impl_->assets.emplace(asset.path, std::move(slot));
  }
  for (auto hash : packed.script_hashes) impl_->script_hashes.emplace_back(hash);
  for (const auto& page : packed.pages) {
    auto& list = impl_->page_hashes[std::string(page.path)];
    for (auto hash : page.inline_hashes) list.emplace_back(hash);
  }
  impl_->frame.stream = packed.frame_document_brotli;
}

EmbeddedAssetTable::EmbeddedAssetTable(EmbeddedAssetTable&&) noexcept = default;
EmbeddedAssetTable::~EmbeddedAssetTable() = default;

std::optional<std::string_view> EmbeddedAssetTable::lookup(std::string_view path) const {
  auto it = impl_->assets.find(path);
  if (it == impl_->assets.end()) return std::nullopt;
  return it->second->get();
}

std::vector<std::string_view> EmbeddedAssetTable::paths() const {
  std::vector<std::string_view> out;
  // The order follows the unordered map and is not sorted.
  for (const auto& [path, slot] : impl_->assets) out.push_back(path);
  return out;
}

const std::vector<std::string>& EmbeddedAssetTable::script_hashes() const { return impl_->script_hashes; }

const std::vector<std::string>* EmbeddedAssetTable::page_hashes(std::string_view path) const {
  auto it = impl_->page_hashes.find(path);
  return it == impl_->page_hashes.end() ? nullptr : &it->second;
}

// Gives an empty view when the frame document fails to decode.
std::string_view EmbeddedAssetTable::frame_document() const { return impl_->frame.get().value_or(""); }

std::optional<std::string_view> asset_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".woff2", "font/woff2"},
      {".woff", "font/woff"},                {".jpg", "image/jpeg"},
      {".png", "image/png"},
  };
  // The first matching suffix wins, and matching is case-sensitive, so "logo.PNG" gets no type.
  for (auto [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return std::nullopt;
}

}  // namespace vorn
