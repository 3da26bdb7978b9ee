#pragma once
// The server base address and bearer tokens that every server call uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credential_store.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace vorn {

struct AppState;

// The maker's server, a build setting.
std::string_view default_server();

// Settings' server as stored, else the default server.
std::string server_base_url(const AppState& st);

// Whole seconds since 1970, 0 for a clock set earlier.
std::int64_t unix_now(const Clock& clock);
std::int64_t unix_now();

// Tokens as the server issues them.
struct Issued {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
  std::string device_id;
};

// An object with the four members (any order, unknown members skipped, a
// repeated member refused) or an array of the four in this order.
Result<Issued> issued_from_json(const Json& value);
// Reads an answer body; any failure is "Vorn's answer wasn't understood".
Result<Issued> issued_from_body(std::string_view body);
Tokens tokens_from_issued(const Issued& issued, std::int64_t now);

// A token, nothing (none stored, or the server refused the refresh), or a
// failure text.
using TokenOutcome = Result<std::optional<std::string>>;

// The stored access token of `server`, refreshed when it expires within 60 s.
TokenOutcome access_token(const HttpClient& client, TokenStore& store, std::string_view server,
                          const Clock& clock);
TokenOutcome access_token(const HttpClient& client, TokenStore& store, std::string_view server);

// Exchanges the refresh token, one exchange at a time in the whole process.
// `held` is the access token the caller already has; when the stored one has
// changed since and is still valid, that one is given without asking the server.
TokenOutcome refresh_tokens(const HttpClient& client, TokenStore& store, std::string_view server,
                            std::optional<std::string_view> held, const Clock& clock);
TokenOutcome refresh_tokens(const HttpClient& client, TokenStore& store, std::string_view server,
                            std::optional<std::string_view> held = std::nullopt);

// Removes the server's stored tokens once no refresh is under way, so a
// refresh that was already waiting for its answer cannot store them again.
void forget_tokens(TokenStore& store, std::string_view server);

// Adds "authorization: Bearer <token>". A token that can't stand in a header
// makes the request fail when it is sent.
void bearer_header(HttpRequest& request, std::string_view token);

// The person's sentence for a request that got no answer.
std::string network_error_text(const HttpError& error);

inline constexpr std::string_view kAnswerNotUnderstood = "Vorn's answer wasn't understood";
std::string couldnt_reach_text(int status);

}  // namespace vorn
