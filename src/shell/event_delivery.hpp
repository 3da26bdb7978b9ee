#pragma once
// UI events to the page: emitted from any thread into one bounded queue and
// delivered on the GTK thread in batches, many events per script evaluation
// and only a few evaluations under way at once, so the page's own pace holds
// back the readers of a flood. Command answers take another road and never
// wait behind these.
#include <glib.h>

#include <functional>
#include <memory>
#include <vector>

#include "app/event_queue.hpp"
#include "core/event_sink.hpp"

namespace vorn::shell {

class EventDelivery final : public EventSink, public std::enable_shared_from_this<EventDelivery> {
 public:
  // Starts the page's evaluations of one batch and gives how many it started;
  // each calls `done` once, when the page has run it or could not.
  using SendBatch = std::function<int(std::vector<QueuedEvent> batch, const std::function<void()>& done)>;

  explicit EventDelivery(SendBatch send);

  // Any thread. Waits for room only on a thread with an EmitWaitScope, never on the GTK thread.
  void emit(std::string_view event, const Json& payload) override;
  // At exit: nothing waits for the page any more.
  void close() { queue_.close(); }

 private:
  void schedule();  // the rest runs on the GTK thread
  void flush();
  void finished();

  SendBatch send_;
  EventQueue queue_;
  bool flush_pending_ = false;
  int in_flight_ = 0;
};

}  // namespace vorn::shell
