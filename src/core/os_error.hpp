#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vorn {

// The system's description of an errno value, as file commands report it.
std::string os_error_text(int err);

// Writes every byte to `fd` and flushes it to disk; 0 on success, else the errno.
int write_all_and_sync(int fd, std::string_view bytes);

// Reads until the end or `cap` bytes, whichever comes first, into a buffer
// that starts at `first` bytes and grows; a failure gives its os_error_text.
std::expected<std::string, std::string> read_up_to(int fd, std::size_t cap, std::size_t first = 64 * 1024);

}  // namespace vorn
