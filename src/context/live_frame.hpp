#pragma once
// The live-page scheme: serves the one frame document to the window "main"
// while the front end has switched live pages on.
#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

// Written only by the command page_frame_live; false at start.
extern std::atomic<bool> live_frame_flag;

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
};

// The frame's policy: only our app origin may embed it, and it runs sandboxed
// with scripts only.
std::string live_frame_policy();

// Answers one request of the scheme. `frame_document` is the embedded frame.
SchemeResponse serve_live_page_frame(std::string_view view_label, std::string_view method,
                                     std::string_view address, std::string_view frame_document);

}  // namespace vorn
