// What the update test's package holds in place of a new version: it waits
// for the instance it replaces and takes the program's single-instance lock
// as the real program would, and writes to $VORN_E2E_STANDIN_MARKER whether
// it became the running instance.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/setup.hpp"
#include "shell/single_instance.hpp"
#include "shell/update_handover.hpp"

int main(int argc, char** argv) {
  vorn::shell::await_handover();
  const char* marker = std::getenv("VORN_E2E_STANDIN_MARKER");
  if (!marker) return 2;
  std::string outcome;
  auto folders = vorn::resolve_app_folders(vorn::process_env());
  if (!folders) {
    outcome = "no folders";
  } else {
    vorn::shell::SecondLaunch launch{std::vector<std::string>(argv, argv + argc), "/"};
    auto lock = vorn::shell::InstanceLock::acquire(vorn::shell::InstanceLock::default_folder(folders->data), launch);
    outcome = !lock ? "failed: " + lock.error() : *lock ? "running instance" : "handed to a running instance";
  }
  std::ofstream(marker) << outcome;
  return 0;
}
