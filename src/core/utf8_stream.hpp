#pragma once
// Decodes a byte stream read in chunks: a character split between two reads
// is held back and comes out whole with the next chunk.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

class Utf8Stream {
 public:
  // The text of `chunk` with any incomplete character at its end held back;
  // invalid sequences become U+FFFD.
  std::string next(std::string_view chunk);
  // What is still held back, at the end of the stream.
  std::string finish();
  // How many bytes are held back now (at most three).
  std::size_t held() const { return held_.size(); }

 private:
  std::string held_;
};

}  // namespace vorn
