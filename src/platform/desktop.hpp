#pragma once
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace vorn {

// What commands may ask of the desktop besides windows' contents: system
// notifications, the launcher badge, and bringing the main window forward.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Shows a system notification; fails with the notification service's text.
  virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
  // 0 removes the badge.
  virtual void set_badge(std::uint32_t count) = 0;
  // Unminimizes, shows and focuses the window "main".
  virtual void present_main_window() = 0;
};

}  // namespace vorn
