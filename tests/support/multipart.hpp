#pragma once
// Reads a multipart/form-data body the way a server would, for assertions
// about what an upload sent.
#include <optional>
#include <string>
#include <vector>

#include "support/fake_vorn_server.hpp"

namespace vorn::test {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

// The parts in order; empty when the request is not multipart/form-data.
std::vector<FormPart> multipart_parts(const RecordedRequest& request);

}  // namespace vorn::test
