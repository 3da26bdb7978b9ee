#pragma once
#include <stop_token>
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

// A thread that reads a child's output declares itself with this scope: its
// emits may then wait while the way to the page is full, so the child's pipe
// is not read until the page catches up. A request of `stop` ends any such
// wait at once. Threads without the scope (the GTK thread, command workers)
// never wait.
class EmitWaitScope {
 public:
  explicit EmitWaitScope(std::stop_token stop) : stop_(std::move(stop)), outer_(current_) { current_ = &stop_; }
  ~EmitWaitScope() { current_ = outer_; }
  EmitWaitScope(const EmitWaitScope&) = delete;
  EmitWaitScope& operator=(const EmitWaitScope&) = delete;

  // The stop of this thread's innermost scope; null when the thread may not wait.
  static const std::stop_token* current() { return current_; }

 private:
  std::stop_token stop_;
  const std::stop_token* outer_;
  static inline thread_local const std::stop_token* current_ = nullptr;
};

}  // namespace vorn
