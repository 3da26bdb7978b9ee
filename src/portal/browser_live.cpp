/*
 * Runs the live event stream of one handed-over browser session. Each pass of the loop reports
 * "connecting", builds the address and makes one attempt through open_event_stream. That attempt
 * gets a StreamAnswer whose callbacks pass parsed SSE events to the sink and collect the body of a
 * refusal. After the attempt the loop decides what happens next. A stop or a session-ending event
 * returns. Sign-out reports "closed" and then signed_out. A 403, 404 or 409 reports "refused" or
 * "gone" with a detail. Anything else pauses and tries again. Only `failures` carries over from
 * one attempt to the next.
 */
#include "portal/browser_live.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "core/ids.hpp"
#include "portal/allowlist.hpp"
#include "portal/answers.hpp"
#include "portal/sse.hpp"

namespace vorn {
namespace {

// With `++failures > kMostFailures`, the seventh failed attempt in a row closes the stream. Before
// that there are six pauses of 2, 4, 8, 16, 16 and 16 seconds.
constexpr int kMostFailures = 6;
// Counted in characters by first_chars, not in bytes.
constexpr std::size_t kDetailChars = 300;
constexpr std::string_view kRefusedText = "Only the person this assistant works for can open the browser it handed over";
constexpr std::string_view kGoneText = "This browser isn\u2019t waiting for you any more";

// True only for an object whose "type" is "state" and whose "state" is a string other than
// "handed". For example, {"type":"state","state":"closed"} ends the session, but "handed" or a
// non-string state does not.
bool ends_session(const Json& value) {
  if (!value.is_object()) return false;
  auto type = value.find("type");
  auto state = value.find("state");
  return type != value.end() && *type == "state" && state != value.end() && state->is_string() && *state != "handed";
}

// The first `count` characters of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  // Counts lead bytes only and stops at the lead byte of character count+1, so a multibyte
  // character is never split. For "héllo" with count 2, the loop breaks at byte 3 and the result
  // is "hé". Shorter text is returned whole.
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return text.substr(0, end);
}

// The answer's own "detail" text when it gives one, else the fixed text.
std::string refusal_detail(const std::optional<std::string>& body, std::string_view fixed) {
  // A missing body or one that does not parse becomes null, which falls through to the fixed text.
  const Json value = body ? parse_json(*body).value_or(Json()) : Json();
  if (value.is_object()) {
    auto detail = value.find("detail");
    if (detail != value.end() && detail->is_string()) return first_chars(detail->get<std::string>(), kDetailChars);
  }
  return first_chars(std::string(fixed), kDetailChars);
}

// These statuses end the stream for good. 403 maps to "refused", while 404 and 409 map to "gone".
bool is_refusal(int status) { return status == 403 || status == 404 || status == 409; }

}  // namespace

// A failed id check makes browser_live_stream return silently, right after it has reported
// "connecting".
std::optional<std::string> live_events_url(std::string_view agent_id, std::string_view sid) {
  if (!valid_id(agent_id) || !is_browser_session_id(sid)) return std::nullopt;
  return "/agents/" + std::string(agent_id) + "/proxy/browser/live/" + std::string(sid);
}

