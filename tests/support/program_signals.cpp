// Test programs run with the signal dispositions of the real program: a
// write to a pipe whose reader has gone fails with EPIPE instead of killing.
#include "platform/process.hpp"

namespace {

const bool sigpipe_ignored = [] {
  vorn::ignore_sigpipe();
  return true;
}();

}  // namespace
