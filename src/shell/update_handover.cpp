#include "shell/update_handover.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/open_files.hpp"
#include "platform/process_tree.hpp"

extern char** environ;

namespace vorn::shell {
namespace {

constexpr char kUp = 'u';

std::string cant_start(const std::string& why) { return "the new version can't be started: " + why; }

// One byte from the link: false when the other end closed, on a failure, or
// when nothing came by `deadline`.
bool receive_byte(int fd, char& byte, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

// Whether `pid` has ended by `deadline` (it is not collected).
bool ends_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  UniqueFd pidfd = open_pidfd(pid);
  if (!pidfd) return true;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// How `pid` ended, read without collecting it: its pid still names what is
// left of its session until end_tree_and_collect.
std::string how_it_ended(pid_t pid) {
  siginfo_t info{};
  int got;
  do got = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  while (got < 0 && errno == EINTR);
  if (got != 0 || info.si_pid != pid) return "it ended at once";
  if (info.si_code == CLD_EXITED) return "it ended at once (exit code " + std::to_string(info.si_status) + ")";
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
    return "it ended at once (signal " + std::to_string(info.si_status) + ")";
  return "it ended at once";
}

std::string duration_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

// Closes every descriptor from 3 on but `keep` (ascending). Only system calls.
void close_all_but(std::initializer_list<int> keep) {
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

void collect(pid_t pid) {
  pid_t got;
  do got = ::waitpid(pid, nullptr, 0);
  while (got < 0 && errno == EINTR);
  auto held = lock_launched_children();
  note_collected_child(pid, held);
}

// Ends the new version with whatever it started (its web processes): its
// descendants, and the rest of the session it leads, which outlives it when
// it has ended first. Then collects it.
void end_tree_and_collect(pid_t pid) {
  end_process_tree(pid, [](std::string_view) { return false; }, std::chrono::seconds(2));
  ::kill(pid, SIGKILL);
  collect(pid);
}

}  // namespace

Result<StartedSuccessor> StartedSuccessor::start(const std::filesystem::path& program,
                                                 std::chrono::milliseconds up_within) {
  if (::access(program.c_str(), X_OK) != 0) return std::unexpected(cant_start(std::strerror(errno)));
  // The exec's outcome comes back on a pipe that a good exec closes; the
  // new version's end of the link stays open across the exec.
  int exec_status[2];
  if (::pipe2(exec_status, O_CLOEXEC) != 0) return std::unexpected(cant_start(std::strerror(errno)));
  UniqueFd status_read(exec_status[0]), status_write(exec_status[1]);
  int link[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0)
    return std::unexpected(cant_start(std::strerror(errno)));
  UniqueFd ours(link[0]), theirs(link[1]);

  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  const std::string path = program.string();
  std::vector<std::string> env_texts;
  const std::string marker = std::string(kTreeMarkerVariable) + "=";
  const std::string handover = std::string(kHandoverVariable) + "=";
  for (char** e = environ; *e; ++e) {
    std::string_view text(*e);
    if (!text.starts_with(marker) && !text.starts_with(handover)) env_texts.emplace_back(text);
  }
  env_texts.push_back(handover + std::to_string(theirs.get()));
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const int their_fd = theirs.get(), status_fd = status_write.get();

  // Noted as the launcher's before anyone can see it: collected here alone.
  auto launched = lock_launched_children();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(cant_start(std::strerror(errno)));
  if (pid == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr);
    // What this program holds without close-on-exec (descriptors that
    // libraries opened) is not the new version's; the exec-status pipe
    // closes on exec as it should.
    close_all_but({std::min(their_fd, status_fd), std::max(their_fd, status_fd)});
    ::fcntl(their_fd, F_SETFD, 0);
    restore_given_open_file_limit();
    ::execve(argv[0], argv, envp.data());
    const int error = errno;
    (void)!::write(status_fd, &error, sizeof error);
    ::_exit(127);
  }
  note_launched_child(pid, launched);
  launched.unlock();
  status_write.reset();
  theirs.reset();

  int exec_error = 0;
  ssize_t n;
  do n = ::read(status_read.get(), &exec_error, sizeof exec_error);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    ::kill(pid, SIGKILL);  // it never ran anything
    collect(pid);
    return std::unexpected(cant_start(std::strerror(exec_error)));
  }
  const auto deadline = std::chrono::steady_clock::now() + up_within;
  char byte = 0;
  if (receive_byte(ours.get(), byte, deadline) && byte == kUp) return StartedSuccessor(pid, std::move(ours));
  // Ended before it was up (a missing library, a crash before its window), or silent for too long.
  if (ends_by(pid, deadline)) {
    const std::string how = how_it_ended(pid);
    end_tree_and_collect(pid);
    return std::unexpected(cant_start(how));
  }
  end_tree_and_collect(pid);
  return std::unexpected(cant_start("it did not start within " + duration_text(up_within)));
}

void StartedSuccessor::release() {
  link_.reset();
  pid_ = -1;
}

StartedSuccessor::~StartedSuccessor() {
  if (pid_ < 0) return;
  link_.reset();
  end_tree_and_collect(pid_);
}

std::optional<IncomingHandover> IncomingHandover::take() {
  const char* text = std::getenv(std::string(kHandoverVariable).c_str());
  if (!text) return std::nullopt;
  const std::string value = text;
  ::unsetenv(std::string(kHandoverVariable).c_str());
  int fd = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
  struct stat st {};
  // Only a socket: a stray value must not make us talk to some other descriptor.
  if (ec != std::errc() || end != value.data() + value.size() || fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
    return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return IncomingHandover(UniqueFd(fd));
}

void IncomingHandover::report_up_and_wait(std::chrono::milliseconds within) {
  const char up = kUp;
  if (::send(link_.get(), &up, 1, MSG_NOSIGNAL) != 1) return;
  // The other end closes when the previous instance has let go (or has ended).
  const auto deadline = std::chrono::steady_clock::now() + within;
  char byte;
  while (receive_byte(link_.get(), byte, deadline)) {
  }
  link_.reset();
}

}  // namespace vorn::shell
