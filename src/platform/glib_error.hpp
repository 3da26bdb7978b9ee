#pragma once
// GLib's errors as the text our results carry.
#include <glib.h>

#include <string>
#include <string_view>

namespace vorn {

// Takes ownership of `error` (which may be null) and gives its message, or
// `fallback` when there is none.
inline std::string take_error(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message != nullptr ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

}  // namespace vorn
