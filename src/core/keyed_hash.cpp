#include "core/keyed_hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/codec.hpp"

namespace vorn {
namespace {

SipKey process_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Without getrandom (an old kernel, a filter): the library's generator, itself seeded by the system.
  if (got < sizeof bytes) std::memcpy(bytes, random_bytes(sizeof bytes).data(), sizeof bytes);
  return SipKey{sip_detail::load_le(bytes, 8), sip_detail::load_le(bytes + 8, 8)};
}

}  // namespace

std::uint64_t process_keyed_hash(std::string_view bytes) {
  static const SipKey key = process_key();
  return siphash<1, 3>(key, bytes);
}

}  // namespace vorn
