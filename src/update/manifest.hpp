#pragma once
// The update manifest ("/desktop/latest.json" on the default server), our own JSON:
//   {"version": "0.2.35", "notes": "text or null",
//    "platforms": {"linux-x86_64": {"url": "...", "signature": "<.minisig text>", "size": 12345}}}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "update/release_version.hpp"

namespace vorn {

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the text of the package's .minisig file
  std::uint64_t size = 0;  // bytes
};

// Whatever a manifest says: a larger package or manifest is refused before
// any more of it is read.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 512ull << 20;
inline constexpr std::size_t kMaxUpdateManifestBytes = 64 << 10;

// "linux-" and the machine's architecture as the kernel names it ("linux-x86_64").
std::string update_platform_key();

// The release for `platform` that the manifest offers; none when it has no
// package for that platform. Fails when the manifest is not one, or offers a
// package larger than kMaxUpdatePackageBytes.
Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view text, std::string_view platform);

}  // namespace vorn
