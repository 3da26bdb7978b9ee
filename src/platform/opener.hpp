#pragma once
#include <string_view>

#include "core/json.hpp"

namespace vorn {

// Opens an address outside the program (the system browser or mail client).
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<void> open_url(std::string_view url) = 0;
};

}  // namespace vorn
