#pragma once
// One running instance per user. The running instance listens on a Unix
// socket in the abstract namespace (a name no file operation can delete or
// replace) that it picks at random when it starts, under a prefix that names
// its private folder; a later launch finds it among the system's listening
// sockets, checks that it runs as the same user, hands it its command line
// and ends. Another user can neither guess the name in advance nor pose as
// the instance: a name held by someone else is passed over. A lock file in
// the private folder only keeps two launches of our own from both starting
// at once; deleting it never lets a launch start beside a running instance.
#include <chrono>
#include <deque>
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
  // The user's private folder for the instance: $XDG_RUNTIME_DIR/app.vorn.desktop
  // when the runtime folder is the user's alone, else the folder "instance"
  // in the data folder.
  static std::filesystem::path default_folder(const std::filesystem::path& data_dir);

  // What the abstract name of every instance of `folder` begins with.
  static std::string name_prefix(const std::filesystem::path& folder);

  // Becomes the running instance; or forwards `launch` to the one that runs
  // and gives nothing (the caller ends); or fails when it can do neither (the
  // caller ends too: it must not start beside a running instance). A launch
  // not answered within `answer_within` tries again; it carries one id on
  // every try, so an instance that reads it more than once takes it once.
  static Result<std::unique_ptr<InstanceLock>> acquire(const std::filesystem::path& folder, const SecondLaunch& launch,
                                                       std::chrono::milliseconds answer_within = std::chrono::seconds(10));

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // The abstract name this instance listens on (without the leading NUL).
  const std::string& name() const { return name_; }

  // Accepts later launches on the GTK main loop without ever blocking it;
  // each reaches `on_launch` there.
  void serve(std::function<void(SecondLaunch)> on_launch);

 private:
  struct Client;
  struct Received;
  InstanceLock(UniqueFd listener, std::string name);
  void finish(Client* client, std::optional<Received> received);
  static int on_accept(int fd, unsigned condition, void* self);
  static int on_client_ready(int fd, unsigned condition, void* client);
  static int on_client_deadline(void* client);

  UniqueFd listener_;
  std::string name_;
  unsigned watch_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  std::function<void(SecondLaunch)> on_launch_;
  std::deque<std::string> recent_ids_;  // of the launches taken last, newest last
};

}  // namespace vorn::shell
