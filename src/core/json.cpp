#include "core/json.hpp"

#include <optional>
#include <vector>

#include "core/json_members.hpp"
#include "core/text.hpp"

namespace vorn {
namespace {

// Error texts quote at most this many bytes of a bad token, key or value: a
// megabyte of digits must not become a megabyte of message.
constexpr std::size_t kQuotedBytes = 100;

std::string excerpt(std::string_view text) {
  if (text.size() <= kQuotedBytes) return std::string(text);
  return std::string(utf8_cut(text, kQuotedBytes)) + "\u2026";
}

// Builds the value from nlohmann's SAX events. nlohmann's own builder adds
// each member through the ordered object's lookup, a scan of its members,
// which makes an object of many keys quadratic; here each open object keeps
// an index of its keys.
class ValueBuilder {
 public:
  ValueBuilder(Json& root, bool refuse_duplicates) : root_(root), refuse_duplicates_(refuse_duplicates) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const std::string&) { return put(value); }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(std::move(value)); }

  bool start_object(std::size_t) {
    if (++depth_ > kMaxJsonDepth) return too_deep();
    Json* object = place();
    *object = Json::object();
    // The collectors of closed objects are kept, so their buffers serve again.
    if (open_objects_ == objects_.size()) objects_.emplace_back();
    ++open_objects_;
    open_.push_back(object);
    return true;
  }
  bool key(std::string& key) {
    auto slot = objects_[open_objects_ - 1].slot(key);
    if (!slot.added && refuse_duplicates_) duplicate_ = key;
    member_ = slot.value;  // a repeated key keeps its place and takes the last value
    return true;
  }
  bool end_object() {
    --depth_;
    objects_[--open_objects_].move_into(*open_.back());
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (++depth_ > kMaxJsonDepth) return too_deep();
    Json* array = place();
    *array = Json::array();
    open_.push_back(array);
    return true;
  }
  bool end_array() {
    --depth_;
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string& token, const Json::exception& e) {
    // nlohmann quotes the whole token it read last.
    error_ = e.what();
    if (token.size() > kQuotedBytes)
      if (auto at = error_.rfind(token); at != std::string::npos) error_.replace(at, token.size(), excerpt(token));
    return false;
  }

  // The last key that an object named twice, when duplicates are refused.
  const std::optional<std::string>& duplicate() const { return duplicate_; }
  const std::string& error() const { return error_; }

 private:
  // Where the next value goes: the root, a new array element, or the member
  // whose key came last.
  Json* place() {
    if (open_.empty()) return &root_;
    if (open_.back()->is_array()) {
      auto& items = open_.back()->get_ref<Json::array_t&>();
      items.emplace_back();
      return &items.back();
    }
    return member_;
  }
  template <class Value>
  bool put(Value&& value) {
    *place() = std::forward<Value>(value);
    return true;
  }
  bool too_deep() {
    error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }

  Json& root_;
  const bool refuse_duplicates_;
  // Only the innermost open container grows, so pointers to the outer ones stay valid.
  std::vector<Json*> open_;
  std::vector<JsonMembers> objects_;  // the open objects' members, innermost last
  std::size_t open_objects_ = 0;
  Json* member_ = nullptr;
  std::optional<std::string> duplicate_;
  int depth_ = 0;
  std::string error_;
};

// A lone surrogate escape (what a writer leaves when it cuts text inside a
// pair) becomes the escape of U+FFFD. Both escapes are six bytes long, so
// positions in error texts stay those of the original text.
std::optional<std::string> mend_lone_surrogates(std::string_view text) {
  auto hex4 = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned code = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      code <<= 4;
      if (c >= '0' && c <= '9') code |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') code |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') code |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    return code;
  };
  std::optional<std::string> mended;
  std::size_t pos = 0;
  while ((pos = text.find('\\', pos)) != std::string_view::npos) {
    if (pos + 1 >= text.size() || text[pos + 1] != 'u') {
      pos += 2;  // any other escape, an escaped backslash included
      continue;
    }
    const auto code = hex4(pos + 2);
    if (!code || *code < 0xD800 || *code > 0xDFFF) {
      pos += 2;
      continue;
    }
    if (*code <= 0xDBFF && pos + 8 <= text.size() && text[pos + 6] == '\\' && text[pos + 7] == 'u') {
      const auto low = hex4(pos + 8);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        pos += 12;  // a whole pair
        continue;
      }
    }
    if (!mended) mended.emplace(text);
    mended->replace(pos, 6, "\\ufffd");
    pos += 6;
  }
  return mended;
}

Result<Json> parse_impl(std::string_view text, bool strict) {
  // nlohmann ends its input at a NUL byte and skips a leading byte-order
  // mark; neither is JSON text.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("NUL byte in JSON text"));
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark before JSON text"));
  std::optional<std::string> mended;
  if (!strict) {
    mended = mend_lone_surrogates(text);
    if (mended) text = *mended;
  }
  Json value;
  ValueBuilder builder(value, strict);
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false))
    return std::unexpected(builder.error());
  if (builder.duplicate()) return std::unexpected("duplicate field `" + excerpt(*builder.duplicate()) + "`");
  return value;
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
    case Json::value_t::string:
      return "string " + Json(excerpt(value.get_ref<const std::string&>())).dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace vorn
