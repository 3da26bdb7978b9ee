#pragma once
// A project's box event stream: one task per project that holds the box's
// server-sent events open, reconnecting with growing delays.
#include <memory>
#include <string>

#include "boxes/box_session.hpp"
#include "boxes/box_sink.hpp"

namespace vorn {

// Starts the project's stream anew (a running one is stopped first, without
// a last event). Fails with "no such project" and starts nothing for a bad id.
Result<void> open_box_events(const BoxLink& link, const std::string& pid, std::shared_ptr<const BoxSink> sink);

// The waits between attempts: 1, 2, 4, 8, 16 and then 30 seconds.
std::chrono::milliseconds next_box_stream_delay(std::chrono::milliseconds delay);

}  // namespace vorn
