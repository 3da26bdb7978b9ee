#pragma once
// How box tasks reach the front end: UI events to the window "main".
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

class EventSink;

class BoxSink {
 public:
  explicit BoxSink(std::shared_ptr<EventSink> events) : events_(std::move(events)) {}
  void box_event(const std::string& pid, const Json& event) const;
  void box_stream(const std::string& pid, std::string_view state) const;
  void box_pty(const Json& pty_event) const;
  void signed_out() const;

 private:
  void emit(std::string_view name, const Json& payload) const;
  std::shared_ptr<EventSink> events_;
};

// The payloads of "box-pty".
Json box_pty_output(const std::string& term_id, std::string data);
Json box_pty_closed(const std::string& term_id);

}  // namespace vorn
