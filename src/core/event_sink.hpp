#pragma once
#include <string_view>

#include "core/json.hpp"

namespace vorn {

// Where UI events go: the shell delivers them to every web view labelled
// "main"; tests record them. Emitting never fails from the caller's view.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace vorn
