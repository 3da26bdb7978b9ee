/*
 * Checks that file_answer_head builds, byte for byte, the same response head that Beast writes for
 * a given status, header list, body length and keep-alive flag, and that it gives nullopt for
 * input a head can't carry. beast_head is the reference: it builds an empty-body response and
 * drains only the header part from Beast's serializer. Each case is compared twice, once kept
 * alive and once closing.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "net/file_answer_head.hpp"

namespace vorn {
namespace {

namespace http = boost::beast::http;

// What Beast writes for the same answer: the head a client has always been sent.
std::string beast_head(unsigned status, const HttpHeaders& headers, std::uint64_t length, bool keep_alive) {
  http::response<http::empty_body> res;
  res.result(status);
  for (const auto& [name, value] : headers)
    if (!boost::beast::iequals(name, "content-length")) res.insert(name, value);
  res.version(11);
  res.content_length(length);
  res.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer(res);
  std::string out;
  boost::system::error_code ec;
  // split(true) makes the serializer pause once the header is done, so the loop below collects the
  // head and nothing else.
  serializer.split(true);
  while (!serializer.is_header_done()) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        out.append(static_cast<const char*>((*it).data()), (*it).size());
        n += (*it).size();
      }
      // consume tells the serializer how much was taken; without it next would hand back the same
      // bytes and the loop would not advance.
      serializer.consume(n);
    });
  }
  return out;
}

TEST(FileAnswerHead, IsTheHeadBeastWrites) {
  const HttpHeaders preview = {
      {"Content-Type", "text/javascript"}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  struct Case {
    const char* what;
    unsigned status;
    HttpHeaders headers;
    // Wide enough for the 5ull << 40 case, which is 5 × 2^40 and does not fit in 32 bits.
    std::uint64_t length;
  } cases[] = {
      {"a preview file", 200, preview, 10240},
      {"an empty file, no headers", 200, {}, 0},
      {"a large file", 206, preview, 5ull << 40},
      {"a status without a reason", 299, preview, 1},
      {"a content-length of the handler's is replaced", 200, {{"content-length", "7"}, {"X-A", "b"}}, 3},
      {"a value with spaces around it", 200, {{"X-A", "  b \t"}}, 3},
      {"an empty value", 200, {{"X-A", ""}}, 3},
      {"a name given twice is kept together", 200, {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}}, 3},
      {"a connection header of the handler's", 200, {{"Connection", "upgrade"}, {"X-A", "b"}}, 3},
      {"a transfer-encoding of the handler's", 200, {{"Transfer-Encoding", "gzip, chunked"}}, 3},
  };
  for (const auto& c : cases) {
    for (bool keep_alive : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (keep_alive ? ", kept alive" : ", closing"));
      EXPECT_EQ(file_answer_head(c.status, c.headers, c.length, keep_alive),
                beast_head(c.status, c.headers, c.length, keep_alive));
    }
  }
}

TEST(FileAnswerHead, NoneForAStatusHttpCannotCarry) {
  // 1000 has four digits, more than a status line holds; a header name 70000 bytes long also gives
  // nullopt.
  EXPECT_EQ(file_answer_head(1000, {}, 1, true), std::nullopt);
  EXPECT_EQ(file_answer_head(200, {{std::string(70000, 'x'), "y"}}, 1, true), std::nullopt);
}

}  // namespace
}  // namespace vorn
