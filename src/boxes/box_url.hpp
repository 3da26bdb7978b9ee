#pragma once
// Checks of every address that leads to a box: the addresses the server
// answers for a project, and the API paths the front end asks for.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.hpp"

namespace vorn {

enum class BoxUrlKind { code, preview };

// The domain of the default server's boxes, a build setting.
std::string_view box_apps_domain();

// `address` when it may stand for a box reached through `server`: http only
// on this computer and only while the server itself is plain http; https only
// on "<kind>-<10 hex>.<domain>" without a port.
std::optional<url::Url> check_box_url(std::string_view address, BoxUrlKind kind, std::string_view server);

// The percent-decoded segments of an API path ("api" first), or none when
// the path could step out of the API or hides anything in its encoding.
std::optional<std::vector<std::string>> split_box_path(std::string_view path);

// Whether the front end may send `method` (upper case) to these segments.
bool box_call_allowed(std::string_view method, const std::vector<std::string>& segments);

// The absolute address of `path` on the box, only when URL parsing keeps the
// path exactly as written and on the box's origin.
std::optional<std::string> box_api_url(std::string_view code_origin, std::string_view path);

// ws(s)://<box>/api/pty/<id>/connect?ticket=<ticket>
std::optional<std::string> box_pty_ws_url(std::string_view code_origin, std::string_view box_id,
                                          std::string_view ticket);

}  // namespace vorn
