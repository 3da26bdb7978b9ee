#pragma once
// A project's box event stream: one task per project that holds the box's
// server-sent events open, reconnecting with growing delays, and says how the
// connection stands.
#include <cstdint>
#include <memory>
#include <string>

#include "boxes/box_session.hpp"
#include "boxes/box_sink.hpp"

namespace vorn {

struct BoxStreamTask {
  std::string pid;
  BoxLink link;
  std::shared_ptr<const BoxSink> sink;  // gated by the task's subscription
  std::shared_ptr<const StreamTiming> timing;
};

// Runs until the task is aborted or the server refuses the project's session
// for good (401, 404, 409).
void box_events_stream(const BoxStreamTask& task);

// Replaces the project's stream with a new task, registered before it starts.
// Fails with "no such project" and starts nothing for a bad id; a close of
// every box stream since `closings` was read (sign-out) means nothing starts.
Result<void> open_box_events(const BoxLink& link, const std::string& pid, std::shared_ptr<EventSink> events,
                             std::uint64_t closings);

}  // namespace vorn
