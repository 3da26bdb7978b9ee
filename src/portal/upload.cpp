/*
 * Turns an upload request into a PortalForm after local checks, and holds a caller's timeout to a
 * fixed range.
 */
#include "portal/upload.hpp"

#include <algorithm>

#include "core/codec.hpp"
#include "portal/answers.hpp"

namespace vorn {

std::expected<PortalForm, PortalAnswer> upload_form(const UploadReq& req) {
  // Any other part name is answered with 400 before a single file is decoded.
  static constexpr std::string_view kPartNames[] = {"files", "audio", "bundle", "file"};
  if (std::find(std::begin(kPartNames), std::end(kPartNames), req.field) == std::end(kPartNames))
    return std::unexpected(portal_error(400, "bad upload"));
  PortalForm form{req.fields, req.field, {}};
  std::size_t total = 0;
  for (const auto& file : req.files) {
    auto data = base64_decode(file.data_b64);
    if (!data) return std::unexpected(portal_error(400, "a file couldn't be read"));
    // The total is kept as each file is added: two files of 60 MiB reach 120 MiB on the second,
    // which is refused before it is added.
    total += data->size();
    if (total > kUploadTotalLimit)
      return std::unexpected(portal_error(413, "Those files are larger than 100 MB together"));
    form.files.push_back(FormFile{file.name, file.mime, std::move(*data)});
  }
  return form;
}

std::chrono::milliseconds held_timeout(const std::optional<std::uint64_t>& timeout_ms,
                                       std::chrono::milliseconds fallback) {
  if (!timeout_ms) return fallback;
  // 500 becomes 1000 ms, 0 also becomes 1000, and 600000 becomes 300000.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*timeout_ms, 1000, 300000));
}

}  // namespace vorn
