#include "session/model_proxy.hpp"

#include <openssl/crypto.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "auth/endpoints.hpp"
#include "auth/server_tokens.hpp"
#include "core/codec.hpp"

namespace vorn {
namespace {

constexpr auto kUpstreamTimeout = std::chrono::seconds(900);
// Read from the upstream at once, and passed on in one write: a large answer
// then costs few wake-ups of the threads on its way, which on a busy machine
// cost more than copying it (at 256 KiB a bulk answer came at about 0.65x of
// direct under load, at 512 KiB about 0.75x; 1 MiB gains nothing more).
constexpr std::size_t kUpstreamReads = 512u << 10;

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

bool secret_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Visible ASCII and tabs only; anything else could not be passed on safely.
bool passable_content_type(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

enum class Route { models, chat };

std::optional<Route> match_route(const ServerRequest& request, std::string_view prefix) {
  const std::string_view path = request.path();
  if (path.size() < prefix.size() || !secret_equal(path.substr(0, prefix.size()), prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  if (rest == "/models" && request.method == "GET") return Route::models;
  if (rest == "/chat/completions" && request.method == "POST") return Route::chat;
  return std::nullopt;
}

}  // namespace

std::string_view ollama_base_url() { return VORN_OLLAMA_BASE_URL; }

ServerResponse proxy_error_answer(unsigned status, std::string_view message) {
  return ServerResponse::json(status, Json{{"error", Json{{"message", std::string(message)}}}});
}

namespace {

struct Forward {
  std::string url;
  bool post = false;
  std::string body;
};

HttpRequest upstream_request(const Forward& forward, std::string_view credential, std::stop_token stop) {
  HttpRequest request;
  request.method = forward.post ? "POST" : "GET";
  request.url = forward.url;
  bearer_header(request, credential);
  if (forward.post) {
    request.header("Content-Type", "application/json");
    request.body = forward.body;
  }
  request.timeout = kUpstreamTimeout;
  request.stop = std::move(stop);
  request.receive_buffer = kUpstreamReads;
  return request;
}

// The answer's head as the proxy passes it on: the upstream's status, its
// content type when it can be passed on safely, and no caching.
HttpHeaders relayed_headers(const HttpHead& head) {
  auto type = head.header("content-type");
  return {{"Content-Type", type && passable_content_type(*type) ? *type : std::string("application/json")},
          {"Cache-Control", "no-store"}};
}

// The exchange, on the request's pool thread: credential, send, and for the
// hosted model one more try with a fresh token after a 401. The head and each
// chunk go to the client as they arrive, straight from the transfer's
// callbacks; a client that goes away ends the transfer.
void relay_exchange(AnswerWriter& out, const ModelUpstream& upstream, const Forward& forward,
                    const std::stop_token& stop) {
  const auto* hosted = std::get_if<HostedUpstream>(&upstream);
  const HttpClient& client = hosted ? hosted->tokens->client() : *std::get<OllamaUpstream>(upstream).client;
  for (int attempt = 1;; ++attempt) {
    // A client that has gone (or was refused its place) has nothing forwarded.
    if (stop.stop_requested()) return;
    Result<std::string> credential = hosted ? fetch_model_token(*hosted->tokens, attempt > 1, stop)
                                            : Result<std::string>(std::get<OllamaUpstream>(upstream).key);
    if (!credential) {
      out.answer(proxy_error_answer(502, credential.error()));
      return;
    }
    bool retry = false;
    bool begun = false;
    HttpStreamHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) {
      if (hosted && attempt == 1 && head.status == 401) {
        retry = true;
        return false;
      }
      begun = true;
      return out.begin(static_cast<unsigned>(head.status), relayed_headers(head));
    };
    // The pieces of one read go out together, as soon as the read is
    // handed over: a large answer in few writes, a lone event at once.
    std::string gathered;
    auto pass_on = [&] {
      const bool sent = gathered.empty() || out.write(gathered);
      gathered.clear();
      return sent;
    };
    handlers.on_body = [&](std::string_view chunk) {
      gathered.append(chunk);
      return gathered.size() < kUpstreamReads || pass_on();
    };
    handlers.on_caught_up = pass_on;
    auto outcome = client.stream(upstream_request(forward, *credential, stop), handlers);
    if (retry) continue;
    if (!begun) {
      out.answer(proxy_error_answer(502, outcome ? std::string("the model's answer had no head")
                                                 : stop.stop_requested() ? std::string("the local model proxy is closing")
                                                                         : network_error_text(outcome.error())));
      return;
    }
    // A body that broke off upstream must not reach the client as a complete one.
    if (!outcome) out.fail();
    else pass_on();
    return;
  }
}

}  // namespace

ModelProxy::ModelProxy(ModelProxy&&) noexcept = default;
ModelProxy& ModelProxy::operator=(ModelProxy&&) noexcept = default;
ModelProxy::~ModelProxy() {
  if (server_) server_->stop();
}

std::uint16_t ModelProxy::port() const { return server_ ? server_->port() : 0; }

Result<ModelProxy> start_model_proxy(ModelUpstream upstream, ModelProxyOptions options) {
  const std::string secret = random_bytes(16);
  const std::string prefix =
      "/" + hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  std::string upstream_base = std::holds_alternative<HostedUpstream>(upstream)
                                  ? std::get<HostedUpstream>(upstream).tokens->server() + std::string(endpoints::kHostedModel)
                                  : std::get<OllamaUpstream>(upstream).base_url;
  upstream_base = without_trailing_slashes(upstream_base);
  auto shared_upstream = std::make_shared<const ModelUpstream>(std::move(upstream));

  LoopbackServerOptions server_options;
  server_options.host_names = {"127.0.0.1"};
  server_options.wrong_host = proxy_error_answer(404, "not found");
  server_options.max_body = kProxyMaxBody;
  server_options.too_large = proxy_error_answer(413, "request too large");
  // The route and the secret prefix are judged from the head: a caller
  // without them never gets a body read.
  server_options.screen = [prefix](const ServerRequest& request) -> std::optional<ServerResponse> {
    if (match_route(request, prefix)) return std::nullopt;
    return proxy_error_answer(404, "not found");
  };
  server_options.max_requests = options.max_requests;
  server_options.too_busy = proxy_error_answer(503, "too many requests at once");

  auto handler = [prefix, upstream_base, shared_upstream](const ServerRequest& request) -> ServerResponse {
    const auto route = match_route(request, prefix);
    if (!route) return proxy_error_answer(404, "not found");
    auto forward = std::make_shared<const Forward>(
        Forward{upstream_base + (*route == Route::models ? "/models" : "/chat/completions"), *route == Route::chat,
                *route == Route::chat ? request.body : std::string()});
    ServerResponse response;
    response.later = [forward, shared_upstream, stop = request.stop](AnswerWriter& out) {
      relay_exchange(out, *shared_upstream, *forward, stop);
    };
    return response;
  };

  auto server = LoopbackServer::start(std::move(handler), std::move(server_options));
  if (!server) return std::unexpected(server.error());
  ModelProxy proxy;
  proxy.server_ = std::move(*server);
  proxy.base_url_ = "http://127.0.0.1:" + std::to_string(proxy.server_->port()) + prefix;
  return proxy;
}

}  // namespace vorn
