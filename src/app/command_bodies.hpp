/*
 * Declares one body per command, grouped by subsystem, for command_table.cpp to bind each to its
 * name, its sync or async kind and the JSON keys its arguments are read from. The table only
 * compiles if each body accepts the values its descriptors produce, so changing a signature here
 * means changing its table row too. Optional parameters arrive empty when the key is missing or
 * null. A body that takes no AppState still runs when the shell has no state set up.
 */
#pragma once
// The body of every command, in the order of the command table. Each body
// receives the call context, then AppState where the command takes "st", then
// its arguments in declared order. Each family lives in its subsystem's folder.
#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/approval_ref.hpp"
#include "app/command.hpp"
#include "boxes/box_req.hpp"
#include "portal/requests.hpp"
#include "publish/publish_args.hpp"
#include "session/agent_kind.hpp"
#include "session/start_args.hpp"

namespace vorn::cmd {

using OptText = std::optional<std::string>;
using OptFlag = std::optional<bool>;

// The shell's own commands (src/app).
CommandResult app_state(const CallContext&, AppState&);
// Each absent flag or agent leaves the stored value untouched; the front end sends them as useMcp,
// defaultAgent and starter.
CommandResult settings_set_options(const CallContext&, AppState&, OptFlag use_mcp,
                                   std::optional<AgentKind> default_agent, OptFlag starter);
// Closes streams, boxes and pending sign-ins even when the address is unchanged, and answers with
// the address now in use.
CommandResult settings_set_server(const CallContext&, AppState&, OptText address);
// Saves the demo flag, then resets the browser link state when an event sink exists.
CommandResult set_demo(const CallContext&, AppState&, bool on);
CommandResult update_check(const CallContext&);
CommandResult update_install(const CallContext&, AppState&);
// approval is read through ApprovalRef::from_json, so it may be an object or a two-element array;
// both it and open may be absent or null.
CommandResult notify(const CallContext&, AppState&, std::string title, std::string body,
                     std::optional<ApprovalRef> approval, OptText open);
// Read from a JSON integer in 0..4294967295; larger or negative values are refused before the body
// runs.
CommandResult set_badge(const CallContext&, std::uint32_t count);
// path must begin with a single slash and hold no .. or control characters; it is appended to the
// server base URL.
CommandResult open_vorn_page(const CallContext&, AppState&, std::string path);
// Opens only http or https addresses that have a host and no user name or password, up to 4096
// bytes.
CommandResult open_link(const CallContext&, std::string url);
// Stores live in live_frame_flag and answers null.
CommandResult page_frame_live(const CallContext&, bool live);
// Answers with an error on this build and takes no picture.
CommandResult feedback_snapshot(const CallContext&);

// Account and portal (src/auth, src/portal).
CommandResult auth_sign_in(const CallContext&, AppState&, std::string email, std::string password, OptText code);
CommandResult auth_enroll_setup(const CallContext&, AppState&, OptText email);
CommandResult auth_enroll_finish(const CallContext&, AppState&, std::string code, OptText email);
CommandResult auth_sso_start(const CallContext&, AppState&, std::string provider, OptText email);
CommandResult auth_sso_finish(const CallContext&, AppState&, std::string code);
CommandResult auth_sign_out(const CallContext&, AppState&);
// next arrives under the JSON key new.
CommandResult account_password(const CallContext&, AppState&, std::string current, std::string next);
CommandResult account_2fa_enable(const CallContext&, AppState&, std::string code);
// Only agent_id and provider are required; the JSON keys are agentId, provider, contextId, label
// and loginHint.
CommandResult connect_start(const CallContext&, AppState&, std::string agent_id, std::string provider,
                            OptText context_id, OptText label, OptText login_hint);
CommandResult portal_api(const CallContext&, AppState&, ApiReq req);
CommandResult portal_upload(const CallContext&, AppState&, UploadReq req);
CommandResult portal_blob(const CallContext&, AppState&, std::string path);
CommandResult portal_save(const CallContext&, AppState&, std::string path, std::string name);
CommandResult portal_view(const CallContext&, AppState&, std::string path, std::string name);
CommandResult tutorial_file(const CallContext&, AppState&, std::string name);
CommandResult events_open(const CallContext&, AppState&, std::string agent_id);
CommandResult events_close(const CallContext&, AppState&, std::string agent_id);
CommandResult browser_live_open(const CallContext&, AppState&, std::string agent_id, std::string sid);
CommandResult browser_live_close(const CallContext&, AppState&, std::string sid);

// Agent sessions (src/session).
CommandResult session_start(const CallContext&, AppState&, StartArgs args, OptText start_id);
CommandResult session_stop(const CallContext&, AppState&, std::string session_id, OptText start_id);
CommandResult agents_detect(const CallContext&);
CommandResult claude_sessions_list(const CallContext&, AppState&, std::string folder_id);
CommandResult claude_session_load(const CallContext&, AppState&, std::string folder_id, std::string id);
CommandResult ollama_key_set(const CallContext&, AppState&, std::string key);
CommandResult ollama_key_clear(const CallContext&, AppState&);

// Workspace (src/workspace).
CommandResult folders_list(const CallContext&, AppState&);
CommandResult folder_pick(const CallContext&, AppState&);
CommandResult folder_forget(const CallContext&, AppState&, std::string folder_id);
CommandResult fs_tree(const CallContext&, AppState&, std::string folder_id, std::string path);
CommandResult fs_read(const CallContext&, AppState&, std::string folder_id, std::string path);
CommandResult fs_write(const CallContext&, AppState&, std::string folder_id, std::string path, std::string text,
                       OptText base);
CommandResult terminal_run(const CallContext&, AppState&, std::string folder_id, std::string command);
CommandResult terminal_stop(const CallContext&, AppState&, std::string term_id);
CommandResult preview_start(const CallContext&, AppState&, std::string folder_id, OptText path);
CommandResult preview_stop(const CallContext&, AppState&, std::string folder_id);

// Remote boxes (src/boxes).
CommandResult box_connect(const CallContext&, AppState&, std::string pid);
// timeout_ms comes from timeoutMs as a signed 64-bit integer; an unsigned value above the int64
// maximum is refused.
CommandResult box_call(const CallContext&, AppState&, std::string pid, BoxReq req,
                       std::optional<std::int64_t> timeout_ms);
CommandResult box_events_open(const CallContext&, AppState&, std::string pid);
CommandResult box_events_close(const CallContext&, AppState&, std::string pid);
CommandResult box_pty_open(const CallContext&, AppState&, std::string pid);
CommandResult box_pty_input(const CallContext&, AppState&, std::string term_id, std::string data);
CommandResult box_pty_close(const CallContext&, AppState&, std::string term_id);
CommandResult box_preview_open(const CallContext&, AppState&, std::string pid);
CommandResult box_leave(const CallContext&, AppState&, std::string pid);

// Publishing (src/publish).
CommandResult publish(const CallContext&, AppState&, PublishArgs args);
CommandResult publish_unavailable(const CallContext&, AppState&);
CommandResult apps_list(const CallContext&, AppState&);
CommandResult app_delete(const CallContext&, AppState&, std::string id);

// Assistant access to this computer (src/macswitch).
CommandResult messages_status(const CallContext&, AppState&);
CommandResult messages_set(const CallContext&, AppState&, bool on, OptText assistant);
CommandResult messages_open_settings(const CallContext&, std::string what);
CommandResult mac_browser_status(const CallContext&, AppState&, OptText assistant);
CommandResult mac_browser_set(const CallContext&, AppState&, bool on, OptText assistant);
CommandResult mac_browser_front(const CallContext&, AppState&, OptText session);
CommandResult mac_files_status(const CallContext&, AppState&, OptText assistant);
CommandResult mac_files_set(const CallContext&, AppState&, bool on, OptText assistant);
CommandResult mac_files_add_folder(const CallContext&, AppState&, OptText suggested);
CommandResult mac_files_remove_folder(const CallContext&, AppState&, std::string folder_id);
CommandResult mac_files_open_settings(const CallContext&);

}  // namespace vorn::cmd
