#pragma once
// The private OpenAI-compatible endpoint an OpenCode turn talks to: a
// loopback server that adds the credential itself and forwards the two
// requests OpenCode makes to the hosted model or Ollama's cloud, streaming the
// answers back as they arrive. It lives as long as its handle.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "net/http_client.hpp"
#include "net/loopback_server.hpp"
#include "session/model_token.hpp"

namespace vorn {

struct HostedUpstream {
  std::shared_ptr<ModelTokenSource> tokens;
};

struct OllamaUpstream {
  std::string base_url;  // OpenAI-compatible, no trailing "/"
  std::string key;
  std::shared_ptr<HttpClient> client;
};

using ModelUpstream = std::variant<HostedUpstream, OllamaUpstream>;

// The Ollama cloud's OpenAI-compatible base address, a build setting.
std::string_view ollama_base_url();

inline constexpr std::size_t kProxyMaxBody = 16u << 20;

struct ModelProxyOptions {
  std::size_t max_requests = kDefaultMaxRequests;  // at once; one more is answered 503
};

class ModelProxy {
 public:
  ModelProxy(ModelProxy&&) noexcept;
  ModelProxy& operator=(ModelProxy&&) noexcept;
  ~ModelProxy();

  // "http://127.0.0.1:<port>/<32 hex digits>". The digits are the proxy's
  // only secret: it goes into OpenCode's configuration and nowhere else.
  const std::string& base_url() const { return base_url_; }
  std::uint16_t port() const;

 private:
  friend Result<ModelProxy> start_model_proxy(ModelUpstream upstream, ModelProxyOptions options);
  ModelProxy() = default;
  std::string base_url_;
  std::unique_ptr<LoopbackServer> server_;  // stopping it ends every running request
};

Result<ModelProxy> start_model_proxy(ModelUpstream upstream, ModelProxyOptions options = {});

// The answer the proxy makes itself: {"error":{"message": text}}.
ServerResponse proxy_error_answer(unsigned status, std::string_view message);

}  // namespace vorn
