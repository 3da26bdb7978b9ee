/*
 * Reads one turn's StartArgs from JSON that is either an object keyed by field name or an array of
 * values in field order. Both forms walk `field_names` by index and pass each present value to
 * `read_field`, which picks the typed reader for that index and stores the result. Indexes 1 to 4
 * must be present; any other absent field keeps its default from StartArgs. The first failing read
 * ends the parse with that reader's error.
 */
#include "session/start_args.hpp"

#include <array>
#include <string_view>

namespace vorn {
namespace {

// This order is the array form's order and the key of `read_field`'s cases, so a new field needs
// an entry here, a matching case there, and a larger array size.
constexpr std::array<std::string_view, 12> field_names = {
    "session_id", "folder_id", "agent",     "prompt",    "mode",      "model",
    "allow",      "vorn_model", "ollama",   "allow_all", "assistant", "claude_session"};

// Any non-string element fails the whole list with that element's error; an empty array gives an
// empty list.
Result<std::vector<std::string>> read_list(const Json& v) {
  if (!v.is_array()) return std::unexpected("invalid type: " + json_kind(v) + ", expected a sequence");
  std::vector<std::string> out;
  for (const auto& item : v) {
    auto t = read_string(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Reads field `index` from `v` into `args`.
Result<void> read_field(StartArgs& args, std::size_t index, const Json& v) {
  // Assigns only on success, so a failed read leaves the slot as it was and passes the error on.
  auto store = [](auto& slot, auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    slot = std::move(*result);
    return {};
  };
  switch (index) {
    case 0: return store(args.session_id, read_opt_string(v));
    case 1: return store(args.folder_id, read_string(v));
    case 2: return store(args.agent, agent_kind_from_json(v));
    case 3: return store(args.prompt, read_string(v));
    case 4: return store(args.mode, session_mode_from_json(v));
    case 5: return store(args.model, read_opt_string(v));
    case 6: return store(args.allow, read_list(v));
    case 7: return store(args.vorn_model, read_bool(v));
    case 8: return store(args.ollama, read_bool(v));
    case 9: return store(args.allow_all, read_bool(v));
    case 10: return store(args.assistant, read_opt_string(v));
    case 11: return store(args.claude_session, read_opt_string(v));
  }
  // Both loops in `from_json` stop at `field_names.size()`, so every index they pass has a case
  // above.
  return {};
}

// These are folder_id, agent, prompt and mode; session_id at index 0 and every field after mode
// may be left out.
bool required(std::size_t index) { return index >= 1 && index <= 4; }

}  // namespace

Result<StartArgs> StartArgs::from_json(const Json& value) {
  StartArgs args;
  if (value.is_object()) {
    for (std::size_t i = 0; i < field_names.size(); ++i) {
      // Only the listed names are looked up, so any other key in the object is ignored.
      auto it = value.find(std::string(field_names[i]));
      if (it == value.end()) {
        if (required(i)) return std::unexpected("missing field `" + std::string(field_names[i]) + "`");
        continue;
      }
      if (auto read = read_field(args, i, *it); !read) return std::unexpected(read.error());
    }
    return args;
  }
  if (value.is_array()) {
    // A shorter array is accepted once it reaches index 4: five values fill session_id through
    // mode and leave the rest default, while three values fail because index 3, prompt, is
    // required.
    if (value.size() > field_names.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct StartArgs with " +
                             std::to_string(field_names.size()) + " elements");
    for (std::size_t i = 0; i < field_names.size(); ++i) {
      if (i >= value.size()) {
        if (required(i))
          return std::unexpected("invalid length " + std::to_string(value.size()) +
                                 ", expected struct StartArgs with " + std::to_string(field_names.size()) +
                                 " elements");
        continue;
      }
      if (auto read = read_field(args, i, value[i]); !read) return std::unexpected(read.error());
    }
    return args;
  }
  // Strings, numbers, booleans and null are refused here.
  return std::unexpected("invalid type: " + json_kind(value) + ", expected struct StartArgs");
}

}  // namespace vorn
