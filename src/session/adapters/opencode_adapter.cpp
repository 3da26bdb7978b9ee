/*
 * Turns OpenCode's JSON output lines into session events. translate_line parses each line, emits
 * the session start once when the first session id appears, and dispatches on the record's "type";
 * tool calls go through on_tool_use. on_tool_use sorts each tool into a step kind and title,
 * starts a step once per call id, and completes it once when its status becomes "completed" or
 * "error". A completion can instead be reported as a declined step plus a permission denial, and
 * file tools carry their changes as relative unified diffs. Message texts, seen call ids and
 * running token and cost totals persist in the adapter across lines.
 */
#include "session/adapters/opencode_adapter.hpp"

#include "session/adapters/json_read.hpp"
#include "session/adapters/line_helpers.hpp"

namespace vorn {
namespace aj = agent_json;

namespace {


// Plain substring test, used to match known phrases in error texts.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Decides how a refused call is reported and whether file changes or an exit code are gathered.
enum class ToolClass { plain, file, command, web };

// The name a refused tool is reported under, as the allow rules spell it.
std::string refused_tool_name(std::string_view tool) {
  if (tool == "bash" || tool == "shell") return "Bash";
  if (tool == "webfetch" || tool == "websearch") return "WebFetch";
  return std::string(tool);
}

// What OpenCode says when a permission it was given refuses a call.
bool permission_refusal(std::string_view error) {
  // Any one of the three phrases counts, and the middle one needs both words present anywhere in
  // the text.
  return contains(error, "cannot ask the user for permission") ||
         (contains(error, "permission") && contains(error, "rejected")) ||
         contains(error, "specified a rule which prevents you from using");
}
}  // namespace

std::string opencode_patch_paths(const std::vector<std::string>& roots, std::string_view diff) {
  std::string out;
  out.reserve(diff.size() + 1);
  // Each header line has its path made relative while other lines are copied unchanged. Every
  // line, including the last, ends with a line feed.
  for (auto line : split_diff_lines(diff)) {
    bool rewritten = false;
    // Only the first matching prefix applies, and the rest of the line after it is treated as the
    // path.
    for (std::string_view prefix : {"--- ", "+++ ", "Index: "}) {
      if (!line.starts_with(prefix)) continue;
      out += prefix;
      out += claude_relative_path(roots, line.substr(prefix.size()));
      rewritten = true;
      break;
    }
    if (!rewritten) out += line;
    out += '\n';
  }
  // An empty diff has no lines and would give an empty string, so it becomes a single line feed.
  if (out.empty()) out = "\n";
  return out;
}

std::string opencode_replace_diff(std::string_view path, std::string_view before, std::string_view after) {
  // With no old text this is a plain file creation, and it gets the new-file form.
  if (before.empty()) return claude_new_file_diff(path, after);
  auto old_lines = split_diff_lines(before);
  auto new_lines = split_diff_lines(after);
  std::string out = "--- a/";
  out += path;
  out += "\n+++ b/";
  out += path;
  // No common lines are found. With "a\nb" before and "a\nc" after, the header is "@@ -1,2 +1,2
  // @@" and the body is "-a", "-b", "+a", "+c".
  out += "\n@@ -1," + std::to_string(old_lines.size()) + " +1," + std::to_string(new_lines.size()) + " @@\n";
  for (auto line : old_lines) {
    out += '-';
    out += line;
    out += '\n';
  }
  for (auto line : new_lines) {
    out += '+';
    out += line;
    out += '\n';
  }
  return out;
}

std::string opencode_error_message(const Json* error) {
  // The text is taken from data.message first, then message, then name, then the error itself when
  // it is a string, and otherwise from the fixed fallback.
  if (!error) return "OpenCode reported an error";
  if (const std::string* text = aj::as_text(aj::at(*error, {"data", "message"}))) return *text;
  if (const std::string* text = aj::text(*error, "message")) return *text;
  if (const std::string* text = aj::text(*error, "name")) return *text;
  if (error->is_string()) return error->get<std::string>();
  return "OpenCode reported an error";
}

std::string opencode_mcp_title(std::string_view name) {
  // Only the first underscore splits, so "srv_do_it" gives "srv: do_it", and a name without one is
  // returned unchanged.
  auto underscore = name.find('_');
  if (underscore == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, underscore)) + ": " + std::string(name.substr(underscore + 1));
}

