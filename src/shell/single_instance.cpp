#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/json.hpp"

namespace vorn::shell {
namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;

bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first line break.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buffer[4096];
  while (out.size() < kMaxMessage) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
    if (auto end = out.find('\n'); end != std::string::npos) return out.substr(0, end);
  }
  return std::nullopt;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Hands the launch to the running instance; true once it has acknowledged it.
bool forward(const std::filesystem::path& socket_path, const SecondLaunch& launch) {
  sockaddr_un address;
  if (!socket_address(socket_path, address)) return false;
  const std::string message = Json{{"argv", launch.argv}, {"cwd", launch.cwd}}.dump(
                                  -1, ' ', false, Json::error_handler_t::replace) + "\n";
  // The running instance may still be binding its socket: retry for a while.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    set_timeouts(fd, 10);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // The command line may carry a sign-in code: it goes to our own user only.
      ucred peer{};
      socklen_t length = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
        ::close(fd);
        return false;
      }
      bool ok = write_all(fd, message) && read_line(fd).value_or("") == "ok";
      ::close(fd);
      return ok;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

std::filesystem::path InstanceLock::default_socket_path(const std::filesystem::path& data_dir) {
  // Only a runtime folder of our own that no one else may write to.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info{};
  if (runtime && *runtime && std::filesystem::path(runtime).is_absolute() && ::stat(runtime, &info) == 0 &&
      S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0)
    return std::filesystem::path(runtime) / "app.vorn.desktop.sock";
  return data_dir / "instance.sock";
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::filesystem::path& socket_path,
                                                    const SecondLaunch& launch) {
  std::error_code ignored;
  std::filesystem::create_directories(socket_path.parent_path(), ignored);
  const std::string lock_path = socket_path.string() + ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Another instance holds the lock for its whole life: hand over and end.
    ::close(lock_fd);
    if (!forward(socket_path, launch)) std::fprintf(stderr, "vorn: the running instance did not answer\n");
    return nullptr;
  }
  // We are the instance. A socket left by a crashed run is stale.
  ::unlink(socket_path.c_str());
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address;
  if (listen_fd >= 0 && socket_address(socket_path, address)) {
    mode_t old_mask = ::umask(0177);
    bool bound = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(old_mask);
    if (!bound || ::listen(listen_fd, 8) != 0) {
      ::close(listen_fd);
      listen_fd = -1;
    }
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(lock_fd, listen_fd, socket_path));
}

InstanceLock::InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

InstanceLock::~InstanceLock() {
  if (watch_) g_source_remove(watch_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void InstanceLock::serve(std::function<void(SecondLaunch)> on_launch) {
  on_launch_ = std::move(on_launch);
  if (listen_fd_ >= 0 && !watch_)
    watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&InstanceLock::on_ready), this);
}

int InstanceLock::on_ready(int fd, unsigned, void* data) {
  auto* self = static_cast<InstanceLock*>(data);
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  // Only our own user may hand us a command line.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    ::close(client);
    return G_SOURCE_CONTINUE;
  }
  set_timeouts(client, 2);
  std::optional<SecondLaunch> launch;
  if (auto line = read_line(client)) {
    auto message = parse_json(*line);
    if (message && message->is_object() && message->contains("argv") && (*message)["argv"].is_array()) {
      SecondLaunch parsed;
      for (const auto& arg : (*message)["argv"])
        if (arg.is_string()) parsed.argv.push_back(arg.get<std::string>());
      if (auto cwd = message->find("cwd"); cwd != message->end() && cwd->is_string()) parsed.cwd = *cwd;
      launch = std::move(parsed);
    }
  }
  if (launch) write_all(client, "ok\n");
  ::close(client);
  if (launch && self->on_launch_) self->on_launch_(std::move(*launch));
  return G_SOURCE_CONTINUE;
}

}  // namespace vorn::shell
