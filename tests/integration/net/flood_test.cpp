// The loopback server under a flood from another local user: thousands of
// connections held open or answers never read, each one the server ends
// opened again at once. A person's own requests must still be answered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/loopback_server.hpp"
#include "support/eventually.hpp"
#include "support/idle_connections.hpp"
#include "support/ordinary_user.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Raises the open-file limit to `wanted`, the hard one too where allowed (root).
bool open_files_up_to(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return true;
  }
  return testing::allow_open_files(wanted);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Another local user's program (uid 65534 when the test runs as root, else
// another process): `count` connections, each sending `request` (none when
// empty) and never reading; every one the server ends is opened again at once.
class Flood {
 public:
  Flood(std::uint16_t port, std::size_t count, const std::string& request) {
    std::vector<pollfd> fds(count);  // allocated before the fork: the child only makes system calls
    std::vector<bool> sent(count);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      if (testing::can_act_as_ordinary_user() &&
          (::setgroups(0, nullptr) != 0 || ::setgid(testing::kOrdinaryUser) != 0 ||
           ::setuid(testing::kOrdinaryUser) != 0))
        ::_exit(2);
      const sockaddr_in address = loopback(port);
      auto open_one = [&](std::size_t i) {
        // Not blocking: with the listen queue full the system completes it later.
        fds[i].fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fds[i].fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        sent[i] = request.empty();
        // Writable once connected; the end of the connection (reset or
        // closed) is reported whatever is asked for.
        fds[i].events = sent[i] ? POLLRDHUP : POLLOUT;
      };
      for (std::size_t i = 0; i < fds.size(); ++i) open_one(i);
      (void)::write(ready[1], "x", 1);
      for (;;) {
        if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          const short seen = fds[i].revents;
          if (seen == 0) continue;
          if (!(seen & (POLLERR | POLLHUP | POLLRDHUP)) && !sent[i]) {
            (void)::send(fds[i].fd, request.data(), request.size(), MSG_NOSIGNAL);
            sent[i] = true;
            fds[i].events = POLLRDHUP;
            continue;
          }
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
  ~Flood() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

 private:
  pid_t pid_ = -1;
};

struct Asked {
  std::string answer;    // all that came before the connection ended
  bool first_try = false;  // taken in on its first try: a refused one is tried again a second or more later
};

// A person's GET on a connection of its own, read to the end of the connection.
Asked ask(std::uint16_t port) {
  Asked asked;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return asked;
  }
  tcp_info info{};
  socklen_t size = sizeof info;
  asked.first_try = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_total_retrans == 0;
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Bounded, so that a server that never answers fails the test instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      asked.answer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return asked;
}

bool served(const Asked& asked) { return asked.answer.starts_with("HTTP/1.1 200") && asked.answer.ends_with("served"); }

// "/large" is a file far larger than any socket buffer, "/" a short text.
std::unique_ptr<LoopbackServer> file_server(LoopbackServerOptions options) {
  constexpr std::uint64_t kSize = 1ull << 30;  // sparse
  UniqueFd file(::memfd_create("large", MFD_CLOEXEC));
  if (!file || ::ftruncate(file.get(), static_cast<off_t>(kSize)) != 0) return nullptr;
  auto body = std::make_shared<const UniqueFd>(std::move(file));
  options.quick_handler = true;
  auto server = LoopbackServer::start(
      [body](const ServerRequest& request) {
        if (request.path() != "/large") return ServerResponse::text(200, "served");
        ServerResponse r;
        r.file = FileBody{body, kSize};
        return r;
      },
      std::move(options));
  return server ? std::move(*server) : nullptr;
}

// At the cap, the connections that have kept the server waiting longest make
// room; a person's new one, in its first moments, is the last to go.
TEST(Flood, EveryGetIsAnsweredWhileAnotherUserHoldsTwoThousandAnswersUnread) {
  ASSERT_TRUE(open_files_up_to(8192));
  constexpr std::size_t kCap = 256;
  auto server = file_server({.max_connections = kCap, .network_threads = 2});
  ASSERT_TRUE(server);
  Flood flood(server->port(), 2000,
              "GET /large HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n");
  ASSERT_TRUE(testing::eventually([&] { return testing::sockets_on_port(server->port()).size() > kCap; }))
      << "the flood never filled the server";

  for (int i = 0; i < 100; ++i) {
    const Asked asked = ask(server->port());
    ASSERT_TRUE(served(asked)) << "GET " << i + 1 << " of 100 got: " << asked.answer.substr(0, 80);
  }
}

// Connections held open take descriptors, not the listen queue: the server
// keeps as many as its open-file limit allows, so a person's connection is
// taken in at once rather than refused and tried again seconds later.
TEST(Flood, EveryGetIsAnsweredAtOnceWhileAnotherUserHoldsSixThousandConnections) {
  constexpr std::size_t kHeld = 6000;
  if (!open_files_up_to(16384)) GTEST_SKIP() << "the open-file limit cannot be raised to 16384";
  auto server = file_server({.head_deadline = 3600s});
  ASSERT_TRUE(server);
  Flood flood(server->port(), kHeld, "");
  const std::size_t kept = std::min(kHeld, default_max_connections());
  ASSERT_TRUE(testing::eventually([&] { return testing::sockets_on_port(server->port()).size() > kept; }))
      << "the server never took the held connections in";

  for (int i = 0; i < 100; ++i) {
    const Asked asked = ask(server->port());
    ASSERT_TRUE(served(asked)) << "GET " << i + 1 << " of 100 got: " << asked.answer.substr(0, 80);
    ASSERT_TRUE(asked.first_try) << "GET " << i + 1 << " of 100 was refused a first time";
  }
}

}  // namespace
}  // namespace vorn
