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

#include <algorithm>
#include <chrono>
#include <cstring>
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

// Another process that first holds `non_readers` requests whose answers it
// never reads, then `dribblers` requests whose bodies come a byte a second;
// every connection the server ends is opened again at once, so the load never
// lets up.
class SlowPeers {
 public:
  SlowPeers(std::uint16_t port, std::size_t non_readers, std::size_t dribblers, const std::string& unread_request,
            const std::string& dribble_head) {
    // Allocated before the fork: the child only makes system calls.
    std::vector<pollfd> fds(non_readers + dribblers, pollfd{-1, 0, 0});
    std::vector<char> answer_begun(non_readers, 0);
    const std::string dribble_request = dribble_head + "x";
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      const auto is_dribbler = [&](std::size_t i) { return i >= non_readers; };
      const auto open_one = [&](std::size_t i) {
        if (fds[i].fd >= 0) ::close(fds[i].fd);
        while ((fds[i].fd = connect_to(port)) < 0) {
        }
        // A dribbler's answer ends its request; a non-reader looks for the head
        // of its answer, and once that has come only for the end of its connection.
        fds[i].events = is_dribbler(i) ? POLLIN : POLLIN | POLLRDHUP;
        send_all(fds[i].fd, is_dribbler(i) ? dribble_request : unread_request);
        if (!is_dribbler(i)) answer_begun[i] = 0;
      };
      const auto begun = [&] { return std::count(answer_begun.begin(), answer_begun.end(), 1); };

      for (std::size_t i = 0; i < non_readers; ++i) open_one(i);
      while (begun() < static_cast<std::ptrdiff_t>(non_readers)) {
        ::poll(fds.data(), non_readers, -1);
        for (std::size_t i = 0; i < non_readers; ++i) {
          if (fds[i].revents == 0) continue;
          char head[12];
          const ssize_t n = ::recv(fds[i].fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
          if (!(fds[i].revents & (POLLRDHUP | POLLERR | POLLHUP)) && n == sizeof head &&
              std::memcmp(head, "HTTP/1.1 200", sizeof head) == 0) {
            answer_begun[i] = 1;
            fds[i].events = POLLRDHUP;
          } else if (n == sizeof head || n == 0 || (fds[i].revents & (POLLRDHUP | POLLERR | POLLHUP))) {
            open_one(i);  // refused or ended: asked again
          }
        }
      }
      // Every place is held by a request whose answer is not taken.
      for (std::size_t i = non_readers; i < fds.size(); ++i) open_one(i);
      (void)::write(ready[1], "x", 1);

      auto next_drip = std::chrono::steady_clock::now() + 1s;
      for (;;) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_drip - std::chrono::steady_clock::now());
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        if (std::chrono::steady_clock::now() >= next_drip) {
          for (std::size_t i = non_readers; i < fds.size(); ++i) send_all(fds[i].fd, "x");
          next_drip += 1s;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          open_one(i);
          if (!is_dribbler(i)) fds[i].events = POLLRDHUP;
        }
      }
    }
    ::close(ready[1]);
    ready_.reset(ready[0]);
  }
  ~SlowPeers() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SlowPeers(const SlowPeers&) = delete;
  SlowPeers& operator=(const SlowPeers&) = delete;

  // True once every non-reader has had the head of its answer (so the
  // server's places were theirs) and every dribbler has sent its head and a
  // first byte of its body.
  bool in_place(std::chrono::milliseconds limit) {
    pollfd ready{ready_.get(), POLLIN, 0};
    char c;
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1 && ::read(ready_.get(), &c, 1) == 1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd ready_;
};

// Asks for `target` on a connection of its own and reads nothing: true once
// the server, alone on `port`, has begun the answer and let go of the connection.
bool dropped_when_not_read(std::uint16_t port, const std::string& target) {
  const UniqueFd fd(connect_to(port));
  if (!fd) return false;
  send_all(fd.get(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  pollfd answer{fd.get(), POLLIN, 0};
  if (::poll(&answer, 1, 60'000) != 1) return false;
  return testing::eventually([&] { return testing::sockets_on_port(port).size() == 1; }, 60s);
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

// The places are all held first by answers nobody takes, then bodies are
// dripped into them; the deadlines are long, so a place changes hands only
// for a newcomer: to it from an answer not taken, or from a body that has not
// come on for the (short) grace.
TEST(SlowPeers, AGetIsAnsweredWhileAnotherProcessDripsBodiesAndReadsNoAnswers) {
  constexpr std::size_t kPlaces = 16;
  auto server = blocking_server({.max_requests = kPlaces, .gap_deadline = 3600s, .body_deadline = 3600s,
                                 .rate_grace = 2s});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  SlowPeers peers(server->port(), kPlaces, kPlaces, "GET /large HTTP/1.1\r\n" + host + "\r\n",
                  "POST /upload HTTP/1.1\r\n" + host + "Content-Length: 65536\r\n\r\n");
  ASSERT_TRUE(peers.in_place(60s)) << "the server never began an answer for each of its places";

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
