#pragma once
#include <functional>
#include <memory>

#include "app/app_state.hpp"
#include "shell/shell.hpp"

namespace vorn::shell {

struct RunHooks {
  // Runs once setup has finished (the window tests start their child tree here).
  std::function<void(Shell&, const std::shared_ptr<AppState>&)> after_setup;
};

// The program: one instance, the window "main", the event loop, and an exit
// that ends all running work. Returns the process's exit code.
int run_app(int argc, char** argv, const ShellOptions& options, const RunHooks& hooks = {});

}  // namespace vorn::shell
