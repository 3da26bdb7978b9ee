/*
 * Turns raw event-stream text into SseEvent values, however the text is cut into chunks. parse_sse
 * splits each chunk at LF, CR or CR LF. It joins a line cut off by the chunk's end to the text
 * kept in the buffer, and hands each whole line to take_line. take_line gathers data and event
 * fields until a blank line sends them out. feed_sse_chunk first passes the chunk through the
 * connection's UTF-8 holder, so parse_sse only sees whole characters.
 */
#include "portal/sse.hpp"

#include <algorithm>
#include <cstring>

namespace vorn {
namespace {

// The position of the next `byte` from `pos`, or the chunk's size.
std::size_t find_byte(std::string_view chunk, std::size_t pos, char byte) {
  // Scans only from pos; with no match the chunk's size comes back, which the caller reads as no
  // line end in this chunk.
  const void* at = std::memchr(chunk.data() + pos, byte, chunk.size() - pos);
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - chunk.data()) : chunk.size();
}

}  // namespace

void SseBuffer::take_line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    // A blank line ends the block; a block of only event or comment lines sends nothing, and the
    // event name goes back to "message" either way.
    if (has_data_) out.push_back(SseEvent{std::move(event_), std::move(data_)});
    event_ = "message";
    data_.clear();
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;
  const auto colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  // A line without a colon is a field name with an empty value, so a bare "data" adds an empty
  // data line.
  std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
  // Only one space is dropped: "data:  x" keeps " x".
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
    // Data lines are joined with LF: "data: a" then "data: b" give "a\nb".
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  }
}

std::vector<SseEvent> parse_sse(SseBuffer& buffer, std::string_view chunk) {
  std::vector<SseEvent> out;
  std::size_t pos = 0;
  // Only a non-empty chunk settles a pending CR; an empty chunk leaves after_cr_ set.
  if (buffer.after_cr_ && !chunk.empty()) {
    buffer.after_cr_ = false;
    if (chunk.front() == '\n') pos = 1;
  }
  // Line ends are found by block searches; each search's answer is kept until
  // it is passed, so a stream without CR looks for one once per chunk.
  std::size_t next_lf = find_byte(chunk, pos, '\n');
  std::size_t next_cr = find_byte(chunk, pos, '\r');
  while (pos < chunk.size()) {
    // A search is redone only once pos has moved past its stored hit, as after a CR LF pair where
    // pos skips both.
    if (next_lf < pos) next_lf = find_byte(chunk, pos, '\n');
    if (next_cr < pos) next_cr = find_byte(chunk, pos, '\r');
    const std::size_t end = std::min(next_lf, next_cr);
    if (end == chunk.size()) {
      // No line end is left, so the tail waits in line_ for the next chunk.
      buffer.line_.append(chunk.substr(pos));
      break;
    }
    const std::string_view piece = chunk.substr(pos, end - pos);
    // With nothing held, the piece goes to take_line as a view without being copied.
    if (buffer.line_.empty()) {
      buffer.take_line(piece, out);
    } else {
      buffer.line_.append(piece);
      buffer.take_line(buffer.line_, out);
      buffer.line_.clear();
    }
    pos = end + 1;
    // CR LF counts as one line end. A CR as the chunk's last byte sets after_cr_, so an LF at the
    // start of the next chunk is skipped rather than read as a blank line that would end the
    // block.
    if (chunk[end] == '\r') {
      if (pos == chunk.size()) {
        buffer.after_cr_ = true;
      } else if (chunk[pos] == '\n') {
        ++pos;
      }
    }
  }
  return out;
}

std::vector<SseEvent> feed_sse_chunk(SseReadState& state, std::string_view chunk) {
  state.got_data = true;
  return parse_sse(state.buffer, state.pending.next(chunk));
}

}  // namespace vorn
