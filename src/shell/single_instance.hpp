#pragma once
// One running instance per user: the first launch owns a lock and a Unix
// socket (mode 0600); a later launch hands its command line to it and ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::shell {

struct SecondLaunch {
  std::vector<std::string> argv;  // the program's path first
  std::string cwd;
};

class InstanceLock {
 public:
  // Where the socket lives: $XDG_RUNTIME_DIR, else the data folder.
  static std::filesystem::path default_socket_path(const std::filesystem::path& data_dir);

  // Becomes the running instance, or forwards `launch` to the one that runs
  // (then gives nothing: the caller ends).
  static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& socket_path,
                                               const SecondLaunch& launch);

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Accepts later launches on the GTK main loop; each reaches `on_launch` there.
  void serve(std::function<void(SecondLaunch)> on_launch);

 private:
  InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::filesystem::path socket_path_;
  std::function<void(SecondLaunch)> on_launch_;
  static int on_ready(int fd, unsigned condition, void* self);
};

}  // namespace vorn::shell
