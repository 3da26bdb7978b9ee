#pragma once
// At exit every process tree the program started must end with it: agents and
// terminals left running would go on changing files.
#include <chrono>

namespace vorn::shell {

// Ends every process in the cgroup of a tree we started, and every process
// that carries one of our trees' markers with the processes of its tree;
// collects the adopted ones within `collect`.
// Processes we did not start (the web engine's helpers, a browser opened
// for a link) are left alone.
void end_child_trees(std::chrono::milliseconds collect);

}  // namespace vorn::shell
