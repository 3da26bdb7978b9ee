#include "workspace/terminal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "core/codec.hpp"
#include "core/text.hpp"
#include "platform/child_env.hpp"
#include "platform/process.hpp"
#include "session/agent_search.hpp"
#include "workspace/inside_folder.hpp"
#include "core/utf8_stream.hpp"

namespace vorn {
namespace {

Json output_event(const std::string& id, const char* stream, std::string data) {
  Json j = Json::object();
  j["type"] = "output";
  j["term_id"] = id;
  j["stream"] = stream;
  j["data"] = std::move(data);
  return j;
}

Json exit_event(const std::string& id, std::optional<int> code, bool stopped) {
  Json j = Json::object();
  j["type"] = "exit";
  j["term_id"] = id;
  j["code"] = code ? Json(*code) : Json(nullptr);
  j["stopped"] = stopped;
  return j;
}

// One piped stream of the child and what is held back of it.
struct OutputStream {
  UniqueFd fd;
  const char* name;
  Utf8Stream decoder;
};

class TerminalReader {
 public:
  TerminalReader(std::string id, Process child, std::stop_token stop, std::shared_ptr<EventSink> sink,
                 std::shared_ptr<TerminalRegistry> registry, UniqueFd wake)
      : id_(std::move(id)),
        child_(std::move(child)),
        stop_(std::move(stop)),
        sink_(std::move(sink)),
        registry_(std::move(registry)),
        wake_(std::move(wake)) {
    streams_[0] = {child_.take_fd(StdStream::out), "stdout", {}};
    streams_[1] = {child_.take_fd(StdStream::err), "stderr", {}};
    // The child's own end is watched too, so a command whose output is
    // closed or redirected still ends, and still stops.
    exited_watch_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child_.pid(), 0)));
  }

  void run() {
    // While the page is behind, emitting waits and the pipe is not read: the
    // command blocks on its output as in a real terminal, until the stop.
    EmitWaitScope waits(stop_);
    // The callback runs at once when the stop was requested before we got here.
    std::stop_callback on_stop(stop_, [fd = wake_.get()] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
    bool stopped = false;
    bool exited = false;
    while (streams_open() || !exited) {
      std::array<pollfd, 4> polled{};
      std::size_t count = 0;
      polled[count++] = {wake_.get(), POLLIN, 0};
      const std::size_t first_stream = count;
      for (auto& s : streams_) polled[count++] = {s.fd ? s.fd.get() : -1, POLLIN, 0};
      const std::size_t exit_slot = count;
      polled[count++] = {exited || !exited_watch_ ? -1 : exited_watch_.get(), POLLIN, 0};
      // Without a process descriptor, look at the child now and then once its output has ended.
      const int timeout = (!exited_watch_ && !streams_open()) ? 100 : -1;
      int ready = ::poll(polled.data(), count, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (polled[0].revents != 0) {
        stopped = true;
        break;
      }
      // Start with a different stream each round so that neither starves the other.
      turn_ ^= 1;
      for (std::size_t k = 0; k < streams_.size(); ++k) {
        const std::size_t i = (k + turn_) % streams_.size();
        if (polled[first_stream + i].revents != 0) read_once(streams_[i]);
      }
      if ((polled[exit_slot].revents != 0) || (!exited_watch_ && !streams_open() && child_.exit_code())) exited = true;
    }

    std::optional<int> code;
    if (stopped) {
      if (kill_process_tree(child_)) code = child_.exit_code();
    } else {
      code = child_.wait();
    }
    {
      std::lock_guard lock(registry_->mutex);
      auto it = registry_->terminals.find(id_);
      if (it != registry_->terminals.end() && it->second.stop.get_token() == stop_) registry_->terminals.erase(it);
    }
    sink_->emit("terminal-event", exit_event(id_, code, stopped));
  }

 private:
  bool streams_open() const { return streams_[0].fd || streams_[1].fd; }

  void read_once(OutputStream& s) {
    std::array<char, kTerminalReadSize> buffer;
    ssize_t n;
    do {
      n = ::read(s.fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      std::string text = s.decoder.next(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (!text.empty()) sink_->emit("terminal-event", output_event(id_, s.name, std::move(text)));
      return;
    }
    // The end of the stream, or a read error, closes it.
    if (std::string rest = s.decoder.finish(); !rest.empty())
      sink_->emit("terminal-event", output_event(id_, s.name, std::move(rest)));
    s.fd.reset();
  }

  std::string id_;
  Process child_;
  std::stop_token stop_;
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<TerminalRegistry> registry_;
  UniqueFd wake_;
  UniqueFd exited_watch_;
  std::array<OutputStream, 2> streams_;
  unsigned turn_ = 1;  // the first round reads standard output first
};

}  // namespace

Result<std::string> start_terminal(std::shared_ptr<TerminalRegistry> registry, std::shared_ptr<EventSink> sink,
                                   const Folder& folder, std::string_view command) {
  const std::string_view line = trim_unicode(command);
  if (line.empty()) return std::unexpected(std::string("type a command"));

  ProcessCommand shell = agent_child_env("/bin/sh", folder.path, agent_search_path());
  // "--" ends the shell's options, so a line that begins with "-" is still the command.
  shell.args = {"-c", "--", std::string(line)};
  shell.stdin_mode = StdioMode::null;
  if (!shell.env) shell.env = current_environment();
  (*shell.env)["TERM"] = "dumb";
  (*shell.env)["NO_COLOR"] = "1";
  (*shell.env)["CI"] = "1";

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected("couldn't start the shell: " + os_error_text(errno));
  auto child = Process::spawn(shell);
  if (!child) return std::unexpected("couldn't start the shell: " + child.error());

  const std::string id = uuid_v4();
  std::stop_source stop;
  {
    std::lock_guard lock(registry->mutex);
    registry->terminals.insert_or_assign(id, TerminalEntry{stop});
  }
  auto reader = std::make_unique<TerminalReader>(id, std::move(*child), stop.get_token(), std::move(sink), registry,
                                                 std::move(wake));
  try {
    std::thread([reader = std::move(reader)] { reader->run(); }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(registry->mutex);
    registry->terminals.erase(id);
    // The reader, and with it the child's whole tree, ends here.
    return std::unexpected("couldn't start the shell: " + os_error_text(e.code().value()));
  }
  return id;
}

bool stop_terminal(TerminalRegistry& registry, const std::string& term_id) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.terminals.find(term_id);
  if (it == registry.terminals.end()) return false;
  it->second.stop.request_stop();
  return true;
}

}  // namespace vorn
