#pragma once
// Starting an installed update's program once this one has let go of what
// the new one needs (its single-instance lock).
#include <sys/types.h>

#include <filesystem>

#include "core/json.hpp"
#include "platform/process.hpp"

namespace vorn::shell {

// A started process that waits, in its own session, for the go-ahead before
// it becomes `program`. Dropping it without go() lets it end unseen.
class PendingStart {
 public:
  static Result<PendingStart> prepare(const std::filesystem::path& program);
  PendingStart(PendingStart&&) noexcept = default;
  PendingStart& operator=(PendingStart&&) noexcept = default;
  ~PendingStart();

  // The process becomes the program now. It is not a tree of ours: nothing
  // we end takes it with it.
  void go();

 private:
  PendingStart(pid_t pid, UniqueFd go) : pid_(pid), go_(std::move(go)) {}
  pid_t pid_ = -1;
  UniqueFd go_;
};

}  // namespace vorn::shell
