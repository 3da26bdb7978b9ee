#pragma once
#include <string>
#include <string_view>

namespace vorn {

// The system's description of an errno value, as file commands report it.
std::string os_error_text(int err);

// Writes every byte to `fd` and flushes it to disk; 0 on success, else the errno.
int write_all_and_sync(int fd, std::string_view bytes);

}  // namespace vorn
