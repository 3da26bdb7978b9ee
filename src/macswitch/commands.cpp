// An assistant's access to this computer's messages, browser and files. None
// of it is offered on this platform: statuses are fixed, switching on is
// refused, and switching off forgets the assistant and tells the server.
#include <chrono>

#include "app/command_bodies.hpp"
#include "app/guards.hpp"
#include "auth/credential_store.hpp"
#include "auth/server_tokens.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "macswitch/access_state.hpp"
#include "macswitch/switch_calls.hpp"
#include "portal/allowlist.hpp"
#include "portal/sender.hpp"

namespace vorn::cmd {
namespace {

// Limit for the one messages bridge PUT that switching messages off sends; the browser and files
// switches use the limit of the switch calls instead.
constexpr auto kBridgeTimeout = std::chrono::seconds(30);
// Refusals for switching on; mac_files_add_folder also answers with the files text for a missing
// name and for the three standard folder names.
constexpr std::string_view kBrowserIsForMac = "The browser on your own computer is for the Mac app for now.";
constexpr std::string_view kFilesIsForMac = "Files on your own computer is for the Mac app for now.";

// Fixed answer: messages are never supported or on here. Only "assistant" comes from the settings,
// as the remembered id or null; counts are zero and times and problems null.
Json messages_status_json(const Settings& settings) {
  Json status = Json::object();
  status["supported"] = false;
  status["on"] = false;
  status["assistant"] = settings.messages_assistant ? Json(*settings.messages_assistant) : Json(nullptr);
  status["can_read"] = nullptr;
  status["problem"] = nullptr;
  status["last_sync"] = nullptr;
  status["passed_on"] = 0;
  status["sent"] = 0;
  return status;
}

// Every member is fixed to off or empty; only "notice" varies, null or the off notice from a
// switch-off whose server call failed.
Json browser_status_json(Json notice) {
  Json status = Json::object();
  status["supported"] = false;
  status["chrome"] = nullptr;
  status["others"] = Json::array();
  status["connected"] = false;
  status["assistant_here"] = false;
  status["in_use"] = false;
  status["session"] = nullptr;
  status["problem"] = nullptr;
  status["on"] = false;
  status["assistant"] = nullptr;
  status["vorn"] = nullptr;
  status["notice"] = std::move(notice);
  return status;
}

// Same idea for files: fixed off, no folders, suggestions or record, with "notice" as the only
// member that varies.
Json files_status_json(Json notice) {
  Json status = Json::object();
  status["supported"] = false;
  status["on"] = false;
  status["assistant"] = nullptr;
  status["folders"] = Json::array();
  status["suggested"] = Json::array();
  status["connected"] = false;
  status["assistant_here"] = false;
  status["problem"] = nullptr;
  status["vorn"] = nullptr;
  status["notice"] = std::move(notice);
  status["record"] = Json::array();
  return status;
}

// The server is told only about an assistant the settings named, outside demo
// mode, and while the person is signed in to it.
bool may_tell_server(const AppState& st, const Settings& snapshot, const std::optional<std::string>& assistant,
                     std::string_view base) {
  // The token is looked up for this base, so a sign-in to another server does not count, and a
  // missing token store means the server is not called.
  return assistant && !snapshot.demo && st.token_store && st.token_store->load(base).has_value();
}

// Without an event sink on the app the change is simply not announced.
void emit_if_possible(const CallContext& call, void (*emit)(EventSink&)) {
  if (call.app.events) emit(*call.app.events);
}

}  // namespace

CommandResult messages_status(const CallContext& call, AppState& st) {
  // Every command here passes the main-window guard first; a refusal from it is the command's
  // whole answer.
  if (auto refused = main_window_guard(call)) return *refused;
  return messages_status_json(settings_snapshot(st.settings));
}

CommandResult messages_set(const CallContext& call, AppState& st, bool on, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  const std::string base = server_base_url(st);
  if (on) return fail("Messages can be connected from Vorn on a Mac");
  const Settings snapshot = settings_snapshot(st.settings);
  // With a remembered assistant the server is told first; a failed send returns its error before
  // the save, so the settings keep the assistant and the switch-off can be tried again.
  if (const auto& assistant = snapshot.messages_assistant) {
    // The id becomes part of the request path, so anything failing valid_id is refused rather than
    // sent.
    if (!valid_id(*assistant)) return fail("not an assistant");
    PortalRequest request = portal_request(st, "PUT", "/agents/" + *assistant + "/proxy/messages/bridge",
                                           kBridgeTimeout, Json{{"on", false}});
    request.base = base;
    if (auto sent = portal_send(request); !sent) return fail(sent.error().detail);
  }
  // The assistant and its cursor are dropped together, so no cursor outlives the assistant it
  // belonged to.
  auto saved = save_changed_settings(st.settings, st.settings_path, [](Settings& settings) {
    settings.messages_assistant.reset();
    settings.messages_cursor.reset();
  });
  if (!saved) return fail(saved.error());
  return messages_status_json(settings_snapshot(st.settings));
}

CommandResult messages_open_settings(const CallContext& call, std::string what) {
  if (auto refused = main_window_guard(call)) return *refused;
  // Both known panes answer null without opening anything; any other name is an error.
  if (what == "automation" || what == "disk") return Json(nullptr);
  return fail("no such setting");
}

CommandResult mac_browser_status(const CallContext& call, AppState&, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return browser_status_json(nullptr);
}

CommandResult mac_browser_set(const CallContext& call, AppState& st, bool on, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  // One switch at a time: the lock is held through the save and the server call, so a second
  // switch waits until the first has finished.
  std::lock_guard one_switch(st.mac_switch_lock);
  // Taken before the save, so the assistant being forgotten is still known when the server is told
  // below.
  const Settings snapshot = settings_snapshot(st.settings);
  const std::string base = server_base_url(st);
  if (on) return fail(std::string(kBrowserIsForMac));
  // Local state goes first: the link and the setting are dropped even when the server can't be
  // reached, and a failure there only shows as the notice.
  reset_mac_browser_link(st);
  auto saved = save_changed_settings(st.settings, st.settings_path,
                                     [](Settings& settings) { settings.mac_browser_assistant.reset(); });
  if (!saved) return fail(saved.error());
  if (call.app.events) reset_mac_browser_state(st, *call.app.events);
  Json notice = nullptr;
  if (may_tell_server(st, snapshot, snapshot.mac_browser_assistant, base))
    notice = turn_off_notice(turn_off_mac_browser(st, base, *snapshot.mac_browser_assistant));
  return browser_status_json(std::move(notice));
}

CommandResult mac_browser_front(const CallContext& call, AppState&, OptText session) {
  if (auto refused = main_window_guard(call)) return *refused;
  // A session id is only checked for its form; a well-formed one, or none, answers null and
  // nothing is brought to the front.
  if (session && !is_browser_session_id(*session)) return fail("no such browser");
  return Json(nullptr);
}

CommandResult mac_files_status(const CallContext& call, AppState&, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return files_status_json(nullptr);
}

CommandResult mac_files_set(const CallContext& call, AppState& st, bool on, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  std::lock_guard one_switch(st.mac_switch_lock);
  const Settings snapshot = settings_snapshot(st.settings);
  const std::string base = server_base_url(st);
  if (on) return fail(std::string(kFilesIsForMac));
  // Same order as the browser switch: save, announce, then tell the server, with a failure there
  // reported only as the notice.
  auto saved = save_changed_settings(st.settings, st.settings_path,
                                     [](Settings& settings) { settings.mac_files_assistant.reset(); });
  if (!saved) return fail(saved.error());
  if (call.app.events) reset_mac_browser_state(st, *call.app.events);
  Json notice = nullptr;
  if (may_tell_server(st, snapshot, snapshot.mac_files_assistant, base))
    notice = turn_off_notice(turn_off_mac_files(st, base, *snapshot.mac_files_assistant));
  // Files listeners hear of the change after the server call has ended, whatever its outcome.
  emit_if_possible(call, emit_mac_files_changed);
  return files_status_json(std::move(notice));
}

CommandResult mac_files_add_folder(const CallContext& call, AppState&, OptText suggested) {
  if (auto refused = main_window_guard(call)) return *refused;
  // No folder is ever added: a missing name or a standard folder in any case gets the Mac-only
  // refusal, every other name is unknown.
  if (!suggested) return fail(std::string(kFilesIsForMac));
  const std::string name = ascii_lower(*suggested);
  if (name == "documents" || name == "desktop" || name == "downloads") return fail(std::string(kFilesIsForMac));
  return fail("no such folder");
}

CommandResult mac_files_remove_folder(const CallContext& call, AppState& st, std::string folder_id) {
  if (auto refused = main_window_guard(call)) return *refused;
  // Removing still works on folders already in the settings: every entry with this id is erased,
  // and an unknown id erases nothing and still answers the status.
  auto saved = save_changed_settings(st.settings, st.settings_path, [&](Settings& settings) {
    std::erase_if(settings.mac_files_folders, [&](const Folder& folder) { return folder.id == folder_id; });
  });
  if (!saved) return fail(saved.error());
  emit_if_possible(call, emit_mac_files_changed);
  return files_status_json(nullptr);
}

CommandResult mac_files_open_settings(const CallContext& call) {
  if (auto refused = main_window_guard(call)) return *refused;
  return Json(nullptr);
}

}  // namespace vorn::cmd
