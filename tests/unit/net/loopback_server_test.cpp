#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/loopback_address.hpp"
#include "net/loopback_server.hpp"
#include "net/view_folder.hpp"
#include "support/eventually.hpp"
#include "support/idle_connections.hpp"
#include "support/raw_http.hpp"

namespace vorn {
namespace {

TEST(LoopbackServer, ListensOnDistinctFreePortsOfIpv4LoopbackOnly) {
  auto endpoints = bind_loopback_server();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].address().to_string(), "127.0.0.1");
  EXPECT_EQ(endpoints[0].port(), 0);

  auto handler = [](const ServerRequest&) { return ServerResponse::text(200, "hi"); };
  auto first = LoopbackServer::start(handler);
  auto second = LoopbackServer::start(handler);
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)->port(), 0);
  EXPECT_NE((*first)->port(), (*second)->port());
  EXPECT_EQ((*first)->origin(), "http://127.0.0.1:" + std::to_string((*first)->port()));

  HttpClient client;
  EXPECT_TRUE(client.send(HttpRequest{.url = (*first)->origin() + "/"}));
  // Not reachable over IPv6 loopback.
  auto v6 = client.send(HttpRequest{.url = "http://[::1]:" + std::to_string((*first)->port()) + "/"});
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().kind, HttpErrorKind::connect);
}

TEST(LoopbackServer, KeepsConnectionsAliveAndStopsWithAnOpenStream) {
  auto server = *LoopbackServer::start([](const ServerRequest& request) {
    if (request.path() == "/forever") {
      ServerResponse r;
      r.stream = [](BodyWriter& out) {
        while (out.write("x") && out.sleep_for(std::chrono::milliseconds(10))) {
        }
      };
      return r;
    }
    return ServerResponse::json(200, {{"got", request.body}});
  });
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    auto answer = client.send(HttpRequest{.method = "POST", .url = server->origin() + "/", .body = "b"});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"got":"b"})");
  }
  std::thread reader([&] {
    auto ended = client.stream(HttpRequest{.url = server->origin() + "/forever"},
                               {nullptr, [](std::string_view) { return true; }});
    // Ending the server ends the stream (cleanly, or as a drop).
    EXPECT_TRUE(ended || ended.error().kind == HttpErrorKind::dropped);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server->stop();  // must not hang on the open stream
  reader.join();
}

TEST(ViewFolder, ClearRemovesTheFolderAndIgnoresAMissingOne) {
  auto cache = std::filesystem::temp_directory_path() / ("vorn-view-" + std::to_string(::getpid()));
  std::filesystem::create_directories(cache / "view" / "deep");
  std::ofstream(cache / "view" / "deep" / "f.txt") << "x";
  std::ofstream(cache / "keep.txt") << "y";
  clear_view_folder(cache);
  EXPECT_FALSE(std::filesystem::exists(cache / "view"));
  EXPECT_TRUE(std::filesystem::exists(cache / "keep.txt"));
  clear_view_folder(cache);  // nothing left: no error, nothing else touched
  EXPECT_TRUE(std::filesystem::exists(cache / "keep.txt"));
  std::filesystem::remove_all(cache);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(LoopbackServer, AnswersExpectContinueBeforeReadingTheBody) {
  auto server = *LoopbackServer::start(
      [](const ServerRequest& request) { return ServerResponse::text(200, "got " + request.body); });
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), server->port()});
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(head));
  std::string interim(25, '\0');
  boost::asio::read(socket, boost::asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  boost::asio::write(socket, boost::asio::buffer(std::string("body")));
  std::string rest;
  boost::system::error_code ec;
  char chunk[512];
  while (std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec)) rest.append(chunk, n);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(rest.ends_with("got body"));
}

