#pragma once
// Raw bytes to a local server, for requests an ordinary client would tidy up.
#include <cstdint>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace vorn::testing {

// Sends the bytes to 127.0.0.1:port and reads until the server closes the connection.
inline std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(bytes));
  std::string out;
  boost::system::error_code ec;
  char chunk[4096];
  while (std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec)) out.append(chunk, n);
  return out;
}

}  // namespace vorn::testing
