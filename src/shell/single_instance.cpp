#include "shell/single_instance.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "core/os_error.hpp"

namespace vorn::shell {
namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;
// A launch hands over one short line at once; a client still sending after
// this long is dropped.
constexpr unsigned kClientDeadlineMs = 5000;

struct AbstractAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The abstract name is the path's text: unique per runtime folder (or data
// folder), so two users, or two test homes, never meet.
std::optional<AbstractAddress> abstract_address(const std::filesystem::path& path) {
  AbstractAddress out;
  out.address.sun_family = AF_UNIX;
  const std::string name = path.string();
  if (name.empty() || name.size() + 1 > sizeof out.address.sun_path) return std::nullopt;
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

bool peer_is_us(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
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

// Reads up to the first line break (blocking, under the socket's time-outs).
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

// Hands the launch to the running instance and waits for its acknowledgement.
Result<void> forward(const AbstractAddress& address, const SecondLaunch& launch) {
  const std::string message = json_compact(Json{{"argv", launch.argv}, {"cwd", launch.cwd}}) + "\n";
  // The running instance may have bound its name but not yet listen: retry for a while.
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected("couldn't reach the running instance: " + os_error_text(errno));
    set_timeouts(fd.get(), 10);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
      // The command line may carry a sign-in code: it goes to our own user only.
      if (!peer_is_us(fd.get())) return std::unexpected(std::string("another user holds the instance socket"));
      if (write_all(fd.get(), message) && read_line(fd.get()).value_or("") == "ok") return {};
      return std::unexpected(std::string("the running instance did not answer"));
    }
    if (errno != ECONNREFUSED && errno != EAGAIN && errno != EINTR)
      return std::unexpected("couldn't reach the running instance: " + os_error_text(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(std::string("the running instance did not answer"));
}

std::optional<SecondLaunch> launch_from_line(std::string_view line) {
  auto message = parse_json(line);
  if (!message || !message->is_object()) return std::nullopt;
  auto argv = message->find("argv");
  if (argv == message->end() || !argv->is_array()) return std::nullopt;
  SecondLaunch launch;
  for (const auto& arg : *argv)
    if (arg.is_string()) launch.argv.push_back(arg.get<std::string>());
  if (auto cwd = message->find("cwd"); cwd != message->end() && cwd->is_string()) launch.cwd = *cwd;
  return launch;
}

}  // namespace

// One connection of a later launch, read a piece at a time as it arrives.
struct InstanceLock::Client {
  InstanceLock* owner = nullptr;
  UniqueFd fd;
  std::string received;
  unsigned read_watch = 0;
  unsigned deadline = 0;
};

std::filesystem::path InstanceLock::default_socket_path(const std::filesystem::path& data_dir) {
  // Only a runtime folder of our own that no one else may write to.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info{};
  if (runtime && *runtime && std::filesystem::path(runtime).is_absolute() && ::stat(runtime, &info) == 0 &&
      S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0)
    return std::filesystem::path(runtime) / "app.vorn.desktop.sock";
  return data_dir / "instance.sock";
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& socket_path,
                                                            const SecondLaunch& launch) {
  auto address = abstract_address(socket_path);
  if (!address) return std::unexpected("the instance socket's name is too long: " + socket_path.string());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected("couldn't create the instance socket: " + os_error_text(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) == 0) {
    if (::listen(listener.get(), 16) != 0)
      return std::unexpected("couldn't listen on the instance socket: " + os_error_text(errno));
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(listener)));
  }
  if (errno != EADDRINUSE) return std::unexpected("couldn't bind the instance socket: " + os_error_text(errno));
  // The name is held for as long as the running instance lives: hand over.
  if (auto handed = forward(*address, launch); !handed) return std::unexpected(handed.error());
  return std::unique_ptr<InstanceLock>();
}

InstanceLock::InstanceLock(UniqueFd listener) : listener_(std::move(listener)) {}

InstanceLock::~InstanceLock() {
  if (watch_) g_source_remove(watch_);
  for (auto& client : clients_) {
    g_source_remove(client->read_watch);
    g_source_remove(client->deadline);
  }
}

void InstanceLock::serve(std::function<void(SecondLaunch)> on_launch) {
  on_launch_ = std::move(on_launch);
  if (!watch_)
    watch_ = g_unix_fd_add(listener_.get(), G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&InstanceLock::on_accept),
                           this);
}

int InstanceLock::on_accept(int fd, unsigned, void* data) {
  auto* self = static_cast<InstanceLock*>(data);
  UniqueFd accepted(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  // Only our own user may hand us a command line.
  if (!accepted || !peer_is_us(accepted.get())) return G_SOURCE_CONTINUE;
  auto client = std::make_unique<Client>();
  client->owner = self;
  client->fd = std::move(accepted);
  client->read_watch = g_unix_fd_add(client->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                     reinterpret_cast<GUnixFDSourceFunc>(&InstanceLock::on_client_ready),
                                     client.get());
  client->deadline = g_timeout_add(kClientDeadlineMs, &InstanceLock::on_client_deadline, client.get());
  self->clients_.push_back(std::move(client));
  return G_SOURCE_CONTINUE;
}

int InstanceLock::on_client_ready(int fd, unsigned, void* data) {
  auto* client = static_cast<Client*>(data);
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n <= 0) break;  // closed before a whole line, or failed
    client->received.append(buffer, static_cast<std::size_t>(n));
    if (auto end = client->received.find('\n'); end != std::string::npos) {
      client->owner->finish(client, launch_from_line(std::string_view(client->received).substr(0, end)));
      return G_SOURCE_REMOVE;
    }
    if (client->received.size() >= kMaxMessage) break;
  }
  client->owner->finish(client, std::nullopt);
  return G_SOURCE_REMOVE;
}

int InstanceLock::on_client_deadline(void* data) {
  auto* client = static_cast<Client*>(data);
  client->owner->finish(client, std::nullopt);
  return G_SOURCE_REMOVE;
}

// Acknowledges a launch it could read, drops the connection, then hands the launch on.
void InstanceLock::finish(Client* client, std::optional<SecondLaunch> launch) {
  // The source being dispatched may be destroyed from its own callback.
  g_source_remove(client->read_watch);
  g_source_remove(client->deadline);
  if (launch) (void)::send(client->fd.get(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
  std::erase_if(clients_, [client](const std::unique_ptr<Client>& c) { return c.get() == client; });
  if (launch && on_launch_) on_launch_(std::move(*launch));
}

}  // namespace vorn::shell
