#include "shell/update_handover.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process_tree.hpp"

extern char** environ;

namespace vorn::shell {

Result<PendingStart> PendingStart::prepare(const std::filesystem::path& program) {
  if (::access(program.c_str(), X_OK) != 0)
    return std::unexpected("the new version can't be started: " + std::string(std::strerror(errno)));
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  const std::string path = program.string();
  std::vector<std::string> env_texts;
  const std::string marker = std::string(kTreeMarkerVariable) + "=";
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(marker)) env_texts.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected("the new version can't be started: " + std::string(std::strerror(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected("the new version can't be started: " + std::string(std::strerror(error)));
  }
  if (pid == 0) {
    ::close(fds[1]);
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    char byte;
    ssize_t n;
    do n = ::read(fds[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 0) ::_exit(0);  // called off (a byte), or the pipe failed
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  return PendingStart(pid, UniqueFd(fds[1]));
}

void PendingStart::go() { go_.reset(); }

PendingStart::~PendingStart() {
  if (!go_) return;
  const char cancel = 'x';
  (void)::write(go_.get(), &cancel, 1);
  go_.reset();
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace vorn::shell
