#pragma once
#include <string>
#include <string_view>

namespace vorn {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy_text(std::string_view bytes);

}  // namespace vorn
