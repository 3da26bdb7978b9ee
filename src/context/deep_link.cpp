/*
 * Picks a deep link out of the launch arguments: only a lone extra argument that parses with the
 * deep-link scheme counts.
 */
#include "context/deep_link.hpp"

#include "context/origins.hpp"
#include "core/url.hpp"

namespace vorn {

std::optional<std::string> deep_link_from_command_line(const std::vector<std::string>& argv) {
  if (argv.size() != 2) return std::nullopt;
  auto url = url::parse(argv[1]);
  if (!url || url->scheme != kDeepLinkScheme) return std::nullopt;
  return url->href();
}

}  // namespace vorn
