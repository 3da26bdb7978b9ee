#include "platform/opener_gio.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "platform/glib_error.hpp"
#include "platform/open_files.hpp"

namespace vorn {
namespace {

// The scheme's default handler, started as GIO would start it but with the
// open-file limit the program was given, not its raised one. Where GIO
// finds no desktop entry for the scheme, it decides (a portal, a file
// type's handler) and starts nothing of ours.
Result<void> launch_default_for_uri(const std::string& url) {
  GError* error = nullptr;
  char* scheme = g_uri_parse_scheme(url.c_str());
  GAppInfo* handler = scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  g_free(scheme);
  bool launched;
  if (handler && G_IS_DESKTOP_APP_INFO(handler)) {
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler), &uris, nullptr,
                                                         G_SPAWN_SEARCH_PATH, restore_given_open_file_limit_setup,
                                                         nullptr, nullptr, nullptr, &error);
  } else {
    launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  }
  if (handler) g_object_unref(handler);
  if (launched) return {};
  return std::unexpected(take_error(error, "couldn't open the address"));
}

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

bool openable_address(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!scheme_char(c)) return false;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
  }
  // Control characters have no place in an address; a handler might take a
  // line break for the start of another argument.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

GioOpener::GioOpener() : launch_(launch_default_for_uri) {}
GioOpener::GioOpener(Launch launch) : launch_(std::move(launch)) {}

Result<void> GioOpener::open_url(std::string_view url) {
  if (!openable_address(url)) return std::unexpected("only web and mail addresses can be opened");
  return launch_(std::string(url));
}

}  // namespace vorn
