#include "shell/event_delivery.hpp"

#include "shell/shell.hpp"

namespace vorn::shell {
namespace {

// Text waiting for the page at which reader threads stop reading.
constexpr std::size_t kQueueBound = 1 << 20;
// Text per script evaluation; also the most that merging puts into one output chunk.
constexpr std::size_t kBatchBytes = 256 << 10;
// Evaluations the page has not finished yet: one runs while the next is on its way.
constexpr int kMaxInFlight = 2;
// The pause that lets a burst gather into one batch.
constexpr guint kGatherMs = 4;
// Batches one flush may take while the page is not listening, before others get the GTK thread.
constexpr int kBatchesPerFlush = 4;

}  // namespace

EventDelivery::EventDelivery(SendBatch send) : send_(std::move(send)), queue_(kQueueBound, kBatchBytes) {}

void EventDelivery::emit(std::string_view event, const Json& payload) {
  const bool on_gtk = is_gtk_thread();
  if (!queue_.push(event, payload, on_gtk ? nullptr : EmitWaitScope::current())) return;
  if (on_gtk) return schedule();
  run_on_gtk_thread([self = shared_from_this()] { self->schedule(); });
}

void EventDelivery::schedule() {
  if (flush_pending_ || in_flight_ >= kMaxInFlight || queue_.empty()) return;
  flush_pending_ = true;
  // Below the priority of input, drawing and command answers.
  auto* self = new std::shared_ptr<EventDelivery>(shared_from_this());
  g_timeout_add_full(
      G_PRIORITY_DEFAULT_IDLE, queue_.bytes() >= kBatchBytes ? 0 : kGatherMs,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<EventDelivery>*>(data))->flush();
        return G_SOURCE_REMOVE;
      },
      self, +[](gpointer data) { delete static_cast<std::shared_ptr<EventDelivery>*>(data); });
}

void EventDelivery::flush() {
  flush_pending_ = false;
  for (int round = 0; round < kBatchesPerFlush && in_flight_ < kMaxInFlight; ++round) {
    auto batch = queue_.take(kBatchBytes);
    if (batch.empty()) return;
    in_flight_ += send_(std::move(batch), [self = shared_from_this()] { self->finished(); });
  }
  schedule();
}

void EventDelivery::finished() {
  --in_flight_;
  schedule();
}

}  // namespace vorn::shell
