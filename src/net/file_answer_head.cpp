/*
 * Builds the status line and headers of a file answer as one string. A head whose headers the
 * message would not change is written by hand; any other goes through a Beast response and its
 * serializer, which rewrite it. Either way Content-Length comes from the given length and any
 * given one is left out.
 */
#include "net/file_answer_head.hpp"

#include <charconv>
#include <exception>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "net/loopback_writers.hpp"

namespace vorn {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// A header the message would rewrite or move (framing, connection, a name
// given twice, a value it trims or finds too long): such a head goes through
// the message.
bool written_as_given(const HttpHeaders& headers) {
  // 8 KiB; a longer name or value sends the head through the message.
  constexpr std::size_t kLongest = 8 << 10;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    const auto& [name, value] = *it;
    if (name.empty() || name.size() > kLongest || value.size() > kLongest) return false;
    if (beast::iequals(name, "connection") || beast::iequals(name, "transfer-encoding")) return false;
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
      return false;
    // Each name is compared with every earlier one, ignoring case; a repeat sends the head through
    // the message.
    for (auto other = headers.begin(); other != it; ++other)
      if (beast::iequals(other->first, name)) return false;
  }
  return true;
}

std::optional<std::string> through_message(unsigned status, const HttpHeaders& headers, std::uint64_t length,
                                           bool keep_alive) {
  http::response<http::empty_body> res;
  // Setting the status or inserting a header can throw on input Beast rejects, and that means no
  // head at all.
  try {
    res.result(status);
    for (const auto& [name, value] : headers)
      if (!beast::iequals(name, "content-length")) res.insert(name, value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  res.version(11);
  res.content_length(length);
  res.keep_alive(keep_alive);
  loopback::StringSink sink;
  http::response_serializer<http::empty_body> serializer(res);
  boost::system::error_code ec;
  http::write_header(sink, serializer, ec);
  return std::move(sink.bytes);
}

}  // namespace

std::optional<std::string> file_answer_head(unsigned status, const HttpHeaders& headers, std::uint64_t length,
                                            bool keep_alive) {
  // Past 999 the status needs more than three digits, so there is no head.
  if (status > 999) return std::nullopt;
  if (!written_as_given(headers)) return through_message(status, headers, length, keep_alive);
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string out;
  out.reserve(64 + reason.size() + [&] {
    std::size_t n = 0;
    for (const auto& [name, value] : headers) n += name.size() + value.size() + 4;
    return n;
  }());
  out += "HTTP/1.1 ";
  // Three digits by hand: 404 gives '4', '0', '4', and a status below 100 gets a leading zero.
  out += static_cast<char>('0' + status / 100);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "content-length")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // 24 characters hold any 64-bit length (at most 20 digits), so to_chars always fits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  out += "Content-Length: ";
  out.append(digits, end);
  // The filter above kept any Connection header out of this path, so the added "Connection: close"
  // is the only one.
  out += keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  return out;
}

}  // namespace vorn
