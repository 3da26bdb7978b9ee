#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

enum class Visibility { private_, invite, public_ };

std::string_view visibility_name(Visibility visibility);
// A name as text, or a one-key object whose value is null ({"public": null}).
Result<Visibility> visibility_from_json(const Json& value);

// What the front end asks to publish, passed under "args".
struct PublishArgs {
  std::string folder_id;
  std::optional<std::string> path;  // names the site folder; none leaves it to the search
  std::string app;
  Visibility visibility = Visibility::private_;
  std::optional<std::string> assistant;

  // An object of named fields; unknown keys are ignored.
  static Result<PublishArgs> from_json(const Json& value);
};

}  // namespace vorn
