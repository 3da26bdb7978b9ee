#include "net/loopback_writers.hpp"

#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "core/stop_wait.hpp"
#include "net/file_answer_head.hpp"

namespace vorn::loopback {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Writes every byte, each call as large as the peer takes: boost::asio::write would
// cut a large body into 64 KiB calls.
template <class Buffers>
void write_all(DeadlineWriter& out, const Buffers& buffers, error_code& ec) {
  beast::buffers_suffix<Buffers> rest(buffers);
  ec = {};
  while (beast::buffer_bytes(rest) > 0) {
    const std::size_t n = out.write_some(rest, ec);
    if (ec) return;
    rest.consume(n);
  }
}

class SocketBodyWriter final : public BodyWriter {
 public:
  SocketBodyWriter(DeadlineWriter& out, bool chunked, std::optional<std::uint64_t> length, std::stop_token stop)
      : out_(out), chunked_(chunked), length_(length), stop_(std::move(stop)) {}

  bool write(std::string_view bytes) override {
    if (gone_ || stop_.stop_requested()) return false;
    if (bytes.empty()) return true;  // an empty chunk would end the body
    if (length_ && bytes.size() > *length_ - written_) {
      gone_ = true;  // past the promised length it would be read as the next answer
      return false;
    }
    error_code ec;
    if (chunked_) {
      char size_line[24];
      int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
      std::array<boost::asio::const_buffer, 3> parts{boost::asio::buffer(size_line, static_cast<std::size_t>(n)),
                                              boost::asio::buffer(bytes.data(), bytes.size()), boost::asio::buffer("\r\n", 2)};
      write_all(out_, parts, ec);
    } else {
      write_all(out_, boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    }
    if (ec) gone_ = true;
    else written_ += bytes.size();
    return !gone_;
  }
  bool sleep_for(std::chrono::milliseconds duration) override { return wait_unless_stopped(stop_, duration); }
  bool stopping() const override { return stop_.stop_requested(); }
  void fail() override { gone_ = true; }

  // Writes the body's proper end; false when the body is not whole.
  bool finish() {
    if (gone_ || stop_.stop_requested()) return false;
    if (length_) return written_ == *length_;
    if (!chunked_) return true;  // delimited by the end of the connection
    error_code ec;
    boost::asio::write(out_, boost::asio::buffer("0\r\n\r\n", 5), ec);
    return !ec;
  }

 private:
  DeadlineWriter& out_;
  bool chunked_;
  std::optional<std::uint64_t> length_;
  std::stop_token stop_;
  bool gone_ = false;
  std::uint64_t written_ = 0;
};

http::response<http::string_body> build_response(ServerResponse response) {
  http::response<http::string_body> res;
  res.result(response.status);
  res.version(11);
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.body() = std::move(response.body);
  res.prepare_payload();
  return res;
}

// The answer as HTTP; one HTTP cannot carry (a body on a 204, a status past
// 999) becomes a 500 rather than take the process down with it.
http::response<http::string_body> checked_response(ServerResponse response) {
  try {
    return build_response(std::move(response));
  } catch (const std::exception&) {
    return build_response(ServerResponse::text(500, "internal error"));
  }
}

// Writes a whole answer; false when the connection failed. For HEAD only the
// head goes out, with the length the body would have had.
template <class Stream>
bool write_whole(Stream& out, ServerResponse response, bool keep_alive, bool head_only) {
  response.stream = nullptr;
  response.later = nullptr;
  response.file.reset();
  auto res = checked_response(std::move(response));
  res.keep_alive(keep_alive);
  error_code ec;
  if (head_only) {
    http::response_serializer<http::string_body> serializer(res);
    http::write_header(out, serializer, ec);
  } else {
    http::write(out, res, ec);
  }
  return !ec;
}

// A streamed answer's head and body writer, on a pool thread.
class StreamedAnswer final : public AnswerWriter {
 public:
  StreamedAnswer(DeadlineWriter& out, std::stop_token stop, bool keep_alive, bool head_only, unsigned version)
      : out_(out), stop_(std::move(stop)), keep_alive_(keep_alive), head_only_(head_only), version_(version) {}

