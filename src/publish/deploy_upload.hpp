#pragma once
// The deployment upload: the request with its resend rules, and the server's
// answer in the person's words.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "net/http_client.hpp"
#include "publish/site_manifest.hpp"

namespace vorn {

struct AppState;

inline constexpr std::chrono::milliseconds kDeployTimeout = std::chrono::seconds(300);

// `Published` from a 200 or 201 body, carrying the local counts.
Result<Json> read_published(std::string_view body, std::size_t files, std::uint64_t skipped);

// The text for any answer but a 200 or 201.
std::string publish_refusal(int status, std::string_view body);

// One attempt with the given token: the server's answer or why none came; an
// error ends the publish at once with its text (a file not sent as checked).
using DeployAttempt = std::function<Result<HttpResult<HttpResponse>>(const std::string& token)>;
// `refresh_tokens` for the refused token.
using DeployRefresh = std::function<Result<std::optional<std::string>>(const std::string& refused)>;

// Sends once more when no connection could be made (nothing can have
// arrived) and once more with a new token after a 401; at most three
// attempts. Answers the last answer, or the person's text.
Result<HttpResponse> send_with_resends(const DeployAttempt& attempt, const DeployRefresh& refresh, std::string token);

// Publishes the walked site: the token, the streamed form, the resends and
// the answer.
Result<Json> send_deployment(AppState& st, const std::string& base, const PublishArgs& args, const SiteFiles& site,
                             std::chrono::milliseconds timeout = kDeployTimeout);

}  // namespace vorn
