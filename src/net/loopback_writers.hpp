#pragma once
// How the loopback server's answers reach a peer: the pace a peer must keep
// to go on holding the server's attention, the blocking writer a pool thread
// streams through, and the bytes of whole answers and file heads.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "net/loopback_server.hpp"

namespace vorn::loopback {

using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

inline std::int64_t ticks_now() { return Clock::now().time_since_epoch().count(); }

// How long a peer may still keep an answer waiting: a bucket that starts full
// at the grace, drains while the peer takes nothing and fills again by what
// it takes at the minimum rate, never above the grace. A peer that empties
// it is too slow.
class PeerPace {
 public:
  PeerPace(std::chrono::nanoseconds grace, std::uint64_t min_rate)
      : grace_(grace), credit_(grace), min_rate_(std::max<std::uint64_t>(min_rate, 1)) {}
  std::chrono::nanoseconds credit() const { return credit_; }
  void waited(std::chrono::nanoseconds d) { credit_ -= d; }
  void took(std::uint64_t bytes) {
    const auto earned = std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(bytes) * 1e9 / static_cast<double>(min_rate_)));
    credit_ = std::min(grace_, credit_ + earned);
  }

 private:
  std::chrono::nanoseconds grace_, credit_;
  std::uint64_t min_rate_;
};

// Blocking writes to a connection's (non-blocking) descriptor from a pool
// thread, each wait for the peer bounded by its pace. A Beast/Asio
// synchronous write stream. While it waits, `stalled_since` says since when,
// so that the server can give the place to a newcomer.
class DeadlineWriter {
 public:
  DeadlineWriter(int fd, PeerPace& pace, std::atomic<std::int64_t>& stalled_since)
      : fd_(fd), pace_(pace), stalled_since_(stalled_since) {}

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    std::array<iovec, 16> parts{};
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < parts.size(); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      parts[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n >= 0) {
        pace_.took(static_cast<std::uint64_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      const auto credit = std::chrono::duration_cast<std::chrono::milliseconds>(pace_.credit());
      if (credit.count() <= 0) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      const auto start = Clock::now();
      stalled_since_ = start.time_since_epoch().count();
      pollfd waiting{fd_, POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(credit.count()));
      const int err = errno;
      stalled_since_ = 0;
      pace_.waited(Clock::now() - start);
      if (ready == 0) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      if (ready < 0 && err != EINTR) {
        ec.assign(err, boost::system::system_category());
        return 0;
      }
    }
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  PeerPace& pace_;
  std::atomic<std::int64_t>& stalled_since_;
};

// Collects what a serializer writes, for answers sent from the network thread.
struct StringSink {
  std::string bytes;
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      bytes.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    return write_some(buffers, ec);
  }
};

// The bytes of a whole answer (its `stream`, `later` and `file` ignored). For
// HEAD only the head, with the length the body would have had. One HTTP
// cannot carry (a body on a 204, a status past 999) becomes a 500.
std::string whole_answer(ServerResponse response, bool keep_alive, bool head_only);

// The head of a file's answer, its length that of the file; none when HTTP
// cannot carry it.
std::optional<std::string> file_head(const ServerResponse& response, bool keep_alive);

// How an answer written on a pool thread ended.
enum class PoolAnswer {
  whole,    // the connection may carry the next request
  closing,  // whole, and the connection ends (as asked, or as the end of its body)
  broken,   // not whole: the peer must not take it for whole, nor wait for the rest
};

// Writes an answer that streams or comes later, on a pool thread.
PoolAnswer write_on_pool(DeadlineWriter& out, ServerResponse response, const std::stop_token& stop, bool keep_alive,
                         bool head_only, unsigned version);

}  // namespace vorn::loopback
