#pragma once
// Deep links of the scheme "vorn": which launch argument counts as one.
#include <optional>
#include <string>
#include <vector>

namespace vorn {

// The one argument besides the program path, when it is an absolute URL of
// the scheme "vorn", as the URL parser writes it back.
std::optional<std::string> deep_link_from_command_line(const std::vector<std::string>& argv);

}  // namespace vorn
