#pragma once
// New content for a file the person chose, keeping what makes it that file:
// its owner, its mode and its other names.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

// Replaces the content of the existing file `name` in the folder `folder_fd`.
// `file_fd` is that file opened for writing: opening it is the access check.
// A file with one name whose owner can be kept, in a folder we may write, gets
// the bytes through a sibling renamed into place, so a failure never leaves
// half a file; any other file is truncated and written in place, so every
// name sees the new text and owner and mode stay as they are. Errors are the
// system's text.
Result<void> replace_file_content(int folder_fd, const std::string& name, int file_fd, std::string_view bytes);

// Creates the file `name` in the folder `folder_fd` (mode 0666 less the
// umask), through a sibling renamed into place.
Result<void> create_file_content(int folder_fd, const std::string& name, std::string_view bytes);

}  // namespace vorn
