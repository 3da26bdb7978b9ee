/*
 * Reads and renews the bearer tokens kept per server in the TokenStore. access_token returns the
 * stored token while more than 60 s of it remain; otherwise it calls refresh_tokens.
 * refresh_tokens posts the refresh token, parses the issued tokens and saves them with an absolute
 * expiry. One process-wide mutex serialises every refresh and forget_tokens, so a sign-out's clear
 * never lands between a refresh's load and its save. The clock can be injected; the overloads
 * without one use a shared SystemClock.
 */
#include "auth/server_tokens.hpp"

#include <array>

#include "app/app_state.hpp"
#include "auth/endpoints.hpp"

namespace vorn {

namespace {

// Held by every refresh from before it reads the store until it has saved or
// failed, so a refresh token is never spent twice.
std::mutex& refresh_lock() {
  // A function-local static, built on first use and shared by every caller in the process.
  static std::mutex lock;
  return lock;
}

const SystemClock& system_clock() {
  static const SystemClock clock;
  return clock;
}

// How many seconds before expiry a token is already treated as due for refresh.
constexpr std::int64_t kRefreshMargin = 60;

Result<std::string> read_text(const Json& value, std::string_view member) {
  if (!value.is_string()) return std::unexpected(std::string(member) + " must be a string");
  return value.get<std::string>();
}

Result<std::uint64_t> read_count(const Json& value) {
  // Floats (3600.5, and also 3600.0) and negatives are refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::unexpected(std::string("expires_in must be a non-negative integer"));
}

}  // namespace

std::string_view default_server() { return VORN_DEFAULT_SERVER; }

std::string server_base_url(const AppState& st) {
  auto settings = settings_snapshot(st.settings);
  return settings.server ? *settings.server : std::string(default_server());
}

std::int64_t unix_now(const Clock& clock) {
  const auto now = clock.unix_seconds();
  // The clamp keeps the later cast to uint64 from turning a clock set before 1970 into a huge
  // expiry.
  return now < 0 ? 0 : now;
}

std::int64_t unix_now() { return unix_now(system_clock()); }

Result<Issued> issued_from_json(const Json& value) {
  static constexpr std::array<std::string_view, 4> kMembers{"access_token", "refresh_token", "expires_in",
                                                            "device_id"};
  // Pointers into `value`, one per member in kMembers order; null marks a member not yet seen.
  std::array<const Json*, 4> found{};
  if (value.is_array()) {
    if (value.size() != 4) return std::unexpected(std::string("expected 4 elements"));
    // Positional form: index 0 to 3 follows the order of kMembers.
    for (std::size_t i = 0; i < 4; ++i) found[i] = &value[i];
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < 4; ++i) {
        // Keys that match no entry of kMembers are skipped.
        if (key == kMembers[i]) found[i] = &member;
      }
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (!found[i]) return std::unexpected("missing " + std::string(kMembers[i]));
    }
  } else {
    return std::unexpected("expected an object, got " + json_kind(value));
  }
  // Members are checked in the order access, refresh, expires_in, device, so the first bad one
  // names the error.
  Issued issued;
  auto access = read_text(*found[0], kMembers[0]);
  if (!access) return std::unexpected(access.error());
  auto refresh = read_text(*found[1], kMembers[1]);
  if (!refresh) return std::unexpected(refresh.error());
  auto expires = read_count(*found[2]);
  if (!expires) return std::unexpected(expires.error());
  auto device = read_text(*found[3], kMembers[3]);
  if (!device) return std::unexpected(device.error());
  issued.access_token = std::move(*access);
  issued.refresh_token = std::move(*refresh);
  issued.expires_in = *expires;
  issued.device_id = std::move(*device);
  return issued;
}

Result<Issued> issued_from_body(std::string_view body) {
  auto parsed = parse_json_strict(body);
  // A parse failure and a shape failure end in the same sentence; the specific reason from
  // issued_from_json is dropped.
  if (!parsed) return std::unexpected(std::string(kAnswerNotUnderstood));
  auto issued = issued_from_json(*parsed);
  if (!issued) return std::unexpected(std::string(kAnswerNotUnderstood));
  return issued;
}

