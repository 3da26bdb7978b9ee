#pragma once
// The multipart body of a deployment, streamed from the files the walk
// checked: what goes up is what was hashed, or nothing.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "publish/site_manifest.hpp"

namespace vorn {

// The parts of one attempt: the manifest, then one part per file, in list
// order. A file is opened again below the walked folder without following a
// link only while its part is sent, so one descriptor is open at a time; it
// must be the file that was hashed (device, inode, size, modification time)
// and hash the same as its bytes go out, else the exchange ends.
class DeployForm {
 public:
  // Fails with "{path}: {reason}" for an empty file that changed, the one
  // kind of part that is never read.
  static Result<DeployForm> build(std::string manifest, const SiteFiles& site);

  const std::vector<MultipartField>& fields() const { return fields_; }
  // The first file that could not be sent as checked: "{path}: {reason}".
  std::optional<std::string> failure() const;

  struct Failure;

 private:
  DeployForm() = default;
  std::shared_ptr<Failure> failure_;
  std::vector<MultipartField> fields_;
};

inline constexpr std::string_view kChangedSinceChecked = "it changed after it was checked";

}  // namespace vorn
