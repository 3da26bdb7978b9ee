#include "private_display.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace vorn::e2e {

std::expected<PrivateDisplay, std::string> PrivateDisplay::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // A test killed at its time limit takes its server along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // The server writes its display number on fd 3 once it takes clients. Its
    // chatter stays out of the test's output, and no pipe of the test's stays
    // open in it.
    ::dup2(fds[1], 3);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             // A server left by its last client would start over, refusing clients meanwhile.
             "-noreset", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  // Bounded only for a server that hangs: it is ready in well under a second.
  for (pollfd readable{fds[0], POLLIN, 0}; ::poll(&readable, 1, 120'000) > 0;) {
    char c;
    const ssize_t n = ::read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "Xvfb is not installed"
                                                                           : "Xvfb ended without a display");
  }
  return PrivateDisplay(pid, ":" + number);
}

PrivateDisplay::PrivateDisplay(PrivateDisplay&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), name_(std::move(other.name_)) {}

PrivateDisplay::~PrivateDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::expected<void, std::string> use_private_display() {
  static std::optional<PrivateDisplay> display;
  if (display) return {};
  auto started = PrivateDisplay::start();
  if (!started) return std::unexpected(started.error());
  display.emplace(std::move(*started));
  ::setenv("DISPLAY", display->name().c_str(), 1);
  return {};
}

namespace {

// A test program linked with this file runs its windows on a server of its own,
// set up before the first test (listing the tests needs none).
class PrivateDisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto display = use_private_display();
    ASSERT_TRUE(display) << display.error();
  }
};
[[maybe_unused]] ::testing::Environment* const private_display_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateDisplayEnvironment);

}  // namespace

}  // namespace vorn::e2e
