#pragma once
// How box tasks reach the front end: UI events to the window "main".
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

class EventSink;
class StreamGate;

class BoxSink {
 public:
  // With a gate (an event stream's), nothing goes out once the stream was aborted.
  explicit BoxSink(std::shared_ptr<EventSink> events, std::shared_ptr<StreamGate> gate = nullptr);
  void box_event(const std::string& pid, const Json& event) const;
  void box_stream(const std::string& pid, std::string_view state) const;
  void box_pty(const Json& pty_event) const;
  void signed_out() const;
  // The gate's stop; one that never comes without a gate.
  std::stop_token stop_token() const;

 private:
  void emit(std::string_view name, const Json& payload) const;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<StreamGate> gate_;
};

// The payloads of "box-pty".
Json box_pty_output(const std::string& term_id, std::string data);
Json box_pty_closed(const std::string& term_id);

}  // namespace vorn
