#include "core/json.hpp"

#include <set>
#include <vector>

namespace vorn {
namespace {

struct TooDeep {};

Result<Json> parse_impl(std::string_view text, bool refuse_duplicates) {
  // nlohmann ends its input at a NUL byte and skips a leading byte-order
  // mark; neither is JSON text.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("NUL byte in JSON text"));
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark before JSON text"));
  std::vector<std::set<std::string>> seen;  // keys of each open object
  bool duplicate = false;
  std::string duplicate_key;
  int depth = 0;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (++depth > kMaxJsonDepth) throw TooDeep{};
        if (event == Json::parse_event_t::object_start) seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        --depth;
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::array_end:
        --depth;
        break;
      case Json::parse_event_t::key:
        if (refuse_duplicates && !seen.empty() &&
            !seen.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
          duplicate_key = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (duplicate) return std::unexpected("duplicate field `" + duplicate_key + "`");
    return value;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const TooDeep&) {
    return std::unexpected("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) { return parse_impl(text, true); }
Result<Json> parse_json(std::string_view text) { return parse_impl(text, false); }

std::string json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool json_swap_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end()) return false;
  auto last = std::prev(object.end());
  if (it == last) {
    object.erase(it);
    return true;
  }
  std::string last_key = last.key();
  Json last_value = std::move(last.value());
  object.erase(last);
  // Rebuild in place so the former last member sits where the removed one was.
  Json rebuilt = Json::object();
  for (auto& [k, v] : object.items()) {
    if (k == key)
      rebuilt[last_key] = std::move(last_value);
    else
      rebuilt[k] = std::move(v);
  }
  object = std::move(rebuilt);
  return true;
}

Result<std::string> read_unit_variant(const Json& value, std::string_view enum_name) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(std::string("expected a map with a single key"));
    auto it = value.begin();
    if (!it.value().is_null()) return std::unexpected("invalid type: " + json_kind(it.value()) + ", expected unit");
    return it.key();
  }
  return std::unexpected("invalid type: " + json_kind(value) + ", expected enum " + std::string(enum_name));
}

Result<std::string> read_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected("invalid type: " + json_kind(value) + ", expected a string");
}

Result<std::optional<std::string>> read_opt_string(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_string(value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<bool> read_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected("invalid type: " + json_kind(value) + ", expected a boolean");
}

std::string json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace vorn
