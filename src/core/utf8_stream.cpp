#include "core/utf8_stream.hpp"

#include "core/text.hpp"

namespace vorn {
namespace {

std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// How many bytes at the end of `bytes` begin a character that is not complete yet.
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t look = std::min<std::size_t>(3, bytes.size());
  for (std::size_t back = 1; back <= look; ++back) {
    auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    std::size_t need = sequence_length(byte);
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::string Utf8Stream::next(std::string_view chunk) {
  std::string text;
  if (held_.empty()) {
    // The usual case: the chunk is decoded where it lies.
    const std::size_t keep = incomplete_tail(chunk);
    append_utf8_lossy(text, chunk.substr(0, chunk.size() - keep));
    held_.assign(chunk.substr(chunk.size() - keep));
    return text;
  }
  held_.append(chunk);
  const std::size_t keep = incomplete_tail(held_);
  append_utf8_lossy(text, std::string_view(held_).substr(0, held_.size() - keep));
  held_.erase(0, held_.size() - keep);
  return text;
}

std::string Utf8Stream::finish() {
  std::string text = utf8_lossy(held_);
  held_.clear();
  return text;
}

}  // namespace vorn
