#pragma once
// Where the program's own HTTP servers listen: the IPv4 loopback address with
// a port the system picks. Never another interface, never IPv6.
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace vorn {

std::vector<boost::asio::ip::tcp::endpoint> bind_loopback_server();

}  // namespace vorn
