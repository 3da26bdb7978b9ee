/*
 * Raises the soft open-file limit to the hard one, keeping the starting limit so children can be
 * given it back.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

namespace vorn {
namespace {

// Set once, before any thread starts; read-only afterwards.
rlimit given_limit{};
bool raised = false;

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  // When the limits can't be read or are already equal, raised stays false, so restoring does
  // nothing.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  given_limit = limit;
  limit.rlim_cur = limit.rlim_max;
  raised = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void restore_given_open_file_limit() {
  if (raised) ::setrlimit(RLIMIT_NOFILE, &given_limit);
}

void restore_given_open_file_limit_setup(void*) { restore_given_open_file_limit(); }

}  // namespace vorn
