// The assistant and live-browser stream commands.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"
#include "auth/server_tokens.hpp"
#include "core/ids.hpp"
#include "portal/agent_events.hpp"
#include "portal/browser_live.hpp"

namespace vorn::cmd {
namespace {

// Read before the server and tokens, so a close of every stream that comes
// after can stop the new one too.
StreamSource stream_source(const AppState& st) {
  return StreamSource{.client = st.client, .tokens = st.token_store, .base = server_base_url(st)};
}

}  // namespace

CommandResult events_open(const CallContext& call, AppState& st, std::string agent_id) {
  if (auto refused = main_window_guard(call)) return *refused;
  // The count is read before the source. If every stream is closed between here and replace,
  // replace sees a changed count and returns no gate, so a stream built from the old server and
  // tokens never starts.
  const auto closings = st.agent_streams.closings();
  StreamSource source = stream_source(st);
  // The id is checked before anything is registered, so a bad id leaves any running stream
  // untouched.
  if (!valid_id(agent_id)) return fail("no such assistant");
  // Aborts an earlier stream of the same assistant, so opening twice leaves one stream.
  auto gate = st.agent_streams.replace(agent_id, closings);
  if (!gate) return Json(nullptr);  // every stream was closed meanwhile, this one with them
  // The sink shares the gate with the registry entry, so aborting that entry silences this task's
  // events.
  spawn_agent_events(st.agent_streams, AgentStreamTask{.agent_id = agent_id,
                                                       .source = std::move(source),
                                                       .sink = std::make_shared<AgentSink>(call.app.events, gate),
                                                       .timing = st.agent_streams.timing()});
  // Answers null at once; the stream runs on its own thread and reports through events.
  return Json(nullptr);
}

CommandResult events_close(const CallContext& call, AppState& st, std::string agent_id) {
  if (auto refused = main_window_guard(call)) return *refused;
  // Answers null whether or not a stream was open.
  remove_agent_stream(st, agent_id);
  return Json(nullptr);
}

CommandResult browser_live_open(const CallContext& call, AppState& st, std::string agent_id, std::string sid) {
  if (auto refused = main_window_guard(call)) return *refused;
  const auto closings = st.live_streams.closings();
  StreamSource source = stream_source(st);
  // The ids are checked by whether an events address can be built from them.
  if (!live_events_url(agent_id, sid)) return fail("no such browser");
  // Keyed by the session id alone, so the same sid under another assistant replaces that stream.
  auto gate = st.live_streams.replace(sid, closings);
  if (!gate) return Json(nullptr);
  spawn_browser_live(st.live_streams, LiveStreamTask{.agent_id = agent_id,
                                                     .sid = sid,
                                                     .source = std::move(source),
                                                     .sink = std::make_shared<LiveSink>(call.app.events, gate),
                                                     .timing = st.live_streams.timing()});
  return Json(nullptr);
}

CommandResult browser_live_close(const CallContext& call, AppState& st, std::string sid) {
  if (auto refused = main_window_guard(call)) return *refused;
  remove_live_stream(st, sid);
  return Json(nullptr);
}

}  // namespace vorn::cmd
