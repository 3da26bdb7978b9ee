#pragma once
// Server-sent events: the parser every event stream of the program shares
// (assistants, live browsers, boxes), and the intake of raw body chunks.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8_stream.hpp"

namespace vorn {

struct SseEvent {
  std::string event = "message";  // empty when the last event line had an empty value
  std::string data;               // the data lines joined with LF
};

// Text received but not yet ended by a blank line. It holds the unfinished
// line and what the finished lines of the block said, so each byte is read
// once however the text is cut into chunks.
class SseBuffer {
 public:
  std::size_t size() const { return line_.size() + event_.size() + data_.size(); }

 private:
  friend std::vector<SseEvent> parse_sse(SseBuffer& buffer, std::string_view chunk);
  void take_line(std::string_view line, std::vector<SseEvent>& out);

  std::string line_;
  std::string event_ = "message";
  std::string data_;
  bool has_data_ = false;
  bool after_cr_ = false;  // the last byte ended a line with CR: an LF next belongs to it
};

// Appends the chunk and returns every event it completed, in order. Lines end
// with LF, CR or CR LF, also when the CR and the LF arrive in different chunks.
std::vector<SseEvent> parse_sse(SseBuffer& buffer, std::string_view chunk);

// The reading state of one connection.
struct SseReadState {
  Utf8Stream pending;  // bytes of a character not complete yet
  SseBuffer buffer;
  bool got_data = false;
  std::size_t held_bytes() const { return pending.held() + buffer.size(); }
};

// One received body chunk: an unfinished character waits for the next chunk;
// bytes that can never be UTF-8 become U+FFFD, so the stream never stalls.
std::vector<SseEvent> feed_sse_chunk(SseReadState& state, std::string_view chunk);

}  // namespace vorn
