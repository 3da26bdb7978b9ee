/*
 * Builds the table that maps each command name to a runner, which turns an Invocation's JSON
 * arguments into typed values and calls the matching body. Each parameter descriptor, State or
 * Arg<T>, does two jobs: it feeds the published ParamInfo list and it drives extraction. extract
 * reads descriptors left to right, nesting one lambda per value, so the body gets them in declared
 * order and the first failure becomes the answer. The table is built once on first use and indexed
 * by name through string_views into its own entries.
 */
#include "app/command_table.hpp"

#include <limits>
#include <type_traits>
#include <unordered_map>

#include "app/command_bodies.hpp"

namespace vorn {
namespace {

// Parameter descriptors.
struct State {};
template <class T>
struct Arg {
  // JSON key looked up in Invocation::args, camelCase as the front end sends it.
  const char* key;
  // Copied into ParamInfo by info(); it documents the parameter and plays no part in parsing.
  const char* type;
  bool optional;
};

// Bundles what each read needs: the invocation, the state pointer that may be null, and the
// command name used in error texts. It holds references, so it lives only for one run call.
struct Extract {
  const Invocation& inv;
  AppState* st;
  const std::string& name;
};

// Lets read() decide at compile time whether a missing or null key is acceptable.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Primitive readers, specialised per type; record types with a static from_json go through
// read_record instead.
template <class T>
Result<T> read_value(const Json& v);

template <>
Result<std::string> read_value(const Json& v) {
  return read_string(v);
}
template <>
Result<bool> read_value(const Json& v) {
  return read_bool(v);
}
template <>
Result<std::uint32_t> read_value(const Json& v) {
  // Parsed JSON holds non-negative integers as unsigned, built JSON as signed.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  // A signed value is accepted only in 0..4294967295; for example -1 is an integer, so it fails
  // with "invalid value" rather than "invalid type".
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  // Integers out of range get "invalid value"; floats, strings and everything else get "invalid
  // type".
  if (v.is_number_integer())
    return std::unexpected("invalid value: " + json_kind(v) + ", expected u32");
  return std::unexpected("invalid type: " + json_kind(v) + ", expected u32");
}
template <>
Result<std::int64_t> read_value(const Json& v) {
  // Signed integers pass as they are; unsigned ones pass only up to the int64 maximum, so 2^63
  // fails with "invalid value".
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_unsigned()) return std::unexpected("invalid value: " + json_kind(v) + ", expected i64");
  // Anything that is not an integer, such as 1.5, is "invalid type".
  return std::unexpected("invalid type: " + json_kind(v) + ", expected i64");
}
template <>
Result<AgentKind> read_value(const Json& v) {
  return agent_kind_from_json(v);
}
// Only types with a static from_json take this path; the type parses and validates its own shape.
template <class T>
  requires requires(const Json& j) { T::from_json(j); }
Result<T> read_record(const Json& v) {
  return T::from_json(v);
}

template <class T>
Result<T> read_any(const Json& v) {
  // Chosen at compile time, so a type with from_json never falls back to a read_value
  // specialisation.
  if constexpr (requires { T::from_json(v); })
    return read_record<T>(v);
  else
    return read_value<T>(v);
}

// A null state pointer becomes an error naming the command instead of a dereference.
Result<std::reference_wrapper<AppState>> read(const Extract& x, const State&) {
  if (!x.st) return std::unexpected("the application state is not set up for key st of command " + x.name);
  return std::ref(*x.st);
}

template <class T>
Result<T> read(const Extract& x, const Arg<T>& arg) {
  // A bytes payload carries no keyed arguments, so any Arg fails at once, while commands with only
  // st or no parameters still run.
  if (x.inv.raw_bytes)
    return std::unexpected("command " + x.name + " expected a value for key " + arg.key +
                           " but the IPC call used a bytes payload");
  const Json& args = x.inv.args;
  // Non-object args, such as an array, behave as if every key were missing.
  auto it = args.is_object() ? args.find(arg.key) : args.end();
  auto invalid = [&](const std::string& reason) {
    return std::unexpected("invalid args `" + std::string(arg.key) + "` for command `" + x.name + "`: " + reason);
  };
  // Missing and null both give an empty optional, but a present value of the wrong type is still
  // an error, e.g. {"timeoutMs": "abc"} fails with "invalid type".
  if constexpr (is_optional<T>::value) {
    if (it == args.end() || it->is_null()) return T{};
    auto v = read_any<typename T::value_type>(*it);
    if (!v) return invalid(v.error());
    return T{std::move(*v)};
  } else {
    // Only an absent key counts as missing here; a present null is handed to the reader and fails
    // or passes by its rules.
    if (it == args.end()) return std::unexpected("command " + x.name + " missing required key " + arg.key);
    auto v = read_any<T>(*it);
    if (!v) return invalid(v.error());
    return std::move(*v);
  }
}

// Reads the parameters left to right and hands them to `k` in order; the
// first failure is the answer.
template <class K>
CommandResult extract(const Extract&, K&& k) {
  // Every descriptor has been consumed, so k now holds all values and calls the body.
  return k();
}
template <class K, class P, class... Ps>
CommandResult extract(const Extract& x, K&& k, const P& p, const Ps&... ps) {
  // The lambda below captures v by reference; that works because this frame stays alive until the
  // nested extract, and so the body, has returned.
  auto v = read(x, p);
  if (!v) return fail(v.error());
  return extract(
      x, [&](auto&&... rest) { return k(std::move(*v), std::forward<decltype(rest)>(rest)...); }, ps...);
}

// Every row that takes the state publishes it under the key "st", which takes_state() looks for.
ParamInfo info(const State&) { return {"st", "state"}; }
template <class T>
ParamInfo info(const Arg<T>& a) {
  return {a.key, a.type};
}

template <class Body, class... Ps>
CommandDef def(const char* name, CommandKind kind, Body body, Ps... params) {
  CommandDef entry{name, kind, {info(params)...}, {}};
  entry.run = [name = std::string(name), body, params...](const Invocation& inv, const AppHandle& app,
                                                          AppState* st) -> CommandResult {
    // A call from a web view that is not a window is refused before any argument is read, for
    // every command.
    if (!inv.caller.is_window) return fail("current webview is not a WebviewWindow");
    Extract x{inv, st, name};
    CallContext call{inv.caller, app};
    return extract(x, [&](auto&&... values) { return body(call, std::forward<decltype(values)>(values)...); },
                   params...);
  };
  return entry;
}

// Argument kinds of the command table.
Arg<std::string> text(const char* key) { return {key, "text", false}; }
// Builders used in the table; each fixes the C++ type read and the label shown in ParamInfo.
Arg<std::optional<std::string>> opt_text(const char* key) { return {key, "optional text", true}; }
Arg<bool> flag(const char* key) { return {key, "flag", false}; }
Arg<std::optional<bool>> opt_flag(const char* key) { return {key, "optional flag", true}; }
Arg<std::uint32_t> count(const char* key) { return {key, "count", false}; }
Arg<std::optional<std::int64_t>> opt_int(const char* key) { return {key, "optional integer", true}; }
Arg<std::optional<AgentKind>> opt_agent(const char* key) { return {key, "optional AgentKind", true}; }
// For types that parse themselves through from_json; the caller gives the label.
template <class T>
Arg<T> record(const char* key, const char* type) {
  return {key, type, false};
}
template <class T>
Arg<std::optional<T>> opt_record(const char* key, const char* type) {
  return {key, type, true};
}

// S and A tag each row sync or async; the kind is only stored here, in CommandDef::kind.
constexpr auto S = CommandKind::sync;
constexpr auto A = CommandKind::async;
// The single State value passed wherever a body takes "st".
const State st;

// Row order here is the order command_table() yields. Each body's parameters must match the
// descriptors after it in type and order, or the call inside def does not compile.
std::vector<CommandDef> build_table() {
  using namespace cmd;
  return {
      def("app_state", S, app_state, st),
      def("settings_set_options", S, settings_set_options, st, opt_flag("useMcp"), opt_agent("defaultAgent"),
          opt_flag("starter")),
      def("settings_set_server", A, settings_set_server, st, opt_text("address")),
      def("set_demo", A, set_demo, st, flag("on")),
      def("update_check", A, update_check),
      def("update_install", A, update_install, st),
      def("notify", A, notify, st, text("title"), text("body"), opt_record<ApprovalRef>("approval", "optional ApprovalRef"),
          opt_text("open")),
      def("set_badge", S, set_badge, count("count")),
      def("open_vorn_page", S, open_vorn_page, st, text("path")),
      def("open_link", S, open_link, text("url")),
      def("page_frame_live", S, page_frame_live, flag("live")),
      def("feedback_snapshot", A, feedback_snapshot),
      def("auth_sign_in", A, auth_sign_in, st, text("email"), text("password"), opt_text("code")),
      def("auth_enroll_setup", A, auth_enroll_setup, st, opt_text("email")),
      def("auth_enroll_finish", A, auth_enroll_finish, st, text("code"), opt_text("email")),
      def("auth_sso_start", S, auth_sso_start, st, text("provider"), opt_text("email")),
      def("auth_sso_finish", A, auth_sso_finish, st, text("code")),
      def("auth_sign_out", A, auth_sign_out, st),
      def("account_password", A, account_password, st, text("current"), text("new")),
      def("account_2fa_enable", A, account_2fa_enable, st, text("code")),
      def("connect_start", A, connect_start, st, text("agentId"), text("provider"), opt_text("contextId"),
          opt_text("label"), opt_text("loginHint")),
      def("portal_api", A, portal_api, st, record<ApiReq>("req", "ApiReq")),
      def("portal_upload", A, portal_upload, st, record<UploadReq>("req", "UploadReq")),
      def("portal_blob", A, portal_blob, st, text("path")),
      def("portal_save", A, portal_save, st, text("path"), text("name")),
      def("portal_view", A, portal_view, st, text("path"), text("name")),
      def("tutorial_file", A, tutorial_file, st, text("name")),
      def("events_open", S, events_open, st, text("agentId")),
      def("events_close", S, events_close, st, text("agentId")),
      def("browser_live_open", S, browser_live_open, st, text("agentId"), text("sid")),
      def("browser_live_close", S, browser_live_close, st, text("sid")),
      def("session_start", A, session_start, st, record<StartArgs>("args", "StartArgs"), opt_text("startId")),
      def("session_stop", S, session_stop, st, text("sessionId"), opt_text("startId")),
      def("agents_detect", A, agents_detect),
      def("claude_sessions_list", A, claude_sessions_list, st, text("folderId")),
      def("claude_session_load", A, claude_session_load, st, text("folderId"), text("id")),
      // Off the GTK thread: they write the credential store.
      def("ollama_key_set", A, ollama_key_set, st, text("key")),
      def("ollama_key_clear", A, ollama_key_clear, st),
      def("folders_list", S, folders_list, st),
      def("folder_pick", A, folder_pick, st),
      def("folder_forget", S, folder_forget, st, text("folderId")),
      def("fs_tree", S, fs_tree, st, text("folderId"), text("path")),
      def("fs_read", S, fs_read, st, text("folderId"), text("path")),
      def("fs_write", S, fs_write, st, text("folderId"), text("path"), text("text"), opt_text("base")),
      def("terminal_run", S, terminal_run, st, text("folderId"), text("command")),
      def("terminal_stop", S, terminal_stop, st, text("termId")),
      def("preview_start", S, preview_start, st, text("folderId"), opt_text("path")),
      def("preview_stop", S, preview_stop, st, text("folderId")),
      def("box_connect", A, box_connect, st, text("pid")),
      def("box_call", A, box_call, st, text("pid"), record<BoxReq>("req", "BoxReq"), opt_int("timeoutMs")),
      def("box_events_open", S, box_events_open, st, text("pid")),
      def("box_events_close", S, box_events_close, st, text("pid")),
      def("box_pty_open", A, box_pty_open, st, text("pid")),
      def("box_pty_input", S, box_pty_input, st, text("termId"), text("data")),
      def("box_pty_close", S, box_pty_close, st, text("termId")),
      def("box_preview_open", A, box_preview_open, st, text("pid")),
      def("box_leave", S, box_leave, st, text("pid")),
      def("publish", A, publish, st, record<PublishArgs>("args", "PublishArgs")),
      def("publish_unavailable", A, publish_unavailable, st),
      def("apps_list", A, apps_list, st),
      def("app_delete", A, app_delete, st, text("id")),
      def("messages_status", S, messages_status, st),
      def("messages_set", A, messages_set, st, flag("on"), opt_text("assistant")),
      def("messages_open_settings", S, messages_open_settings, text("what")),
      def("mac_browser_status", A, mac_browser_status, st, opt_text("assistant")),
      def("mac_browser_set", A, mac_browser_set, st, flag("on"), opt_text("assistant")),
      def("mac_browser_front", S, mac_browser_front, st, opt_text("session")),
      def("mac_files_status", A, mac_files_status, st, opt_text("assistant")),
      def("mac_files_set", A, mac_files_set, st, flag("on"), opt_text("assistant")),
      def("mac_files_add_folder", A, mac_files_add_folder, st, opt_text("suggested")),
      def("mac_files_remove_folder", A, mac_files_remove_folder, st, text("folderId")),
      def("mac_files_open_settings", S, mac_files_open_settings),
  };
}

}  // namespace

// Scans params for the key info(State) gives, so it is true for each row in build_table that lists
// st.
bool CommandDef::takes_state() const {
  for (const auto& p : params)
    if (p.key == "st") return true;
  return false;
}

std::span<const CommandDef> command_table() {
  // Function-local static: built once, on the first call, even if several threads make it
  // together; later calls return a span over the same vector.
  static const std::vector<CommandDef> table = build_table();
  return table;
}

const CommandDef* find_command(std::string_view name) {
  // Keys are string_views into the names held by the static table, which stay valid because that
  // vector is not changed or freed after it is built.
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandDef*> m;
    // On a duplicate name, emplace keeps the first entry.
    for (const auto& entry : command_table()) m.emplace(entry.name, &entry);
    return m;
  }();
  auto it = index.find(name);
  // Unknown names give nullptr; the caller must check before using run.
  return it == index.end() ? nullptr : it->second;
}

}  // namespace vorn
