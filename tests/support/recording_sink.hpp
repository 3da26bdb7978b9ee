/*
 * Stores each emitted name and payload under a mutex, and events() returns a copy, so a test can
 * read while other threads still emit.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "core/event_sink.hpp"

namespace vorn::testing {

// Keeps every emitted UI event for assertions.
class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace vorn::testing
