#pragma once
// Every path of the Vorn server this program calls, in one place. Each is
// appended to the server base address (a bare origin).
#include <string>
#include <string_view>

namespace vorn::endpoints {

inline constexpr std::string_view kPortal = "/api/portal";  // prefix of the portal API

inline constexpr std::string_view kTokenRefresh = "/api/portal/token/refresh";  // POST, no bearer
inline constexpr std::string_view kLogin = "/api/portal/login";                 // POST, no bearer
inline constexpr std::string_view kEnrollSetup = "/api/portal/2fa/enroll/setup";    // POST, no bearer
inline constexpr std::string_view kEnrollEnable = "/api/portal/2fa/enroll/enable";  // POST, no bearer
inline constexpr std::string_view kTokenSso = "/api/portal/token/sso";  // POST, no bearer
inline constexpr std::string_view kLogout = "/api/portal/logout";       // POST, the stored bearer unrefreshed
inline constexpr std::string_view kSamlStart = "/saml/start";  // opened in the browser
inline constexpr std::string_view kModelToken = "/api/portal/code/model-token";  // POST, bearer
inline constexpr std::string_view kHostedModel = "/desktop-llm/v1";  // the hosted model's OpenAI-compatible base
inline constexpr std::string_view kUpdateManifest = "/desktop/latest.json";  // GET on the default server

// GET event stream, bearer.
inline std::string agent_events(std::string_view agent_id) {
  return std::string(kPortal) + "/agents/" + std::string(agent_id) + "/proxy/events";
}
// GET event stream, bearer.
inline std::string live_browser(std::string_view agent_id, std::string_view browser_session_id) {
  return std::string(kPortal) + "/agents/" + std::string(agent_id) + "/proxy/browser/live/" +
         std::string(browser_session_id);
}
// GET, no bearer.
inline std::string tutorial(std::string_view name) { return "/portal/tutorials/" + std::string(name); }
// Opened in the browser, not requested.
inline std::string sso_page(std::string_view provider) { return "/oauth/" + std::string(provider) + "/sso"; }

}  // namespace vorn::endpoints
