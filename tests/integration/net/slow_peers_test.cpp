// The loopback server against peers that keep it waiting, from another
// process as another local user's program would: bodies dripped a byte at a
// time, answers never read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "net/loopback_server.hpp"
#include "support/eventually.hpp"
#include "support/idle_connections.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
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

void send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Another process holding `dribblers` requests whose bodies come one byte a
// second and `non_readers` requests whose answers it never reads; every one
// the server ends is opened again at once, so the load never lets up.
class SlowPeers {
 public:
  SlowPeers(std::uint16_t port, std::size_t dribblers, std::size_t non_readers, const std::string& dribble_head,
            const std::string& unread_request) {
    std::vector<pollfd> fds(dribblers + non_readers);  // allocated before the fork: the child only makes system calls
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      auto open_one = [&](std::size_t i) {
        const bool dribbler = i < dribblers;
        fds[i].fd = connect_to(port);
        // A dribbler's answer ends its request; a non-reader only looks for the end of its connection.
        fds[i].events = dribbler ? POLLIN : POLLRDHUP;
        send_all(fds[i].fd, dribbler ? dribble_head : unread_request);
      };
      for (std::size_t i = 0; i < fds.size(); ++i) open_one(i);
      (void)::write(ready[1], "x", 1);
      for (;;) {
        if (::poll(fds.data(), fds.size(), 1000) == 0) {
          for (std::size_t i = 0; i < dribblers; ++i) send_all(fds[i].fd, "x");
          continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          ::close(fds[i].fd);
          open_one(i);
        }
      }
    }
    ::close(ready[1]);
    char c;
    (void)::read(ready[0], &c, 1);
    ::close(ready[0]);
  }
  ~SlowPeers() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SlowPeers(const SlowPeers&) = delete;
  SlowPeers& operator=(const SlowPeers&) = delete;

 private:
  pid_t pid_ = -1;
};

// Asks for `target` on a connection of its own and reads nothing: true once
// the server, alone on `port`, has taken the connection in and let go of it.
bool dropped_when_not_read(std::uint16_t port, const std::string& target) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const bool taken_in = testing::eventually([&] { return testing::sockets_on_port(port).size() == 2; });
  const bool dropped =
      taken_in && testing::eventually([&] { return testing::sockets_on_port(port).size() == 1; }, 60s);
  ::close(fd);
  return dropped;
}

// A server whose handlers block (so every request takes one of its places):
// "/large" streams 64 MiB, "/upload" takes a body, "/" answers at once.
std::unique_ptr<LoopbackServer> blocking_server(LoopbackServerOptions options = {}) {
  return std::move(*LoopbackServer::start(
      [](const ServerRequest& request) {
        if (request.path() == "/large") {
          ServerResponse r;
          r.stream = [](BodyWriter& out) {
            const std::string piece(64 << 10, 'x');
            for (int i = 0; i < 1024 && out.write(piece); ++i) {
            }
          };
          return r;
        }
        if (request.path() == "/upload") return ServerResponse::text(200, "got " + std::to_string(request.body.size()));
        return ServerResponse::text(200, "served");
      },
      std::move(options)));
}

TEST(SlowPeers, AGetIsAnsweredWhileAnotherProcessDripsBodiesAndReadsNoAnswers) {
  ASSERT_TRUE(testing::allow_open_files(1024));
  auto server = blocking_server();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  constexpr std::size_t kDribblers = 64, kNonReaders = 70;
  SlowPeers peers(server->port(), kDribblers, kNonReaders,
                  "POST /upload HTTP/1.1\r\n" + host + "Content-Length: 65536\r\n\r\nx",
                  "GET /large HTTP/1.1\r\n" + host + "\r\n");
  // The server has taken them all in (and the listener).
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::sockets_on_port(server->port()).size() > kDribblers + kNonReaders; }, 30s));

  // Each try is a new request; one answered "busy" while the peers reconnect
  // is tried again, but the server must not stay shut.
  HttpClient client;
  std::string last;
  const bool answered = testing::eventually(
      [&] {
        auto answer = client.send(HttpRequest{.url = server->origin() + "/", .timeout = 30s, .fresh_connection = true});
        last = answer ? std::to_string(answer->status) + " " + answer->body : answer.error().detail;
        return answer && answer->status == 200 && answer->body == "served";
      },
      30s);
  EXPECT_TRUE(answered) << "last answer: " << last;
}

TEST(SlowPeers, ABodyPastItsTotalDeadlineAndAnAnswerNotTakenEndTheirConnections) {
  auto server = blocking_server({.gap_deadline = 3600s, .body_deadline = 300ms, .rate_grace = 300ms});
  // One byte each 20 ms keeps well inside the gap, never inside the total.
  const int dribbler = connect_to(server->port());
  ASSERT_GE(dribbler, 0);
  send_all(dribbler, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n");
  pollfd ended{dribbler, POLLRDHUP, 0};
  bool dropped = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!dropped && std::chrono::steady_clock::now() < until) {
    send_all(dribbler, "x");
    dropped = ::poll(&ended, 1, 20) > 0;
  }
  ::close(dribbler);
  EXPECT_TRUE(dropped) << "a body dripped at a byte every 20 ms was never ended";

  // An answer nobody reads: the server lets go of the connection once the
  // peer's pace has run out, though no gap deadline would end it (the peer
  // cannot see the end while the bytes before it wait unread).
  EXPECT_TRUE(dropped_when_not_read(server->port(), "/large")) << "an answer never taken kept its connection";
}

// A file's answer goes out from the network thread, a bounded piece at a
// time: a peer that takes none of it still loses its connection to its pace.
TEST(SlowPeers, AFileAnswerNotTakenEndsItsConnection) {
  constexpr std::uint64_t kSize = 1ull << 30;  // sparse: far past any socket buffer
  UniqueFd file(::memfd_create("answer", MFD_CLOEXEC));
  ASSERT_TRUE(file);
  ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(kSize)), 0);
  auto body = std::make_shared<const UniqueFd>(std::move(file));
  auto server = std::move(*LoopbackServer::start(
      [body](const ServerRequest&) {
        ServerResponse r;
        r.file = FileBody{body, kSize};
        return r;
      },
      {.rate_grace = 300ms, .quick_handler = true}));

  EXPECT_TRUE(dropped_when_not_read(server->port(), "/")) << "a file answer never taken kept its connection";
}

}  // namespace
}  // namespace vorn
