#pragma once
// A cgroup folder of the test's own in the cgroup2 hierarchy (made as root,
// as CI runs), handed to the launcher for the trees' cgroups and removed
// afterwards with anything left in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/tree_cgroups.hpp"

namespace vorn::testing {

class TestTreeCgroups {
 public:
  explicit TestTreeCgroups(bool hand_to_launcher = true) : handed_(hand_to_launcher) {
    auto mount = cgroup2_mount();
    if (!mount) {
      why_not = "no cgroup2 hierarchy is mounted here";
      return;
    }
    static int next = 0;
    const auto folder = *mount / ("vorn-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    if (::mkdir(folder.c_str(), 0755) != 0) {
      why_not = "can't make a cgroup in " + mount->string() + " (needs root): " + std::strerror(errno);
      return;
    }
    folder_ = folder;
    if (handed_) set_tree_cgroup_parent(folder_);
  }

  ~TestTreeCgroups() {
    if (folder_.empty()) return;
    if (handed_) set_tree_cgroup_parent(std::nullopt);
    remove(folder_);
  }

  TestTreeCgroups(const TestTreeCgroups&) = delete;
  TestTreeCgroups& operator=(const TestTreeCgroups&) = delete;

  // Empty when none could be made (see why_not).
  const std::filesystem::path& folder() const { return folder_; }
  std::string why_not;

  // The cgroups made in it.
  std::vector<std::filesystem::path> children() const {
    std::vector<std::filesystem::path> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error))
      if (entry.is_directory()) out.push_back(entry.path());
    return out;
  }

 private:
  // Ends whatever is still in `folder` and removes it, with the cgroups in it.
  static void remove(const std::filesystem::path& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      if (entry.is_directory()) remove(entry.path());
    if (int fd = ::open((folder / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
      (void)!::write(fd, "1", 1);
      ::close(fd);
    }
    for (int i = 0; i < 500 && ::rmdir(folder.c_str()) != 0 && errno == EBUSY; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::filesystem::path folder_;
  bool handed_ = true;
};

}  // namespace vorn::testing
