/*
 * Exercises HttpClient against local servers: an EchoServer that records the last request, a fake
 * server with canned delays and drops, and a raw socket posing as a proxy. send returns the whole
 * answer or an error whose kind says where the exchange failed. stream hands the head, each body
 * chunk and each caught-up point to handlers; a body or caught-up handler returning false, or a
 * stop request, ends it with cancelled. Time limits come from the client options unless a
 * request's own timeout, head_timeout or idle_timeout replaces them. Connections left in the
 * client's pool are also checked for close-on-exec.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <istream>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "net/http_client.hpp"
#include "net/loopback_server.hpp"
#include "support/fake_vorn_server.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// A loopback server that keeps the last request it saw.
struct EchoServer {
  // last is written by the handler and read by seen(), so both take this lock.
  std::mutex mutex;
  ServerRequest last;
  std::unique_ptr<LoopbackServer> server;
  // With no answer given, every request gets a 200 with body "ok"; otherwise the given handler
  // decides the reply, after the request has been recorded.
  explicit EchoServer(LoopbackServer::Handler answer = nullptr) {
    server = *LoopbackServer::start([this, answer](const ServerRequest& request) {
      {
        std::lock_guard lock(mutex);
        last = request;
      }
      return answer ? answer(request) : ServerResponse::text(200, "ok");
    }, LoopbackServerOptions{.with_body = std::nullopt});  // sees a GET's body too
  }
  // Returns a copy taken under the lock, so the caller keeps it after the next request replaces
  // last.
  ServerRequest seen() {
    std::lock_guard lock(mutex);
    return last;
  }
};

// The 200 "ok" comes from EchoServer's default handler; the checks then read what the server saw,
// with path and query split apart and json() setting both the body and an application/json type.
TEST(HttpClient, SendsUserAgentHeadersAndJsonBody) {
  EchoServer echo;
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = echo.server->origin() + "/api/x?y=1";
  request.header("x-trace", "abc").json(Json{{"a", 1}});
  auto answer = client.send(request);
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok");
  EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=utf-8");
  auto seen = echo.seen();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path(), "/api/x");
  EXPECT_EQ(seen.query(), "y=1");
  EXPECT_EQ(seen.header("user-agent"), "VornDesktop/0.2.34");
  EXPECT_EQ(seen.header("x-trace"), "abc");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.body, R"({"a":1})");
}

TEST(HttpClient, MethodsCarryExactlyTheirBodies) {
  EchoServer echo;
  HttpClient client;
  struct Case {
    std::string method;
    std::string body;
  };
  // GET with a body is included so that a body is sent whatever the method; with_body set to
  // nullopt lets the server read it.
  for (const Case& c : {Case{"PUT", "raw\x00bytes"}, Case{"PATCH", "{}"}, Case{"DELETE", ""}, Case{"GET", ""},
                       Case{"GET", "{\"q\":1}"}}) {
    HttpRequest request;
    request.method = c.method;
    request.url = echo.server->origin() + "/m";
    request.body = c.body;
    ASSERT_TRUE(client.send(request)) << c.method;
    auto seen = echo.seen();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body) << c.method;
    // A missing content-length counts as "0", so an empty body passes whether or not the header is
    // sent.
    EXPECT_EQ(seen.header("content-length").value_or("0"), std::to_string(c.body.size())) << c.method;
    // No form type slipped in by the library.
    EXPECT_FALSE(seen.header("content-type")) << c.method;
  }
}

TEST(HttpClient, SendsMultipartForms) {
  EchoServer echo;
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = echo.server->origin() + "/upload";
  // The second field has neither file name nor type, so only the first part carries a filename.
  request.multipart = {MultipartField{"file", "hello bytes", "a.txt", "text/plain"},
                       MultipartField{"note", "n1", std::nullopt, std::nullopt}};
  ASSERT_TRUE(client.send(request));
  auto seen = echo.seen();
  ASSERT_TRUE(seen.header("content-type"));
  // Only the prefix is compared, leaving the boundary value open.
  EXPECT_TRUE(seen.header("content-type")->starts_with("multipart/form-data; boundary="));
  EXPECT_NE(seen.body.find("name=\"file\"; filename=\"a.txt\""), std::string::npos);
  EXPECT_NE(seen.body.find("hello bytes"), std::string::npos);
  EXPECT_NE(seen.body.find("name=\"note\""), std::string::npos);
}

// The server answers /moved with a 302; the client must hand that answer back as it is, and the
// last path seen shows no second request went to /elsewhere.
TEST(HttpClient, DoesNotFollowRedirects) {
  EchoServer echo([](const ServerRequest& request) {
    if (request.path() == "/moved") {
      ServerResponse r = ServerResponse::text(302, "");
      r.headers.emplace_back("location", "/elsewhere");
      return r;
    }
    return ServerResponse::text(200, "followed");
  });
  HttpClient client;
  auto answer = client.send(HttpRequest{.url = echo.server->origin() + "/moved"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("location"), "/elsewhere");
  EXPECT_EQ(echo.seen().path(), "/moved");
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  test::FakeVornServer server;
  HttpClient client;
  // CR LF, a lone LF, a lone CR and a NUL in a value; std::string("a\0b", 3) is needed because a
  // plain literal would stop at the NUL.
  for (std::string value : std::vector<std::string>{"a\r\nx-injected: 1", "a\nb", "a\rb", std::string("a\0b", 3)}) {
    HttpRequest request;
    request.url = server.base_url() + "/x";
    request.header("authorization", value);
    auto answer = client.send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpErrorKind::invalid_request);
  }
  HttpRequest bad_name;
  bad_name.url = server.base_url() + "/x";
  // A name holding a space and a colon is refused as well.
  bad_name.header("x bad:", "v");
  EXPECT_FALSE(client.send(bad_name));
  // The server saw no request at all, so each refusal happens before anything is sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, StreamsTheBodyAsItArrives) {
  EchoServer echo([](const ServerRequest&) {
    ServerResponse r;
    r.headers.emplace_back("content-type", "text/event-stream");
    // The 50ms pause between writes gives the client time to pass the first part on before the
    // second exists.
    r.stream = [](BodyWriter& out) {
      out.write("data: one\n\n");
      out.sleep_for(50ms);
      out.write("data: two\n\n");
    };
    return r;
  });
  HttpClient client;
  std::vector<std::string> chunks;
  int head_status = 0;
  HttpStreamHandlers handlers{
      [&](const HttpHead& head) {
        head_status = head.status;
        EXPECT_EQ(head.header("content-type"), "text/event-stream");
        return true;
      },
      [&](std::string_view chunk) {
        chunks.emplace_back(chunk);
        return true;
      }};
  auto head = client.stream(HttpRequest{.url = echo.server->origin() + "/events"}, handlers);
  ASSERT_TRUE(head) << head.error().detail;
  EXPECT_EQ(head_status, 200);
  std::string all;
  for (auto& c : chunks) all += c;
  EXPECT_EQ(all, "data: one\n\ndata: two\n\n");
  EXPECT_GE(chunks.size(), 2u);  // the first part came before the second was written
}

TEST(HttpClient, CallbackOrStopTokenEndsAStream) {
  EchoServer echo([](const ServerRequest&) {
    ServerResponse r;
    r.stream = [](BodyWriter& out) {
      // Writes until the client goes away: write or sleep_for returning false ends the loop.
      while (out.write("tick\n") && out.sleep_for(20ms)) {
      }
    };
    return r;
  });
  HttpClient client;
  int seen = 0;
  auto ended = client.stream(HttpRequest{.url = echo.server->origin() + "/"},
                             {nullptr, [&](std::string_view) { return ++seen < 3; }});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, HttpErrorKind::cancelled);
  EXPECT_EQ(seen, 3);

  std::stop_source stop;
  HttpRequest request{.url = echo.server->origin() + "/"};
  request.stop = stop.get_token();
  // The stop comes after 100ms while the endless stream is still running; stream returns only once
  // it sees the stop, so the thread is joined after it.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto stopped = client.stream(request, {nullptr, [](std::string_view) { return true; }});
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::cancelled);
}

// A relay gathers what one read brings and passes it on when told the
// exchange has caught up: that comes before the exchange waits for more, so an
// event is never held back until the next one; returning false ends it.
TEST(HttpClient, CaughtUpComesBeforeEachWaitAndCanEndTheStream) {
  // on_caught_up sets seen_first once the first event is in, and the server waits on go before
  // writing the second, so the second write depends on that catch-up call.
  std::promise<void> seen_first;
  std::shared_future<void> go = seen_first.get_future().share();
  std::atomic<bool> went_on_by_itself{false};
  EchoServer echo([&](const ServerRequest& request) {
    ServerResponse r;
    // endless is taken from the request's path once, when the reply is built.
    r.stream = [&, endless = request.path() == "/endless"](BodyWriter& out) {
      if (endless) {
        while (out.write("tick\n") && out.sleep_for(5ms)) {
        }
        return;
      }
      out.write("data: one\n\n");
      // Generous: only a caught-up call that never came lets this pass.
      if (go.wait_for(30s) != std::future_status::ready) went_on_by_itself = true;
      out.write("data: two\n\n");
    };
    return r;
  });
  HttpClient client;
  std::string received;
  std::vector<std::string> at_each_catch_up;
  HttpStreamHandlers handlers;
  handlers.on_body = [&](std::string_view chunk) {
    received += chunk;
    return true;
  };
  handlers.on_caught_up = [&] {
    // A catch-up can come when only the head has been read and no body yet.
    if (received.empty()) return true;  // the head alone
    // Records received only when it changed since the last catch-up, so repeated calls with no new
    // data add nothing.
    if (at_each_catch_up.empty() || at_each_catch_up.back() != received) at_each_catch_up.push_back(received);
    // set_value may be called only once; received only grows, so it equals exactly the first event
    // at most once.
    if (received == "data: one\n\n") seen_first.set_value();
    return true;
  };
  auto head = client.stream(HttpRequest{.url = echo.server->origin() + "/events"}, handlers);
  ASSERT_TRUE(head) << head.error().detail;
  EXPECT_FALSE(went_on_by_itself) << "the first event was not caught up before the wait";
  EXPECT_EQ(received, "data: one\n\ndata: two\n\n");
  ASSERT_FALSE(at_each_catch_up.empty());
  EXPECT_EQ(at_each_catch_up.front(), "data: one\n\n");
  EXPECT_EQ(at_each_catch_up.back(), received);

  int calls = 0;
  handlers.on_body = [](std::string_view) { return true; };
  // /endless writes forever, so only the third on_caught_up returning false ends it.
  handlers.on_caught_up = [&] { return ++calls < 3; };
  auto ended = client.stream(HttpRequest{.url = echo.server->origin() + "/endless"}, handlers);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, HttpErrorKind::cancelled);
  EXPECT_EQ(calls, 3);
}

// The idle limit bounds the wait for the head and each gap between chunks,
// never the whole exchange; a client time-out of zero is none.
TEST(HttpClient, IdleLimitBoundsTheHeadAndEachGapNotTheWhole) {
  test::FakeVornServer server;
  test::CannedAnswer silent = test::FakeVornServer::reply(200);
  // The head waits 5s, far past the 800ms idle limit set below.
  silent.delay_head = 5s;
  server.on("GET", "/silent", {silent});
  auto stream_of = [](std::vector<std::chrono::milliseconds> gaps) {
    return [gaps](const ServerRequest&) {
      ServerResponse r;
      r.stream = [gaps](BodyWriter& out) {
        for (auto gap : gaps)
          if (!out.write("x") || !out.sleep_for(gap)) return;
      };
      return r;
    };
  };
  // Twenty writes 100ms apart: each gap fits in 800ms though the whole, about 2s, does not.
  server.on("GET", "/steady", stream_of(std::vector<std::chrono::milliseconds>(20, 100ms)));
  // One write then a 5s pause, so the body times out after its first byte.
  server.on("GET", "/stalls", stream_of({5s}));

  // A client time-out of 0 is none, leaving only the per-request idle limit.
  HttpClient client(HttpClient::Options{.timeout = 0ms});
  auto run = [&](std::string path, std::string& body) {
    HttpRequest request{.url = server.base_url() + path};
    request.idle_timeout = 800ms;
    return client.stream(request, {nullptr, [&](std::string_view chunk) {
                                     body.append(chunk);
                                     return true;
                                   }});
  };
  std::string body;
  auto silent_answer = run("/silent", body);
  ASSERT_FALSE(silent_answer);
  EXPECT_EQ(silent_answer.error().kind, HttpErrorKind::timeout_before_head);

  auto stalled = run("/stalls", body);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, HttpErrorKind::timeout_in_body);
  // body is shared between runs and cleared only before /steady; /silent wrote nothing, so this
  // "x" came from /stalls.
  EXPECT_EQ(body, "x");

  body.clear();
  const auto started = std::chrono::steady_clock::now();
  auto steady = run("/steady", body);
  ASSERT_TRUE(steady) << steady.error().detail;
  EXPECT_EQ(body, std::string(20, 'x'));
  // 1500ms is well above the 800ms idle limit, showing the whole exchange ran past it without a
  // time-out.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 1500ms);  // longer than the limit in all
}

// A head limit of its own replaces the idle limit until the head arrives,
// and only then: a slow head may take longer than a gap, or the other way round.
TEST(HttpClient, HeadLimitIsSeparateFromTheIdleLimit) {
  test::FakeVornServer server;
  test::CannedAnswer late_head = test::FakeVornServer::reply_text(200, "ok");
  late_head.delay_head = 1500ms;
  test::CannedAnswer silent = test::FakeVornServer::reply(200);
  silent.delay_head = 10s;
  server.on("GET", "/late-head", {late_head});
  server.on("GET", "/silent", {silent});
  server.on("GET", "/gap", [](const ServerRequest&) {
    ServerResponse r;
    r.stream = [](BodyWriter& out) {
      if (out.write("x") && out.sleep_for(1500ms)) out.write("y");
    };
    return r;
  });

  HttpClient client(HttpClient::Options{.timeout = 0ms});
  // Returns the error kind, empty on success, paired with the body received, so one comparison
  // checks both.
  auto run = [&](std::string path, std::chrono::milliseconds head, std::chrono::milliseconds idle) {
    HttpRequest request{.url = server.base_url() + path};
    request.head_timeout = head;
    request.idle_timeout = idle;
    auto body = std::make_shared<std::string>();
    auto result = client.stream(request, {nullptr, [body](std::string_view chunk) {
                                            body->append(chunk);
                                            return true;
                                          }});
    return std::make_pair(result ? std::optional<HttpErrorKind>() : result.error().kind, *body);
  };
  // The same 1500ms passes or fails by which limit covers it: as the head wait it fits 4s but not
  // 800ms, and as the gap after "x" likewise.
  EXPECT_EQ(run("/late-head", 4s, 800ms), std::make_pair(std::optional<HttpErrorKind>(), std::string("ok")));
  EXPECT_EQ(run("/gap", 800ms, 4s), std::make_pair(std::optional<HttpErrorKind>(), std::string("xy")));
  EXPECT_EQ(run("/silent", 800ms, 4s).first, HttpErrorKind::timeout_before_head);
  EXPECT_EQ(run("/gap", 4s, 800ms), std::make_pair(std::optional(HttpErrorKind::timeout_in_body), std::string("x")));
}

// Where the exchange broke decides the error kind.
TEST(HttpClient, ErrorKindsTellWhereTheExchangeBroke) {
  test::FakeVornServer server;
  test::CannedAnswer slow_head = test::FakeVornServer::reply(200);
  // Each delay is far above the client's 300ms, so the stage that stalls decides the kind; cut
  // ends the body early instead of stalling.
  slow_head.delay_head = 2s;
  test::CannedAnswer slow_body = test::FakeVornServer::reply_text(200, "0123456789");
  slow_body.delay_body = 2s;
  test::CannedAnswer cut = test::FakeVornServer::reply_text(200, "0123456789");
  cut.drop_after = 4;
  server.on("GET", "/slow-head", {slow_head});
  server.on("GET", "/slow-body", {slow_body});
  server.on("GET", "/cut", {cut});

  HttpClient client(HttpClient::Options{.timeout = 300ms});
  auto kind = [&](std::string url) {
    auto answer = client.send(HttpRequest{.url = url});
    EXPECT_FALSE(answer) << url;
    // A send that unexpectedly succeeds yields cancelled, a kind none of the checks below expect,
    // so those checks fail too.
    return answer ? HttpErrorKind::cancelled : answer.error().kind;
  };
  EXPECT_EQ(kind(server.base_url() + "/slow-head"), HttpErrorKind::timeout_before_head);
  EXPECT_EQ(kind(server.base_url() + "/slow-body"), HttpErrorKind::timeout_in_body);
  EXPECT_EQ(kind(server.base_url() + "/cut"), HttpErrorKind::dropped);
  EXPECT_EQ(kind(test::closed_port_url() + "/"), HttpErrorKind::connect);
  // An empty URL and a non-HTTP scheme are refused before any connection.
  EXPECT_EQ(kind(""), HttpErrorKind::invalid_request);
  EXPECT_EQ(kind("file:///etc/passwd"), HttpErrorKind::invalid_request);
}

// Each direction is tried: a 5s request limit over a 100ms client one lets the 400ms head arrive,
// and a 100ms request limit under a 5s client one fails.
TEST(HttpClient, RequestTimeOutReplacesTheClientOne) {
  test::FakeVornServer server;
  test::CannedAnswer slow = test::FakeVornServer::reply(200);
  slow.delay_head = 400ms;
  server.on("GET", "/slow", {slow});
  HttpClient client(HttpClient::Options{.timeout = 100ms});
  HttpRequest patient{.url = server.base_url() + "/slow"};
  patient.timeout = 5s;
  EXPECT_TRUE(client.send(patient));
  HttpClient roomy(HttpClient::Options{.timeout = 5s});
  HttpRequest hasty{.url = server.base_url() + "/slow"};
  hasty.timeout = 100ms;
  auto answer = roomy.send(hasty);
  ASSERT_FALSE(answer);
  // Only that it timed out is checked, not at which stage.
  EXPECT_TRUE(answer.error().is_timeout());
}

TEST(HttpClient, SharedClientServesManyThreads) {
  EchoServer echo;
  auto client = http_client();
  // http_client() hands out one shared client, whose default time-out is 45s.
  EXPECT_EQ(client->options().timeout, 45s);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto answer = client->send(HttpRequest{.url = echo.server->origin() + "/"});
        if (answer && answer->status == 200 && answer->body == "ok") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads × 10 sends = 80; a send counts only when both status and body are right.
  EXPECT_EQ(ok.load(), 80);
}

TEST(HttpClient, PooledConnectionsAreClosedOnExec) {
  EchoServer echo;
  HttpClient client;
  ASSERT_TRUE(client.send(HttpRequest{.url = echo.server->origin() + "/"}));
  // The connection stays in the pool after the answer; a child started now must not get it.
  int ours = 0;
  // Each entry in /proc/self/fd is an open descriptor; getpeername fails on any that isn't a
  // connected socket, and those are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    // Matching the peer's port picks the client's end: the server's accepted socket has the
    // client's port as its peer, not the server's.
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != echo.server->port()) continue;
    ++ours;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  // Exactly one means the pooled connection is still open after the answer and is the only one to
  // the echo server.
  EXPECT_EQ(ours, 1);
}

// Sets an environment variable for one test and puts the old value back.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  // A nullptr value unsets the variable; old stays empty when the name was unset, so the
  // destructor unsets it again.
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* was = std::getenv(name.c_str())) old = was;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(HttpClient, AProxyTunnelsAnswerIsNeverTakenForTheServers) {
  // A proxy that grants the tunnel and then hangs up before any TLS.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, read back below to build the proxy URL.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  std::string connect_line;
  // Reads one request head, keeps its first word and answers 200; the socket then closes as the
  // thread ends, before any TLS.
  std::thread proxy([&] {
    boost::asio::ip::tcp::socket socket(io);
    acceptor.accept(socket);
    boost::asio::streambuf request;
    boost::asio::read_until(socket, request, "\r\n\r\n");
    std::istream(&request) >> connect_line;
    boost::asio::write(socket, boost::asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  // Both spellings are set and the other proxy variables cleared, so settings already in the
  // environment can't change the route.
  ScopedEnv https_proxy("https_proxy", proxy_url.c_str()), upper("HTTPS_PROXY", proxy_url.c_str());
  ScopedEnv all_proxy("ALL_PROXY", nullptr), no_proxy("no_proxy", nullptr), no_proxy_upper("NO_PROXY", nullptr);

  HttpClient client(HttpClient::Options{.timeout = 5s});
  std::vector<int> heads;
  // Port 9 on the target is never dialled directly; the request reaches it only through the
  // proxy's CONNECT.
  auto answer = client.stream(HttpRequest{.url = "https://127.0.0.1:9/api/portal/me"},
                              {[&](const HttpHead& head) {
                                 heads.push_back(head.status);
                                 return true;
                               },
                               [](std::string_view) { return true; }});
  proxy.join();
  EXPECT_EQ(connect_line, "CONNECT");
  ASSERT_FALSE(answer);
  // The tunnel breaking before TLS must surface as a connect error, with the proxy's 200 kept from
  // the head handler.
  EXPECT_EQ(answer.error().kind, HttpErrorKind::connect) << answer.error().detail;
  EXPECT_TRUE(heads.empty()) << "the proxy's 200 reached the caller as the answer";
}

}  // namespace
}  // namespace vorn
