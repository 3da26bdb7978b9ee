#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/codec.hpp"
#include "core/os_error.hpp"
#include "platform/private_files.hpp"

namespace vorn::shell {
namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;
// A launch hands over one short line at once; a client still sending after
// this long is dropped.
constexpr unsigned kClientDeadlineMs = 5000;
// How many launch ids the instance remembers: a launch tries at most three
// times, within seconds.
constexpr std::size_t kRecentIds = 64;

struct AbstractAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

AbstractAddress abstract_address(std::string_view name) {
  AbstractAddress out;
  out.address.sun_family = AF_UNIX;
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

void set_timeouts(int fd, std::chrono::milliseconds span) {
  timeval tv{static_cast<time_t>(span.count() / 1000), static_cast<suseconds_t>(span.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Hands the launch to the running instance over a connection already made
// to it, and waits for its acknowledgement.
Result<void> forward(UniqueFd fd, const SecondLaunch& launch, const std::string& id,
                     std::chrono::milliseconds answer_within) {
  const std::string message = json_compact(Json{{"argv", launch.argv}, {"cwd", launch.cwd}, {"id", id}}) + "\n";
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  set_timeouts(fd.get(), answer_within);
  if (write_all(fd.get(), message) && read_line(fd.get()).value_or("") == "ok") return {};
  return std::unexpected(std::string("the running instance did not answer"));
}

// The abstract names of the listening Unix sockets that begin with `prefix`.
std::vector<std::string> listening_names(std::string_view prefix) {
  std::vector<std::string> names;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the header
  constexpr unsigned long kAcceptsConnections = 0x10000;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, path;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    if (!(std::strtoul(flags.c_str(), nullptr, 16) & kAcceptsConnections)) continue;
    if (!path.starts_with('@') || !std::string_view(path).substr(1).starts_with(prefix)) continue;
    path.erase(0, 1);
    if (std::find(names.begin(), names.end(), path) == names.end()) names.push_back(std::move(path));
  }
  return names;
}

// A connection to a running instance of our own user among the listening
// sockets whose names begin with `prefix`. Others' sockets are passed over;
// one whose queue is full is tried again for a short while.
UniqueFd connect_to_own_instance(std::string_view prefix) {
  std::vector<std::string> pending = listening_names(prefix);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!pending.empty()) {
    std::vector<std::string> busy;
    for (const auto& name : pending) {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd) return {};
      const auto address = abstract_address(name);
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
        // The credentials are the listener's, known at once: nothing is sent to another user.
        if (peer_is_us(fd.get())) return fd;
      } else if (errno == EAGAIN || errno == EINTR) {
        busy.push_back(name);
      }
    }
    if (busy.empty() || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pending = std::move(busy);
  }
  return {};
}

// Held while a launch looks for the running instance and, finding none,
// becomes it. Taken only in a folder of ours; elsewhere the launch goes on
// without it rather than let anyone else hold it up.
class ElectionLock {
 public:
  explicit ElectionLock(const std::filesystem::path& folder) {
    if (!make_private_folder(folder)) return;
    const auto path = folder / "instance.lock";
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) return;
    // A launch of ours holds it for a moment only; one stuck for long is not waited for.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= give_up) {
        fd_.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

}  // namespace

// A launch as read from its line, with the id its every try carries.
struct InstanceLock::Received {
  SecondLaunch launch;
  std::string id;

  static std::optional<Received> from_line(std::string_view line) {
    auto message = parse_json(line);
    if (!message || !message->is_object()) return std::nullopt;
    auto argv = message->find("argv");
    if (argv == message->end() || !argv->is_array()) return std::nullopt;
    Received out;
    for (const auto& arg : *argv)
      if (arg.is_string()) out.launch.argv.push_back(arg.get<std::string>());
    if (auto cwd = message->find("cwd"); cwd != message->end() && cwd->is_string()) out.launch.cwd = *cwd;
    if (auto id = message->find("id"); id != message->end() && id->is_string()) out.id = *id;
    return out;
  }
};

// One connection of a later launch, read a piece at a time as it arrives.
struct InstanceLock::Client {
  InstanceLock* owner = nullptr;
  UniqueFd fd;
  std::string received;
  unsigned read_watch = 0;
  unsigned deadline = 0;
};

std::filesystem::path InstanceLock::default_folder(const std::filesystem::path& data_dir) {
  // Only a runtime folder of our own that no one else may write to.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info{};
  if (runtime && *runtime && std::filesystem::path(runtime).is_absolute() && ::stat(runtime, &info) == 0 &&
      S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0)
    return std::filesystem::path(runtime) / "app.vorn.desktop";
  return data_dir / "instance";
}

std::string InstanceLock::name_prefix(const std::filesystem::path& folder) {
  return "app.vorn.desktop." + sha256_hex(folder.string()).substr(0, 32) + ".";
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& folder,
                                                            const SecondLaunch& launch,
                                                            std::chrono::milliseconds answer_within) {
  const std::string prefix = name_prefix(folder);
  const std::string id = sha256_hex(random_bytes(16)).substr(0, 32);
  // An instance that ends while a launch talks to it lets the next attempt become the instance.
  Result<void> handed = std::unexpected(std::string("the running instance did not answer"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    ElectionLock election(folder);
    if (UniqueFd running = connect_to_own_instance(prefix)) {
      election.release();
      if ((handed = forward(std::move(running), launch, id, answer_within))) return std::unique_ptr<InstanceLock>();
      continue;
    }
    // A fresh name each time: one seen while we ran cannot be held against our next start.
    const std::string name = prefix + sha256_hex(random_bytes(16)).substr(0, 32);
    const auto address = abstract_address(name);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return std::unexpected("couldn't create the instance socket: " + os_error_text(errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0)
      return std::unexpected("couldn't bind the instance socket: " + os_error_text(errno));
    if (::listen(listener.get(), 16) != 0)
      return std::unexpected("couldn't listen on the instance socket: " + os_error_text(errno));
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(listener), name));
  }
  return std::unexpected(handed.error());
}

InstanceLock::InstanceLock(UniqueFd listener, std::string name) : listener_(std::move(listener)), name_(std::move(name)) {}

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
      client->owner->finish(client, Received::from_line(std::string_view(client->received).substr(0, end)));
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

// Acknowledges a launch it could read, drops the connection, then hands the
// launch on, unless it is a try of one already taken (that launch gave up
// waiting before we answered it).
void InstanceLock::finish(Client* client, std::optional<Received> received) {
  // The source being dispatched may be destroyed from its own callback.
  g_source_remove(client->read_watch);
  g_source_remove(client->deadline);
  if (received) (void)::send(client->fd.get(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
  std::erase_if(clients_, [client](const std::unique_ptr<Client>& c) { return c.get() == client; });
  if (!received) return;
  if (!received->id.empty()) {
    if (std::find(recent_ids_.begin(), recent_ids_.end(), received->id) != recent_ids_.end()) return;
    recent_ids_.push_back(received->id);
    if (recent_ids_.size() > kRecentIds) recent_ids_.pop_front();
  }
  if (on_launch_) on_launch_(std::move(received->launch));
}

}  // namespace vorn::shell
