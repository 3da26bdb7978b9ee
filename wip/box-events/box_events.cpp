/*
 * Keeps one background task per project that holds a box's server-sent event stream open and
 * forwards its JSON "message" events to a sink. open_box_events stops and replaces any running
 * subscription under subscriptions_mutex, registers a new stop_source, and starts a detached
 * thread running BoxStreamTask. Each pass of the task resolves a session, streams GET /api/event
 * with its bearer token, and then waits; the wait doubles up to 30 seconds, but resets to 1 second
 * after any connection that delivered a complete event. A session answer of 401, 404 or 409 ends
 * the task with "stopped".
 */
#include "boxes/box_events.hpp"

#include <condition_variable>
#include <thread>

#include "auth/credential_store.hpp"
#include "boxes/box_texts.hpp"
#include "boxes/box_url.hpp"
#include "portal/event_stream.hpp"
#include "portal/sse.hpp"

namespace vorn {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstDelay{1000};
constexpr milliseconds kLongestDelay{30000};
// 32u << 20 is 33,554,432 bytes: the most raw text that may arrive without completing an event.
constexpr std::size_t kHeldTextLimit = 32u << 20;

// The predicate is never true, so only the timeout or a stop request ends the wait; the result is
// true only if the full time passed without a stop.
bool wait_unless_stopped(milliseconds duration, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

// retry keeps the growing delay, retry_soon resets it to the first delay, and stop ends the task.
enum class Attempt { retry, retry_soon, stop };

class BoxStreamTask {
 public:
  BoxStreamTask(BoxLink link, std::string pid, std::shared_ptr<const BoxSink> sink, std::stop_token stop)
      : link_(std::move(link)), pid_(std::move(pid)), sink_(std::move(sink)), stop_(std::move(stop)) {}

  // Traced over repeated failures, the waits are 1, 2, 4, 8, 16, 30, 30 seconds; after retry_soon
  // the wait is 1 second and the next one 2. "connecting" is sent before each attempt and again
  // after it, so a closed stream never leaves "open" as the last state.
  void run() {
    milliseconds delay = kFirstDelay;
    while (!stop_.stop_requested()) {
      sink_->box_stream(pid_, "connecting");
      const Attempt outcome = attempt();
      // Checked before any further event is sent, so a task that was stopped or replaced exits
      // silently.
      if (stop_.stop_requested() || outcome == Attempt::stop) return;
      if (outcome == Attempt::retry_soon) delay = kFirstDelay;
      sink_->box_stream(pid_, "connecting");
      if (!sleep(delay)) return;
      delay = next_box_stream_delay(delay);
    }
  }

 private:
  // A sleep hook in timing, when set, replaces the real wait.
  bool sleep(milliseconds delay) {
    const auto& wait = link_.boxes->timing.sleep;
    return wait ? wait(delay, stop_) : wait_unless_stopped(delay, stop_);
  }

  Attempt attempt() {
    auto session = box_session(link_, pid_);
    if (stop_.stop_requested()) return Attempt::stop;
    if (!session) {
      const int status = session.error().status;
      // Only these statuses end the task; any other failure retries. A 401 additionally signals
      // sign-out when no token remains stored for the server.
      if (status == 401 || status == 404 || status == 409) {
        sink_->box_stream(pid_, "stopped");
        if (status == 401 && link_.tokens && !link_.tokens->load(link_.server)) sink_->signed_out();
        return Attempt::stop;
      }
      return Attempt::retry;
    }
    auto address = box_api_url(session->code_origin, "/api/event");
    if (!address) return Attempt::retry;
    auto client = stream_client();
    if (!client) return Attempt::retry;

    const BoxTiming& timing = link_.boxes->timing;
    HttpRequest request;
    request.url = *address;
    bearer_header(request, session->token);
    request.header("Accept", "text/event-stream");
    request.head_timeout = timing.stream_head_limit;
    request.idle_timeout = timing.stream_idle_limit;
    request.stop = stop_;

    // Stays empty when no response head arrives.
    std::optional<int> status;
    SseReadState reading;
    std::size_t held_text = 0;
    bool got_event = false;
    const HttpStreamHandlers handlers{
        .on_head =
            [&](const HttpHead& head) {
              status = head.status;
              // Returning false for a non-2xx status ends the stream before any "open" is sent.
              if (head.status < 200 || head.status > 299) return false;
              sink_->box_stream(pid_, "open");
              return true;
            },
        .on_body =
            [&](std::string_view chunk) {
              auto events = feed_sse_chunk(reading, chunk);
              // held_text counts bytes since the last completed event; crossing the limit makes
              // the handler return false and drop the connection.
              held_text += chunk.size();
              if (!events.empty()) {
                held_text = 0;
                got_event = true;
              }
              for (const auto& event : events) {
                if (event.event != "message") continue;
                // Data that is not valid JSON is dropped without a message.
                if (auto value = parse_json(event.data)) sink_->box_event(pid_, *value);
              }
              return held_text <= kHeldTextLimit;
            },
    };
    (*client)->stream(request, handlers);
    // Forgets the cached session so the next attempt resolves a new one.
    if (status == 401) forget_box_session(*link_.boxes, pid_);
    // Only a connection that completed an event earns the short wait: a box
    // that sends a byte and hangs up must not be asked again every second.
    return got_event ? Attempt::retry_soon : Attempt::retry;
  }

  BoxLink link_;
  std::string pid_;
  std::shared_ptr<const BoxSink> sink_;
  std::stop_token stop_;
};

}  // namespace

// For example, 16 s doubles to 32 s, which is capped to 30 s.
milliseconds next_box_stream_delay(milliseconds delay) { return std::min(delay * 2, kLongestDelay); }

Result<void> open_box_events(const BoxLink& link, const std::string& pid, std::shared_ptr<const BoxSink> sink) {
  if (!is_project_id(pid)) return std::unexpected(std::string(box_text::kNoSuchProject));
  BoxState& boxes = *link.boxes;
  std::lock_guard lock(boxes.subscriptions_mutex);
  if (auto running = boxes.subscriptions.find(pid); running != boxes.subscriptions.end()) {
    // The old task's token sees the stop request, so it exits after its current step and never
    // touches the new entry.
    running->second.request_stop();
    boxes.subscriptions.erase(running);
  }
  // Registered before it starts, so a sign-out can never miss it.
  std::stop_source stop;
  boxes.subscriptions.emplace(pid, stop);
  // The task holds its own copies of link and pid, so the detached thread outlives the caller;
  // only the stop token ends it.
  std::thread([task = BoxStreamTask(link, pid, std::move(sink), stop.get_token())]() mutable { task.run(); }).detach();
  return {};
}

}  // namespace vorn
