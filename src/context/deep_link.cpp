#include "context/deep_link.hpp"

#include "context/origins.hpp"
#include "core/event_sink.hpp"
#include "core/ids.hpp"
#include "core/url.hpp"

namespace vorn {

std::optional<std::string> deep_link_from_command_line(const std::vector<std::string>& argv) {
  if (argv.size() != 2) return std::nullopt;
  auto url = url::parse(argv[1]);
  if (!url || url->scheme != kDeepLinkScheme) return std::nullopt;
  return url->href();
}

void emit_route_deep_link(EventSink& events, const std::string& url) {
  auto route = app_route(url);
  if (!route) return;
  events.emit("deep-link", Json{{"section", route->section}, {"id", route->id ? Json(*route->id) : Json(nullptr)}});
}

}  // namespace vorn
