#pragma once
// The front end's portal requests, read field by field: unknown keys are
// skipped, a missing required member or a value of the wrong type fails.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vorn {

// {method, path, body, timeout_ms}: a portal API call.
struct ApiReq {
  std::string method;
  std::string path;
  std::optional<Json> body;  // absent or null: no body
  std::optional<std::uint64_t> timeout_ms;
  static Result<ApiReq> from_json(const Json& value);
};

struct UploadFile {
  std::string name;
  std::optional<std::string> mime;  // absent, null or empty: none
  std::string data_b64;
  static Result<UploadFile> from_json(const Json& value);
};

// {path, fields, field, files, timeout_ms}: a multipart upload.
struct UploadReq {
  std::string path;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field = "files";
  std::vector<UploadFile> files;
  std::optional<std::uint64_t> timeout_ms;
  static Result<UploadReq> from_json(const Json& value);
};

}  // namespace vorn
