#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace vorn {

// SHA-256 over bytes that arrive in pieces (a file read in chunks).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();  // lower-case; ends the stream

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace vorn