std::vector<SessionEvent> OpenCodeAdapter::translate_line(std::string_view line) {
  std::vector<SessionEvent> out;
  auto record = parse_line_or_notice(line, out);
  if (!record) return out;
  // The session start goes out once, on the first record that has a "sessionID". Earlier records
  // are still translated below.
  if (!session_started_sent_) {
    if (const std::string* id = aj::text(*record, "sessionID")) {
      session_started_sent_ = true;
      native_session_id_ = *id;
      out.push_back(ev::SessionStarted{"opencode", native_session_id_, std::nullopt, std::nullopt});
    }
  }
  const std::string* type = aj::text(*record, "type");
  if (!type) return out;
  const Json* part = aj::member(*record, "part");

  if (*type == "text") {
    const std::string* raw = aj::text(part, "text");
    auto text = raw ? trim_unicode(*raw) : std::string_view{};
    if (text.empty()) return out;
    const std::string* id = aj::text(part, "messageID");
    if (!id) id = aj::text(part, "id");
    std::string message_id = id ? *id : std::string();
    // Parts of one message build up under its "messageID" (or "id", or the empty key when neither
    // is present). Each Message event carries the whole text so far: parts "Hi" and "There" give a
    // second event with "Hi\n\nThere".
    auto& gathered = message_texts_[message_id];
    if (!gathered.empty()) gathered += "\n\n";
    gathered += text;
    out.push_back(ev::Message{std::move(message_id), gathered});
  } else if (*type == "reasoning") {
    const std::string* raw = aj::text(part, "text");
    auto text = raw ? trim_unicode(*raw) : std::string_view{};
    // Reasoning is sent part by part, with no build-up.
    if (!text.empty()) out.push_back(ev::Reasoning{std::string(text)});
  } else if (*type == "step_finish") {
    const Json* tokens = aj::member(part, "tokens");
    auto count = [&](std::initializer_list<std::string_view> keys) {
      // A missing "tokens" object or a missing count reads as 0. The keys form a path, so
      // {"cache", "read"} reads tokens.cache.read.
      return tokens ? aj::as_unsigned(aj::at(*tokens, keys)).value_or(0) : 0;
    };
    // Cache reads count as input. The totals never reset in this adapter, so each report is the
    // sum over all steps so far, clamped at the largest value instead of wrapping.
    input_tokens_total_ = saturating_add(input_tokens_total_, saturating_add(count({"input"}), count({"cache", "read"})));
    output_tokens_total_ = saturating_add(output_tokens_total_, count({"output"}));
    if (const Json* cost = aj::member(part, "cost"); cost && cost->is_number()) cost_total_ += cost->get<double>();
    const std::string* reason = aj::text(part, "reason");
    // Any other reason ends a step to run tools; the totals carry on.
    if (reason && *reason == "stop") {
      // A cost total that is not above zero is reported as absent.
      out.push_back(ev::Usage{input_tokens_total_, output_tokens_total_,
                              cost_total_ > 0 ? std::optional<double>(cost_total_) : std::nullopt});
      out.push_back(ev::TurnCompleted{false, std::nullopt});
    }
  } else if (*type == "permission") {
    const Json* p = aj::member(*record, "permission");
    const std::string* tool = aj::text(p, "type");
    // The tool name comes from "type", then from "permission", and "permission" itself is the
    // fallback.
    if (!tool) tool = aj::text(p, "permission");
    ev::PermissionDenied denied{tool ? *tool : std::string("permission"), std::nullopt, std::nullopt};
    if (const std::string* call = aj::text(p, "callID")) denied.step_id = *call;
    const Json* input = aj::member(p, "pattern");
    // The refused input is the single "pattern" when present, otherwise the "patterns" value.
    if (!input) input = aj::member(p, "patterns");
    if (input) denied.input = *input;
    out.push_back(std::move(denied));
  } else if (*type == "error") {
    out.push_back(ev::Error{opencode_error_message(aj::member(*record, "error"))});
  } else if (*type == "tool_use") {
    // A tool_use record without a "part" gives nothing.
    if (part) on_tool_use(*part, out);
  }
  return out;
}

