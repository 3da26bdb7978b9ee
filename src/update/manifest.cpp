/*
 * Reads the manifest JSON into an UpdateOffer: version and notes from the top level, then url,
 * signature and size from the entry under the platform key. A missing platform entry gives an
 * empty optional; every other defect fails through `bad` with the common prefix.
 */
#include "update/manifest.hpp"

#include <sys/utsname.h>

#include "core/field_reader.hpp"

namespace vorn {

std::string update_platform_key() {
  utsname names{};
  ::uname(&names);
  // For example machine "x86_64" gives "linux-x86_64", the form of the keys under "platforms".
  return std::string("linux-") + names.machine;
}

Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view text, std::string_view platform) {
  auto bad = [](const std::string& why) { return std::unexpected("the update manifest isn't valid: " + why); };
  auto json = parse_json(text);
  if (!json) return bad(json.error());
  UpdateOffer offer;
  FieldReader reader(*json, "manifest");
  reader.text("version", offer.version, true);
  reader.optional_text("notes", offer.notes);
  if (reader.failed()) return bad(reader.error());
  // The version must also parse as a release version, not merely be present.
  if (auto version = parse_release_version(offer.version); !version) return bad(version.error());

  auto platforms = json->find("platforms");
  if (platforms == json->end() || !platforms->is_object()) return bad("no \"platforms\" object");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end()) return std::optional<UpdateOffer>();
  FieldReader package(*entry, std::string(platform));
  std::optional<std::uint64_t> size;
  package.text("url", offer.url, true);
  package.text("signature", offer.signature, true);
  package.optional_u64("size", size);
  if (package.failed()) return bad(package.error());
  // An absent size and a size of 0 are refused alike.
  if (!size || *size == 0) return bad(std::string(platform) + " has no package size");
  // kMaxUpdatePackageBytes is 512ull << 20, the 512 MiB named in the message.
  if (*size > kMaxUpdatePackageBytes) return bad(std::string(platform) + "'s package is larger than 512 MiB");
  offer.size = *size;
  return std::optional<UpdateOffer>(std::move(offer));
}

}  // namespace vorn
