#pragma once
// The one sender of portal API requests: address check, bearer token, one
// refresh and resend after a 401, and every outcome as a reply or an answer.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "portal/answers.hpp"
#include "portal/portal_answer.hpp"

namespace vorn {

class HttpClient;
class TokenStore;
struct AppState;
struct AppHandle;

struct FormFile {
  std::string name;                 // as the person's computer gave it
  std::optional<std::string> mime;  // none or empty: the part goes without a content type
  std::string data;
};

struct PortalForm {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field;  // the part name of every file
  std::vector<FormFile> files;
};

using PortalBody = std::variant<std::monostate, Json, PortalForm>;

struct PortalRequest {
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<TokenStore> tokens;
  std::string base;  // a bare origin
  std::string method;
  std::string path;  // begins with "/", may carry a query
  std::chrono::milliseconds timeout{30000};
  PortalBody body;
  // When set, reading the body stops once it is longer than this; a 2xx
  // reply then comes back marked over_limit, any other status without data.
  std::optional<std::size_t> body_limit;
};

using PortalOutcome = std::expected<PortalReply, PortalAnswer>;

// Blocking; run it on a worker thread.
PortalOutcome portal_send(const PortalRequest& request);

// The allowlist gate in front of portal_send for paths from the front end:
// a refused path is answered at once and nothing is read or sent.
PortalOutcome portal_call(const PortalRequest& request);

// The request most commands build: the state's client, tokens and server.
PortalRequest portal_request(const AppState& st, std::string method, std::string path,
                             std::chrono::milliseconds timeout, PortalBody body = {});

// Emits "auth-changed" {"status": status} to the main window.
void emit_auth_changed(const AppHandle& app, std::string_view status);

// After a failed call: a 401 with no tokens left for the current server
// tells the front end the person is signed out.
void check_signed_out(const AppHandle& app, const AppState& st, int status);

}  // namespace vorn
