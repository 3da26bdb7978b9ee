#pragma once
// The opener of outside addresses on Linux: GIO's default handler for the
// address, which is handed over as one value (no shell).
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/opener.hpp"

namespace vorn {

// Only web and mail addresses leave the program: a file address or a custom
// scheme would launch whatever handler the desktop registered for it.
bool openable_address(std::string_view url);

class GioOpener : public Opener {
 public:
  using Launch = std::function<Result<void>(const std::string& url)>;

  GioOpener();  // launches through g_app_info_launch_default_for_uri
  explicit GioOpener(Launch launch);

  Result<void> open_url(std::string_view url) override;

 private:
  Launch launch_;
};

}  // namespace vorn
