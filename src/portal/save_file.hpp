#pragma once
// Writing a downloaded portal file where the person chose.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

// The dialog's suggested name: every "/" and "\" becomes "_", nothing else changes.
std::string suggested_save_name(std::string_view name);

// Writes `bytes` to `target`, creating the file or replacing its content as
// `replace_file_content` does; a link stays a link and its target gets the
// content. The error is the file system's own text.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vorn
