#pragma once
// Deep links of the scheme "vorn": which launch argument counts as one, and
// the interim hook that passes an in-app route to the front end.
#include <optional>
#include <string>
#include <vector>

namespace vorn {

class EventSink;

// The one argument besides the program path, when it is an absolute URL of
// the scheme "vorn", as the URL parser writes it back.
std::optional<std::string> deep_link_from_command_line(const std::vector<std::string>& argv);

// Emits "deep-link" {"section", "id"} when the address names an in-app route.
void emit_route_deep_link(EventSink& events, const std::string& url);

}  // namespace vorn