TEST(LoopbackServer, ItsSocketsAreClosedOnExec) {
  auto server = *LoopbackServer::start([](const ServerRequest&) {
    ServerResponse r;
    r.stream = [](BodyWriter& out) { out.sleep_for(std::chrono::seconds(30)); };
    return r;
  });
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), server->port()});
  boost::asio::write(socket, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  char head[12];
  boost::asio::read(socket, boost::asio::buffer(head));  // the connection is being served now

  auto sockets = testing::sockets_on_port(server->port());
  ASSERT_EQ(sockets.size(), 2u);  // the listener and the accepted connection
  for (int fd : sockets) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  server->stop();
}

TEST(LoopbackServer, AnAnswerHttpCannotCarryBecomesA500AndTheServerLivesOn) {
  auto server = *LoopbackServer::start([](const ServerRequest& request) {
    if (request.path() == "/no-content") return ServerResponse::text(204, "a body where none may be");
    if (request.path() == "/status") return ServerResponse::text(1000, "x");
    return ServerResponse::text(200, "fine");
  });
  HttpClient client;
  for (std::string path : {"/no-content", "/status"}) {
    auto answer = client.send(HttpRequest{.url = server->origin() + path});
    ASSERT_TRUE(answer) << path << ": " << answer.error().detail;
    EXPECT_EQ(answer->status, 500) << path;
  }
  auto after = client.send(HttpRequest{.url = server->origin() + "/"});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "fine");
}

using testing::raw_exchange;
using testing::raw_exchange_until_closed;

