/*
 * Reads the three request types from JSON through a FieldReader, and each from_json returns the
 * reader's error or the filled struct. UploadReq reads "fields" and "files" by hand. "fields" must
 * be an array of two-string arrays and "files" an array of UploadFile objects, and each loop stops
 * at its first bad item.
 */
#include "portal/requests.hpp"

#include "core/field_reader.hpp"

namespace vorn {

Result<ApiReq> ApiReq::from_json(const Json& value) {
  ApiReq req;
  FieldReader r(value, "ApiReq");
  r.text("method", req.method, true);
  r.text("path", req.path, true);
  r.optional_any("body", req.body);
  r.optional_u64("timeout_ms", req.timeout_ms);
  if (r.failed()) return std::unexpected(r.error());
  return req;
}

Result<UploadFile> UploadFile::from_json(const Json& value) {
  UploadFile file;
  FieldReader r(value, "UploadFile");
  r.text("name", file.name, true);
  r.optional_text("mime", file.mime);
  r.text("data_b64", file.data_b64, true);
  if (r.failed()) return std::unexpected(r.error());
  // An empty mime string is dropped, so later checks see no type at all.
  if (file.mime && file.mime->empty()) file.mime.reset();
  return file;
}

Result<UploadReq> UploadReq::from_json(const Json& value) {
  UploadReq req;
  FieldReader r(value, "UploadReq");
  r.text("path", req.path, true);
  // An absent "fields" leaves the list empty.
  if (const Json* fields = r.find("fields")) {
    if (!fields->is_array()) {
      r.fail("invalid type: " + json_kind(*fields) + ", expected a sequence");
    } else {
      for (const auto& pair : *fields) {
        if (!pair.is_array()) {
          r.fail("invalid type: " + json_kind(pair) + ", expected a tuple of size 2");
        } else if (pair.size() != 2) {
          r.fail("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
        } else if (!pair[0].is_string() || !pair[1].is_string()) {
          // Names the kind of the element that is not a string, the first one when both are not.
          r.fail("invalid type: " + json_kind(pair[0].is_string() ? pair[1] : pair[0]) + ", expected a string");
        } else {
          req.fields.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
          continue;
        }
        // Reached only after a failure, so the first bad pair ends the loop.
        break;
      }
    }
  }
  // Not required, so an absent "field" keeps the default "files".
  r.text("field", req.field, false);
  if (const Json* files = r.find("files")) {
    if (!files->is_array()) {
      r.fail("invalid type: " + json_kind(*files) + ", expected a sequence");
    } else {
      for (const auto& item : *files) {
        auto file = UploadFile::from_json(item);
        if (!file) {
          r.fail(file.error());
          break;
        }
        req.files.push_back(std::move(*file));
      }
    }
  } else if (!r.failed()) {
    r.fail("missing field `files`");
  }
  r.optional_u64("timeout_ms", req.timeout_ms);
  if (r.failed()) return std::unexpected(r.error());
  return req;
}

}  // namespace vorn
