#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// 1 to 80 bytes of ASCII letters, digits, "-", "." and "_", but never "." or
// "..", which would change a server path the id is placed in.
bool valid_id(std::string_view text);

struct AppRoute {
  std::string section;
  std::optional<std::string> id;
  bool operator==(const AppRoute&) const = default;
};

// Reads vorn://route or vorn://route/id over the known in-app routes.
std::optional<AppRoute> app_route(std::string_view address);

}  // namespace vorn
