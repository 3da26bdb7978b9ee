/*
 * Ends the program's process trees within one time budget: the cgroup pass runs first, and the
 * marker sweep gets whatever time is left.
 */
#include "shell/child_trees.hpp"

#include "platform/process_tree.hpp"
#include "platform/tree_cgroups.hpp"

namespace vorn::shell {

void end_child_trees(std::chrono::milliseconds collect) {
  const auto deadline = std::chrono::steady_clock::now() + collect;
  end_all_tree_cgroups(collect);
  const std::string prefix = own_tree_marker_prefix();
  // The sweep gets the time the cgroup pass left, clamped at zero and rounded up: with 2000 ms
  // given and 1500.3 ms spent, it gets 500 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  // Only processes whose marker starts with this program's own prefix are ended.
  end_process_tree(std::nullopt, [&prefix](std::string_view marker) { return marker.starts_with(prefix); }, left);
}

}  // namespace vorn::shell
