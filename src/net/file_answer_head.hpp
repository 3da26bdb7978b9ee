#pragma once
// The head of an answer whose body is a file, the answer a loopback server
// sends most (every file of a preview).
#include <cstdint>
#include <optional>
#include <string>

#include "net/http_client.hpp"

namespace vorn {

// "HTTP/1.1", the status, the headers (any "content-length" among them left
// out), the file's length and, unless kept alive, "Connection: close"; none
// when HTTP cannot carry it (a status past 999, a header too long). The
// usual head is written straight into the string: building it through a
// message and its serializer cost more than the rest of a small file's answer.
std::optional<std::string> file_answer_head(unsigned status, const HttpHeaders& headers, std::uint64_t length,
                                            bool keep_alive);

}  // namespace vorn
