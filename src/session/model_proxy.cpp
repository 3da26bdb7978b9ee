#include "session/model_proxy.hpp"

#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>

#include "auth/endpoints.hpp"
#include "auth/server_tokens.hpp"
#include "core/codec.hpp"

namespace vorn {
namespace {

constexpr auto kUpstreamTimeout = std::chrono::seconds(900);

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

// One forwarded request: the upstream exchange runs on a thread of its own
// and hands the answer's head and body chunks to the connection's thread
// through a bounded queue. Whoever lets go of it last stops the exchange and
// waits for its thread, so no transfer outlives its request.
struct ModelProxy::Relay {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<HttpHead> head;
  std::optional<std::string> failure;  // the exchange ended before a head
  std::deque<std::string> chunks;
  bool ended = false;   // the body is complete
  bool broken = false;  // the body broke off
  std::stop_source stop;
  std::optional<std::stop_callback<std::function<void()>>> on_proxy_stop;
  std::thread thread;

  ~Relay() {
    abort();
    if (thread.joinable()) thread.join();
  }

  void abort() {
    stop.request_stop();
    std::lock_guard lock(mutex);
    changed.notify_all();
  }

  // Upstream side. False when nobody reads any more.
  bool push(std::string_view bytes) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return chunks.size() < kProxyChunkQueue || stop.stop_requested(); });
    if (stop.stop_requested()) return false;
    chunks.emplace_back(bytes);
    changed.notify_all();
    return true;
  }

  void finish(std::optional<std::string> failed_before_head, bool body_broke) {
    std::lock_guard lock(mutex);
    if (!head) failure = failed_before_head.value_or("the model's answer had no head");
    ended = !body_broke;
    broken = body_broke;
    changed.notify_all();
  }

  // Connection side: every chunk waiting, joined (one write for what piled
  // up while the last one went out), or none at the end (then `broken` says
  // how it ended).
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !chunks.empty() || ended || broken || stop.stop_requested(); });
    if (chunks.empty()) {
      if (stop.stop_requested() && !ended) broken = true;
      return std::nullopt;
    }
    std::string joined = std::move(chunks.front());
    chunks.pop_front();
    for (; !chunks.empty(); chunks.pop_front()) joined += chunks.front();
    changed.notify_all();
    return joined;
  }
};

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
  return request;
}

// The exchange, on the relay's thread: credential, send, and for the hosted
// model one more try with a fresh token after a 401.
void run_exchange(ModelProxy::Relay& relay, const ModelUpstream& upstream, const Forward& forward) {
  const std::stop_token stop = relay.stop.get_token();
  const auto* hosted = std::get_if<HostedUpstream>(&upstream);
  const HttpClient& client = hosted ? hosted->tokens->client() : *std::get<OllamaUpstream>(upstream).client;
  for (int attempt = 1;; ++attempt) {
    Result<std::string> credential = hosted ? fetch_model_token(*hosted->tokens, attempt > 1, stop)
                                            : Result<std::string>(std::get<OllamaUpstream>(upstream).key);
    if (!credential) return relay.finish(credential.error(), false);
    bool retry = false;
    HttpStreamHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) {
      if (hosted && attempt == 1 && head.status == 401) {
        retry = true;
        return false;
      }
      std::lock_guard lock(relay.mutex);
      relay.head = head;
      relay.changed.notify_all();
      return true;
    };
    handlers.on_body = [&](std::string_view chunk) { return relay.push(chunk); };
    auto outcome = client.stream(upstream_request(forward, *credential, stop), handlers);
    if (retry) continue;
    if (!outcome) {
      bool had_head;
      {
        std::lock_guard lock(relay.mutex);
        had_head = relay.head.has_value();
      }
      return relay.finish(had_head ? std::nullopt : std::optional(network_error_text(outcome.error())), true);
    }
    return relay.finish(std::nullopt, false);
  }
}

ServerResponse relayed_answer(std::shared_ptr<ModelProxy::Relay> relay) {
  ServerResponse response;
  {
    std::lock_guard lock(relay->mutex);
    response.status = static_cast<unsigned>(relay->head->status);
    auto type = relay->head->header("content-type");
    response.headers.emplace_back("Content-Type",
                                  type && passable_content_type(*type) ? *type : std::string("application/json"));
  }
  response.headers.emplace_back("Cache-Control", "no-store");
  response.stream = [relay = std::move(relay)](BodyWriter& out) {
    while (auto chunk = relay->pop()) {
      if (!out.write(*chunk)) return relay->abort();
    }
    // A body that broke off upstream must not reach the client as a complete one.
    std::lock_guard lock(relay->mutex);
    if (relay->broken) out.fail();
  };
  return response;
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
    Forward forward{upstream_base + (*route == Route::models ? "/models" : "/chat/completions"), *route == Route::chat,
                    *route == Route::chat ? request.body : std::string()};
    auto relay = std::make_shared<ModelProxy::Relay>();
    ModelProxy::Relay* raw = relay.get();
    relay->on_proxy_stop.emplace(request.stop, std::function<void()>([raw] { raw->abort(); }));
    relay->thread = std::thread([raw, shared_upstream, forward = std::move(forward)] {
      run_exchange(*raw, *shared_upstream, forward);
    });
    {
      std::unique_lock lock(relay->mutex);
      relay->changed.wait(lock, [&] {
        return relay->head || relay->failure || relay->stop.stop_requested();
      });
      if (!relay->head) {
        std::string text = relay->failure.value_or("the local model proxy is closing");
        lock.unlock();
        return proxy_error_answer(502, text);
      }
    }
    return relayed_answer(std::move(relay));
  };

  auto server = LoopbackServer::start(std::move(handler), std::move(server_options));
  if (!server) return std::unexpected(server.error());
  ModelProxy proxy;
  proxy.server_ = std::move(*server);
  proxy.base_url_ = "http://127.0.0.1:" + std::to_string(proxy.server_->port()) + prefix;
  return proxy;
}

}  // namespace vorn
