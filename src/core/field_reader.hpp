/*
 * Reads typed members out of one JSON object for a named record and keeps only the first error.
 * After any failure, find returns null and later reads change nothing, so callers can read every
 * field and then check failed() once.
 */
#pragma once
// Reads the members of a front-end record one by one: unknown keys are
// skipped, a missing required member or a value of the wrong type fails.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace vorn {

// Reads the members of one JSON object; the first failure is kept.
class FieldReader {
 public:
  // A non-object fails at once, so every later read does nothing.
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
    // A missing optional member leaves out as it was.
    if (!v) return missing(key, required);
    if (!v->is_string()) return fail("invalid type: " + json_kind(*v) + ", expected a string");
    out = v->get<std::string>();
  }

  void optional_text(const char* key, std::optional<std::string>& out) {
    const Json* v = find(key);
    // Null counts as absent, so out keeps its value.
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

  void optional_bool(const char* key, std::optional<bool>& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    if (!v->is_boolean()) return fail("invalid type: " + json_kind(*v) + ", expected a boolean");
    out = v->get<bool>();
  }

  // Any non-null value is copied as it is, with no type check.
  void optional_any(const char* key, std::optional<Json>& out) {
    const Json* v = find(key);
    if (!v || v->is_null()) return;
    out = *v;
  }

  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  bool failed() const { return error_.has_value(); }
  // Only valid after failed() returns true.
  const std::string& error() const { return *error_; }

 private:
  void missing(const char* key, bool required) {
    if (required) fail(std::string("missing field `") + key + "`");
  }
  // Held by reference, so the object must outlive the reader.
  const Json& object_;
  std::string record_;
  std::optional<std::string> error_;
};

}  // namespace vorn
