/*
 * Makes one authenticated attempt at a server event stream. open_event_stream gets an access token
 * and wraps the task's StreamAnswer so a 401 never reaches it. It runs the exchange on a client
 * that stream_client makes for this attempt alone. On a 401 it refreshes the tokens once and does
 * not reconnect, so reconnecting is left to the calling task.
 */
#include "portal/event_stream.hpp"

#include "auth/credential_store.hpp"
#include "auth/server_tokens.hpp"

namespace vorn {

Result<std::unique_ptr<HttpClient>> stream_client() {
  // A zero timeout sets no overall limit; the idle and head limits on the request are the only
  // time limits.
  auto client = std::make_unique<HttpClient>(HttpClient::Options{.timeout = std::chrono::milliseconds(0)});
  if (!client->usable()) return std::unexpected(std::string("http client"));
  return client;
}

StreamExchange exchange_event_stream(const StreamRequest& request, const StreamAnswer& answer) {
  auto client = stream_client();
  // Without a client the exchange has no status, which open_event_stream reports as failed.
  if (!client) return {};
  HttpRequest http;
  http.url = request.address;
  bearer_header(http, request.token);
  http.header("Accept", "text/event-stream");
  http.idle_timeout = request.idle_limit;
  http.head_timeout = request.head_limit;
  http.stop = request.stop;

  StreamExchange exchange;
  const HttpStreamHandlers handlers{
      .on_head =
          [&](const HttpHead& head) {
            exchange.status = head.status;
            return answer.on_status(head.status);
          },
      .on_body = [&](std::string_view chunk) { return answer.on_body(chunk); },
  };
  // True only when the client's stream call succeeded, meaning the body was read to its end.
  exchange.body_complete = (*client)->stream(http, handlers).has_value();
  return exchange;
}

AttemptResult open_event_stream(const std::string& address, const StreamSource& source, const StreamAnswer& answer,
                                std::stop_token stop, std::chrono::milliseconds idle_limit) {
  const AttemptResult failed{AttemptEnd::failed};
  const AttemptResult signed_out{AttemptEnd::signed_out};
  if (!source.client || !source.tokens) return failed;
  auto token = access_token(*source.client, *source.tokens, source.base);
  // Without a usable token, stored tokens for this base mean a retryable failure; no stored tokens
  // mean the person is signed out.
  if (!token || !*token) return source.tokens->load(source.base) ? failed : signed_out;

  const StreamAnswer unless_refused{
      .on_status = [&](int status) { return status != 401 && answer.on_status(status); },
      .on_body = answer.on_body,
  };
  const StreamExchange exchange = exchange_event_stream(
      StreamRequest{.address = address, .token = **token, .stop = stop, .idle_limit = idle_limit}, unless_refused);
  if (!exchange.status) return failed;
  if (*exchange.status == 401) {
    // A refresh that succeeds with no tokens means signed out. An error or fresh tokens both count
    // as failed, so the task's next attempt picks up the new token.
    auto fresh = refresh_tokens(*http_client(), *source.tokens, source.base, **token);
    return fresh && !*fresh ? signed_out : failed;
  }
  return AttemptResult{AttemptEnd::answered, *exchange.status, exchange.body_complete};
}

}  // namespace vorn
