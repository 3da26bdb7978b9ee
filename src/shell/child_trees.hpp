#pragma once
// At exit every process tree the program started must end with it: agents and
// terminals left running would go on changing files.
#include <chrono>
#include <sys/types.h>
#include <vector>

namespace vorn::shell {

// Our descendants (through /proc), the web engine's own helper processes left out.
std::vector<pid_t> work_descendants();

// Waits up to `grace` for the descendants to end after their stop signals,
// then kills what is left with its process groups and waits up to `reap`.
void end_child_trees(std::chrono::milliseconds grace, std::chrono::milliseconds reap);

}  // namespace vorn::shell
