#include "portal/requests.hpp"

namespace vorn {
namespace {

// Reads the members of one JSON object; the first failure is kept.
class FieldReader {
 public:
  FieldReader(const Json& object, std::string record) : object_(object), record_(std::move(record)) {
    if (!object.is_object()) error_ = "invalid type: " + json_kind(object) + ", expected struct " + record_;
  }

  const Json* find(const char* key) const {
    if (error_) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  void text(const char* key, std::string& out, bool required) {
    const Json* v = find(key);
    if (!v) return missing(key, required);
    if (!v->is_string()) return fail("invalid type: " + json_kind(*v) + ", expected a string");
    out = v->get<std::string>();
  }

  void optional_text(const char* key, std::optional<std::string>& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return fail("invalid type: " + json_kind(*v) + ", expected a string");
    out = v->get<std::string>();
  }

  void optional_u64(const char* key, std::optional<std::uint64_t>& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    if (v->is_number_unsigned()) {
      out = v->get<std::uint64_t>();
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(v->get<std::int64_t>());
    } else if (v->is_number_integer()) {
      fail("invalid value: " + json_kind(*v) + ", expected u64");
    } else {
      fail("invalid type: " + json_kind(*v) + ", expected u64");
    }
  }

  void optional_any(const char* key, std::optional<Json>& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    out = *v;
  }

  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

 private:
  void missing(const char* key, bool required) {
    if (required) fail(std::string("missing field `") + key + "`");
  }
  const Json& object_;
  std::string record_;
  std::optional<std::string> error_;
};

}  // namespace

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
  if (file.mime && file.mime->empty()) file.mime.reset();
  return file;
}

Result<UploadReq> UploadReq::from_json(const Json& value) {
  UploadReq req;
  FieldReader r(value, "UploadReq");
  r.text("path", req.path, true);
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
          r.fail("invalid type: " + json_kind(pair[0].is_string() ? pair[1] : pair[0]) + ", expected a string");
        } else {
          req.fields.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
          continue;
        }
        break;
      }
    }
  }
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
