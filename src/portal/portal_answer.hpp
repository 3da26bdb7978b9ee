#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"

namespace vorn {

// How commands that carry a server outcome fail: {"status","detail","data","timeout"}.
struct PortalAnswer {
  int status = 0;
  std::string detail;
  std::optional<Json> data;  // present only when the answer body parsed as JSON
  bool timeout = false;      // written only when true

  Json to_json() const {
    Json j = Json::object();
    j["status"] = status;
    j["detail"] = detail;
    if (data) j["data"] = *data;
    if (timeout) j["timeout"] = true;
    return j;
  }
};

}  // namespace vorn
