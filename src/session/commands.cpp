// The front end's commands for coding sessions.
#include <algorithm>

#include "app/command_bodies.hpp"
#include "app/guards.hpp"
#include "auth/credential_store.hpp"
#include "auth/server_tokens.hpp"
#include "core/codec.hpp"
#include "core/text.hpp"
#include "platform/child_env.hpp"
#include "session/agent_command.hpp"
#include "session/agent_search.hpp"
#include "session/agent_texts.hpp"
#include "session/claude_history.hpp"
#include "session/conversation_usage.hpp"
#include "session/folder_settings.hpp"
#include "session/model_proxy.hpp"
#include "session/model_token.hpp"
#include "session/ollama.hpp"
#include "session/session_runner.hpp"
#include "session/stopped_turn.hpp"

namespace vorn::cmd {
namespace {

// Component by component, so a trailing separator does not make another folder.
bool same_folder(std::string_view a, std::string_view b) {
  // Trailing slashes are removed down to one character, so "/" stays "/" and "/w/p//" becomes
  // "/w/p"; path equality then compares what remains.
  auto strip = [](std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return std::filesystem::path(p);
  };
  return strip(a) == strip(b);
}

// The Ollama model's proxy and the checked model name, which is then kept in
// the settings (a failure to keep it does not stop the turn).
Result<std::pair<ModelProxy, std::string>> ollama_upstream(AppState& st, std::string model) {
  // The name is checked before any key is loaded, so a bad name is refused even when no key is
  // stored.
  if (!check_ollama_model(model)) return std::unexpected(std::string("That isn't an Ollama model name"));
  // A missing credential store counts the same as a store with no saved key.
  auto key = st.key_store ? st.key_store->load() : std::nullopt;
  if (!key) return std::unexpected(std::string("Add your Ollama key in Settings \u2192 Code first"));
  // A base URL or HTTP client set in the state takes the place of the default one.
  const std::string base = st.ollama_base_url ? *st.ollama_base_url : std::string(ollama_base_url());
  auto proxy = start_model_proxy(OllamaUpstream{base, std::move(*key), st.client ? st.client : http_client()});
  if (!proxy) return std::unexpected(proxy.error());
  (void)save_ollama_model(st.settings, st.settings_path, model);
  // The caller owns the started proxy from here; the model name goes with it for the provider
  // settings.
  return std::pair{std::move(*proxy), std::move(model)};
}

// What claim_session hands back: the registry id, the agent's own session id to resume (only when
// the same agent ran before), and the entry's sequence.
struct ChosenSession {
  std::string id;
  std::optional<std::string> resume_id;
  SessionSeq seq;
};

// Chooses or registers the session and marks it running, all under one hold
// of the registry lock, so two starts of one session cannot both run.
Result<ChosenSession> claim_session(SessionRegistry& registry, const StartArgs& args, const Folder& folder,
                                    const std::stop_source& stop) {
  return registry.locked([&](SessionRegistry::Map& sessions) -> Result<ChosenSession> {
    // A given id that is not registered is not reused: a fresh UUID is made instead, and a Claude
    // Code session to continue is checked only in that case.
    const bool known = args.session_id && sessions.contains(*args.session_id);
    const std::string id = known ? *args.session_id : uuid_v4();
    if (!known && args.claude_session) {
      if (args.agent != AgentKind::claude)
        return std::unexpected(std::string("a Claude Code session continues with Claude Code"));
      if (!registry.home()) return std::unexpected(std::string("couldn't find your home folder"));
      // The transcript must still exist under the person's home for this folder; its id becomes
      // the new entry's native session id.
      if (!claude_session_file(*registry.home(), folder.path, *args.claude_session))
        return std::unexpected(std::string("that Claude Code session isn't in this folder any more"));
    }
    if (known) {
      const SessionEntry& entry = sessions.find(id)->second;
      // A stop source on the entry means a turn is running, and answered means the previous turn's
      // agent has not finished ending; either refuses the start.
      if (entry.stop || entry.answered) return std::unexpected(std::string("it's still working: stop it or wait for it to finish"));
      if (!same_folder(entry.folder, folder.path))
        return std::unexpected(std::string("that session belongs to another folder"));
    } else {
      SessionEntry entry;
      entry.folder = folder.path;
      entry.agent = args.agent;
      entry.native_session_id = args.claude_session;
      sessions.emplace(id, std::move(entry));
    }
    // Looked up again so both branches, the existing entry and the one just emplaced, are handled
    // the same way.
    SessionEntry& entry = sessions.find(id)->second;
    std::optional<std::string> resume = entry.agent == args.agent ? entry.native_session_id : std::nullopt;
    // Another agent's id means nothing to this one: should this turn fail to
    // start or end before reporting its own, the next turn must not resume with it.
    if (entry.agent != args.agent) entry.native_session_id.reset();
    entry.agent = args.agent;
    // Storing the stop source is what marks the entry running; every later failure in
    // session_start must undo it with session_mark_idle.
    entry.stop = stop;
    return ChosenSession{id, std::move(resume), entry.seq};
  });
}

}  // namespace

// The checks that can fail without touching the registry come first; claim_session comes only
// after the wait for the previous turn, and each failure after the claim marks the session idle
// again.
CommandResult session_start(const CallContext& call, AppState& st, StartArgs args, OptText start_id) {
  if (auto refused = main_window_guard(call)) return *refused;
  auto folder = find_folder(st, args.folder_id);
  if (!folder) return fail(folder.error());
  const std::string key(agent_kind_name(args.agent));
  auto exe = find_agent_exe(args.agent);
  if (!exe) return fail(key + " isn't installed (or isn't on your PATH)");

  // One copy of the settings is taken, so a change made during the start does not mix old and new
  // values.
  const Settings settings = settings_snapshot(st.settings);
  std::optional<std::string> system_prompt;
  if (!settings.starter_off) system_prompt = std::string(starter_system_prompt);
  const std::filesystem::path cache_dir = st.cache_dir;

  // The turn's model endpoint; it closes when the turn ends, or here when the start fails.
  std::optional<ModelProxy> model_proxy;
  std::optional<OllamaProvider> ollama;
  // When both a hosted model and Ollama are asked for, the hosted model wins.
  if (args.agent == AgentKind::opencode && args.vorn_model) {
    auto tokens = std::make_shared<ModelTokenSource>(ModelTokenSource::Options{
        .server = server_base_url(st), .assistant = args.assistant, .client = st.client, .tokens = st.token_store});
    // A sign-in or server problem ends the command before anything starts.
    if (auto first = fetch_model_token(*tokens, false); !first) return fail(first.error());
    auto proxy = start_model_proxy(HostedUpstream{std::move(tokens)});
    if (!proxy) return fail(proxy.error());
    model_proxy.emplace(std::move(*proxy));
  } else if (args.agent == AgentKind::opencode && args.ollama) {
    auto proxy = ollama_upstream(st, ollama_model_choice(args.model));
    if (!proxy) return fail(proxy.error());
    // The Ollama provider points at the local proxy, not at the upstream URL, so the key stays
    // with the proxy; hosted_base_url is then left unset.
    ollama = OllamaProvider{proxy->first.base_url(), std::move(proxy->second)};
    model_proxy.emplace(std::move(proxy->first));
  }

  // The prompt is checked only after any proxy has started; a blank prompt still closes it on
  // return.
  const std::string prompt(trim_unicode(args.prompt));
  if (prompt.empty()) return fail("say what you'd like done");
  // The first invalid rule is named in the error, and nothing starts.
  for (const auto& rule : args.allow)
    if (!check_allow_rule(rule)) return fail("not a valid tool rule: " + rule);

  AgentInput input;
  input.prompt = prompt;
  input.allow = args.allow;
  input.model = args.model;
  // Only the hosted proxy's address is given as hosted_base_url; the Ollama proxy reaches the
  // agent through input.ollama.
  if (model_proxy && !ollama) input.hosted_base_url = model_proxy->base_url();
  input.ollama = ollama;
  input.system_prompt = system_prompt;
  input.use_mcp = settings.use_mcp;
  input.allow_all = args.allow_all;
  input.mode = args.mode;
  // Refused before the registry changes, so a refusal leaves the session as it was.
  if (auto model_ok = check_agent_model(input, args.agent); !model_ok) return fail(model_ok.error());

  // The previous turn has answered but its agent may still be ending: this start waits for it
  // (for Codex only until its turn has ended for the session).
  if (args.session_id && st.sessions->wait_for_answered_turn(*args.session_id, start_id) == TurnWait::cancelled)
    return fail("Stopped before it started.");
  // One stop source is shared: claim_session stores it on the entry and the runner receives it, so
  // a stop request reaches the running turn.
  std::stop_source stop;
  auto chosen = claim_session(*st.sessions, args, *folder, stop);
  if (!chosen) return fail(chosen.error());
  const std::string& session_id = chosen->id;

  std::optional<InstructionsFile> instructions;
  // An instructions file is written only for OpenCode, and only with a cache folder and a system
  // prompt that is not blank.
  if (args.agent == AgentKind::opencode && system_prompt && !cache_dir.empty() &&
      !trim_unicode(*system_prompt).empty()) {
    auto written = write_instructions_file(cache_dir, *system_prompt);
    if (!written) {
      session_mark_idle(*st.sessions, session_id);
      return fail("couldn't prepare the session: " + written.error());
    }
    instructions.emplace(std::move(*written));
  }

  // The resume id is filled in only now, since only claim_session knows whether the same agent ran
  // the session before.
  input.resume_id = chosen->resume_id;
  if (instructions && instructions->path()) input.instructions_path = instructions->path()->string();
  auto command = agent_command(input, args.agent);
  if (!command) {
    session_mark_idle(*st.sessions, session_id);
    return fail(command.error());
  }

  // The child's environment starts from the agent's own, and the command's variables then
  // overwrite any of the same name.
  ProcessCommand child_command = agent_child_env(*exe, folder->path, agent_search_path());
  child_command.args = command->args;
  for (const auto& [name, value] : command->env) (*child_command.env)[name] = value;
  // Standard input is a pipe only when the command has text to send; otherwise it is the null
  // device.
  child_command.stdin_mode = command->stdin_text ? StdioMode::pipe : StdioMode::null;

  // The emitter continues the entry's sequence, so events of this turn follow the earlier turns'
  // events.
  SessionEmitter emitter{session_id, key, make_session_event_sink(call.app.events), chosen->seq, call.app.clock};
  // The user's message is emitted before the spawn, so it shows even when the agent cannot start.
  emit_session_event(emitter, "vorn", ev::UserMessage{prompt});
  if (auto notice = folder_settings_notice(folder->path, args.agent))
    emit_session_event(emitter, "vorn", ev::Notice{std::move(*notice)});
  if (args.agent == AgentKind::opencode)
    if (auto notice = opencode_no_shell_notice(input)) emit_session_event(emitter, "vorn", ev::Notice{std::move(*notice)});

  auto child = Process::spawn(child_command);
  // A failed spawn is reported as session events and the id is still returned, so the front end
  // shows the error inside the session rather than as a failed command.
  if (!child) {
    session_mark_idle(*st.sessions, session_id);
    emit_session_event(emitter, "vorn", ev::Error{"couldn't start " + key + ": " + child.error()});
    emit_session_event(emitter, "vorn", ev::SessionEnded{std::nullopt, false});
    return Json(session_id);
  }
  // The runner takes ownership of the child, the proxy, the instructions file and the emitter; the
  // usage and stopped-turn paths stay empty without a cache folder.
  start_session_runner(SessionTurn{.session_id = session_id,
                                   .folder = folder->path,
                                   .agent = args.agent,
                                   .mode = args.mode,
                                   .child = std::move(*child),
                                   .stdin_text = std::move(command->stdin_text),
                                   .resume_id = input.resume_id,
                                   .stop = std::move(stop),
                                   .emitter = std::move(emitter),
                                   .registry = st.sessions,
                                   .instructions = std::move(instructions),
                                   .model_proxy = std::move(model_proxy),
                                   .usage_file = cache_dir.empty() ? std::filesystem::path()
                                                                   : cache_dir / kConversationUsageFile,
                                   .stopped_turns_dir = cache_dir.empty() ? std::filesystem::path()
                                                                          : cache_dir / kStoppedTurnsDir,
                                   .linger_grace = st.agent_linger_grace.value_or(kLingerGrace)});
  return Json(session_id);
}

CommandResult session_stop(const CallContext& call, AppState& st, std::string session_id, OptText start_id) {
  if (auto refused = main_window_guard(call)) return *refused;
  // The stop result is returned as JSON as it is; start_id is passed on to request_session_stop.
  return Json(request_session_stop(*st.sessions, session_id, std::move(start_id)));
}

CommandResult agents_detect(const CallContext& call) {
  if (auto refused = main_window_guard(call)) return *refused;
  // Detection uses the same search path that session_start uses to find agent executables.
  return detect_agents(agent_search_path(), process_env_lookup());
}

CommandResult claude_sessions_list(const CallContext& call, AppState& st, std::string folder_id) {
  if (auto refused = main_window_guard(call)) return *refused;
  auto folder = find_folder(st, folder_id);
  if (!folder) return fail(folder.error());
  // The home folder comes from the registry, the same one claim_session uses to check Claude Code
  // transcripts.
  if (!st.sessions->home()) return fail("couldn't find your home folder");
  Json list = Json::array();
  // Each entry is the scan's info as JSON, newest first and at most 200, in the scan's order.
  for (const auto& info : claude_sessions_scan(*st.sessions->home(), folder->path)) list.push_back(info.to_json());
  return list;
}

CommandResult claude_session_load(const CallContext& call, AppState& st, std::string folder_id, std::string id) {
  if (auto refused = main_window_guard(call)) return *refused;
  auto folder = find_folder(st, folder_id);
  if (!folder) return fail(folder.error());
  if (!st.sessions->home()) return fail("couldn't find your home folder");
  // A read failure's text is already meant for the person and is passed on unchanged.
  auto transcript = claude_session_read(*st.sessions->home(), folder->path, id);
  if (!transcript) return fail(transcript.error());
  // A stop is the transcript's end only while the transcript has not grown since.
  if (!st.cache_dir.empty())
    if (auto stopped = StoppedTurnStore(st.cache_dir / kStoppedTurnsDir).find(id);
        stopped && stopped->transcript_bytes == transcript->bytes)
      add_stopped_turn(*transcript, *stopped);
  return transcript->to_json();
}

CommandResult ollama_key_set(const CallContext& call, AppState& st, std::string key) {
  if (auto refused = main_window_guard(call)) return *refused;
  const std::string_view trimmed = trim_unicode(key);
  // The key is trimmed before it is checked and saved, so surrounding spaces are never stored.
  if (!ollama_key_ok(trimmed)) return fail("That doesn't look like an Ollama API key");
  if (!st.key_store) return fail("the credential store isn't available");
  if (auto saved = st.key_store->save(trimmed); !saved) return fail(saved.error());
  return Json(nullptr);
}

CommandResult ollama_key_clear(const CallContext& call, AppState& st) {
  if (auto refused = main_window_guard(call)) return *refused;
  // With no credential store there is nothing to clear, and the command still succeeds.
  if (st.key_store) st.key_store->clear();
  return Json(nullptr);
}

}  // namespace vorn::cmd