TEST(LoopbackServer, ServesOnlyTheAllowedHostNamesWithItsPort) {
  std::atomic<int> handled = 0;
  auto server = *LoopbackServer::start(
      [&](const ServerRequest&) {
        ++handled;
        return ServerResponse::text(200, "served");
      },
      LoopbackServerOptions{.host_names = {"127.0.0.1", "localhost"}});
  const std::string port = std::to_string(server->port());
  const std::string other = std::to_string(server->port() == 65535 ? 1 : server->port() + 1);
  struct Case {
    std::string host_lines;
    bool served;
  };
  const std::vector<Case> cases{
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: localhost:" + port + "\r\n", true},
      {"hOsT: LocalHost:" + port + "\r\n", true},
      {"Host: localhost:" + other + "\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: rebound.example:" + port + "\r\n", false},
      {"Host: 127.0.0.1:" + port + ".\r\n", false},
      {"Host: localhost.:" + port + "\r\n", false},
      {"", false},
      {"Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", false},
  };
  int expected_handled = 0;
  for (const auto& c : cases) {
    const std::string answer =
        raw_exchange(server->port(), "GET / HTTP/1.1\r\n" + c.host_lines + "Connection: close\r\n\r\n");
    if (c.served) {
      ++expected_handled;
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << c.host_lines << answer;
      EXPECT_TRUE(answer.ends_with("served")) << c.host_lines;
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << c.host_lines << answer;
    }
    EXPECT_EQ(handled.load(), expected_handled) << c.host_lines;
  }

  // Through an ordinary client: the address's own host passes, a forged one does not.
  HttpClient client;
  auto plain = client.send(HttpRequest{.url = "http://localhost:" + port + "/"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  auto forged = client.send(HttpRequest{.url = server->origin() + "/"}.header("Host", "attacker.example:" + port));
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
}

TEST(LoopbackServer, RefusesABodyOverItsLimitUnread) {
  std::atomic<int> handled = 0;
  auto server = *LoopbackServer::start(
      [&](const ServerRequest& request) {
        ++handled;
        return ServerResponse::text(200, "got " + std::to_string(request.body.size()));
      },
      LoopbackServerOptions{.max_body = 16, .too_large = ServerResponse::json(413, {{"error", "too large"}})});
  auto post = [&](const std::string& framing, const std::string& body) {
    return raw_exchange(server->port(), "POST / HTTP/1.1\r\nHost: x\r\n" + framing + "Connection: close\r\n\r\n" + body);
  };
  EXPECT_TRUE(post("Content-Length: 16\r\n", std::string(16, 'a')).ends_with("got 16"));
  EXPECT_TRUE(post("Transfer-Encoding: chunked\r\n", "10\r\n" + std::string(16, 'a') + "\r\n0\r\n\r\n")
                  .ends_with("got 16"));
  EXPECT_EQ(handled.load(), 2);

  const std::string refused = "HTTP/1.1 413 Payload Too Large\r\n";
  std::string by_length = post("Content-Length: 17\r\n", std::string(17, 'a'));
  EXPECT_TRUE(by_length.starts_with(refused)) << by_length;
  EXPECT_TRUE(by_length.ends_with(R"({"error":"too large"})")) << by_length;
  // Chunked: counted as it arrives.
  EXPECT_TRUE(post("Transfer-Encoding: chunked\r\n", "8\r\naaaaaaaa\r\n9\r\naaaaaaaaa\r\n0\r\n\r\n").starts_with(refused));
  // A client that waits for the go-ahead gets the refusal instead.
  std::string asked = post("Content-Length: 1000000\r\nExpect: 100-continue\r\n", "");
  EXPECT_TRUE(asked.starts_with(refused)) << asked;
  EXPECT_EQ(asked.find("100 Continue"), std::string::npos);
  EXPECT_EQ(handled.load(), 2);
}

TEST(LoopbackServer, RefusesAGetOrHeadThatAnnouncesABodyFromItsHead) {
  std::atomic<int> handled = 0;
  auto server = *LoopbackServer::start([&](const ServerRequest&) {
    ++handled;
    return ServerResponse::text(200, "served");
  });
  struct Case {
    std::string request;
    bool refused;
  };
  // The bodies are never sent: the answer comes from the head alone.
  const std::vector<Case> cases{
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", true},
      {"HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nConnection: close\r\n\r\nb", false},
  };
  int expected_handled = 0;
  for (const auto& c : cases) {
    auto answer = raw_exchange_until_closed(server->port(), c.request);
    ASSERT_TRUE(answer) << c.request;
    if (c.refused) {
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.request << *answer;
    } else {
      ++expected_handled;
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << c.request << *answer;
    }
    EXPECT_EQ(handled.load(), expected_handled) << c.request;
  }
}

// The next request on a connection may be waiting in the socket before its
// answer has gone out: it is read then, on the network thread and after a
// pool thread alike, not left until the peer sends more.
TEST(LoopbackServer, ARequestSentWhileTheLastIsAnsweredIsServed) {
  for (const bool quick : {true, false}) {
    std::atomic<bool> answering_first = false;
    std::atomic<bool> second_sent = false;
    auto server = *LoopbackServer::start(
        [&](const ServerRequest& request) {
          if (request.path() == "/first") {
            answering_first = true;
            testing::eventually([&] { return second_sent.load(); });
          }
          return ServerResponse::text(200, std::string(request.path()));
        },
        LoopbackServerOptions{.head_deadline = std::chrono::seconds(30), .quick_handler = quick});
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), server->port()});
    boost::asio::write(socket, boost::asio::buffer(std::string("GET /first HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_TRUE(testing::eventually([&] { return answering_first.load(); })) << quick;
    boost::asio::write(socket,
                       boost::asio::buffer(std::string("GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    second_sent = true;
    std::string both;
    boost::system::error_code ec;
    char chunk[4096];
    while (std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec)) both.append(chunk, n);
    EXPECT_TRUE(both.starts_with("HTTP/1.1 200 OK\r\n")) << quick << both;
    EXPECT_TRUE(both.ends_with("\r\n\r\n/second")) << quick << both;
  }
}

// A request's place is given back however its connection ends. Here the
// peer sends its next request with the first and shuts its sending side once
// the first is answered: that ends the connection while its pool thread is
// still at work, and the request already read behind it must not take a
// place nobody gives back.
TEST(LoopbackServer, APlaceIsGivenBackWhenThePeerHalfClosesBehindAPipelinedRequest) {
  auto server = *LoopbackServer::start(
      [](const ServerRequest& request) {
        if (request.path() != "/first") return ServerResponse::text(200, "served");
        ServerResponse r;
        // Answers at once, then holds on to its own work until the request is
        // stopped, as a relay holds its upstream.
        r.later = [](AnswerWriter& out) {
          out.answer(ServerResponse::text(200, "first"));
          out.sleep_for(std::chrono::minutes(10));
        };
        return r;
      },
      LoopbackServerOptions{.max_requests = 1});
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), server->port()});
  boost::asio::write(socket,
                     boost::asio::buffer(std::string("GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string answer;
  char chunk[512];
  boost::system::error_code ec;
  while (!answer.ends_with("\r\n\r\nfirst") && !ec) answer.append(chunk, socket.read_some(boost::asio::buffer(chunk), ec));
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  while (!ec) socket.read_some(boost::asio::buffer(chunk), ec);  // until the server ends it

  HttpClient client;
  auto next = client.send(HttpRequest{.url = server->origin() + "/"});
  ASSERT_TRUE(next) << next.error().detail;
  EXPECT_EQ(next->status, 200) << next->body;
}

TEST(LoopbackServer, AnswersHeadWithTheHeadOfTheAnswerAndKeepsTheConnection) {
  auto server = *LoopbackServer::start([](const ServerRequest& request) {
    return ServerResponse::text(200, request.method == "HEAD" ? "twelve bytes" : "body");
  });
  // Pipelined: had the HEAD answer carried a body, it would stand before the second status line.
  std::string both = raw_exchange(server->port(),
                              "HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto second = both.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << both;
  std::string head = both.substr(0, second);
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_NE(ascii_lower(head).find("content-length: 12\r\n"), std::string::npos) << head;
  EXPECT_TRUE(both.ends_with("\r\n\r\nbody")) << both;
}

using namespace std::chrono_literals;

TEST(LoopbackServer, DropsAConnectionWhoseHeadOrBodyStallsPastItsDeadline) {
  std::atomic<int> handled = 0;
  auto server = *LoopbackServer::start(
      [&](const ServerRequest&) {
        ++handled;
        return ServerResponse::text(200, "served");
      },
      LoopbackServerOptions{.head_deadline = 300ms, .gap_deadline = 300ms});
  const std::vector<std::pair<std::string, std::string>> cases{
      {"nothing at all", ""},
      {"a head that never ends", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"a body that stops", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"},
      {"a chunked body that stops", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
  };
  for (const auto& [what, bytes] : cases) {
    auto answer = raw_exchange_until_closed(server->port(), bytes);
    ASSERT_TRUE(answer) << what << ": still open long after the deadline";
    EXPECT_EQ(*answer, "") << what;
  }
  EXPECT_EQ(handled.load(), 0);
  // A whole request after an earlier one on the same connection: the deadline restarts with each head.
  auto both = raw_exchange_until_closed(
      server->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->ends_with("served")) << *both;
  EXPECT_EQ(handled.load(), 2);
}

TEST(LoopbackServer, ARequestWhoseThreadCannotStartIsA503AndTheServerGoesOn) {
  std::atomic<int> failures_left = 1;
  auto server = *LoopbackServer::start([](const ServerRequest&) { return ServerResponse::text(200, "served"); },
                                       LoopbackServerOptions{.start_thread = [&](std::function<void()> job) {
                                         if (failures_left-- > 0)
                                           throw std::system_error(EAGAIN, std::generic_category(), "no thread");
                                         return std::thread(std::move(job));
                                       }});
  HttpClient client;
  auto refused = client.send(HttpRequest{.url = server->origin() + "/"});
  ASSERT_TRUE(refused) << refused.error().detail;
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "busy");
  auto served = client.send(HttpRequest{.url = server->origin() + "/"});
  ASSERT_TRUE(served) << served.error().detail;
  EXPECT_EQ(served->body, "served");
}

// Past the cap, the connection that has waited longest for its next request
// makes room, and the one that came last is kept; a newcomer is served and
// idle connections cost no threads. Heads are given far longer than the test
// runs, so only the room-making ends a connection here.
TEST(LoopbackServer, AtTheCapTheConnectionIdleLongestMakesRoomForANewcomer) {
  constexpr std::size_t kCap = 4;
  auto server = *LoopbackServer::start(
      [](const ServerRequest&) { return ServerResponse::text(200, "served"); },
      LoopbackServerOptions{.max_connections = kCap, .max_requests = 2, .head_deadline = std::chrono::hours(1)});
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), server->port()};
  boost::asio::ip::tcp::socket earliest(io);
  earliest.connect(endpoint);
  boost::asio::write(earliest, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string answer;
  char chunk[512];
  while (!answer.ends_with("served")) answer.append(chunk, earliest.read_some(boost::asio::buffer(chunk)));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK"));

  const int threads_before = testing::thread_count();
  testing::IdleConnections idle(server->port(), 50);
  ASSERT_EQ(idle.size(), 50u);
  boost::asio::ip::tcp::socket latest(io);
  latest.connect(endpoint);
  ASSERT_TRUE(testing::eventually([&] { return testing::sockets_on_port(server->port()).size() >= kCap + 1; }));
  HttpClient client;
  auto newcomer = client.send(HttpRequest{.url = server->origin() + "/"});
  ASSERT_TRUE(newcomer) << newcomer.error().detail;
  EXPECT_EQ(newcomer->status, 200);
  // Ended to make room before the newcomer was taken in.
  auto ended = [](boost::asio::ip::tcp::socket& socket) {
    pollfd state{socket.native_handle(), POLLIN, 0};
    return ::poll(&state, 1, 0) == 1;  // its end (or a reset) has come; it was sent nothing else
  };
  EXPECT_TRUE(testing::eventually([&] { return ended(earliest); })) << "the connection idle longest was kept";
  EXPECT_FALSE(ended(latest)) << "the connection that came last was ended";
  // And the listener, and one connection ended to make room but not yet closed.
  EXPECT_LE(testing::sockets_on_port(server->port()).size(), kCap + 2);
  EXPECT_LE(testing::thread_count(), threads_before + 2) << "idle connections cost threads";
}

// A connection's state as its peer sees it (TCP_CLOSE once reset).
int peer_state(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_state : -1;
}

int connected_to(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A peer that does not take its answer or send its body is reset: it learns
// at once, and the answer it left does not stay queued in the kernel behind
// a closing that cannot be delivered.
TEST(LoopbackServer, APeerThatKeepsTheServerWaitingIsReset) {
  constexpr std::uint64_t kSize = 1ull << 30;  // sparse: far past any socket buffer
  UniqueFd file(::memfd_create("answer", MFD_CLOEXEC));
  ASSERT_TRUE(file);
  ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(kSize)), 0);
  auto body = std::make_shared<const UniqueFd>(std::move(file));
  auto server = *LoopbackServer::start(
      [body](const ServerRequest& request) {
        ServerResponse r;
        if (request.path() == "/file") {
          r.file = FileBody{body, kSize};
        } else {
          r.stream = [](BodyWriter& out) {
            const std::string piece(64 << 10, 'x');
            for (int i = 0; i < 1024 && out.write(piece); ++i) {
            }
          };
        }
        return r;
      },
      {.gap_deadline = 300ms, .body_deadline = 300ms, .rate_grace = 300ms, .quick_handler = true});
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a file answer never taken", "GET /file HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a streamed answer never taken", "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a body that stops", "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    const int fd = connected_to(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    int state = -1;
    EXPECT_TRUE(testing::eventually([&] { return (state = peer_state(fd)) == TCP_CLOSE; }))
        << "not reset; the peer's connection is in state " << state;
    ::close(fd);
  }
}

// Sends the bytes and reads to the end: what came, and whether the end was a reset.
std::pair<std::string, bool> read_to_end(std::uint16_t port, const std::string& bytes) {
  const int fd = connected_to(port);
  if (fd < 0) return {"", false};
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const bool reset = n < 0 && errno == ECONNRESET;
    ::close(fd);
    return {out, reset};
  }
}

// Streams "first second" for any path but /cut, which breaks off after "first ".
std::unique_ptr<LoopbackServer> server_whose_cut_answer_breaks_off() {
  return *LoopbackServer::start([](const ServerRequest& request) {
    ServerResponse r;
    const bool cut = request.path() == "/cut";
    r.stream = [cut](BodyWriter& out) {
      out.write("first ");
      if (cut) return out.fail();
      out.write("second");
    };
    return r;
  });
}

// HTTP/1.0 has no chunks: a body without a length ends with the connection,
// so one that breaks off must end it with a reset, not as if it were whole.
TEST(LoopbackServer, AStreamedAnswerThatBreaksOffForHttp10EndsWithAReset) {
  auto server = server_whose_cut_answer_breaks_off();
  const auto [whole, whole_reset] = read_to_end(server->port(), "GET /whole HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(whole.ends_with("\r\n\r\nfirst second")) << whole;
  EXPECT_FALSE(whole_reset) << "a whole answer ended with a reset";
  const auto [cut, cut_reset] = read_to_end(server->port(), "GET /cut HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(cut.ends_with("\r\n\r\nfirst ")) << cut;
  EXPECT_TRUE(cut_reset) << "an answer that broke off ended as if whole";
}

// A transfer coding the server does not decode would leave the body's end
// unknown: its bytes would be read as the next request, or the body framed
// by a length its sender did not mean.
TEST(LoopbackServer, ATransferCodingNotEndingInChunkedIs400AndEndsTheConnection) {
  std::atomic<int> handled = 0;
  auto server = *LoopbackServer::start([&](const ServerRequest& request) {
    ++handled;
    return ServerResponse::text(200, "got " + request.body);
  });
  const std::vector<std::pair<std::string, std::string>> refused{
      {"gzip alone", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"gzip with a length", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd"},
      {"chunked, then gzip",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"},
  };
  for (const auto& [what, bytes] : refused) {
    SCOPED_TRACE(what);
    auto answer = raw_exchange_until_closed(server->port(), bytes);
    ASSERT_TRUE(answer) << "the connection stayed open";
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 400")) << *answer;
    EXPECT_EQ(answer->find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << *answer;
  }
  EXPECT_EQ(handled.load(), 0);
  auto chunked = raw_exchange_until_closed(
      server->port(),
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n4\r\nabcd\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked->ends_with("got abcd")) << *chunked;
}

// A streamed answer keeps the connection when it ends properly; cut off, it
// ends the connection without its last chunk, and without the "connection:
// close" that would let a client take the end of the connection for the end of the answer.
TEST(LoopbackServer, AStreamedAnswerThatBreaksOffEndsWithoutItsLastChunk) {
  auto server = server_whose_cut_answer_breaks_off();
  auto answer = raw_exchange_until_closed(
      server->port(), "GET /whole HTTP/1.1\r\nHost: x\r\n\r\nGET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(answer);
  const auto second = answer->find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << "the whole answer did not keep the connection: " << *answer;
  const std::string whole = answer->substr(0, second), cut = answer->substr(second);
  EXPECT_TRUE(whole.ends_with("6\r\nsecond\r\n0\r\n\r\n")) << whole;
  EXPECT_TRUE(cut.ends_with("6\r\nfirst \r\n")) << cut;
  for (const std::string& one : {whole, cut}) {
    EXPECT_NE(ascii_lower(one).find("transfer-encoding: chunked\r\n"), std::string::npos) << one;
    EXPECT_EQ(ascii_lower(one).find("connection: close"), std::string::npos) << one;
  }
}

}  // namespace
}  // namespace vorn
