/*
 * Obtains and caches the address and token for talking to a project's box. resolve_box_session
 * asks the portal's /code/<pid>/connect, checks each returned address and the token, pins the code
 * origin per server and project, and caches the session without its sign-in URL. box_session
 * serves a cached session for the same server until 720 s old, then resolves again. A generation
 * read at the start lets answers that arrive after a sign-out or server change be dropped;
 * origins_mutex and sessions_mutex guard pins and cache separately.
 */
#include "boxes/box_session.hpp"

#include "app/app_state.hpp"
#include "auth/server_tokens.hpp"
#include "boxes/box_texts.hpp"
#include "boxes/box_url.hpp"
#include "core/ids.hpp"
#include "portal/sender.hpp"

namespace vorn {
namespace {

constexpr auto kCacheLife = std::chrono::seconds(720);

std::optional<std::string> text_member(const Json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<url::Url> checked(const Json& answer, const char* key, BoxUrlKind kind, std::string_view server) {
  auto text = text_member(answer, key);
  if (!text) return std::nullopt;
  return check_box_url(*text, kind, server);
}

// Path "/" or empty and no query; anything more is refused.
bool bare_root(const url::Url& address) { return (address.path == "/" || address.path.empty()) && !address.query; }

// The code and preview hosts name the same box.
bool hosts_pair(const url::Url& code, const url::Url& preview) {
  if (!code.host || !preview.host) return false;
  const std::string &c = *code.host, &p = *preview.host;
  if (code.scheme == "http") return c == p;
  if (code.scheme != "https") return false;
  // Over https "code-X" pairs only with "preview-X": "preview-" is three characters longer than
  // "code-", so e.g. "code-ab1" and "preview-ab1" match. Plain http needs identical hosts.
  return c.starts_with("code-") && p.starts_with("preview-") && p.size() == c.size() + 3 &&
         c.substr(5) == p.substr(8);
}

// "Bearer " + token must stand as a header value.
bool usable_token(std::string_view token) {
  // Control characters other than tab, and DEL, cannot stand in a header value; tokens over 4096
  // bytes are refused too.
  if (token.empty() || token.size() > 4096) return false;
  for (unsigned char c : token)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

}  // namespace

BoxLink box_link(const AppState& st) { return BoxLink{st.boxes, st.client, st.token_store, server_base_url(st)}; }

BoxSessionOutcome resolve_box_session(const BoxLink& link, const std::string& pid) {
  BoxState& boxes = *link.boxes;
  const auto generation = boxes.generation.load();
  // Both checks must pass, because pid goes into the portal path below.
  if (!is_project_id(pid) || !valid_id(pid))
    return std::unexpected(portal_error(404, std::string(box_text::kNoSuchProject)));

  PortalRequest request{.client = link.client,
                        .tokens = link.tokens,
                        .base = link.server,
                        .method = "POST",
                        .path = "/code/" + pid + "/connect",
                        .timeout = std::chrono::seconds(30)};
  auto reply = portal_send(request);
  if (!reply) return std::unexpected(reply.error());
  const Json answer = answer_json(*reply);
  // Every malformed or mismatched address or token becomes the same 502.
  const auto refused = [] { return std::unexpected(box_error(502, std::string(box_text::kAddressWrong))); };

  auto code = checked(answer, "code_url", BoxUrlKind::code, link.server);
  if (!code || !bare_root(*code)) return refused();
  auto preview = checked(answer, "preview_url", BoxUrlKind::preview, link.server);
  if (!preview || !hosts_pair(*code, *preview) || !bare_root(*preview)) return refused();
  auto signin = checked(answer, "preview_signin", BoxUrlKind::preview, link.server);
  // The sign-in URL must share the preview origin and have exactly this path.
  if (!signin || signin->origin() != preview->origin() || signin->path != "/__vorn/auth") return refused();
  auto token = text_member(answer, "token");
  if (!token || !usable_token(*token)) return refused();

  BoxSession session{.server = link.server,
                     .code_origin = code->origin(),
                     .token = std::move(*token),
                     .preview_origin = preview->origin(),
                     .created = boxes.timing.clock->now_monotonic(),
                     .signin_url = signin->href()};
  // Signed out or moved to another server meanwhile: nothing of this answer may stay.
  const auto expired = [] { return std::unexpected(box_error(401, std::string(box_text::kExpired))); };
  {
    std::lock_guard lock(boxes.origins_mutex);
    if (boxes.generation.load() != generation) return expired();
    // The first code origin seen for a server and project is kept; a later answer naming another
    // origin is refused even when otherwise valid.
    auto [pin, added] = boxes.origin_pins.try_emplace(link.server + " " + pid, session.code_origin);
    if (!added && pin->second != session.code_origin) return refused();
  }
  {
    std::lock_guard lock(boxes.sessions_mutex);
    if (boxes.generation.load() != generation) return expired();
    // The cache keeps no sign-in URL; only the direct caller of resolve_box_session receives it.
    BoxSession cached = session;
    cached.signin_url.reset();
    boxes.sessions.insert_or_assign(pid, std::move(cached));
  }
  return session;
}

BoxSessionOutcome box_session(const BoxLink& link, const std::string& pid) {
  BoxState& boxes = *link.boxes;
  {
    std::lock_guard lock(boxes.sessions_mutex);
    auto it = boxes.sessions.find(pid);
    // A session cached for another server is ignored and resolved again.
    if (it != boxes.sessions.end() && it->second.server == link.server) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(boxes.timing.clock->now_monotonic() -
                                                                         it->second.created);
      if (age < kCacheLife) return it->second;
    }
  }
  auto fresh = resolve_box_session(link, pid);
  // Stripped so callers via box_session never get the sign-in URL, whether the session came from
  // cache or not.
  if (fresh) fresh->signin_url.reset();
  return fresh;
}

}  // namespace vorn
