#include "portal/event_stream.hpp"

#include "auth/credential_store.hpp"
#include "auth/server_tokens.hpp"

namespace vorn {

Result<std::unique_ptr<HttpClient>> stream_client() {
  auto client = std::make_unique<HttpClient>(HttpClient::Options{.timeout = std::chrono::milliseconds(0)});
  if (!client->usable()) return std::unexpected(std::string("http client"));
  return client;
}

AttemptResult open_event_stream(const std::string& address, const StreamSource& source, const StreamAnswer& answer,
                                std::stop_token stop, std::chrono::milliseconds idle_limit) {
  const AttemptResult failed{AttemptEnd::failed};
  const AttemptResult signed_out{AttemptEnd::signed_out};
  if (!source.client || !source.tokens) return failed;
  auto token = access_token(*source.client, *source.tokens, source.base);
  if (!token || !*token) return source.tokens->load(source.base) ? failed : signed_out;

  auto client = stream_client();
  if (!client) return failed;
  HttpRequest request;
  request.url = address;
  bearer_header(request, **token);
  request.header("Accept", "text/event-stream");
  request.idle_timeout = idle_limit;
  request.stop = stop;

  std::optional<int> status;
  const HttpStreamHandlers handlers{
      .on_head =
          [&](const HttpHead& head) {
            status = head.status;
            return head.status != 401 && answer.on_status(head.status);
          },
      .on_body = [&](std::string_view chunk) { return answer.on_body(chunk); },
  };
  auto result = (*client)->stream(request, handlers);
  if (!status) return failed;
  if (*status == 401) {
    auto fresh = refresh_tokens(*http_client(), *source.tokens, source.base, **token);
    return fresh && !*fresh ? signed_out : failed;
  }
  return AttemptResult{AttemptEnd::answered, *status, result.has_value()};
}

}  // namespace vorn
