#pragma once
// Load that other local users can put on the program's servers: connections
// that are opened and then say nothing, and what the process spends on them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::testing {

// Raises this process's soft open-file limit to at least `wanted` (up to the
// hard limit); false when the hard limit is lower.
bool allow_open_files(std::size_t wanted);

// Threads of this process now.
int thread_count();

// Sockets of this process bound to 127.0.0.1:port: the listener and the
// server's side of each connection it holds.
std::vector<int> sockets_on_port(std::uint16_t port);

// Connections to 127.0.0.1:port that never send a byte, held until destroyed.
class IdleConnections {
 public:
  IdleConnections(std::uint16_t port, std::size_t count);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

}  // namespace vorn::testing
