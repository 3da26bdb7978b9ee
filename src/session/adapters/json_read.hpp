#pragma once
// Lenient readers over agent records: a key that is missing or holds another
// JSON type counts as absent.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn::agent_json {

// The member `key` of an object, or null when `value` is no object or lacks it.
inline const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  for (const auto& [k, v] : value.get_ref<const Json::object_t&>())
    if (k == key) return &v;
  return nullptr;
}
inline const Json* member(const Json* value, std::string_view key) {
  return value ? member(*value, key) : nullptr;
}

// Follows object keys one after another, like a JSON pointer over objects.
inline const Json* at(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* cur = &value;
  for (auto key : keys) {
    cur = member(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

inline const std::string* as_text(const Json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}
inline const std::string* text(const Json& value, std::string_view key) { return as_text(member(value, key)); }
inline const std::string* text(const Json* value, std::string_view key) { return as_text(member(value, key)); }

inline std::optional<std::string> opt_text(const Json& value, std::string_view key) {
  if (auto t = text(value, key)) return *t;
  return std::nullopt;
}
inline std::string text_or(const Json& value, std::string_view key, std::string_view fallback) {
  if (auto t = text(value, key)) return *t;
  return std::string(fallback);
}
inline std::string text_or(const Json* value, std::string_view key, std::string_view fallback) {
  if (auto t = text(value, key)) return *t;
  return std::string(fallback);
}

// A non-negative integer.
inline std::optional<std::uint64_t> as_unsigned(const Json* value) {
  if (value && value->is_number_unsigned()) return value->get<std::uint64_t>();
  return std::nullopt;
}
// Any integer that fits a signed 64-bit value.
inline std::optional<std::int64_t> as_i64(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}
// An integer taken as a signed 32-bit value.
inline std::optional<std::int32_t> as_i32(const Json* value) {
  auto v = as_i64(value);
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}
inline bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }
inline std::optional<bool> as_bool(const Json* value) {
  if (value && value->is_boolean()) return value->get<bool>();
  return std::nullopt;
}

// The string "text" members of an array's elements joined by line feeds;
// other elements are skipped.
inline std::string joined_texts(const Json& elements) {
  std::string out;
  bool first = true;
  for (const auto& element : elements) {
    const std::string* piece = text(element, "text");
    if (!piece) continue;
    if (!first) out += '\n';
    out += *piece;
    first = false;
  }
  return out;
}

}  // namespace vorn::agent_json