  bool begin(unsigned status, const HttpHeaders& headers) override {
    if (begun_) return false;
    begun_ = true;
    http::response<http::empty_body> res;
    try {
      res.result(status);
      for (const auto& [name, value] : headers) res.insert(name, value);
    } catch (const std::exception&) {
      whole(ServerResponse::text(500, "internal error"));
      return false;  // in place of the answer: no body follows
    }
    res.version(11);
    std::optional<std::uint64_t> length;
    if (auto declared = find_header(headers, "content-length")) {
      try {
        length = std::stoull(*declared);
      } catch (const std::exception&) {
        ended_ = PoolAnswer::broken;
        return false;
      }
    }
    // HTTP/1.0 has no chunks: such a body ends with the connection.
    const bool chunked = !length && version_ >= 11;
    if (!length && !chunked) keep_alive_ = false;
    if (chunked) res.chunked(true);  // (clearing it would also drop the content-length)
    res.keep_alive(keep_alive_);
    http::response_serializer<http::empty_body> serializer(res);
    error_code ec;
    http::write_header(out_, serializer, ec);
    if (ec) {
      ended_ = PoolAnswer::broken;
      return false;
    }
    if (head_only_) {
      ended_ = keep_alive_ ? PoolAnswer::whole : PoolAnswer::closing;
      return false;  // nothing more goes out
    }
    body_.emplace(out_, chunked, length, stop_);
    return true;
  }
  bool answer(const ServerResponse& response) override {
    if (begun_) return false;
    begun_ = true;
    return whole(response);
  }

  bool write(std::string_view bytes) override { return body_ && body_->write(bytes); }
  bool sleep_for(std::chrono::milliseconds duration) override { return wait_unless_stopped(stop_, duration); }
  bool stopping() const override { return stop_.stop_requested(); }
  void fail() override {
    if (body_) body_->fail();
  }

  PoolAnswer finish() {
    if (!begun_) whole(ServerResponse::text(500, "internal error"));
    if (body_) return !body_->finish() ? PoolAnswer::broken : keep_alive_ ? PoolAnswer::whole : PoolAnswer::closing;
    return ended_.value_or(PoolAnswer::broken);
  }

 private:
  bool whole(const ServerResponse& response) {
    const bool sent = write_whole(out_, response, keep_alive_, head_only_);
    ended_ = !sent ? PoolAnswer::broken : keep_alive_ ? PoolAnswer::whole : PoolAnswer::closing;
    return sent;
  }

  DeadlineWriter& out_;
  std::stop_token stop_;
  bool keep_alive_;
  bool head_only_;
  unsigned version_;
  bool begun_ = false;
  std::optional<PoolAnswer> ended_;  // how an answer without a body writer ended
  std::optional<SocketBodyWriter> body_;
};

}  // namespace

std::string whole_answer(ServerResponse response, bool keep_alive, bool head_only) {
  StringSink sink;
  write_whole(sink, std::move(response), keep_alive, head_only);
  return std::move(sink.bytes);
}

std::optional<std::string> file_head(const ServerResponse& response, bool keep_alive) {
  return file_answer_head(response.status, response.headers, response.file->size, keep_alive);
}

PoolAnswer write_on_pool(DeadlineWriter& out, ServerResponse response, const std::stop_token& stop, bool keep_alive,
                         bool head_only, unsigned version) {
  StreamedAnswer answer(out, stop, keep_alive, head_only, version);
  try {
    if (response.later) {
      response.later(answer);
    } else if (answer.begin(response.status, response.headers)) {
      response.stream(answer);
    }
  } catch (...) {
    return PoolAnswer::broken;
  }
  return answer.finish();
}

}  // namespace vorn::loopback