void OpenCodeAdapter::on_tool_use(const Json& part, std::vector<SessionEvent>& out) {
  const Json* state = aj::member(part, "state");
  // Without an object "state" there is nothing to start or finish, so the record is ignored.
  if (!state || !state->is_object()) return;
  const std::string* call = aj::text(part, "callID");
  if (!call) call = aj::text(part, "id");
  // Calls without "callID" or "id" all share the empty id, so the sets below treat them as one
  // step.
  std::string call_id = call ? *call : std::string();
  std::string tool = aj::text_or(part, "tool", "tool");
  const Json* input_value = aj::member(*state, "input");
  const Json input = input_value ? *input_value : Json(nullptr);
  std::string status = aj::text_or(*state, "status", "");
  const Json* meta = aj::member(*state, "metadata");
  // The nested metadata object, read as a second place for exit codes, output, file lists and
  // diffs.
  const Json* inner = aj::member(meta, "metadata");

  std::optional<std::string> path;
  const std::string* raw_path = aj::text(input, "filePath");
  if (!raw_path) raw_path = aj::text(input, "path");
  if (raw_path) path = claude_relative_path(roots_, *raw_path);
  // The path is kept for titles and file changes, and an absent path becomes empty text.
  const std::string path_text = path.value_or("");

  auto cut = [&](std::string_view key) -> std::optional<std::string> {
    // Step titles take at most kStepTitleLimit bytes of an input field.
    if (const std::string* t = aj::text(input, key)) return shorten_text(*t, kStepTitleLimit);
    return std::nullopt;
  };

  StepKind kind = StepKind::other;
  ToolClass tool_class = ToolClass::plain;
  std::string title;
  std::optional<std::string> command;
  // The order of tests matters. "apply_patch" and other names with an underscore are matched by
  // name here, before the underscore rule below would treat them as MCP tools.
  if (tool == "ls" || tool == "grep" || tool == "glob" || tool == "list" || tool == "codesearch") {
    kind = StepKind::search;
    auto arg = cut("pattern");
    if (!arg) arg = cut("path");
    // With neither argument the title ends in a space, which the trimming at StepStarted removes.
    title = tool + " " + arg.value_or("");
  } else if (tool == "webfetch" || tool == "websearch") {
    kind = StepKind::web;
    tool_class = ToolClass::web;
    auto arg = cut("url");
    if (!arg) arg = cut("query");
    title = tool + " " + arg.value_or("");
  } else if (tool == "read") {
    kind = StepKind::file_read;
    title = "Read " + path_text;
  } else if (tool == "edit" || tool == "patch" || tool == "multiedit" || tool == "apply_patch") {
    kind = StepKind::file_edit;
    tool_class = ToolClass::file;
    title = "Edit " + path_text;
  } else if (tool == "write") {
    kind = StepKind::file_edit;
    tool_class = ToolClass::file;
    title = "Write " + path_text;
  } else if (tool == "bash" || tool == "shell") {
    kind = StepKind::command;
    tool_class = ToolClass::command;
    command = aj::opt_text(input, "command");
    auto description = cut("description");
    // The description is preferred for the title. Without one, the full command is used untrimmed,
    // and without either, the tool name.
    title = description ? *description : command.value_or(tool);
  } else if (tool == "task") {
    kind = StepKind::task;
    title = cut("description").value_or("Sub-agent");
  } else if (tool == "todowrite") {
    if (const Json* todos = aj::member(input, "todos")) out.push_back(ev::PlanUpdated{claude_todo_items(*todos)});
    return;
  } else if (tool == "todoread") {
    return;
  } else if (const std::string* wanted = aj::text(input, "tool"); tool == "invalid" && wanted) {
    // The init statement runs for every tool that reaches this branch, but only "invalid" uses it.
    title = *wanted;  // a call to a tool that was not offered
  } else if (tool.find('_') != std::string::npos) {
    kind = StepKind::mcp;
    title = opencode_mcp_title(tool);
  } else {
    title = tool;
  }

  // A call reported more than once starts only one step, with the title trimmed of surrounding
  // blanks.
  if (started_steps_.insert(call_id).second)
    out.push_back(ev::StepStarted{call_id, kind, std::string(trim_unicode(title)), command, path, input});

  // Pending or running records only start the step. The finish is handled once, on the first
  // completed or error record for the id.
  if (status != "completed" && status != "error") return;
  if (!finished_steps_.insert(call_id).second) return;

  std::optional<std::int32_t> exit = aj::as_i32(aj::member(inner, "exit"));
  // The nested metadata's exit code wins over the outer one.
  if (!exit) exit = aj::as_i32(aj::member(meta, "exit"));

  std::string output;
  // The output is the first non-empty "output" among state, metadata and nested metadata.
  for (const Json* holder : {&*state, meta, inner}) {
    const std::string* text = aj::text(holder, "output");
    if (text && !text->empty()) {
      output = *text;
      break;
    }
  }
  const std::string* error_text = aj::text(*state, "error");
  bool declined = false;
  // A tool that the configuration denies outright is not offered at all; the
  // model's call to it comes back as the tool "invalid".
  if (tool == "invalid") {
    const std::string* wanted = aj::text(input, "tool");
    const std::string* why = aj::text(input, "error");
    // This check comes before the status check, so a call to an unavailable tool is reported as
    // declined under the rule name even when its status is "completed".
    if (wanted && why && contains(*why, "unavailable tool")) {
      out.push_back(ev::StepCompleted{call_id, StepStatus::declined, shorten_text(*why, kStepOutputLimit),
                                      std::nullopt, {}});
      out.push_back(ev::PermissionDenied{refused_tool_name(*wanted), call_id, std::nullopt});
      return;
    }
  }
  if (status == "error") {
    std::string joined;
    // Error text and output are joined by a line feed: error "denied" with output "x" gives
    // "denied\nx". Either part can be missing.
    if (error_text && !error_text->empty()) joined = *error_text;
    if (!output.empty()) {
      if (!joined.empty()) joined += '\n';
      joined += output;
    }
    output = std::move(joined);
    // Only a failed call can be declined, and only when its error text holds one of the refusal
    // phrases.
    declined = error_text && permission_refusal(*error_text);
  }
  std::optional<std::string> shown_output;
  if (!output.empty()) shown_output = shorten_text(output, kStepOutputLimit);

  if (declined) {
    out.push_back(ev::StepCompleted{call_id, StepStatus::declined, std::move(shown_output), std::nullopt, {}});
    if (tool_class == ToolClass::command) {
      auto trimmed = command ? trim_unicode(*command) : std::string_view{};
      // A refused command with a blank or missing command text gets a declined step but no
      // permission denial.
      if (trimmed.empty()) return;
      Json denied_input = Json::object();
      // The denial carries only the trimmed command, not the full tool input.
      denied_input["command"] = std::string(trimmed);
      out.push_back(ev::PermissionDenied{"Bash", call_id, std::move(denied_input)});
    } else if (tool_class == ToolClass::web) {
      out.push_back(ev::PermissionDenied{refused_tool_name(tool), call_id, input});
    } else {
      ev::PermissionDenied denied{tool, call_id, input};
      // The outside-folder flag is set only for file tools whose error names the
      // external_directory permission.
      denied.outside_folder = tool_class == ToolClass::file && error_text &&
                              contains(*error_text, "\"permission\":\"external_directory\"");
      out.push_back(std::move(denied));
    }
    return;
  }

  std::vector<FileChange> files;
  // File changes are gathered only for completed file tools. The nested "files" list is tried
  // first, and each entry becomes an update unless its status word says added or deleted.
  if (status == "completed" && tool_class == ToolClass::file) {
    if (const Json* list = aj::member(inner, "files"); list && list->is_array()) {
      for (const auto& element : *list) {
        const std::string* file = aj::text(element, "file");
        if (!file) file = aj::text(element, "path");
        // Entries with neither "file" nor "path" are skipped.
        if (!file) continue;
        FileChange change{claude_relative_path(roots_, *file), ChangeKind::update, std::nullopt};
        std::string word = aj::text_or(element, "status", "");
        if (word == "add" || word == "added" || word == "created") change.change = ChangeKind::add;
        if (word == "delete" || word == "deleted") change.change = ChangeKind::remove;
        if (const std::string* patch = aj::text(element, "patch")) change.diff = opencode_patch_paths(roots_, *patch);
        files.push_back(std::move(change));
      }
    }
    // Without a usable list, the fallbacks are tried in order: a ready diff, then a before/after
    // pair, then the written content as a new file, then the bare path with no diff.
    if (files.empty()) {
      const std::string* diff = aj::text(meta, "diff");
      if (!diff) diff = aj::text(inner, "diff");
      const Json* filediff = aj::member(meta, "filediff");
      if (!filediff) filediff = aj::member(inner, "filediff");
      if (diff) {
        files.push_back({path_text, ChangeKind::update, opencode_patch_paths(roots_, *diff)});
      } else if (filediff) {
        std::string before = aj::text_or(filediff, "before", "");
        std::string after = aj::text_or(filediff, "after", "");
        // An empty "before" means the file was created, matching the new-file diff that
        // opencode_replace_diff builds for it.
        files.push_back({path_text, before.empty() ? ChangeKind::add : ChangeKind::update,
                         opencode_replace_diff(path_text, before, after)});
      } else if (tool == "write") {
        const std::string* content = aj::text(input, "content");
        files.push_back(
            {path_text, ChangeKind::add, claude_new_file_diff(path_text, content ? std::string_view(*content) : "")});
      } else if (!path_text.empty()) {
        files.push_back({path_text, ChangeKind::update, std::nullopt});
      }
    }
  }

  // A nonzero exit fails the step even when the status is "completed": status "completed" with
  // exit 2 gives an error step.
  StepStatus step_status = status == "error" || (exit && *exit != 0) ? StepStatus::error : StepStatus::ok;
  std::optional<std::int32_t> exit_code;
  // Only commands report an exit code. A successful one without a code reports 0, and a failed one
  // reports whatever code was found, possibly none.
  if (tool_class == ToolClass::command) exit_code = step_status == StepStatus::ok ? exit.value_or(0) : exit;
  out.push_back(ev::StepCompleted{call_id, step_status, std::move(shown_output), exit_code, std::move(files)});
}

}  // namespace vorn
