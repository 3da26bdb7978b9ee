#pragma once
// One running instance per user: the first launch binds a Unix socket in the
// abstract namespace (a name no file operation can delete or replace); a later
// launch hands its command line to it and ends. Each side checks that the
// other runs as the same user.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"

namespace vorn::shell {

struct SecondLaunch {
  std::vector<std::string> argv;  // the program's path first
  std::string cwd;
};

class InstanceLock {
 public:
  // What names the socket: $XDG_RUNTIME_DIR, else the data folder, joined
  // with a file name (used as the abstract name, nothing is created there).
  static std::filesystem::path default_socket_path(const std::filesystem::path& data_dir);

  // Becomes the running instance; or forwards `launch` to the one that runs
  // and gives nothing (the caller ends); or fails when it can do neither (the
  // caller ends too: it must not start beside a running instance).
  static Result<std::unique_ptr<InstanceLock>> acquire(const std::filesystem::path& socket_path,
                                                       const SecondLaunch& launch);

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Accepts later launches on the GTK main loop without ever blocking it;
  // each reaches `on_launch` there.
  void serve(std::function<void(SecondLaunch)> on_launch);

 private:
  struct Client;
  explicit InstanceLock(UniqueFd listener);
  void finish(Client* client, std::optional<SecondLaunch> launch);
  static int on_accept(int fd, unsigned condition, void* self);
  static int on_client_ready(int fd, unsigned condition, void* client);
  static int on_client_deadline(void* client);

  UniqueFd listener_;
  unsigned watch_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  std::function<void(SecondLaunch)> on_launch_;
};

}  // namespace vorn::shell
