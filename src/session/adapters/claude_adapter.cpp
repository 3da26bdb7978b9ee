/*
 * Translates the agent's stream-JSON output, one line at a time, into session events.
 * translate_line parses a line and dispatches on its "type". The handlers share state across
 * lines: the session id and working roots from init, the current streamed message id, the text
 * gathered per message, tool calls still waiting for their result, and the task list built from
 * task-tool calls. A tool_use block records its tool under its id, and the matching tool_result in
 * a later user record closes it and removes that record, so a result with no known opening is
 * ignored. A result record ends the turn with usage, denials and a final status.
 */
#include "session/adapters/claude_adapter.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "session/adapters/json_read.hpp"
#include "session/adapters/line_helpers.hpp"

namespace vorn {
namespace aj = agent_json;

namespace {

// "Exit code N..." as Claude Code reports a failed command.
std::optional<std::int32_t> exit_code_from_text(std::string_view content) {
  // Takes the first word after the prefix, with an optional sign, and accepts it only if it is all
  // digits within int32 range. The negative limit is one larger, so "-2147483648" fits. Each digit
  // is checked against the limit, so the int64 never overflows. E.g. "Exit code 2\nerror" gives 2,
  // while "Exit code 12x" gives nothing.
  constexpr std::string_view prefix = "Exit code ";
  if (!content.starts_with(prefix)) return std::nullopt;
  const auto rest = trim_ascii(content.substr(prefix.size()));
  auto word = rest.substr(0, rest.find_first_of(" \t\n\v\f\r"));
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  std::int64_t value = 0;
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

// Content may be a plain string or an array of blocks whose texts joined_texts combines; anything
// else reads as empty.
std::string block_texts(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  return content.is_array() ? aj::joined_texts(content) : std::string();
}

// Scans the record's tool_result_meta for entries with this tool id; a "reject" under
// permission_decision.decision marks the call refused.
bool tool_rejected(const Json& record, std::string_view tool_use_id) {
  const Json* meta = aj::member(record, "tool_result_meta");
  if (!meta || !meta->is_array()) return false;
  for (const auto& element : *meta) {
    const std::string* id = aj::text(element, "id");
    if (!id || *id != tool_use_id) continue;
    const std::string* decision = aj::as_text(aj::at(element, {"permission_decision", "decision"}));
    if (decision && *decision == "reject") return true;
  }
  return false;
}

// The to-do tools of today's Claude Code: plan events, never steps.
bool is_task_list_tool(std::string_view name) {
  // These calls feed the task list instead of opening steps; on_user ends them without a
  // StepCompleted.
  return name == "TaskCreate" || name == "TaskUpdate" || name == "TaskList" || name == "TaskGet";
}

// "Task #12 created successfully: ..." when the result carries no task object.
std::optional<std::string> task_id_from_text(std::string_view content) {
  // Keeps only the digits that follow "Task #": "Task #12 created" gives "12", while "Task #x"
  // gives nothing.
  constexpr std::string_view prefix = "Task #";
  if (!content.starts_with(prefix)) return std::nullopt;
  auto digits = content.substr(prefix.size());
  digits = digits.substr(0, digits.find_first_not_of("0123456789"));
  if (digits.empty()) return std::nullopt;
  return std::string(digits);
}

std::string mcp_title(std::string_view name) {
  // "mcp__server__tool": at most three pieces, the third keeps any further "__".
  auto rest = name.substr(5);
  auto split = rest.find("__");
  std::string_view server = split == std::string_view::npos ? rest : rest.substr(0, split);
  std::string_view tool = split == std::string_view::npos ? std::string_view{} : rest.substr(split + 2);
  return std::string(server) + ": " + std::string(tool);
}

}  // namespace

// A line that yields no record, or has no string "type", returns whatever out already holds;
// unknown types add nothing. A result record's events replace out.
std::vector<SessionEvent> ClaudeAdapter::translate_line(std::string_view line) {
  std::vector<SessionEvent> out;
  auto record = parse_line_or_notice(line, out);
  if (!record) return out;
  const std::string* type = aj::text(*record, "type");
  if (!type) return out;
  if (*type == "system")
    on_system(*record, out);
  else if (*type == "stream_event")
    on_stream_event(*record, out);
  else if (*type == "assistant")
    on_assistant(*record, out);
  else if (*type == "user")
    on_user(*record, out);
  else if (*type == "result")
    out = claude_result_events(*record);
  return out;
}

void ClaudeAdapter::on_system(const Json& record, std::vector<SessionEvent>& out) {
  const std::string* subtype = aj::text(record, "subtype");
  if (!subtype) return;
  if (*subtype == "init") {
    // Each init replaces the session id, even with none when the record lacks one.
    native_session_id_ = aj::opt_text(record, "session_id");
    auto cwd = aj::opt_text(record, "cwd");
    if (cwd) {
      std::string root = *cwd;
      while (!root.empty() && root.back() == '/') root.pop_back();
      if (!root.empty() && std::find(roots_.begin(), roots_.end(), root) == roots_.end()) {
        roots_.push_back(std::move(root));
        // Roots are kept longest first; stable_sort keeps earlier roots ahead of later ones of
        // equal length.
        std::stable_sort(roots_.begin(), roots_.end(),
                         [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
      }
    }
    out.push_back(ev::SessionStarted{"claude", native_session_id_, aj::opt_text(record, "model"), std::move(cwd)});
  } else if (*subtype == "api_retry") {
    // A missing or non-numeric attempt reads as 0.
    auto attempt = aj::as_unsigned(aj::member(record, "attempt")).value_or(0);
    out.push_back(ev::Notice{"Claude is busy; retrying (attempt " + std::to_string(attempt) + ")"});
  } else if (*subtype == "compact_boundary") {
    out.push_back(ev::Notice{"Conversation compacted"});
  } else if (*subtype == "informational") {
    // Warnings of Claude Code's own, for the person.
    const std::string* content = aj::text(record, "content");
    if (content && !is_blank(*content)) out.push_back(ev::Notice{*content});
  } else if (*subtype == "permission_denied") {
    // "message" is preferred over "decision_reason"; with neither, the notice is just "<tool>
    // wasn't allowed".
    std::string tool = aj::text_or(record, "tool_name", "A tool");
    const std::string* why = aj::text(record, "message");
    if (!why) why = aj::text(record, "decision_reason");
    out.push_back(ev::Notice{tool + " wasn't allowed" + (why ? ": " + *why : std::string())});
  }
}

// Only text_delta deltas with non-empty text become MessageDelta, and only while a message id from
// message_start is known.
void ClaudeAdapter::on_stream_event(const Json& record, std::vector<SessionEvent>& out) {
  const Json* event = aj::member(record, "event");
  const std::string* type = aj::text(event, "type");
  if (!type) return;
  if (*type == "message_start") {
    const std::string* id = aj::as_text(aj::at(*event, {"message", "id"}));
    // A message_start without an id clears the current id, so its deltas are dropped rather than
    // credited to the previous message.
    stream_message_id_ = id ? std::optional<std::string>(*id) : std::nullopt;
  } else if (*type == "content_block_delta") {
    const Json* delta = aj::member(event, "delta");
    const std::string* delta_type = aj::text(delta, "type");
    if (!delta_type || *delta_type != "text_delta") return;
    const std::string* text = aj::text(delta, "text");
    if (stream_message_id_ && text && !text->empty()) out.push_back(ev::MessageDelta{*stream_message_id_, *text});
  }
}

// The message id falls back to the record's uuid, then to empty. All text blocks under one id,
// even across records, build up in message_texts_. Each new block emits the whole text so far,
// joined by blank lines: blocks "A" then "B" emit "A", then "A\n\nB".
void ClaudeAdapter::on_assistant(const Json& record, std::vector<SessionEvent>& out) {
  const Json* message = aj::member(record, "message");
  if (!message || !message->is_object()) return;
  const std::string* id = aj::text(*message, "id");
  if (!id) id = aj::text(record, "uuid");
  const std::string message_id = id ? *id : std::string();
  const Json* content = aj::member(*message, "content");
  if (!content || !content->is_array()) return;
  for (const auto& block : *content) {
    const std::string* type = aj::text(block, "type");
    if (!type) continue;
    if (*type == "text") {
      const std::string* text = aj::text(block, "text");
      if (!text || is_blank(*text)) continue;
      auto& gathered = message_texts_[message_id];
      if (!gathered.empty()) gathered += "\n\n";
      gathered += *text;
      out.push_back(ev::Message{message_id, gathered});
    } else if (*type == "thinking") {
      const std::string* thinking = aj::text(block, "thinking");
      if (!thinking || is_blank(*thinking)) continue;
      out.push_back(ev::Reasoning{*thinking});
    } else if (*type == "tool_use") {
      on_tool_use(block, out);
    }
  }
}

// Every call is recorded in open_tools_ first, with its path made relative to the known roots, so
// on_user can match the result even for plan and task tools that open no step. A missing id is
// recorded under the empty string.
void ClaudeAdapter::on_tool_use(const Json& block, std::vector<SessionEvent>& out) {
  std::string step_id = aj::text_or(block, "id", "");
  std::string name = aj::text_or(block, "name", "tool");
  const Json* input_value = aj::member(block, "input");
  Json input = input_value ? *input_value : Json(nullptr);

  std::optional<std::string> path;
  const std::string* raw_path = aj::text(input, "file_path");
  if (!raw_path) raw_path = aj::text(input, "notebook_path");
  if (raw_path) path = claude_relative_path(roots_, *raw_path);
  open_tools_[step_id] = OpenTool{name, path};

  if (name == "TodoWrite") {
    const Json* todos = aj::member(input, "todos");
    out.push_back(ev::PlanUpdated{todos ? claude_todo_items(*todos) : std::vector<PlanItem>{}});
    return;
  }
  if (name == "ExitPlanMode") {
    out.push_back(ev::PlanProposed{aj::text_or(input, "plan", "")});
    return;
  }
  if (is_task_list_tool(name)) {
    // The subject waits here until the result brings the task's id; see on_task_created.
    if (name == "TaskCreate") task_subjects_[step_id] = aj::text_or(input, "subject", "");
    if (name == "TaskUpdate") on_task_update(input, out);
    return;
  }

  // Shortens a string input to kStepTitleLimit; a missing or non-string key gives nothing.
  auto shortened = [&](std::string_view key) -> std::optional<std::string> {
    if (const std::string* t = aj::text(input, key)) return shorten_text(*t, kStepTitleLimit);
    return std::nullopt;
  };
  std::string path_text = path.value_or("");
  StepKind kind = StepKind::other;
  std::string title;
  std::optional<std::string> command;
  // The title prefers the description, then the command, then the tool name.
  if (name == "Bash" || name == "BashOutput") {
    kind = StepKind::command;
    command = aj::opt_text(input, "command");
    if (auto d = shortened("description"))
      title = *d;
    else
      title = command.value_or(name);
  } else if (name == "Edit" || name == "MultiEdit" || name == "NotebookEdit") {
    kind = StepKind::file_edit;
    title = "Edit " + path_text;
  } else if (name == "Write") {
    kind = StepKind::file_edit;
    title = "Write " + path_text;
  } else if (name == "Read") {
    kind = StepKind::file_read;
    title = "Read " + path_text;
  } else if (name == "Glob" || name == "Grep" || name == "LS") {
    kind = StepKind::search;
    auto arg = shortened("pattern");
    if (!arg) arg = shortened("path");
    title = name + " " + arg.value_or("");
  } else if (name == "WebFetch") {
    kind = StepKind::web;
    title = "Fetch " + shortened("url").value_or("");
  } else if (name == "WebSearch") {
    kind = StepKind::web;
    title = "Search the web: " + shortened("query").value_or("");
  } else if (name == "Task" || name == "Agent") {
    kind = StepKind::task;
    title = shortened("description").value_or("Sub-agent");
  } else if (name.starts_with("mcp__")) {
    kind = StepKind::mcp;
    title = mcp_title(name);
  } else {
    title = name;
  }
  // The step id is the tool_use id that on_user later matches, and the whole input travels with
  // the step.
  out.push_back(ev::StepStarted{std::move(step_id), kind, std::string(trim_unicode(title)), std::move(command),
                                std::move(path), std::move(input)});
}

// Each tool_result naming an open tool id closes that step; the entry is removed, so a repeated
// result is ignored. Plan and task tools end here without a StepCompleted, though TaskCreate first
// updates the task list.
void ClaudeAdapter::on_user(const Json& record, std::vector<SessionEvent>& out) {
  const Json* content = aj::at(record, {"message", "content"});
  if (!content || !content->is_array()) return;
  const Json* result = aj::member(record, "tool_use_result");
  // The record-level tool_use_result, when it is an object, supplies Bash's stdout and stderr and
  // the file-edit details; every block of the record reads the same object.
  const bool result_is_object = result && result->is_object();
  for (const auto& block : *content) {
    const std::string* type = aj::text(block, "type");
    if (!type || *type != "tool_result") continue;
    const std::string* id = aj::text(block, "tool_use_id");
    if (!id) continue;
    auto open = open_tools_.find(*id);
    if (open == open_tools_.end()) continue;
    OpenTool tool = std::move(open->second);
    open_tools_.erase(open);
    if (tool.name == "TaskCreate") on_task_created(*id, record, block, out);
    if (tool.name == "ExitPlanMode" || tool.name == "TodoWrite" || is_task_list_tool(tool.name)) continue;

    bool is_error = aj::as_bool(aj::member(block, "is_error")).value_or(false);
    const Json* block_content = aj::member(block, "content");
    std::string content_text = block_content ? block_texts(*block_content) : std::string();
    // A tool taken away on the command line (as while planning) is refused too.
    bool declined = tool_rejected(record, *id) ||
                    (is_error && content_text.find("No such tool available") != std::string::npos);

    std::string output = content_text;
    // Bash output is rebuilt from stdout then stderr, joined by a newline and skipping empty
    // parts: stdout "ok" with empty stderr gives "ok".
    if (tool.name == "Bash" && result_is_object) {
      output.clear();
      for (auto key : {"stdout", "stderr"}) {
        const std::string* part = aj::text(*result, key);
        if (!part || part->empty()) continue;
        if (!output.empty()) output += '\n';
        output += *part;
      }
    }

    std::optional<std::int32_t> exit_code;
    // A Bash call that didn't fail has exit code 0; a failed one takes its code from "Exit code N"
    // text, or has none.
    if (tool.name == "Bash") exit_code = is_error ? exit_code_from_text(content_text) : std::optional<std::int32_t>(0);

    // In every branch a declined call is reported as declined; otherwise is_error decides between
    // error and ok. File changes come only from a non-error structured result, and are kept even
    // when it is declined.
    StepStatus status;
    std::vector<FileChange> files;
    if (result_is_object && is_error) {
      status = declined ? StepStatus::declined : StepStatus::error;
    } else if (result_is_object) {
      status = declined ? StepStatus::declined : StepStatus::ok;
      if (tool.name == "Edit" || tool.name == "MultiEdit" || tool.name == "Write" || tool.name == "NotebookEdit") {
        FileChange change;
        // The result's filePath is preferred over the path recorded when the tool was called.
        if (const std::string* file_path = aj::text(*result, "filePath"))
          change.path = claude_relative_path(roots_, *file_path);
        else
          change.path = tool.path.value_or("");
        const std::string* kind = aj::text(*result, "type");
        // A "create" is an added file whose diff is built from its full content; anything else is
        // an update, with a diff only when structuredPatch is a non-empty array.
        if (kind && *kind == "create") {
          change.change = ChangeKind::add;
          const std::string* file_content = aj::text(*result, "content");
          change.diff = claude_new_file_diff(change.path, file_content ? std::string_view(*file_content) : "");
        } else {
          change.change = ChangeKind::update;
          const Json* patch = aj::member(*result, "structuredPatch");
          if (patch && patch->is_array() && !patch->empty()) change.diff = claude_patch_diff(change.path, *patch);
        }
        files.push_back(std::move(change));
      }
    } else {
      status = is_error && !declined ? StepStatus::error : declined ? StepStatus::declined : StepStatus::ok;
    }

    ev::StepCompleted done{*id, status, std::nullopt, exit_code, std::move(files)};
    // Output is shortened to kStepOutputLimit; empty output leaves the field unset.
    if (!output.empty()) done.output = shorten_text(output, kStepOutputLimit);
    out.push_back(std::move(done));
  }
}

// The subject stored at TaskCreate is taken and erased first, so it doesn't linger when the result
// is an error. The id comes from tool_use_result.task.id, else from "Task #N" in the text, and a
// subject in the task object wins over the stored one. With no id or a blank subject nothing is
// added; otherwise the task joins as pending and the whole list is sent.
void ClaudeAdapter::on_task_created(const std::string& tool_use_id, const Json& record, const Json& block,
                                    std::vector<SessionEvent>& out) {
  auto subject = task_subjects_.find(tool_use_id);
  std::string text = subject != task_subjects_.end() ? std::move(subject->second) : std::string();
  if (subject != task_subjects_.end()) task_subjects_.erase(subject);
  if (aj::is_true(aj::member(block, "is_error"))) return;
  const Json* task = aj::at(record, {"tool_use_result", "task"});
  std::optional<std::string> task_id = task ? aj::opt_text(*task, "id") : std::nullopt;
  if (!task_id) {
    const Json* content = aj::member(block, "content");
    task_id = task_id_from_text(content ? block_texts(*content) : std::string());
  }
  if (const std::string* named = aj::text(task, "subject")) text = *named;
  if (!task_id || is_blank(text)) return;
  tasks_.push_back({*task_id, PlanItem{std::move(text), PlanItemStatus::pending}});
  std::vector<PlanItem> items;
  for (const auto& t : tasks_) items.push_back(t.item);
  out.push_back(ev::PlanUpdated{std::move(items)});
}

// Only tasks created earlier in this adapter's life are known. "deleted" removes the task, the
// three known statuses set it, other statuses leave it as it is, and a non-blank subject renames
// it. Each update sends the full list.
void ClaudeAdapter::on_task_update(const Json& input, std::vector<SessionEvent>& out) {
  const std::string* task_id = aj::text(input, "taskId");
  if (!task_id) return;
  auto task = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.id == *task_id; });
  if (task == tasks_.end()) return;  // made in an earlier turn: its text is not known here
  const std::string status = aj::text_or(input, "status", "");
  if (status == "deleted") {
    tasks_.erase(task);
  } else {
    if (status == "completed") task->item.status = PlanItemStatus::completed;
    if (status == "in_progress") task->item.status = PlanItemStatus::in_progress;
    if (status == "pending") task->item.status = PlanItemStatus::pending;
    if (const std::string* subject = aj::text(input, "subject"); subject && !is_blank(*subject))
      task->item.text = *subject;
  }
  std::vector<PlanItem> items;
  for (const auto& t : tasks_) items.push_back(t.item);
  out.push_back(ev::PlanUpdated{std::move(items)});
}

// Input tokens add plain, cache-read and cache-creation counts with saturating_add, each missing
// count reading as 0: 100, 2000 and 50 give 2150. A usage member with no counts still gives a
// Usage event of zeros.
std::vector<SessionEvent> claude_result_events(const Json& record) {
  std::vector<SessionEvent> out;
  if (const Json* usage = aj::member(record, "usage")) {
    auto count = [&](std::string_view key) { return aj::as_unsigned(aj::member(*usage, key)).value_or(0); };
    ev::Usage event;
    event.input_tokens = saturating_add(
        saturating_add(count("input_tokens"), count("cache_read_input_tokens")), count("cache_creation_input_tokens"));
    event.output_tokens = count("output_tokens");
    if (const Json* cost = aj::member(record, "total_cost_usd"); cost && cost->is_number())
      event.cost_usd = cost->get<double>();
    out.push_back(std::move(event));
  }
  if (const Json* denials = aj::member(record, "permission_denials"); denials && denials->is_array()) {
    for (const auto& denial : *denials) {
      std::string tool = aj::text_or(denial, "tool_name", "");
      // A denied ExitPlanMode is reported as the plan being proposed, with its plan text or empty,
      // rather than as a denial.
      if (tool == "ExitPlanMode") {
        const std::string* plan = aj::as_text(aj::at(denial, {"tool_input", "plan"}));
        out.push_back(ev::PlanProposed{plan ? *plan : std::string()});
        continue;
      }
      ev::PermissionDenied event{std::move(tool), aj::opt_text(denial, "tool_use_id"), std::nullopt};
      if (const Json* input = aj::member(denial, "tool_input")) event.input = *input;
      out.push_back(std::move(event));
    }
  }
  ev::TurnCompleted done;
  done.is_error = aj::as_bool(aj::member(record, "is_error")).value_or(false);
  done.result = aj::opt_text(record, "result");
  // Today's Claude Code gives its reasons in "errors". A turn that ran to its
  // end is no failure: what it lists there (actions it refused) is told.
  std::string errors;
  if (const Json* list = aj::member(record, "errors"); list && list->is_array())
    for (const auto& item : *list)
      if (item.is_string() && !is_blank(item.get_ref<const std::string&>()))
        errors += (errors.empty() ? "" : "\n") + item.get<std::string>();
  // E.g. is_error true, terminal_reason "completed" and errors ["x"] give a successful turn plus
  // the notice "x". With any other reason and no result, the joined errors become the result.
  const std::string* ending = aj::text(record, "terminal_reason");
  if (done.is_error && ending && *ending == "completed") {
    done.is_error = false;
    if (!errors.empty()) out.push_back(ev::Notice{errors});
  } else if (!done.result && done.is_error && !errors.empty()) {
    done.result = errors;
  }
  // A failed turn that still has no result is named by its subtype: "error_during_execution" gives
  // "Stopped: error_during_execution".
  if (!done.result && done.is_error) {
    if (const std::string* subtype = aj::text(record, "subtype"))
      done.result = *subtype == "error_max_turns" ? "Stopped: it reached the most steps allowed for one turn."
                                                  : "Stopped: " + *subtype;
  }
  out.push_back(std::move(done));
  return out;
}

}  // namespace vorn
