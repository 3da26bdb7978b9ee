#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

// Every socket of ours that listens on or serves the port, as descriptors.
std::vector<int> server_side_sockets(std::uint16_t port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) found.push_back(fd);
  }
  return found;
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

  auto sockets = server_side_sockets(server->port());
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

}  // namespace
}  // namespace vorn
