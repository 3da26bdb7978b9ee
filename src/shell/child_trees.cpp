#include "shell/child_trees.hpp"

#include "platform/process_tree.hpp"

namespace vorn::shell {

void end_child_trees(std::chrono::milliseconds collect) {
  const std::string prefix = own_tree_marker_prefix();
  end_process_tree(std::nullopt, [&prefix](std::string_view marker) { return marker.starts_with(prefix); }, collect);
}

}  // namespace vorn::shell
