/*
 * Reads the publish request's arguments from JSON field by field, reporting the first missing or
 * ill-typed field in field order, and converts visibilities to and from their names.
 */
#include "publish/publish_args.hpp"

namespace vorn {
namespace {

// Moves a successful read into its slot and otherwise passes the read's error on; on error the
// slot is left as it was.
template <class T>
Result<void> store(T& slot, Result<T> read) {
  if (!read) return std::unexpected(read.error());
  slot = std::move(*read);
  return {};
}

}  // namespace

// "private" is also the result for any value outside the three enumerators.
std::string_view visibility_name(Visibility visibility) {
  switch (visibility) {
    case Visibility::invite: return "invite";
    case Visibility::public_: return "public";
    case Visibility::private_: break;
  }
  return "private";
}

Result<Visibility> visibility_from_json(const Json& value) {
  auto name = read_unit_variant(value, "Visibility");
  if (!name) return std::unexpected(name.error());
  if (*name == "private") return Visibility::private_;
  if (*name == "invite") return Visibility::invite;
  if (*name == "public") return Visibility::public_;
  return std::unexpected("unknown variant `" + *name + "`, expected one of `private`, `invite`, `public`");
}

Result<PublishArgs> PublishArgs::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: " + json_kind(value) + ", expected struct PublishArgs");
  PublishArgs args;
  // A missing required key is an error, a missing optional key leaves the default in place, and a
  // present key is handed to its reader.
  auto field = [&](const char* key, bool required, auto read) -> Result<void> {
    auto it = value.find(key);
    if (it == value.end()) {
      if (required) return std::unexpected("missing field `" + std::string(key) + "`");
      return {};
    }
    return read(*it);
  };
  // The braced list evaluates every field call, left to right, before the loop runs, so all fields
  // are read and stored; the loop then returns the first error in field order.
  for (auto read : {
           field("folder_id", true, [&](const Json& v) { return store(args.folder_id, read_string(v)); }),
           field("path", false, [&](const Json& v) { return store(args.path, read_opt_string(v)); }),
           field("app", true, [&](const Json& v) { return store(args.app, read_string(v)); }),
           field("visibility", true, [&](const Json& v) { return store(args.visibility, visibility_from_json(v)); }),
           field("assistant", false, [&](const Json& v) { return store(args.assistant, read_opt_string(v)); }),
       })
    if (!read) return std::unexpected(read.error());
  return args;
}

}  // namespace vorn
