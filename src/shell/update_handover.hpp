#pragma once
// Handing the running instance over to an installed update. The new version
// is executed while this one still runs, says it is up once its window has
// drawn the front end, and waits until this one has let go of what it needs
// (its single-instance lock) before it goes on. So a version that can't be
// executed, or dies or hangs before it shows anything, is known while this
// one can still stay.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/json.hpp"
#include "platform/process.hpp"

namespace vorn::shell {

// The environment variable that tells a new version which descriptor leads
// back to the instance it takes over from.
inline constexpr std::string_view kHandoverVariable = "VORN_HANDOVER_FD";

// A new version that has started and waits for release(). Dropped without
// release(), it is ended with every process it started.
class StartedSuccessor {
 public:
  // Fails, with nothing of it left running, when the program can't be executed or
  // ends (or stays silent for `up_within`) before it says it is up. It starts
  // with no descriptor of ours but the standard ones and its end of the link.
  static Result<StartedSuccessor> start(const std::filesystem::path& program,
                                        std::chrono::milliseconds up_within = std::chrono::seconds(30));
  StartedSuccessor(StartedSuccessor&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), link_(std::move(other.link_)) {}
  StartedSuccessor& operator=(StartedSuccessor&&) = delete;
  ~StartedSuccessor();

  pid_t pid() const { return pid_; }
  // The new version goes on. It is not a tree of ours: nothing we end takes it with it.
  void release();

 private:
  StartedSuccessor(pid_t pid, UniqueFd link) : pid_(pid), link_(std::move(link)) {}
  pid_t pid_ = -1;
  UniqueFd link_;
};

// The link of a version started as a successor back to the instance it takes over from.
class IncomingHandover {
 public:
  // Takes the link named in the environment (and the name out of it): none
  // in an ordinary launch. Call before any thread starts.
  static std::optional<IncomingHandover> take();

  // Says the new version is up, then waits (at most `within`) until the
  // instance it takes over from has let go.
  void report_up_and_wait(std::chrono::milliseconds within = std::chrono::seconds(60));

 private:
  explicit IncomingHandover(UniqueFd link) : link_(std::move(link)) {}
  UniqueFd link_;
};

}  // namespace vorn::shell
