/*
 * Tests the local model proxy that start_model_proxy opens on a loopback port under a path prefix.
 * It forwards its two routes either to a hosted upstream, with model tokens from ModelTokenSource,
 * or to an OllamaUpstream with a fixed key. The fixture uses a FakeVornServer as the upstream,
 * saves account tokens in a memory store and starts a proxy in SetUp; start() swaps in another
 * upstream or other options. Requests reach the proxy through HttpClient, through libcurl, or over
 * raw sockets when the exact bytes matter. RawUpstream, Transfers and HeldBodies hold, release or
 * abandon many requests at once to check the request cap, 503 answers and the end of upstream
 * exchanges.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/connect.hpp>

#include "core/text.hpp"
#include "platform/process.hpp"
#include "session/model_proxy.hpp"
#include "support/eventually.hpp"
#include "support/fake_stores.hpp"
#include "support/fake_vorn_server.hpp"
#include "support/idle_connections.hpp"
#include "support/raw_http.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::FakeVornServer;
// The hosted upstream serves short-lived model tokens from this path; SetUp answers it with
// model_token('a').
constexpr std::string_view kTokenPath = "/api/portal/code/model-token";
// A proxied /chat/completions lands here on the hosted upstream; /models goes to
// /desktop-llm/v1/models beside it.
constexpr std::string_view kChatPath = "/desktop-llm/v1/chat/completions";

// The token starts with model_token_prefix() and is padded, or cut, to 30 characters with fill.
// Two tokens therefore differ only by that letter.
std::string model_token(char fill) {
  std::string token(model_token_prefix());
  token.resize(30, fill);
  return token;
}

// The body of every error the proxy writes itself, such as {"error":{"message":"not found"}}.
Json error_body(std::string_view message) { return Json{{"error", {{"message", std::string(message)}}}}; }

// An upstream answer that writes `first`, then waits for `go` (at most 5 s), then writes the rest.
// With `peer_gone` it writes a comment line every 2 s, which shows when the
// proxy let go of the exchange, but only long after the proxy should have.
ServerResponse held_stream(std::string first, std::shared_future<void> go, std::string rest, std::atomic<bool>* peer_gone) {
  ServerResponse r;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.stream = [=](BodyWriter& out) {
    // A failed first write means the client is already gone, so nothing more is written.
    if (!out.write(first)) return;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The 5 s deadline ends the handler even when go is never set, as in the release test.
    while (go.wait_for(peer_gone ? 2s : 10ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      if (peer_gone && !out.write(": beat\n\n")) {
        *peer_gone = true;
        return;
      }
    }
    out.write(rest);
  };
  return r;
}

class ModelProxyTest : public ::testing::Test {
 protected:
  FakeVornServer upstream;
  std::shared_ptr<test::MemoryTokenStore> store = std::make_shared<test::MemoryTokenStore>();
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  // The token source reads account tokens from store and fetches model tokens through client. The
  // Ollama upstreams reuse the same client.
  std::shared_ptr<ModelTokenSource> tokens = std::make_shared<ModelTokenSource>(
      ModelTokenSource::Options{.server = upstream.base_url(), .client = client, .tokens = store});
  // Optional, so start() can destroy the proxy and build another in its place.
  std::optional<ModelProxy> proxy;
  // A client of its own with no routes, which talks to the proxy directly.
  HttpClient local;

  void SetUp() override {
    // Saved under the upstream's base URL, which is the server the token source is given.
    ASSERT_TRUE(store->save(upstream.base_url(), Tokens{"access", "refresh", "device", 4'000'000'000u}));
    upstream.on("POST", std::string(kTokenPath),
                {FakeVornServer::reply(200, {{"token", model_token('a')}, {"expires_in", 600}})});
    start(HostedUpstream{tokens});
  }
  // The default options carry the max_requests that other tests read as the default number of
  // places.
  void start(ModelUpstream to, ModelProxyOptions options = {}) {
    // The running proxy is released before the next one starts, so at most one is ever running.
    proxy.reset();
    auto started = start_model_proxy(std::move(to), options);
    ASSERT_TRUE(started) << started.error();
    proxy.emplace(std::move(*started));
  }
  std::string prefix() const { return proxy->base_url().substr(proxy->base_url().find('/', 7)); }
  // The one Host value the proxy accepts; localhost, or another port, is refused.
  std::string host() const { return "127.0.0.1:" + std::to_string(proxy->port()); }

  // The streamed chat request an agent makes.
  HttpRequest chat_request() const {
    HttpRequest request;
    request.method = "POST";
    request.url = proxy->base_url() + "/chat/completions";
    request.body = "{}";
    return request;
  }
  HttpResult<HttpResponse> call(std::string method, std::string rest, std::string body = "") const {
    HttpRequest request;
    request.method = std::move(method);
    request.url = proxy->base_url() + rest;
    request.body = std::move(body);
    return local.send(request);
  }
  // Filters by exact path, which leaves out token requests and other routes.
  std::vector<test::RecordedRequest> upstream_requests(std::string_view path) const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : upstream.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

TEST_F(ModelProxyTest, ServesOnlyItsTwoRoutesUnderItsPrefixAndHost) {
  upstream.on("GET", "/desktop-llm/v1/models", {FakeVornServer::reply(200, {{"data", Json::array()}})});
  std::string other_prefix = prefix();
  // Flips the last character between '0' and '1', so the prefix differs in exactly one place.
  other_prefix.back() = other_prefix.back() == '0' ? '1' : '0';
  const std::string p = prefix();
  const std::string port = std::to_string(proxy->port());
  // The next port, with 65535 wrapping to 1, so it is never the proxy's own.
  const std::string wrong_port = std::to_string(proxy->port() == 65535 ? 1 : proxy->port() + 1);
  struct Case {
    std::string request_line;
    std::string host_line;
    int status;
  };
  // Only GET /models with the exact Host (header name in any case) is served. A near Host, no
  // Host, a trailing slash, the bare prefix, another method, /chat/completions by GET, another
  // prefix or no prefix each get 404.
  const std::vector<Case> cases = {
      {"GET " + p + "/models", "Host: " + host(), 200},
      {"GET " + p + "/models", "host: " + host(), 200},
      {"GET " + p + "/models", "HOST: " + host(), 200},
      {"GET " + p + "/models", "Host: localhost:" + port, 404},
      {"GET " + p + "/models", "Host: 127.0.0.1:" + wrong_port, 404},
      {"GET " + p + "/models", "Host: 127.0.0.1: " + port, 404},
      {"GET " + p + "/models", "", 404},
      {"GET " + p + "/models/", "Host: " + host(), 404},
      {"GET " + p, "Host: " + host(), 404},
      {"GET " + p + "/chat/completions", "Host: " + host(), 404},
      {"POST " + p + "/models", "Host: " + host(), 404},
      {"PUT " + p + "/chat/completions", "Host: " + host(), 404},
      {"GET " + other_prefix + "/models", "Host: " + host(), 404},
      {"GET /models", "Host: " + host(), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line + " | " + c.host_line);
    // Built by hand so a missing or odd Host goes out exactly as written.
    std::string raw = c.request_line + " HTTP/1.1\r\n";
    if (!c.host_line.empty()) raw += c.host_line + "\r\n";
    // Connection: close makes the proxy end the connection after its one answer.
    raw += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string answer = testing::raw_exchange(proxy->port(), raw);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << answer.substr(0, 60);
    if (c.status == 404) {
      EXPECT_TRUE(answer.ends_with(json_compact(error_body("not found")))) << answer;
      EXPECT_EQ(answer.find(p), std::string::npos) << "the prefix is never echoed";
    }
  }
  // Three cases answer 200, so exactly three requests went upstream and no refused one was
  // forwarded.
  EXPECT_EQ(upstream_requests("/desktop-llm/v1/models").size(), 3u);
}

TEST_F(ModelProxyTest, ForwardsTheBodyWithNothingButTheCredentialAndContentType) {
  auto sse = FakeVornServer::reply_text(200, "data: {}\n\n");
  // The upstream's extra header must not reach the client; only its content type is passed back.
  sse.headers = {{"content-type", "text/event-stream"}, {"x-upstream", "secret-ish"}};
  upstream.on("POST", std::string(kChatPath), {sse});
  HttpRequest request;
  request.method = "POST";
  request.url = proxy->base_url() + "/chat/completions?stream=true";
  request.body = R"({"model":"default","stream":true})";
  // The client's credentials, cookie and content type must be replaced or dropped, never
  // forwarded.
  request.header("Content-Type", "text/plain").header("Authorization", "Bearer tarn-plomb");
  request.header("Cookie", "a=b").header("X-Api-Key", "k");
  auto answer = local.send(request);
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "data: {}\n\n");
  EXPECT_EQ(answer->header("content-type"), "text/event-stream");
  // The proxy adds cache-control: no-store to the answer itself.
  EXPECT_EQ(answer->header("cache-control"), "no-store");
  EXPECT_FALSE(answer->header("x-upstream"));

  auto sent = upstream_requests(kChatPath);
  ASSERT_EQ(sent.size(), 1u);
  // The client's query string is dropped on the way upstream.
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[0].body, request.body);
  // The upstream sees the model token from the token source, not the client's bearer.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + model_token('a'));
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // The upstream may see only the host, the credential, the content type and length, and the
  // user-agent and accept headers an HTTP client adds itself.
  for (const auto& [name, value] : sent[0].headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(lower == "host" || lower == "authorization" || lower == "content-type" || lower == "content-length" ||
                lower == "user-agent" || lower == "accept")
        << name << " reached the upstream";
  }

  // No content type upstream: JSON. GET carries no content type and no body.
  auto bare = FakeVornServer::reply_text(200, "{}");
  // With no content type from the upstream, the proxy must supply application/json.
  bare.headers.clear();
  upstream.on("GET", "/desktop-llm/v1/models", {bare});
  auto models = call("GET", "/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->header("content-type"), "application/json");
  auto listed = upstream_requests("/desktop-llm/v1/models");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].header("content-type"));
  EXPECT_EQ(listed[0].body, "");
}

TEST_F(ModelProxyTest, AcceptsSixteenMebibytesAndRefusesOneByteMore) {
  upstream.on("POST", std::string(kChatPath), {FakeVornServer::reply(200, {{"ok", true}})});
  // Exactly kProxyMaxBody bytes, the largest body accepted; one byte more is refused with 413 and
  // never forwarded.
  auto fits = call("POST", "/chat/completions", std::string(kProxyMaxBody, 'a'));
  ASSERT_TRUE(fits) << fits.error().detail;
  EXPECT_EQ(fits->status, 200);
  ASSERT_EQ(upstream_requests(kChatPath).size(), 1u);
  EXPECT_EQ(upstream_requests(kChatPath)[0].body.size(), kProxyMaxBody);

  auto over = call("POST", "/chat/completions", std::string(kProxyMaxBody + 1, 'a'));
  ASSERT_TRUE(over) << over.error().detail;
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(parse_json(over->body), error_body("request too large"));
  EXPECT_EQ(upstream_requests(kChatPath).size(), 1u);
}

TEST_F(ModelProxyTest, AHosted401IsRetriedOnceWithAFreshTokenAndOllamasIsPassedOn) {
  // The token answers are used in order: the first for the first chat request, the second for the
  // retry after a 401.
  upstream.on("POST", std::string(kTokenPath),
              {FakeVornServer::reply(200, {{"token", model_token('a')}, {"expires_in", 600}}),
               FakeVornServer::reply(200, {{"token", model_token('b')}, {"expires_in", 600}})});
  // A 401 and then a 200, so a single retry with the fresh token succeeds.
  upstream.on("POST", std::string(kChatPath),
              {FakeVornServer::reply(401, {{"detail", "stale"}}), FakeVornServer::reply(200, {{"ok", 1}})});
  auto answer = call("POST", "/chat/completions", "{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  auto sent = upstream_requests(kChatPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + model_token('a'));
  EXPECT_EQ(sent[1].header("authorization"), "Bearer " + model_token('b'));

  // A 401 on the retry too goes to the client as it came. Two more upstream requests bring the
  // count to 4, so there was only one retry.
  upstream.on("POST", std::string(kChatPath), {FakeVornServer::reply(401, {{"detail", "still stale"}})});
  auto twice = call("POST", "/chat/completions", "{}");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 401);
  EXPECT_EQ(parse_json(twice->body), (Json{{"detail", "still stale"}}));
  EXPECT_EQ(upstream_requests(kChatPath).size(), 4u);

  // An Ollama upstream has a fixed key, so its 401 has nothing to refresh and goes straight back
  // to the client.
  start(OllamaUpstream{upstream.base_url() + "/v1/", "ollama-key-1", client});
  upstream.on("POST", "/v1/chat/completions", {FakeVornServer::reply(401, {{"error", "bad key"}})});
  auto ollama = call("POST", "/chat/completions", "{}");
  ASSERT_TRUE(ollama);
  EXPECT_EQ(ollama->status, 401);
  auto to_ollama = upstream_requests("/v1/chat/completions");
  ASSERT_EQ(to_ollama.size(), 1u);
  EXPECT_EQ(to_ollama[0].header("authorization"), "Bearer ollama-key-1");
}

TEST_F(ModelProxyTest, StreamsChunkByChunkAndABrokenBodyIsAFailedAnswer) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  upstream.on("POST", std::string(kChatPath), [&](const ServerRequest&) {
    return held_stream("data: one\n\n", released, "data: two\n\n", nullptr);
  });
  bool first_before_end = false;
  std::string received;
  HttpRequest request = chat_request();
  HttpStreamHandlers handlers;
  // On the first chunk, records whether the upstream is still held and only then releases it. The
  // first chunk must therefore have crossed the proxy before the upstream finished.
  handlers.on_body = [&](std::string_view chunk) {
    if (received.empty()) {
      first_before_end = released.wait_for(0s) != std::future_status::ready;
      go.set_value();
    }
    received += chunk;
    return true;
  };
  auto head = local.stream(request, handlers);
  ASSERT_TRUE(head) << head.error().detail;
  EXPECT_TRUE(first_before_end) << "the first chunk waited for the upstream's end";
  EXPECT_EQ(received, "data: one\n\ndata: two\n\n");

  auto cut = FakeVornServer::reply_text(200, "data: one\n\ndata: two\n\n");
  // Cuts the connection after 11 body bytes, which is just "data: one\n\n" (4+1+1+3+2 characters).
  cut.drop_after = 11;
  upstream.on("POST", std::string(kChatPath), {cut});
  auto broken = call("POST", "/chat/completions", "{}");
  ASSERT_FALSE(broken) << "a body that broke off arrived as complete: " << broken->body;
  // A cut body must reach the client as dropped, not as a short success.
  EXPECT_EQ(broken.error().kind, HttpErrorKind::dropped);
  // Chunked, without the last chunk, and no "connection: close" that would let
  // a client take the end of the connection for the end of the answer.
  auto raw = testing::raw_exchange_until_closed(
      proxy->port(), "POST " + prefix() + "/chat/completions HTTP/1.1\r\nHost: " + host() +
                         "\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(raw);
  const std::string lower = ascii_lower(*raw);
  EXPECT_NE(lower.find("transfer-encoding: chunked\r\n"), std::string::npos) << *raw;
  EXPECT_EQ(lower.find("connection: close"), std::string::npos) << *raw;
  // The raw answer ends with the chunk carrying those 11 bytes and has no zero-size last chunk.
  EXPECT_TRUE(raw->ends_with("data: one\n\n\r\n")) << *raw;
}

// Larger than one of the proxy's reads, so it passes through several; no two
// bytes a few apart alike, so a piece lost, repeated or reordered shows.
std::string large_body(std::size_t size) {
  std::string body(size, '\0');
  // Each byte is the letter at index (i*7 + i/4099) mod 26, so i = 0, 1, 2 give 'a', 'h', 'o'. The
  // i/4099 term shifts the sequence every 4099 bytes, so it does not simply repeat every 26 bytes.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  return body;
}

TEST_F(ModelProxyTest, ALargeAnswerArrivesWholeAndOneCutUpstreamArrivesFailed) {
  const std::string body = large_body(5u << 20);
  // The first pass sends the 5 MiB body whole; the second has the upstream cut it after 3 MiB.
  for (const std::optional<std::size_t> cut : {std::optional<std::size_t>(), std::optional<std::size_t>(3u << 20)}) {
    SCOPED_TRACE(cut ? "cut after " + std::to_string(*cut) : std::string("whole"));
    auto canned = FakeVornServer::reply_text(200, body);
    canned.drop_after = cut;
    upstream.on("POST", std::string(kChatPath), {canned});
    std::string received;
    HttpRequest request = chat_request();
    HttpStreamHandlers handlers;
    handlers.on_body = [&](std::string_view chunk) {
      received += chunk;
      return true;
    };
    auto head = local.stream(request, handlers);
    if (cut) {
      EXPECT_FALSE(head) << "a body cut off upstream arrived as complete";
      // At most the bytes sent before the cut may arrive, and they must be the body's unaltered
      // start.
      EXPECT_LE(received.size(), *cut);
      EXPECT_TRUE(body.starts_with(received)) << "what arrived before the cut is not the body's start";
    } else {
      ASSERT_TRUE(head) << head.error().detail;
      EXPECT_EQ(received.size(), body.size());
      EXPECT_TRUE(received == body) << "the body arrived altered";
    }
  }
}

TEST_F(ModelProxyTest, AClientThatLeavesMidAnswerEndsTheUpstreamTransfer) {
  std::atomic<bool> upstream_let_go{false};
  upstream.on("POST", std::string(kChatPath), [&](const ServerRequest&) {
    ServerResponse r;
    r.headers.emplace_back("content-type", "text/event-stream");
    // Without end: only a transfer the proxy gives up stops it.
    r.stream = [&](BodyWriter& out) {
      const std::string piece = large_body(64u << 10);
      // Writes 64 KiB pieces until a write fails, which happens only once the proxy drops the
      // upstream connection.
      while (out.write(piece)) {
      }
      upstream_let_go = true;
    };
    return r;
  });
  std::size_t received = 0;
  HttpRequest request = chat_request();
  HttpStreamHandlers handlers;
  handlers.on_body = [&](std::string_view chunk) {
    received += chunk.size();
    // Returning false after 2 MiB makes the client cancel and close its connection mid-answer.
    return received < (2u << 20);
  };
  auto head = local.stream(request, handlers);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, HttpErrorKind::cancelled);
  // The upstream handler returned, so the proxy closed its side of the upstream exchange too.
  EXPECT_TRUE(testing::eventually([&] { return upstream_let_go.load(); }))
      << "the upstream transfer went on after the client left";
}

// Refused by its head alone: the answer comes while the body is still unsent.
TEST_F(ModelProxyTest, JudgesPrefixHostRouteAndLengthBeforeReadingAnyBody) {
  std::string other_prefix = prefix();
  other_prefix.back() = other_prefix.back() == '0' ? '1' : '0';
  struct Case {
    std::string request_line;
    std::string host;
    std::size_t length;
    int status;
    std::string message;
  };
  // Each case sends only a head, with a Content-Length of at least kProxyMaxBody and no body. An
  // answer arriving anyway shows that the verdict needed no body.
  const std::vector<Case> cases{
      {"POST " + other_prefix + "/chat/completions", host(), kProxyMaxBody, 404, "not found"},
      {"POST /chat/completions", host(), kProxyMaxBody, 404, "not found"},
      {"POST " + prefix() + "/chat/completions", "localhost:" + std::to_string(proxy->port()), kProxyMaxBody, 404,
       "not found"},
      {"POST " + prefix() + "/models", host(), kProxyMaxBody, 404, "not found"},
      {"POST " + prefix() + "/chat/completions", host(), kProxyMaxBody + 1, 413, "request too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line + " | " + c.host);
    auto answer = testing::raw_exchange_until_closed(
        proxy->port(), c.request_line + " HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Length: " +
                           std::to_string(c.length) + "\r\n\r\n");
    ASSERT_TRUE(answer) << "no answer before the body";
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 " + std::to_string(c.status))) << *answer;
    EXPECT_TRUE(answer->ends_with(json_compact(error_body(c.message)))) << *answer;
  }
  EXPECT_TRUE(upstream_requests(kChatPath).empty());
}

TEST_F(ModelProxyTest, TheAgentIsServedWhileOthersHoldTwoThousandIdleConnections) {
  // 2000 idle sockets, on top of the proxy's own, need more descriptors than a common default
  // limit.
  if (!testing::allow_open_files(4096)) GTEST_SKIP() << "the hard open-file limit is below 4096";
  upstream.on("GET", "/desktop-llm/v1/models", {FakeVornServer::reply(200, {{"data", Json::array()}})});
  // Also proves the route works before the idle connections arrive.
  ASSERT_EQ(call("GET", "/models")->status, 200);
  const int threads_before = testing::thread_count();

  // Opens 2000 connections to the proxy that never send a request.
  testing::IdleConnections idle(proxy->port(), 2000);
  ASSERT_EQ(idle.size(), 2000u);
  // Waits until more sockets sit on the port than there are request places, so the idle
  // connections really reach past the cap.
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::sockets_on_port(proxy->port()).size() > ModelProxyOptions{}.max_requests; }));
  for (int i = 0; i < 3; ++i) {
    auto models = call("GET", "/models");
    ASSERT_TRUE(models) << models.error().detail;
    EXPECT_EQ(models->status, 200) << models->body;
  }
  // The proxy keeps at most default_max_connections accepted sockets, plus its listener, so it
  // must have closed the rest.
  EXPECT_LE(testing::sockets_on_port(proxy->port()).size(), default_max_connections() + 1);  // and the listener
  // A few threads of slack are allowed; one thread per connection would be thousands.
  EXPECT_LE(testing::thread_count(), threads_before + 6) << "idle connections cost threads";
}

TEST_F(ModelProxyTest, FailuresBeforeAnAnswerAre502WithTheirSentence) {
  // Nothing listens on this port, so the connect fails before any answer and the client gets 502
  // with the connect sentence.
  start(OllamaUpstream{test::closed_port_url() + "/v1", "ollama-key-1", client});
  auto unreachable = call("GET", "/models");
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->status, 502);
  EXPECT_EQ(parse_json(unreachable->body), error_body("couldn't connect to Vorn: check the address and your network"));

  start(HostedUpstream{tokens});
  // With the account tokens cleared and the token endpoint answering 503, no model token can be
  // had, and the proxy asks the user to sign in.
  upstream.on("POST", std::string(kTokenPath), {FakeVornServer::reply(503, {{"detail", "busy"}})});
  store->clear(upstream.base_url());
  auto signed_out = call("GET", "/models");
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->status, 502);
  EXPECT_EQ(parse_json(signed_out->body), error_body("Sign in to Vorn to use Vorn's model"));
}

TEST_F(ModelProxyTest, ReleasingItEndsRunningRequestsAndClosesThePort) {
  // never is never set, so the upstream holds until its own 5 s deadline; with upstream_let_go it
  // writes a beat every 2 s.
  std::promise<void> never;
  std::shared_future<void> held = never.get_future().share();
  std::atomic<bool> upstream_let_go{false};
  upstream.on("POST", std::string(kChatPath),
              [&](const ServerRequest&) { return held_stream("data: one\n\n", held, "", &upstream_let_go); });
  // Lets the test release the proxy only once a body chunk has reached the reader.
  std::latch first(1);
  std::atomic<bool> ended{false};
  HttpRequest request = chat_request();
  std::thread reader([&] {
    HttpStreamHandlers handlers;
    bool counted = false;
    handlers.on_body = [&](std::string_view) {
      if (!counted) first.count_down();
      counted = true;
      return true;
    };
    auto outcome = local.stream(request, handlers);
    EXPECT_FALSE(outcome) << "a request cut off by the release looked complete";
    ended = true;
  });
  first.wait();
  // Kept so the port can be checked after the proxy is gone.
  const std::uint16_t port = proxy->port();
  const auto released_at = std::chrono::steady_clock::now();
  // Destroying the proxy must end the running stream instead of waiting for the upstream.
  proxy.reset();
  reader.join();
  EXPECT_TRUE(ended);
  // Far below the upstream's own time limit (15 minutes), far above a release on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - released_at, 60s) << "the release waited for the upstream";
  EXPECT_TRUE(testing::eventually([&] { return upstream_let_go.load(); })) << "the upstream transfer outlived the proxy";

  // Connecting to the old port must fail, because nothing listens there any more.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "something still listens on the released proxy's port";
}

TEST_F(ModelProxyTest, PastItsCapARequestGets503WhileTheOthersRun) {
  constexpr int kCap = 3;
  // A cap of 3, so the three held streams fill every place.
  start(HostedUpstream{tokens}, ModelProxyOptions{.max_requests = kCap});
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  upstream.on("POST", std::string(kChatPath),
              [&](const ServerRequest&) { return held_stream("data: one\n\n", released, "data: two\n\n", nullptr); });
  // Each reader counts down on its first chunk, so all three hold a place before the fourth
  // request is made.
  std::latch all_streaming(kCap);
  std::vector<std::thread> readers;
  std::atomic<int> completed{0};
  for (int i = 0; i < kCap; ++i) {
    readers.emplace_back([&] {
      HttpRequest request = chat_request();
      std::string body;
      bool counted = false;
      HttpStreamHandlers handlers;
      handlers.on_body = [&](std::string_view chunk) {
        body += chunk;
        if (!counted) all_streaming.count_down();
        counted = true;
        return true;
      };
      // A reader counts only when its stream ended cleanly with both events.
      if (local.stream(request, handlers) && body == "data: one\n\ndata: two\n\n") ++completed;
    });
  }
  all_streaming.wait();
  // Made while all three places are held, so it meets the cap.
  auto refused = call("POST", "/chat/completions", "{}");
  go.set_value();
  for (auto& r : readers) r.join();
  ASSERT_TRUE(refused) << refused.error().detail;
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(parse_json(refused->body), error_body("too many requests at once"));
  EXPECT_EQ(completed, kCap);
  // A place frees up once a request's thread has ended.
  int status = 0;
  // Retried until a place frees, since a request's thread ends a little after its client has the
  // answer.
  testing::eventually([&] { return (status = call("POST", "/chat/completions", "{}")->status) == 200; });
  EXPECT_EQ(status, 200);
}

// An upstream on raw sockets, so that what it sees of the proxy's connections
// is the kernel's word rather than that of the server code under test. A
// request with the body {"hold":"head"} gets no answer, and one with
// {"hold":"body"} gets its head and a first event, until `release`; any other
// is answered whole at once. A held exchange whose connection the proxy ends
// counts as let go.
class RawUpstream {
 public:
  RawUpstream() {
    // Nonblocking, and bound below to port 0 through the zeroed address, so the kernel picks a
    // free port, which getsockname reads back.
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1024) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the raw upstream could not listen");
    port_ = ntohs(address.sin_port);
    // The pipe wakes run() from its unbounded poll whenever release or destruction changes a flag.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("no pipe");
    wake_read_ = UniqueFd(wake[0]);
    wake_write_ = UniqueFd(wake[1]);
    thread_ = std::thread([this] { run(); });
  }
  ~RawUpstream() {
    // The flag is set before the poke so the woken loop sees it and returns; the thread is joined
    // before any descriptor closes.
    stopping_ = true;
    poke();
    thread_.join();
  }
  // The /v1 suffix is part of the base URL, since OllamaUpstream takes it that way.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Finishes the held answers, and answers every later request whole.
  void release() {
    released_ = true;
    poke();
  }

  std::atomic<int> arrived{0};  // whole requests
  std::atomic<int> let_go{0};   // held exchanges whose connection ended before their answer did

  // What a client reads, unchunked, once an exchange finishes: the first event, then the second.
  static constexpr std::string_view kAnswer = "data: one\n\ndata: two\n\n";

 private:
  // One accepted connection: the bytes read until its request is whole, whether it was, and
  // whether its head went out.
  struct Exchange {
    UniqueFd fd;
    std::string in;
    bool arrived = false;
    bool began = false;  // its head and first event went out
  };

  // Frames the bytes as one HTTP chunk: size in hex, CRLF, the data, CRLF. For example, 11 bytes
  // give "b\r\n", the data, then "\r\n".
  static std::string chunk(std::string_view bytes) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + std::string(bytes) + "\r\n";
  }
  // Chunked with connection: close, so every exchange ends after its one answer.
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n";

  // The result is ignored: if the pipe is full, a wake is already pending.
  void poke() { (void)!::write(wake_write_.get(), "x", 1); }
  static void send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the return value then shows the
      // failure.
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // small answers fit the socket's buffer; a failure is the peer gone
      sent += static_cast<std::size_t>(n);
    }
  }

  // True once the exchange is over (answered whole).
  bool on_request(Exchange& ex) {
    // Returns false and keeps reading until the head and Content-Length bytes of body are in.
    const auto end = ex.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    const std::string head = ascii_lower(ex.in.substr(0, end));
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 17));
    if (ex.in.size() < end + 4 + length) return false;
    const std::string body = ex.in.substr(end + 4, length);
    ex.arrived = true;
    ++arrived;
    // Matched by substring: a body containing "head" holds the whole answer, and one containing
    // "body" holds after the first event.
    const bool before_head = body.find("\"head\"") != std::string::npos;
    const bool held = before_head || body.find("\"body\"") != std::string::npos;
    if (released_ || !held) return finish(ex);
    // The head and first event go out now, and began records it so that finish sends only the
    // rest.
    if (!before_head) {
      send_all(ex.fd.get(), std::string(kHead) + chunk("data: one\n\n"));
      ex.began = true;
    }
    return false;
  }
  // Sends whatever the exchange has not sent yet, then the zero-size last chunk. It returns true
  // so the caller drops the exchange, which closes its socket.
  bool finish(Exchange& ex) {
    send_all(ex.fd.get(), (ex.began ? std::string() : std::string(kHead) + chunk("data: one\n\n")) +
                              chunk("data: two\n\n") + "0\r\n\r\n");
    return true;
  }

  void run() {
    std::vector<std::unique_ptr<Exchange>> open;
    while (!stopping_) {
      // Index 0 is the listener, 1 the wake pipe, then one entry per open exchange in order; the
      // loop below relies on this as waits[i + 2].
      std::vector<pollfd> waits{{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      for (const auto& ex : open) waits.push_back({ex->fd.get(), POLLIN, 0});
      // Timeout -1 waits indefinitely; only socket activity or a poke wakes it, and a failed poll
      // simply retries.
      if (::poll(waits.data(), waits.size(), -1) < 0) continue;
      if (waits[1].revents) {
        char drained[64];
        while (::read(wake_read_.get(), drained, sizeof drained) > 0) {
        }
      }
      // Ended exchanges are only marked here and removed after the loop, so indices keep matching
      // waits.
      std::vector<bool> ended(open.size(), false);
      for (std::size_t i = 0; i < open.size(); ++i) {
        Exchange& ex = *open[i];
        if (waits[i + 2].revents) {
          char bytes[4096];
          const ssize_t n = ::recv(ex.fd.get(), bytes, sizeof bytes, 0);
          // The socket stays readable, so the next poll comes back to it.
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            // The proxy ended the connection before the answer did.
            if (ex.arrived) ++let_go;
            ended[i] = true;
            continue;
          }
          // Bytes after a whole request are read and discarded.
          if (!ex.arrived) {
            ex.in.append(bytes, static_cast<std::size_t>(n));
            ended[i] = on_request(ex);
          }
        } else if (ex.arrived && released_) {
          ended[i] = finish(ex);
        }
      }
      std::vector<std::unique_ptr<Exchange>> still;
      for (std::size_t i = 0; i < open.size(); ++i)
        if (!ended[i]) still.push_back(std::move(open[i]));
      open = std::move(still);
      // New connections are accepted after the exchanges are handled, so they join next round's
      // waits. accept4 on the nonblocking listener loops until it fails.
      if (waits[0].revents)
        while (int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) {
          if (fd < 0) break;
          open.push_back(std::make_unique<Exchange>(Exchange{.fd = UniqueFd(fd)}));
        }
    }
  }

  UniqueFd listener_, wake_read_, wake_write_;
  std::uint16_t port_ = 0;
  std::atomic<bool> released_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Requests to the proxy at once through libcurl, each on a connection of its
// own, as an agent's HTTP client sends them.
class Transfers {
 public:
  // One easy handle's state: the body and how much libcurl has read of it, the answer bytes, and
  // the status and result. result stays empty until libcurl reports the transfer done.
  struct One {
    CURL* easy = nullptr;
    std::string body;  // to send
    std::size_t body_sent = 0;
    std::string answer;
    long status = 0;
    std::optional<CURLcode> result;
    curl_slist* headers = nullptr;
  };

  explicit Transfers(std::string url) : url_(std::move(url)), multi_(curl_multi_init()) {}
  // Each handle is closed before the multi handle is cleaned up, since removing it needs the multi
  // handle.
  ~Transfers() {
    for (auto& one : all_) close(*one);
    curl_multi_cleanup(multi_);
  }

  // The returned reference stays valid as all_ grows, because each One lives on the heap.
  One& add(std::string body) {
    auto one = std::make_unique<One>();
    one->body = std::move(body);
    one->easy = curl_easy_init();
    one->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty Expect header stops libcurl from sending Expect: 100-continue and waiting before
    // the body.
    one->headers = curl_slist_append(one->headers, "Expect:");
    curl_easy_setopt(one->easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(one->easy, CURLOPT_HTTPHEADER, one->headers);
    curl_easy_setopt(one->easy, CURLOPT_POST, 1L);
    // With a known size, libcurl sends a Content-Length instead of chunking the upload.
    curl_easy_setopt(one->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(one->body.size()));
    curl_easy_setopt(one->easy, CURLOPT_READFUNCTION, &Transfers::read_body);
    curl_easy_setopt(one->easy, CURLOPT_READDATA, one.get());
    curl_easy_setopt(one->easy, CURLOPT_WRITEFUNCTION, &Transfers::take);
    curl_easy_setopt(one->easy, CURLOPT_WRITEDATA, one.get());
    // A fresh connection each, never reused, so every transfer holds its own connection, and
    // place, at the proxy.
    curl_easy_setopt(one->easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(one->easy, CURLOPT_FORBID_REUSE, 1L);
    curl_multi_add_handle(multi_, one->easy);
    all_.push_back(std::move(one));
    return *all_.back();
  }

  // Drives the transfers until `done` holds; false when it did not within a minute.
  bool run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      int running = 0;
      // perform moves every transfer as far as it can without blocking; info_read then reports the
      // finished ones.
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        for (auto& one : all_) {
          if (one->easy != message->easy_handle) continue;
          one->result = message->data.result;
          curl_easy_getinfo(one->easy, CURLINFO_RESPONSE_CODE, &one->status);
        }
      }
      // Waits up to 50 ms for socket activity, so the loop neither spins nor checks done() late.
      if (!done()) curl_multi_poll(multi_, nullptr, 0, 50, nullptr);
    }
    return true;
  }
  std::size_t finished() const {
    return static_cast<std::size_t>(std::count_if(all_.begin(), all_.end(), [](auto& one) { return one->result.has_value(); }));
  }
  bool all_finished() const { return finished() == all_.size(); }

  // The client gives up: its connection closes.
  void close(One& one) {
    // Does nothing on a second call, so the destructor can close again the transfers a test has
    // already closed.
    if (!one.easy) return;
    curl_multi_remove_handle(multi_, one.easy);
    curl_easy_cleanup(one.easy);
    curl_slist_free_all(one.headers);
    one.easy = nullptr;
  }
  void close_all() {
    for (auto& one : all_) close(*one);
  }
  const std::vector<std::unique_ptr<One>>& all() const { return all_; }

 private:
  // libcurl's read callback: hands out the next size*count bytes of the body at most, and returns
  // 0 once all is sent, which ends the upload.
  static std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& one = *static_cast<One*>(user);
    const std::size_t n = std::min(size * count, one.body.size() - one.body_sent);
    std::memcpy(buffer, one.body.data() + one.body_sent, n);
    one.body_sent += n;
    return n;
  }
  // Write callback: appends the answer bytes. Returning fewer bytes than given would abort the
  // transfer.
  static std::size_t take(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<One*>(user)->answer.append(data, size * count);
    return size * count;
  }

  std::string url_;
  CURLM* multi_;
  std::vector<std::unique_ptr<One>> all_;
};

// Requests on raw sockets whose heads go out at once and whose bodies wait to
// be sent, each with a connection of its own; libcurl reads no answer while
// its upload is paused, so it cannot hold a body back this way.
class HeldBodies {
 public:
  struct One {
    UniqueFd fd;
    std::string answer;  // as received
    bool ended = false;  // closed or reset by the proxy
  };

  // Connects the count sockets one after another and sends only the head; a failed connect or a
  // short send marks that one ended at once.
  HeldBodies(std::uint16_t port, const std::string& head, std::string body, std::size_t count) : body_(std::move(body)) {
    for (std::size_t i = 0; i < count; ++i) {
      One one{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(one.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::send(one.fd.get(), head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
        one.ended = true;
      all.push_back(std::move(one));
    }
  }

  // Reads what comes until `done` holds; false when it did not within a minute.
  bool read_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::vector<pollfd> waits;
      std::vector<One*> open;
      for (auto& one : all)
        if (!one.ended) {
          waits.push_back({one.fd.get(), POLLIN, 0});
          open.push_back(&one);
        }
      // With every connection ended nothing more can change, so done() alone decides.
      if (waits.empty()) return done();
      // A 50 ms poll, so the deadline and done() are checked again even while nothing arrives.
      if (::poll(waits.data(), waits.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < waits.size(); ++i) {
        if (!waits[i].revents) continue;
        char bytes[4096];
        // MSG_DONTWAIT because the sockets are blocking and a spurious wake must not hang the
        // loop.
        const ssize_t n = ::recv(open[i]->fd.get(), bytes, sizeof bytes, MSG_DONTWAIT);
        // n == 0 is an orderly close and any error but EAGAIN or EINTR is a reset; both count as
        // ended by the proxy.
        if (n > 0) open[i]->answer.append(bytes, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) open[i]->ended = true;
      }
    }
    return true;
  }
  std::size_t ended() const {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const One& one) { return one.ended; }));
  }
  // To each connection the proxy has not ended.
  void send_bodies() {
    for (auto& one : all)
      if (!one.ended) (void)::send(one.fd.get(), body_.data(), body_.size(), MSG_NOSIGNAL);
  }

  std::vector<One> all;

 private:
  std::string body_;
};

// An answer as a client makes it out: its status and its body, unchunked;
// none when it is not a whole answer.
struct ReadAnswer {
  long status = 0;
  std::string body;
};
// Takes the status from the three digits after "HTTP/1.1 " at offset 9, then the body framed by
// Content-Length or by chunks. A mismatch or a missing end gives nullopt.
std::optional<ReadAnswer> read_answer(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return std::nullopt;
  ReadAnswer answer{std::stol(raw.substr(9, 3)), {}};
  const std::string head = ascii_lower(raw.substr(0, end));
  std::string_view rest = std::string_view(raw).substr(end + 4);
  if (head.find("\r\ntransfer-encoding: chunked") == std::string::npos) {
    const auto at = head.find("\r\ncontent-length:");
    // A length that differs from what arrived means the answer was cut, so it is not whole.
    if (at == std::string::npos || std::stoul(head.substr(at + 17)) != rest.size()) return std::nullopt;
    answer.body = rest;
    return answer;
  }
  for (;;) {
    const auto line = rest.find("\r\n");
    if (line == std::string_view::npos) return std::nullopt;
    // Each chunk is a hex size line, the data and CRLF; "b" gives line = 1 and consumes 1+2+11+2 =
    // 16 bytes.
    const std::size_t size = std::stoul(std::string(rest.substr(0, line)), nullptr, 16);
    if (rest.size() < line + 2 + size + 2) return std::nullopt;
    // Only a zero-size chunk makes the answer whole; running out of bytes first returns nullopt.
    if (size == 0) return answer;
    answer.body += rest.substr(line + 2, size);
    rest.remove_prefix(line + 2 + size + 2);
  }
}

// More requests at once than places: each newcomer past the places is
// answered 503 from its head and never forwarded, and none already in is
// cut to make room, though its body may come a while after its head.
TEST_F(ModelProxyTest, PastItsPlacesANewcomerGets503AndNoRequestInIsCut) {
  // 16 more requests than places, so exactly 16 must be refused.
  constexpr std::size_t kPlaces = ModelProxyOptions{}.max_requests, kAtOnce = kPlaces + 16;
  const std::string body = R"({"hold":"body"})";
  // The first pass sends bodies with their heads through libcurl; the second sends heads first and
  // holds the bodies back on raw sockets.
  for (const bool bodies_held : {false, true}) {
    SCOPED_TRACE(bodies_held ? "bodies sent once the newcomers are answered" : "bodies sent with their heads");
    // A fresh upstream each pass, so its arrived count starts at 0.
    RawUpstream upstream_held;
    // start replaces the proxy, so each pass begins with every place free.
    start(OllamaUpstream{upstream_held.base_url(), "ollama-key-1", client});
    // What each client met: a whole answer, or how it failed.
    std::vector<std::variant<ReadAnswer, std::string>> met;
    if (!bodies_held) {
      Transfers transfers(proxy->base_url() + "/chat/completions");
      for (std::size_t i = 0; i < kAtOnce; ++i) transfers.add(body);
      // The places are held by answers the upstream holds: only newcomers end.
      ASSERT_TRUE(transfers.run_until([&] { return transfers.finished() >= kAtOnce - kPlaces; }));
      // Lets the held answers finish, which frees the places.
      upstream_held.release();
      ASSERT_TRUE(transfers.run_until([&] { return transfers.all_finished(); }));
      for (const auto& one : transfers.all())
        if (one->result == CURLE_OK) met.emplace_back(ReadAnswer{one->status, one->answer});
        else met.emplace_back(std::string("curl: ") + curl_easy_strerror(*one->result));
    } else {
      HeldBodies requests(proxy->port(),
                          "POST " + prefix() + "/chat/completions HTTP/1.1\r\nHost: " + host() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n",
                          body, kAtOnce);
      // The places are held by requests whose bodies have not come: only newcomers end.
      ASSERT_TRUE(requests.read_until([&] { return requests.ended() >= kAtOnce - kPlaces; }));
      // The bodies go out only after the newcomers were refused, so the place holders waited for
      // their bodies the whole time.
      requests.send_bodies();
      upstream_held.release();
      ASSERT_TRUE(requests.read_until([&] { return requests.ended() == kAtOnce; }));
      for (const auto& one : requests.all)
        if (auto answer = read_answer(one.answer)) met.emplace_back(*answer);
        else met.emplace_back("not a whole answer: " + one.answer);
    }

    std::size_t answered = 0, busy = 0;
    for (const auto& one : met) {
      const auto* answer = std::get_if<ReadAnswer>(&one);
      // Each client must end with either a whole 200 carrying both events or a 503 with the busy
      // message; anything else is a failure.
      if (answer && answer->status == 200 && answer->body == RawUpstream::kAnswer) ++answered;
      else if (answer && answer->status == 503 && parse_json(answer->body) == error_body("too many requests at once")) ++busy;
      else ADD_FAILURE() << (answer ? std::to_string(answer->status) + ": " + answer->body : std::get<std::string>(one));
    }
    EXPECT_EQ(answered, kPlaces);
    EXPECT_EQ(busy, kAtOnce - kPlaces);
    // arrived counts whole requests at the upstream, so refused newcomers never reached it.
    EXPECT_EQ(upstream_held.arrived.load(), static_cast<int>(kPlaces)) << "the upstream saw requests that were not answered";
  }
}

// A client that goes away, before its answer begins or in the middle of it,
// ends the upstream exchange (the upstream sees its connection end) and
// frees its place, though the upstream says nothing more.
TEST_F(ModelProxyTest, AClientThatLeavesEndsItsUpstreamExchangeAndFreesItsPlace) {
  RawUpstream upstream_held;
  start(OllamaUpstream{upstream_held.base_url(), "ollama-key-1", client});
  const int places = static_cast<int>(ModelProxyOptions{}.max_requests);
  {
    Transfers before_answer(proxy->base_url() + "/chat/completions");
    // Fills every place with requests whose upstream answer never begins.
    for (int i = 0; i < places; ++i) before_answer.add(R"({"hold":"head"})");
    // Waits until the upstream has every request whole, so each holds a place and an upstream
    // connection.
    ASSERT_TRUE(before_answer.run_until([&] { return upstream_held.arrived.load() == places; }));
    // Drops all client connections before any byte of an answer.
    before_answer.close_all();
  }
  EXPECT_TRUE(testing::eventually([&] { return upstream_held.let_go.load() == places; }))
      << upstream_held.let_go.load() << " of " << places << " upstream exchanges ended after their clients left";
  // A place is free once the request's thread is back, a moment after its upstream connection ended.
  HttpResult<HttpResponse> next = std::unexpected(HttpError{});
  EXPECT_TRUE(testing::eventually([&] { return (next = call("POST", "/chat/completions", "{}")) && next->status == 200; }))
      << "the clients that left kept their places: " << (next ? std::to_string(next->status) : next.error().detail);
  if (next) {
    EXPECT_EQ(next->body, RawUpstream::kAnswer);
  }

  Transfers mid_answer(proxy->base_url() + "/chat/completions");
  // Held after the head and first event, so this client leaves mid-answer.
  auto& leaving = mid_answer.add(R"({"hold":"body"})");
  ASSERT_TRUE(mid_answer.run_until([&] { return leaving.answer == "data: one\n\n"; }));
  mid_answer.close(leaving);
  // One more let_go than after the first round: this exchange's upstream connection ended too.
  EXPECT_TRUE(testing::eventually([&] { return upstream_held.let_go.load() == places + 1; }))
      << "the upstream exchange went on after its client left mid-answer";
}

// A transfer coding the proxy cannot frame is refused from the head: a body
// framed by a length beside it is not forwarded, and one without a length is
// not taken for a request of its own.
TEST_F(ModelProxyTest, ARequestWithATransferCodingOtherThanChunkedIs400AndNothingIsForwarded) {
  upstream.on("GET", "/desktop-llm/v1/models", {FakeVornServer::reply(200, {{"data", Json::array()}})});
  upstream.on("POST", std::string(kChatPath), {FakeVornServer::reply(200, {{"ok", true}})});

  // As libcurl sends it: the coding and a length.
  CURL* easy = curl_easy_init();
  const std::string url = proxy->base_url() + "/chat/completions";
  // The proxy must refuse this coding with 400 from the head alone and leave the upstream
  // untouched.
  curl_slist* headers = curl_slist_append(nullptr, "Transfer-Encoding: gzip");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string received;
  long status = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, R"({"model":"default"})");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  const CURLcode result = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
  EXPECT_EQ(status, 400) << received;

  // Without a length, what follows the head would be read as the next request.
  const std::string smuggled = "GET " + prefix() + "/models HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  auto answer = testing::raw_exchange_until_closed(
      proxy->port(), "POST " + prefix() + "/chat/completions HTTP/1.1\r\nHost: " + host() +
                         "\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled);
  ASSERT_TRUE(answer) << "the connection stayed open";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 400")) << *answer;
  // A search from offset 1 finds any status line after the first.
  EXPECT_EQ(answer->find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << *answer;

  EXPECT_TRUE(upstream.requests().empty()) << upstream.requests().front().path << " reached the upstream";
}

// HTTP/1.0 has no chunks: an answer cut upstream must reach such a client
// as a failure, not as a short whole one.
TEST_F(ModelProxyTest, AnAnswerCutUpstreamFailsForAnHttp10Client) {
  auto cut = FakeVornServer::reply_text(200, std::string(5000, 'x'));
  // The upstream stops after 490 of the 5000 bytes.
  cut.drop_after = 490;
  upstream.on("POST", std::string(kChatPath), {cut});
  CURL* easy = curl_easy_init();
  const std::string url = proxy->base_url() + "/chat/completions";
  std::string received;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Forces an HTTP/1.0 request, so no chunked answer may be sent to this client.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  const CURLcode result = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  EXPECT_NE(result, CURLE_OK) << "a cut answer arrived as whole: " << received.size() << " of 5000 bytes";
  // Nothing past the cut may reach the client.
  EXPECT_LE(received.size(), 490u);
}

}  // namespace
}  // namespace vorn
