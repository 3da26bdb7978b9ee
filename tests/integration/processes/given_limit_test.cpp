// The program raises its own open-file limit; every child it starts, by any
// path, gets the limit the program was given.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "platform/open_files.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

constexpr rlim_t kGiven = 256;

bool hard_limit_leaves_room() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max > kGiven;
}

// clone3 fails with ENOSYS from now on in this process, as under the
// filters of some containers; false when no filter can be set.
bool refuse_clone3() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Where clone3 is refused, the launcher still starts its children, and they
// still get the given limit (which posix_spawn could not set).
TEST(GivenOpenFileLimit, ReachesAChildStartedWhereClone3IsRefused) {
  if (!hard_limit_leaves_room()) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The filter can't be lifted: it is set in a process of its own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (!refuse_clone3()) ::_exit(3);
    rlimit given{};
    ::getrlimit(RLIMIT_NOFILE, &given);
    given.rlim_cur = kGiven;
    ::setrlimit(RLIMIT_NOFILE, &given);
    raise_open_file_limit();
    auto child = Process::spawn(
        ProcessCommand{.program = "/bin/sh", .args = {"-c", "ulimit -n"}, .stdout_mode = StdioMode::pipe});
    std::string text = child ? "" : "failed: " + child.error();
    char buffer[256];
    for (Result<std::size_t> n; child && (n = child->read(StdStream::out, buffer)) && *n > 0;) text.append(buffer, *n);
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no seccomp filter can be set here";
  EXPECT_EQ(text, std::to_string(kGiven) + "\n");
}

// The person's browser, started through the opener, gets the given limit.
// The scheme's handler here is a desktop entry of the test's own that writes
// the limit it was started with.
TEST(GivenOpenFileLimit, ReachesTheHandlerStartedThroughTheOpener) {
  if (!hard_limit_leaves_room()) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  testing::TempDir dir;
  const auto root = dir.path();
  const auto report = root / "limit";
  testing::write_bytes(root / "probe", "#!/bin/sh\nulimit -n > " + report.string() + ".tmp && mv " +
                                           report.string() + ".tmp " + report.string() + "\n");
  std::filesystem::permissions(root / "probe", std::filesystem::perms::owner_all);
  testing::write_bytes(root / "data" / "applications" / "limit-probe.desktop",
                       "[Desktop Entry]\nType=Application\nName=Probe\nExec=" + (root / "probe").string() +
                           " %u\nMimeType=x-scheme-handler/https;\n");
  testing::write_bytes(root / "config" / "mimeapps.list",
                       "[Default Applications]\nx-scheme-handler/https=limit-probe.desktop\n");

  ProcessCommand command{.program = OPENER_HELPER, .args = {"https://vorn.example/"}};
  command.env = Environment{{"PATH", "/usr/bin:/bin"},
                            {"HOME", root.string()},
                            {"XDG_DATA_HOME", (root / "data").string()},
                            {"XDG_CONFIG_HOME", (root / "config").string()},
                            {"XDG_DATA_DIRS", (root / "none").string()},
                            {"XDG_CONFIG_DIRS", (root / "none").string()}};
  command.stderr_mode = StdioMode::pipe;
  auto helper = Process::spawn(command);
  ASSERT_TRUE(helper) << helper.error();
  std::string errors;
  char buffer[256];
  for (Result<std::size_t> n; (n = helper->read(StdStream::err, buffer)) && *n > 0;) errors.append(buffer, *n);
  ASSERT_EQ(helper->wait(), 0) << errors;
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(report); })) << "the handler never ran";
  EXPECT_EQ(testing::read_bytes(report), std::to_string(kGiven) + "\n");
}

}  // namespace
}  // namespace vorn
