#pragma once
// A D-Bus message bus of the test's own, for stand-ins of the services the
// program talks to; the daemon ends with it.
#include <optional>
#include <span>
#include <string>

#include "platform/process.hpp"

namespace vorn::testing {

struct PrivateBus {
  Process daemon;
  std::string address;

  // Nothing when dbus-daemon cannot be run or gives no address.
  static std::optional<PrivateBus> start() {
    ProcessCommand command{.program = "dbus-daemon",
                           .args = {"--session", "--nofork", "--nopidfile", "--print-address=1"},
                           .stdout_mode = StdioMode::pipe};
    auto daemon = Process::spawn(command);
    if (!daemon) return std::nullopt;
    std::string line;
    char c;
    while (true) {
      auto n = daemon->read(StdStream::out, std::span<char>(&c, 1));
      if (!n || *n == 0 || c == '\n') break;
      line.push_back(c);
    }
    if (line.empty()) return std::nullopt;
    return PrivateBus{std::move(*daemon), line};
  }
};

}  // namespace vorn::testing
