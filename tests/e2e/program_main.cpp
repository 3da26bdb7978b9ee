// The program as the window tests run it: the real shell with the test page,
// console lines on standard output. With VORN_E2E_CHILD set, it starts that
// shell command through the process launcher once setup is done, as the
// commands that run agents and terminals do.
#include <cstdio>
#include <cstdlib>

#include "platform/process.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
  vorn::shell::ShellOptions options;
  options.console_to_stdout = true;
  vorn::shell::RunHooks hooks;
  hooks.after_setup = [](vorn::shell::Shell&, const std::shared_ptr<vorn::AppState>&) {
    const char* command = std::getenv("VORN_E2E_CHILD");
    if (!command) return;
    vorn::ProcessCommand child{.program = "/bin/sh", .args = {"-c", command}};
    auto process = vorn::Process::spawn(child);
    if (!process) {
      std::fprintf(stderr, "E2E {\"child\":\"failed\"}\n");
      return;
    }
    std::fprintf(stderr, "E2E {\"child\":%d}\n", static_cast<int>(process->pid()));
    // Held by nobody that the exit hook knows of, like a runner's child.
    new vorn::Process(std::move(*process));
  };
  return vorn::shell::run_app(argc, argv, options, hooks);
}
