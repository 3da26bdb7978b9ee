#pragma once
// Child processes: started from an argument vector (never a shell string), each
// leading its own process group, with no descriptor of ours leaking into it,
// and carrying its tree's marker (see process_tree.hpp) in its environment.
// A Process owns its child: dropping the handle ends the child's whole tree
// unless it has already been collected.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vorn {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

using Environment = std::map<std::string, std::string, std::less<>>;

// The program's own environment.
Environment current_environment();

enum class StdioMode {
  inherit,  // the program's own stream
  pipe,     // a pipe whose other end the Process holds
  null,     // /dev/null
};

enum class StdStream { in, out, err };

// One step of ending a child; the steps of a StopPlan run in order until the
// child's exit is collected.
enum class StopKind {
  none,
  wait,       // wait up to the timeout
  terminate,  // SIGTERM to the child's process group, then wait up to the timeout
  kill,       // kill_process_tree
};

struct StopStep {
  StopKind kind = StopKind::none;
  std::chrono::milliseconds timeout{0};
};

using StopPlan = std::array<StopStep, 3>;

inline constexpr StopPlan kill_tree_at_once{StopStep{StopKind::kill, {}}};

struct ProcessCommand {
  // A path, or a bare name looked up in the PATH of the child's environment.
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is `program` as given
  std::optional<std::filesystem::path> working_dir;
  std::optional<Environment> env;  // absent: the program's own environment
  StdioMode stdin_mode = StdioMode::null;  // the program's own input is no child's business
  StdioMode stdout_mode = StdioMode::inherit;
  StdioMode stderr_mode = StdioMode::inherit;
  // What the destructor does while the child still runs; whatever the plan
  // leaves running is then killed with its tree.
  StopPlan on_drop = kill_tree_at_once;
};

class Process {
 public:
  static Result<Process> spawn(const ProcessCommand& command);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const;

  // The parent's end of a piped stream (blocking, close-on-exec), or -1 when
  // the stream is not piped, was closed or was taken. Poll it, then read().
  int fd(StdStream stream) const;
  // Hands a piped stream to the caller (for a reader thread of its own).
  UniqueFd take_fd(StdStream stream);

  // Writes every byte to the child's standard input; fails once the child
  // has closed its end. Calls from several threads are serialized.
  Result<void> write_stdin(std::string_view bytes);
  void close_stdin();

  // One read of standard output or error: the byte count, 0 at the end.
  Result<std::size_t> read(StdStream stream, std::span<char> buffer);

  // Waits for the child's exit (no timeout: until it exits) and collects it.
  // Gives the exit code, or nothing when the timeout passed first.
  // Exit code: the child's own; 1 when our stop ended it by a signal;
  // 128 + the signal when another signal ended it.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The exit code when the child has ended (collects it), without waiting.
  std::optional<int> exit_code();

  // Runs the plan's steps until the child has ended. Fails when the child
  // still runs after the last step, or when killing it failed.
  Result<int> stop(const StopPlan& plan);

  struct State;

 private:
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;

  friend Result<void> kill_process_tree(Process& process);
};

// Ends the child and every process it started: the child's process group,
// plus each descendant that left the group (found through /proc), plus each
// process adopted by us that carries the tree's marker, all stopped first so
// none can slip away by forking; then closes the child's standard input and
// collects its exit. A child already collected is left alone (what it left
// behind is not). Fails only when the child itself could not be signalled.
Result<void> kill_process_tree(Process& process);

// The program ignores SIGPIPE (a child closing its end of a pipe must not end
// us); call once at start. Children get default signal dispositions back.
void ignore_sigpipe();

}  // namespace vorn
