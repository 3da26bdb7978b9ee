#pragma once
// Runs a piece of a test as an ordinary user: root ignores file modes, so a
// test of what a person may not write drops root in a child process first.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace vorn::testing {

inline constexpr uid_t kOrdinaryUser = 65534;  // nobody

// True when the test runs as root and can act as `kOrdinaryUser`.
inline bool can_act_as_ordinary_user() { return ::geteuid() == 0; }

// Runs `body` in a child process as `kOrdinaryUser` and gives the text it
// returned; "child failed" when the child could not drop root or did not end.
inline std::string as_ordinary_user(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "child failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOrdinaryUser) != 0 || ::setuid(kOrdinaryUser) != 0) ::_exit(2);
    const std::string text = body();
    const bool sent = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed";
  return text;
}

}  // namespace vorn::testing
