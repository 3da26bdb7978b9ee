#pragma once
// JSON as this program writes it: objects keep their insertion order, since
// files and payloads are compared byte for byte.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn {

using Json = nlohmann::ordered_json;

template <class T>
using Result = std::expected<T, std::string>;

// Deepest nesting of arrays and objects that any reader of ours accepts:
// deeper values would overflow the stack wherever they are copied or written.
inline constexpr int kMaxJsonDepth = 1000;

// Parses one JSON value surrounded only by JSON white space. Refuses invalid
// UTF-8, a NUL byte, a byte-order mark, nesting deeper than kMaxJsonDepth
// and, unlike nlohmann's default, an object that names a key twice.
Result<Json> parse_json_strict(std::string_view text);

// Same reader without the duplicate-key check (a repeated key keeps its first
// place and takes the last value), and lenient where JSON leaves it to the
// reader: a lone surrogate escape reads as U+FFFD (the strict reader refuses it).
Result<Json> parse_json(std::string_view text);

// Two-space indent, no trailing line break, non-ASCII kept as UTF-8.
std::string json_pretty(const Json& value);
std::string json_compact(const Json& value);

// Removes `key` the way a swap-remove map does: the last member takes the
// removed member's place. Returns whether the key was present.
bool json_swap_remove(Json& object, std::string_view key);

// The name of a unit enum variant written as a string or as a one-key object
// whose value is null ({"codex": null}); the caller maps the name.
Result<std::string> read_unit_variant(const Json& value, std::string_view enum_name);

// Strict readers of one field; the error names the type found and the one expected.
Result<std::string> read_string(const Json& value);
Result<std::optional<std::string>> read_opt_string(const Json& value);  // null reads as absent
Result<bool> read_bool(const Json& value);

// A short description of a value's JSON type for reader error texts
// ("a string", "null", "an integer", ...).
std::string json_kind(const Json& value);

}  // namespace vorn
