#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "core/os_error.hpp"
#include "platform/open_files.hpp"
#include "platform/process_tree.hpp"
#include "platform/tree_cgroups.hpp"

extern char** environ;

namespace vorn {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

struct Process::State {
  pid_t pid = -1;
  UniqueFd pidfd;  // readable once the child has exited; -1 where the kernel offers none
  UniqueFd in, out, err;
  StopPlan on_drop{};
  std::string tree_marker;  // carried by every process of the child's tree
  bool in_cgroup = false;   // the tree has a cgroup of its own (tree_cgroups.hpp)

  std::mutex stdin_mutex;
  std::mutex mutex;  // guards the fields below; the pid stays ours until reaped
  bool reaped = false;
  bool stopped_by_us = false;
  int code = 0;
};

namespace {

std::string errno_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Our descriptors must not land on 0-2, where the child's dup2 plan would
// clobber them.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(os_error_text(errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read_end, write_end;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  UniqueFd r(fds[0]), w(fds[1]);
  auto r2 = above_stdio(std::move(r));
  if (!r2) return std::unexpected(r2.error());
  auto w2 = above_stdio(std::move(w));
  if (!w2) return std::unexpected(w2.error());
  return Pipe{std::move(*r2), std::move(*w2)};
}

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::filesystem::path> find_program(const std::filesystem::path& program,
                                           const Environment& env) {
  if (program.empty()) return std::unexpected("no program given");
  if (program.native().find('/') != std::string::npos) return program;
  auto path_var = env.find("PATH");
  std::string not_found = "couldn't find the program `" + program.native() + "`";
  if (path_var == env.end()) return std::unexpected(not_found);
  std::string_view dirs = path_var->second;
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current folder, as in execvp.
    std::filesystem::path candidate =
        dir.empty() ? std::filesystem::path(".") / program : std::filesystem::path(dir) / program;
    // Made absolute here: the child changes folder before it runs the program,
    // and a relative name would then name a file of the working folder instead.
    if (is_executable_file(candidate)) return std::filesystem::absolute(candidate);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(not_found);
}

int exit_code_of(const siginfo_t& exit, bool stopped_by_us) {
  if (exit.si_code == CLD_EXITED) return exit.si_status;
  return stopped_by_us ? 1 : 128 + exit.si_status;
}

// Collects the child when it has exited. Caller holds state.mutex.
bool try_reap(Process::State& state) {
  if (state.reaped) return true;
  // Exits only: a child traced while its tree ends reports its stops to any
  // other kind of wait.
  siginfo_t exit{};
  int got;
  auto held = lock_launched_children();
  do {
    got = ::waitid(P_PID, static_cast<id_t>(state.pid), &exit, WEXITED | WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0 && exit.si_pid == state.pid) {
    note_collected_child(state.pid, held);
    state.reaped = true;
    state.code = exit_code_of(exit, state.stopped_by_us);
    return true;
  }
  if (got < 0 && errno == ECHILD) {
    // Someone else collected it (a SIGCHLD handler set to SIG_IGN): it is gone.
    note_collected_child(state.pid, held);
    state.reaped = true;
    state.code = state.stopped_by_us ? 1 : 0;
    return true;
  }
  return false;
}

int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

UniqueFd* stream_slot(Process::State& state, StdStream stream) {
  switch (stream) {
    case StdStream::in:
      return &state.in;
    case StdStream::out:
      return &state.out;
    case StdStream::err:
      return &state.err;
  }
  return nullptr;
}


// What the child does between its start and exec: its standard streams, no
// other descriptor of ours, its own process group, the open-file limit the
// program was started with, default signal dispositions and no blocked
// signal (an ignored SIGPIPE would otherwise survive exec). Made before the
// start; the child then makes only system calls.
struct ChildPlan {
  struct Stream {
    int target;
    StdioMode mode;
    int child_end;  // for a pipe
  };
  std::array<Stream, 3> streams{};
  const char* working_dir = nullptr;
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  int report = -1;  // close-on-exec; carries errno when exec fails
};

[[noreturn]] void run_child(const ChildPlan& plan) {
  for (const auto& stream : plan.streams) {
    if (stream.mode == StdioMode::pipe) {
      ::dup2(stream.child_end, stream.target);
    } else if (stream.mode == StdioMode::null) {
      const int fd = ::open("/dev/null", stream.target == 0 ? O_RDONLY : O_WRONLY);
      if (fd >= 0 && fd != stream.target) {
        ::dup2(fd, stream.target);
        ::close(fd);
      }
    }
  }
  if (plan.report > 3) ::close_range(3, static_cast<unsigned>(plan.report) - 1, 0);
  ::close_range(static_cast<unsigned>(plan.report) + 1, ~0U, 0);
  ::setpgid(0, 0);
  restore_given_open_file_limit();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = 0;
  if (plan.working_dir && ::chdir(plan.working_dir) != 0) error = errno;
  if (error == 0) {
    ::execve(plan.program, plan.argv, plan.envp);
    error = errno;
  }
  (void)!::write(plan.report, &error, sizeof error);
  ::_exit(127);
}

// How the child is started: by clone3, inside the cgroup open at `cgroup`
// unless that is -1, or by a plain fork where clone3 is refused (an older
// kernel, a filter on it). Either way fork-like: the child gets a copy of
// our memory and runs `plan`. Gives its pid and a pidfd, or the errno of the
// start, or of the exec.
struct Started {
  pid_t pid = -1;
  UniqueFd pidfd;
};
struct StartFailure {
  int error = 0;
  bool started = false;  // the child ran and its exec (or chdir) failed
};
struct StartVia {
  bool fork = false;
  int cgroup = -1;
};
std::expected<Started, StartFailure> start_child(StartVia via, ChildPlan plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(StartFailure{errno});
  UniqueFd report_read(report[0]), report_write(report[1]);
  plan.report = report_write.get();
  int pidfd = -1;
  long pid;
  if (via.fork) {
    pid = ::fork();
  } else {
    clone_args args{};
    args.flags = CLONE_PIDFD | (via.cgroup >= 0 ? CLONE_INTO_CGROUP : 0);
    args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    args.cgroup = via.cgroup >= 0 ? static_cast<std::uint64_t>(via.cgroup) : 0;
    pid = ::syscall(SYS_clone3, &args, sizeof args);
  }
  if (pid < 0) return std::unexpected(StartFailure{errno});
  if (pid == 0) run_child(plan);
  // Our child, not yet collected: its pid can't name another process.
  if (via.fork) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Started started{static_cast<pid_t>(pid), UniqueFd(pidfd)};
  report_write.reset();
  int error = 0;
  ssize_t n;
  do n = ::read(report_read.get(), &error, sizeof error);
  while (n < 0 && errno == EINTR);
  if (n == sizeof error) {
    ::waitpid(started.pid, nullptr, 0);
    return std::unexpected(StartFailure{error, true});
  }
  return started;
}

}  // namespace

Result<Process> Process::spawn(const ProcessCommand& command) {
  Environment env = command.env ? *command.env : current_environment();
  auto program = find_program(command.program, env);
  if (!program) return std::unexpected(program.error());

  // A failed chdir in the child would read as if the program were missing.
  std::error_code ec;
  if (command.working_dir && !std::filesystem::is_directory(*command.working_dir, ec))
    return std::unexpected("the working folder " + command.working_dir->native() +
                           " doesn't exist");

  auto state = std::make_unique<State>();
  state->on_drop = command.on_drop;
  state->tree_marker = new_tree_marker();
  env[std::string(kTreeMarkerVariable)] = state->tree_marker;

  struct Wiring {
    StdioMode mode;
    int target;
    UniqueFd* parent_end;
  };
  // The child's ends close in this scope after the spawn.
  std::vector<UniqueFd> child_ends;
  const Wiring wiring[] = {{command.stdin_mode, 0, &state->in},
                           {command.stdout_mode, 1, &state->out},
                           {command.stderr_mode, 2, &state->err}};
  for (const auto& w : wiring) {
    if (w.mode == StdioMode::pipe) {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      bool child_reads = w.target == 0;
      UniqueFd child_end = std::move(child_reads ? pipe->read_end : pipe->write_end);
      *w.parent_end = std::move(child_reads ? pipe->write_end : pipe->read_end);
      child_ends.push_back(std::move(child_end));
    }
  }

  std::vector<std::string> argv_text;
  argv_text.push_back(command.program.native());
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildPlan child;
  for (std::size_t i = 0; i < 3; ++i) child.streams[i] = {wiring[i].target, wiring[i].mode, -1};
  std::size_t piped = 0;
  for (auto& stream : child.streams)
    if (stream.mode == StdioMode::pipe) stream.child_end = child_ends[piped++].get();
  child.working_dir = command.working_dir ? command.working_dir->c_str() : nullptr;
  child.program = program->c_str();
  child.argv = argv.data();
  child.envp = envp.data();
  // Noted as ours before anyone can see it, so the orphan reaper never collects it.
  const auto start = [&](StartVia via) -> std::expected<Started, StartFailure> {
    auto held = lock_launched_children();
    auto started = start_child(via, child);
    if (started) {
      note_launched_child(started->pid, held);
      state->pid = started->pid;
      state->pidfd = std::move(started->pidfd);
      state->in_cgroup = via.cgroup >= 0;
    }
    return started;
  };
  // A start refused by the system (no right to move into the cgroup, an
  // older kernel, a filter on clone3), as opposed to a failed exec.
  const auto refused = [](const StartFailure& failure) {
    const int e = failure.error;
    return !failure.started && (e == EACCES || e == EPERM || e == ENOSYS || e == EINVAL || e == E2BIG || e == EBUSY);
  };
  // Where a cgroup can be made, the child starts in it, so that nothing it
  // starts can leave it; elsewhere the marker alone.
  if (UniqueFd cgroup = make_tree_cgroup(state->tree_marker)) {
    auto started = start(StartVia{.cgroup = cgroup.get()});
    if (started) return Process(std::move(state));
    (void)end_tree_cgroup(state->tree_marker, std::chrono::milliseconds(0));
    if (!refused(started.error())) return std::unexpected(os_error_text(started.error().error));
  }
  auto started = start(StartVia{});
  if (started) return Process(std::move(state));
  if (!refused(started.error())) return std::unexpected(os_error_text(started.error().error));
  // Where clone3 is refused: a plain fork.
  started = start(StartVia{.fork = true});
  if (started) return Process(std::move(state));
  // The system's text alone: the caller says what it was starting.
  return std::unexpected(os_error_text(started.error().error));
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process dropped(std::move(*this));  // ends our current child first
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  bool reaped;
  {
    std::lock_guard lock(state_->mutex);
    reaped = try_reap(*state_);
  }
  if (!reaped) {
    (void)stop(state_->on_drop);
    (void)kill_process_tree(*this);
  }
  // What the child left running stays in the cgroup until the program's exit.
  if (state_->in_cgroup) release_tree_cgroup(state_->tree_marker);
}

pid_t Process::pid() const { return state_->pid; }

int Process::fd(StdStream stream) const { return stream_slot(*state_, stream)->get(); }

UniqueFd Process::take_fd(StdStream stream) {
  if (stream == StdStream::in) {
    std::lock_guard lock(state_->stdin_mutex);
    return std::move(state_->in);
  }
  return std::move(*stream_slot(*state_, stream));
}

Result<void> Process::write_stdin(std::string_view bytes) {
  std::lock_guard lock(state_->stdin_mutex);
  if (!state_->in) return std::unexpected("standard input is closed");
  while (!bytes.empty()) {
    ssize_t n = ::write(state_->in.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("couldn't write to the process", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Process::close_stdin() {
  std::lock_guard lock(state_->stdin_mutex);
  state_->in.reset();
}

Result<std::size_t> Process::read(StdStream stream, std::span<char> buffer) {
  int fd = this->fd(stream);
  if (fd < 0 || stream == StdStream::in) return std::unexpected("the stream is not piped");
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_text("couldn't read from the process", errno));
  }
}

std::optional<int> Process::wait(std::optional<std::chrono::milliseconds> timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  while (true) {
    int pidfd;
    {
      std::lock_guard lock(state_->mutex);
      if (try_reap(*state_)) return state_->code;
      pidfd = state_->pidfd.get();
    }
    int wait_ms = poll_timeout_ms(deadline);
    if (wait_ms == 0) return std::nullopt;
    if (pidfd >= 0) {
      // The pidfd lives as long as the handle, so polling it outside the lock
      // is safe; it stays readable after the exit, whoever reaps.
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms < 0 ? 5 : std::min(wait_ms, 5)));
    }
  }
}

std::optional<int> Process::exit_code() {
  std::lock_guard lock(state_->mutex);
  if (try_reap(*state_)) return state_->code;
  return std::nullopt;
}

Result<int> Process::stop(const StopPlan& plan) {
  for (const auto& step : plan) {
    switch (step.kind) {
      case StopKind::none:
        continue;
      case StopKind::wait:
        break;
      case StopKind::terminate: {
        std::lock_guard lock(state_->mutex);
        if (!try_reap(*state_)) {
          state_->stopped_by_us = true;
          ::killpg(state_->pid, SIGTERM);
        }
        break;
      }
      case StopKind::kill:
        if (auto killed = kill_process_tree(*this); !killed) return std::unexpected(killed.error());
        break;
    }
    if (auto code = wait(step.timeout)) return *code;
  }
  if (auto code = exit_code()) return *code;
  return std::unexpected("the process is still running");
}

Result<void> kill_process_tree(Process& process) {
  auto& state = *process.state_;
  {
    std::lock_guard lock(state.mutex);
    const bool running = !try_reap(state);
    if (running) state.stopped_by_us = true;
    // Processes that left the tree and were adopted by us end too, even
    // when the child itself has already been collected.
    const std::string& marker = state.tree_marker;
    // The cgroup holds the whole tree, whatever its processes did to their
    // environment, group or session; the marker finds what a tree without
    // one (or a process that moved itself out of it) left behind.
    if (state.in_cgroup) (void)end_tree_cgroup(marker, std::chrono::seconds(2));
    end_process_tree(running ? std::optional<pid_t>(state.pid) : std::nullopt,
                     [&marker](std::string_view found) { return found == marker; }, std::chrono::seconds(2));
    // The child is ours and unreaped, so only a real refusal fails here.
    if (running && !(state.pidfd ? signal_process(state.pidfd, SIGKILL) : ::kill(state.pid, SIGKILL) == 0) &&
        errno != ESRCH)
      return std::unexpected(errno_text("couldn't end the process", errno));
  }
  process.close_stdin();
  process.wait();
  return {};
}

}  // namespace vorn