void browser_live_stream(const LiveStreamTask& task) {
  const std::stop_token stop = task.sink->stop_token();
  const std::string& agent = task.agent_id;
  const std::string& sid = task.sid;
  int failures = 0;
  // The stop token is also handed to open_event_stream and to every pause, so a stop ends a wait
  // as well as a connection.
  while (!stop.stop_requested()) {
    task.sink->browser_live_state(agent, sid, "connecting");
    auto path = live_events_url(agent, sid);
    auto address = path ? portal_url(task.source.base, *path) : std::nullopt;
    if (!address) return;

    int status = 0;
    // A fresh state for each attempt, so a partial event never carries over to the next
    // connection.
    SseReadState reading;  // its got_data: a chunk arrived on this 2xx connection
    bool ended = false;
    std::string refusal_body;
    bool refusal_cut = false;
    // The callbacks capture these locals by reference; they are only called while
    // open_event_stream runs.
    const StreamAnswer answer{
        .on_status =
            [&](int answered) {
              status = answered;
              // A refusal status is accepted so its body can be read for a detail. Any other
              // non-2xx ends the exchange unread, and only a 2xx reports "open".
              if (is_refusal(status)) return true;
              if (status < 200 || status > 299) return false;
              task.sink->browser_live_state(agent, sid, "open");
              return true;
            },
        .on_body =
            [&](std::string_view chunk) {
              if (is_refusal(status)) {
                refusal_body.append(chunk);
                // A refusal body past the stream buffer limit stops reading. The cut body is then
                // treated as absent, so the fixed text is used.
                refusal_cut = refusal_body.size() > kStreamBufferLimit;
                return !refusal_cut;
              }
              // One chunk can complete several events. Events whose data does not parse are
              // skipped, and the ending event reaches the sink before "ended" is reported.
              for (const SseEvent& event : feed_sse_chunk(reading, chunk)) {
                auto value = parse_json(event.data);
                if (!value) continue;
                const bool last = ends_session(*value);
                task.sink->browser_live(agent, sid, *value);
                if (last) {
                  task.sink->browser_live_state(agent, sid, "ended");
                  ended = true;
                  return false;
                }
              }
              // Ends the connection when the unfinished event held for this attempt grows past the
              // buffer limit.
              return reading.held_bytes() <= kStreamBufferLimit;
            },
    };
    const AttemptResult attempt = open_event_stream(*address, task.source, answer, stop, task.timing->idle_limit);
    // Nothing more is reported here: a stop reports no state, and an ended session has already
    // reported "ended".
    if (stop.stop_requested() || ended) return;
    if (attempt.end == AttemptEnd::signed_out) {
      task.sink->browser_live_state(agent, sid, "closed");
      task.sink->signed_out();
      return;
    }
    // Only an answered attempt carries a real status, so a failed attempt never counts as a
    // refusal.
    if (attempt.end == AttemptEnd::answered && is_refusal(status)) {
      // A body that did not arrive whole counts as none.
      const bool whole = attempt.body_complete && !refusal_cut;
      const auto body = whole ? std::optional<std::string>(refusal_body) : std::nullopt;
      if (status == 403) task.sink->browser_live_state(agent, sid, "refused", refusal_detail(body, kRefusedText));
      else task.sink->browser_live_state(agent, sid, "gone", refusal_detail(body, kGoneText));
      return;
    }
    if (reading.got_data) {
      // A connection that delivered any chunk, a keep-alive comment too,
      // starts a new series of failures.
      failures = 1;
      // A false return from pause means stop was requested during the wait.
      if (!task.timing->pause(std::chrono::seconds(2), stop)) return;
      continue;
    }
    // Counts failed attempts, refresh failures after a 401 and non-refusal error statuses such as
    // 500, but only when no chunk arrived.
    if (++failures > kMostFailures) {
      task.sink->browser_live_state(agent, sid, "closed", std::string(kVornUnreachable));
      return;
    }
    // Failures 1, 2 and 3 give 2, 4 and 8 seconds; 4 and above stay at 16.
    if (!task.timing->pause(std::chrono::seconds(1 << std::min(failures, 4)), stop)) return;
  }
}

// The task is moved into the closure the registry starts, so the stream keeps its own ids, source,
// sink and timing.
void spawn_browser_live(StreamRegistry& registry, LiveStreamTask task) {
  registry.start([task = std::move(task)] { browser_live_stream(task); });
}

// Aborts the stream registered under this browser session id.
void remove_live_stream(AppState& st, const std::string& sid) { st.live_streams.abort(sid); }

void close_all_live_streams(AppState& st) { st.live_streams.abort_all(); }

}  // namespace vorn
