#pragma once
// Box sessions: asked of the server per project, every address checked, the
// code origin pinned per server and project, kept for under 720 seconds.
#include <expected>
#include <memory>
#include <string>

#include "boxes/box_state.hpp"

namespace vorn {

class HttpClient;
class TokenStore;
struct AppState;

// What box work needs to reach the server and the box; tasks hold a copy.
struct BoxLink {
  std::shared_ptr<BoxState> boxes;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<TokenStore> tokens;
  std::string server;  // the server base address
};

BoxLink box_link(const AppState& st);

using BoxSessionOutcome = std::expected<BoxSession, PortalAnswer>;

// Always asks the server; a good answer replaces the project's cache entry.
BoxSessionOutcome resolve_box_session(const BoxLink& link, const std::string& pid);
// The cached session while it is fit for use, else a fresh one; never with a sign-in address.
BoxSessionOutcome box_session(const BoxLink& link, const std::string& pid);

}  // namespace vorn
