#include "portal/sse.hpp"

namespace vorn {

void SseBuffer::take_line(std::vector<SseEvent>& out) {
  const std::string_view line = line_;
  if (line.empty()) {
    if (has_data_) out.push_back(SseEvent{std::move(event_), std::move(data_)});
    event_ = "message";
    data_.clear();
    has_data_ = false;
    return;
  }
  if (line.front() != ':') {
    const auto colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
      if (has_data_) data_ += '\n';
      data_.append(value);
      has_data_ = true;
    } else if (field == "event") {
      event_.assign(value);
    }
  }
  line_.clear();
}

std::vector<SseEvent> parse_sse(SseBuffer& buffer, std::string_view chunk) {
  std::vector<SseEvent> out;
  std::size_t pos = 0;
  if (buffer.after_cr_ && !chunk.empty()) {
    buffer.after_cr_ = false;
    if (chunk.front() == '\n') pos = 1;
  }
  while (pos < chunk.size()) {
    const auto end = chunk.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      buffer.line_.append(chunk.substr(pos));
      break;
    }
    buffer.line_.append(chunk.substr(pos, end - pos));
    buffer.take_line(out);
    pos = end + 1;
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
