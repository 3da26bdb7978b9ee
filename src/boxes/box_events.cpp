#include "boxes/box_events.hpp"

#include <algorithm>

#include "auth/credential_store.hpp"
#include "boxes/box_texts.hpp"
#include "boxes/box_url.hpp"
#include "core/event_sink.hpp"
#include "core/stop_wait.hpp"
#include "portal/event_stream.hpp"
#include "portal/sse.hpp"

namespace vorn {
namespace {

using std::chrono::seconds;

constexpr seconds kLongestDelay{30};
// Text without a finished event at which a connection ends. Bytes that can
// never be UTF-8 become U+FFFD as they arrive, so no more than an unfinished
// character (three bytes) ever waits undecoded between chunks.
constexpr std::size_t kHeldTextLimit = 32u << 20;

enum class Attempt {
  ended,      // the server refused the session for good
  failed,     // try again after the delay
  delivered,  // a chunk arrived, a keep-alive comment too: the delays start again
};

Attempt attempt(const BoxStreamTask& task, const std::stop_token& stop) {
  const BoxSink& sink = *task.sink;
  auto session = box_session(task.link, task.pid);
  if (stop.stop_requested()) return Attempt::failed;
  if (!session) {
    const int status = session.error().status;
    if (status != 401 && status != 404 && status != 409) return Attempt::failed;
    sink.box_stream(task.pid, "stopped");
    if (status == 401 && task.link.tokens && !task.link.tokens->load(task.link.server)) sink.signed_out();
    return Attempt::ended;
  }
  auto address = box_api_url(session->code_origin, "/api/event");
  if (!address) return Attempt::failed;

  SseReadState reading;
  std::size_t held_text = 0;  // received since an event last finished
  const StreamAnswer answer{
      .on_status =
          [&](int status) {
            if (status < 200 || status > 299) return false;
            sink.box_stream(task.pid, "open");
            return true;
          },
      .on_body =
          [&](std::string_view chunk) {
            held_text += chunk.size();
            auto events = feed_sse_chunk(reading, chunk);
            if (!events.empty()) held_text = 0;
            for (const SseEvent& event : events) {
              if (event.event != "message") continue;
              if (auto value = parse_json(event.data)) sink.box_event(task.pid, *value);
            }
            return held_text <= kHeldTextLimit;
          },
  };
  const StreamExchange exchange = exchange_event_stream(StreamRequest{.address = *address,
                                                                      .token = session->token,
                                                                      .stop = stop,
                                                                      .idle_limit = task.timing->idle_limit,
                                                                      .head_limit = task.timing->head_limit},
                                                        answer);
  // The box no longer takes this session: the next attempt asks the server for a new one.
  if (exchange.status == 401) forget_box_session(*task.link.boxes, task.pid);
  return reading.got_data ? Attempt::delivered : Attempt::failed;
}

}  // namespace

StreamTiming box_stream_timing() {
  return StreamTiming{.idle_limit = std::chrono::seconds(120),
                      .head_limit = std::chrono::seconds(30),
                      .pause = [](seconds delay, const std::stop_token& stop) { return wait_unless_stopped(stop, delay); }};
}

void box_events_stream(const BoxStreamTask& task) {
  const std::stop_token stop = task.sink->stop_token();
  // While the page is behind, emitting waits and the stream is not read, until the stop.
  EmitWaitScope waits(stop);
  seconds delay{1};
  while (!stop.stop_requested()) {
    task.sink->box_stream(task.pid, "connecting");
    const Attempt outcome = attempt(task, stop);
    if (stop.stop_requested() || outcome == Attempt::ended) return;
    if (outcome == Attempt::delivered) delay = seconds(1);
    task.sink->box_stream(task.pid, "connecting");
    if (!task.timing->pause(delay, stop)) return;
    delay = std::min(delay * 2, kLongestDelay);
  }
}

Result<void> open_box_events(const BoxLink& link, const std::string& pid, std::shared_ptr<EventSink> events,
                             std::uint64_t closings) {
  if (!is_project_id(pid)) return std::unexpected(std::string(box_text::kNoSuchProject));
  StreamRegistry& subscriptions = link.boxes->subscriptions;
  auto gate = subscriptions.replace(pid, closings);
  if (!gate) return {};
  BoxStreamTask task{.pid = pid,
                     .link = link,
                     .sink = std::make_shared<const BoxSink>(std::move(events), std::move(gate)),
                     .timing = subscriptions.timing()};
  subscriptions.start([task = std::move(task)] { box_events_stream(task); });
  return {};
}

}  // namespace vorn
