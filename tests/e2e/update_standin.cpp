// What the update test's package holds in place of a new version: it says it
// is up at once (it has no window to show), waits for the instance it
// replaces and takes the program's single-instance lock as the real program
// would, and writes to $VORN_E2E_STANDIN_MARKER whether it became the running
// instance, and to that name with ".fds" the descriptors it was started with
// beyond the standard ones, one a line, the hand-over link as "link".
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/setup.hpp"
#include "shell/single_instance.hpp"
#include "shell/update_handover.hpp"

namespace {

std::string started_with() {
  const char* link = std::getenv(std::string(vorn::shell::kHandoverVariable).c_str());
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "unreadable\n";
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd <= 2 || fd == ::dirfd(dir))
      continue;
    out += (link && name == link ? std::string("link") : name) + "\n";
  }
  ::closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string descriptors = started_with();
  auto handover = vorn::shell::IncomingHandover::take();
  if (handover) handover->report_up_and_wait();
  const char* marker = std::getenv("VORN_E2E_STANDIN_MARKER");
  if (!marker) return 2;
  std::ofstream(std::string(marker) + ".fds") << descriptors;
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
