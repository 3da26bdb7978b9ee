/*
 * Builds the spawn command for a child program: run in a folder, with the current environment, PWD
 * and PATH set, the listed variables removed, and stdout and stderr piped.
 */
#include "platform/child_env.hpp"

namespace vorn {

ProcessCommand agent_child_env(const std::filesystem::path& program,
                               const std::filesystem::path& folder, std::string_view path_value) {
  ProcessCommand command;
  command.program = program;
  command.working_dir = folder;
  Environment env = current_environment();
  env["PWD"] = folder.native();
  env["PATH"] = std::string(path_value);
  // Only names that are present are erased, and the list is applied after PWD and PATH are set.
  for (auto name : removed_child_variables) {
    if (auto it = env.find(name); it != env.end()) env.erase(it);
  }
  command.env = std::move(env);
  command.stdout_mode = StdioMode::pipe;
  command.stderr_mode = StdioMode::pipe;
  return command;
}

}  // namespace vorn
