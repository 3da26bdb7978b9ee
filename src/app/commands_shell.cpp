// The shell's own commands: application state, options, server address, demo
// mode, badge, links and the feedback picture.
#include <algorithm>

#include "app/command_bodies.hpp"
#include "app/guards.hpp"
#include "auth/credential_store.hpp"
#include "auth/server_address.hpp"
#include "auth/server_tokens.hpp"
#include "core/event_sink.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/desktop.hpp"
#include "platform/opener.hpp"
#include "portal/agent_events.hpp"
#include "portal/browser_live.hpp"
#include "update/updater.hpp"

namespace vorn::cmd {

namespace {

// Reported as ollama_model when settings name none.
constexpr std::string_view kDefaultOllamaModel = "qwen3-coder:480b-cloud";
// Badge counts above this show as 999; for example 1500 becomes 999 and 42 stays 42.
constexpr std::uint32_t kBadgeMax = 999;
// Longer link text is refused before parsing.
constexpr std::size_t kLinkMaxBytes = 4096;

// Shared by both link commands: a missing opener or a failed open becomes the command's error
// text, and success answers null.
CommandResult open_outside(const CallContext& call, const std::string& address) {
  if (!call.app.opener) return fail("nothing can open addresses here");
  if (auto opened = call.app.opener->open_url(address); !opened) return fail(opened.error());
  return Json(nullptr);
}

}  // namespace

CommandResult app_state(const CallContext& call, AppState& st) {
  if (auto refused = main_window_guard(call)) return *refused;
  const Settings settings = settings_snapshot(st.settings);
  const std::string server = settings.server ? *settings.server : std::string(default_server());
  // True only if a token store exists and holds tokens for the server in use, which is the default
  // when settings store none.
  const bool signed_in = st.token_store && st.token_store->load(server).has_value();
  const bool ollama_key = st.key_store && st.key_store->load().has_value();
  Json answer = Json::object();
  answer["version"] = VORN_VERSION;
  answer["platform"] = "linux";
  answer["server"] = server;
  answer["default_server"] = std::string(default_server());
  answer["custom_server"] = settings.server.has_value();
  answer["signed_in"] = signed_in;
  answer["demo"] = settings.demo;
  answer["use_mcp"] = settings.use_mcp;
  answer["default_agent"] =
      settings.default_agent ? Json(std::string(agent_kind_name(*settings.default_agent))) : Json(nullptr);
  // Settings keep the inverse, starter_off, so the answer flips it back.
  answer["starter"] = !settings.starter_off;
  answer["sandbox"] = false;
  answer["ollama_key"] = ollama_key;
  answer["ollama_model"] = settings.ollama_model.value_or(std::string(kDefaultOllamaModel));
  answer["updater"] = configured_updater(call.app.updater.get()) != nullptr;
  answer["schema_version"] = 1;
  answer["settings_problem"] = st.settings_problem ? Json(*st.settings_problem) : Json(nullptr);
  return answer;
}

CommandResult settings_set_options(const CallContext& call, AppState& st, OptFlag use_mcp,
                                   std::optional<AgentKind> default_agent, OptFlag starter) {
  if (auto refused = main_window_guard(call)) return *refused;
  // The mutex stays held through the save, so no other settings change lands between the edit and
  // the write.
  std::lock_guard lock(st.settings.mutex);
  Settings& settings = st.settings.value;
  if (use_mcp) settings.use_mcp = *use_mcp;
  if (default_agent) settings.default_agent = *default_agent;
  // starter true stores starter_off false.
  if (starter) settings.starter_off = !*starter;
  if (auto saved = save_settings(st.settings_path, settings); !saved) return fail(saved.error());
  return Json(nullptr);
}

CommandResult settings_set_server(const CallContext& call, AppState& st, OptText address) {
  if (auto refused = main_window_guard(call)) return *refused;
  auto normalised = normalise_server_address(address);
  if (!normalised) return fail(normalised.error());
  const std::optional<std::string>& chosen = *normalised;

  // Everything tied to the server in use closes, whether or not the address changes.
  close_all_agent_streams(st);
  close_all_live_streams(st);
  if (st.boxes) close_all_boxes(*st.boxes);
  clear_pending_slots(st);
  reset_mac_browser_link(st);

  Result<void> saved;
  {
    std::lock_guard lock(st.settings.mutex);
    Settings& settings = st.settings.value;
    std::optional<std::string> to_store = chosen;
    // The default address is stored as no address, so choosing it explicitly and clearing it end
    // the same way.
    if (to_store && *to_store == default_server()) to_store.reset();
    // Assistant choices belong to a server, so they are dropped only when the stored address
    // actually changes.
    if (to_store != settings.server) {
      settings.mac_files_assistant.reset();
      settings.mac_browser_assistant.reset();
    }
    settings.server = to_store;
    saved = save_settings(st.settings_path, settings);
  }
  // Again now that the server changed: a stream opened meanwhile went to the old one.
  close_all_agent_streams(st);
  close_all_live_streams(st);
  // Read here, off the GTK thread, so `app_state` finds the tokens of the
  // server now in use in memory.
  if (st.token_store) (void)st.token_store->load(server_base_url(st));
  // A save failure is reported only after the streams are closed and the tokens reloaded, so the
  // running state already follows the new address even if the file did not keep it.
  if (!saved) return fail(saved.error());
  if (call.app.events) reset_mac_browser_state(st, *call.app.events);
  // Answers with the address now in use, the default when nothing was chosen.
  return Json(chosen ? *chosen : std::string(default_server()));
}

CommandResult set_demo(const CallContext& call, AppState& st, bool on) {
  if (auto refused = main_window_guard(call)) return *refused;
  {
    std::lock_guard lock(st.settings.mutex);
    st.settings.value.demo = on;
    // Returns from inside the scope on failure, so the browser state is not reset when the save
    // fails.
    if (auto saved = save_settings(st.settings_path, st.settings.value); !saved) return fail(saved.error());
  }
  if (call.app.events) reset_mac_browser_state(st, *call.app.events);
  return Json(nullptr);
}

CommandResult set_badge(const CallContext& call, std::uint32_t count) {
  if (auto refused = main_window_guard(call)) return *refused;
  if (!call.app.desktop) return fail("the badge isn't available");
  call.app.desktop->set_badge(count == 0 ? 0 : std::min(count, kBadgeMax));
  return Json(nullptr);
}

CommandResult open_vorn_page(const CallContext& call, AppState& st, std::string path) {
  if (auto refused = main_window_guard(call)) return *refused;
  // Only a single-slash root path passes: for example /apps/1 opens under the server base URL,
  // while //x, /../x and text with control characters are refused.
  if (path.empty() || !path.starts_with("/") || path.starts_with("//") || path.find("..") != std::string::npos ||
      has_control_char(path)) {
    return fail("not a Vorn page");
  }
  return open_outside(call, server_base_url(st) + path);
}

CommandResult open_link(const CallContext& call, std::string address) {
  if (auto refused = main_window_guard(call)) return *refused;
  const auto refuse = [] { return fail("Only web addresses open in the browser"); };
  if (address.size() > kLinkMaxBytes || has_control_char(address)) return refuse();
  auto parsed = url::parse(address);
  // Only http and https pass; schemes such as mailto: or file: are refused.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return refuse();
  if (!parsed->host || parsed->host->empty()) return refuse();
  // Addresses carrying a user name or password are refused.
  if (!parsed->username.empty() || !parsed->password.empty()) return refuse();
  // Opens the parser's re-serialised href rather than the raw input.
  return open_outside(call, parsed->href());
}

CommandResult feedback_snapshot(const CallContext& call) {
  if (auto refused = main_window_guard(call)) return *refused;
  // Always refused on this build; the message is the answer.
  return fail("a picture of the window can be taken on a Mac");
}

}  // namespace vorn::cmd