Tokens tokens_from_issued(const Issued& issued, std::int64_t now) {
  // The expiry is absolute: now 1000 and expires_in 3600 give expires_at 4600.
  return Tokens{issued.access_token, issued.refresh_token, issued.device_id,
                static_cast<std::uint64_t>(now) + issued.expires_in};
}

std::string couldnt_reach_text(int status) { return "couldn't reach Vorn (" + std::to_string(status) + ")"; }

TokenOutcome access_token(const HttpClient& client, TokenStore& store, std::string_view server,
                          const Clock& clock) {
  auto tokens = store.load(server);
  if (!tokens) return std::nullopt;
  // The comparison is strict. With now 1000, a token expiring at 1061 is returned, and one
  // expiring at 1060 is refreshed.
  if (tokens->expires_at > static_cast<std::uint64_t>(unix_now(clock) + kRefreshMargin)) {
    return tokens->access_token;
  }
  // The current token is passed as `held`, so a refresh that another thread finished while this
  // one waited for the lock is reused.
  return refresh_tokens(client, store, server, tokens->access_token, clock);
}

TokenOutcome access_token(const HttpClient& client, TokenStore& store, std::string_view server) {
  return access_token(client, store, server, system_clock());
}

TokenOutcome refresh_tokens(const HttpClient& client, TokenStore& store, std::string_view server,
                            std::optional<std::string_view> held, const Clock& clock) {
  // The lock is held across the network call, so concurrent callers queue here for the whole round
  // trip.
  std::lock_guard lock(refresh_lock());
  auto stored = store.load(server);
  if (!stored) return std::nullopt;
  // This shortcut applies only when the caller names a token it holds; with no `held`, the refresh
  // always goes to the server.
  if (held && stored->access_token != *held &&
      stored->expires_at > static_cast<std::uint64_t>(unix_now(clock) + kRefreshMargin)) {
    return stored->access_token;  // renewed by another refresh meanwhile
  }
  stored = store.load(server);
  if (!stored) return std::nullopt;

  HttpRequest request;
  request.method = "POST";
  request.url = std::string(server) + std::string(endpoints::kTokenRefresh);
  request.json(Json{{"refresh_token", stored->refresh_token}});
  auto answer = client.send(request);
  if (!answer) return std::unexpected(network_error_text(answer.error()));
  // A 401 removes the stored tokens, and the caller gets "nothing", the same as when no one is
  // signed in.
  if (answer->status == 401) {
    store.clear(server);
    return std::nullopt;
  }
  // Any other non-2xx status leaves the store as it is, so a later call can try again.
  if (answer->status < 200 || answer->status > 299) return std::unexpected(couldnt_reach_text(answer->status));
  auto issued = issued_from_body(answer->body);
  if (!issued) return std::unexpected(issued.error());
  auto tokens = tokens_from_issued(*issued, unix_now(clock));
  // The new access token is returned only after the save has succeeded.
  if (auto saved = store.save(server, tokens); !saved) return std::unexpected(saved.error());
  return tokens.access_token;
}

TokenOutcome refresh_tokens(const HttpClient& client, TokenStore& store, std::string_view server,
                            std::optional<std::string_view> held) {
  return refresh_tokens(client, store, server, held, system_clock());
}

void forget_tokens(TokenStore& store, std::string_view server) {
  // Taking the refresh lock waits out any refresh in flight, whose save would otherwise land after
  // this clear.
  std::lock_guard lock(refresh_lock());
  store.clear(server);
}

void bearer_header(HttpRequest& request, std::string_view token) {
  request.header("authorization", "Bearer " + std::string(token));
}

std::string network_error_text(const HttpError& error) {
  // A timeout is checked before the error kind, so it is reported as a timeout whatever its kind.
  if (error.is_timeout()) return "Vorn didn't answer in time";
  if (error.kind == HttpErrorKind::connect) return "couldn't connect to Vorn: check the address and your network";
  return "The connection to Vorn dropped: check your network and try again";
}

}  // namespace vorn
