/*
 * Turns each JSON line from Codex into session events. translate_line parses the line, branches on
 * its "type", and hands item records to on_item, which maps each item type to step, message,
 * reasoning, plan or notice events. The free helpers pull error text, plan items, file changes and
 * MCP result text out of records. started_steps_ keeps a step's start from going out again when
 * later records for the same item arrive. reported_errors_ keeps one error text from being
 * reported twice as an Error.
 */
#include "session/adapters/codex_adapter.hpp"

#include "session/adapters/json_read.hpp"
#include "session/adapters/line_helpers.hpp"
#include "session/adapters/record_parser.hpp"

namespace vorn {
namespace aj = agent_json;

namespace {
// Step titles for commands are cut to this many characters by shorten_text; the full command still
// travels in the step's command field.
constexpr std::size_t command_title_limit = 160;

// False when "status" is missing or not a string, so items without a status count as neither
// failed nor declined.
bool status_is(const Json& item, std::string_view word) {
  const std::string* status = aj::text(item, "status");
  return status && *status == word;
}
}  // namespace

// Parses from the first '{' to the end of the message; with no brace, or a body that fails to
// parse, the message comes back unchanged. For example, `stream failed:
// {"error":{"message":"quota"}}` becomes "stream failed: quota".
std::string codex_error_text(std::string_view message) {
  const auto open = message.find('{');
  if (open == std::string_view::npos) return std::string(message);
  auto body = parse_record(message.substr(open));
  if (!body) return std::string(message);
  // Looks for the carried text in this order: error.message, detail.message, then a string
  // "detail", "message" or "error" at the top level.
  const std::string* said = aj::as_text(aj::at(*body, {"error", "message"}));
  if (!said) said = aj::as_text(aj::at(*body, {"detail", "message"}));
  for (auto key : {"detail", "message", "error"})
    if (!said) said = aj::text(*body, key);
  // A body whose chosen text is missing or blank gives back the whole original message, JSON
  // included.
  if (!said || is_blank(*said)) return std::string(message);
  auto before = trim_unicode(message.substr(0, open));
  while (before.ends_with(':')) before = trim_unicode(before.substr(0, before.size() - 1));
  return before.empty() ? *said : std::string(before) + ": " + *said;
}

// Items whose "completed" is not literally true are open. Only the first open item is in_progress
// and later ones are pending, so [done, open, open] gives completed, in_progress, pending.
// Elements without a string "text" are dropped and do not count as open.
std::vector<PlanItem> codex_plan_items(const Json& item) {
  std::vector<PlanItem> items;
  const Json* list = aj::member(item, "items");
  if (!list || !list->is_array()) return items;
  bool open_seen = false;
  for (const auto& element : *list) {
    const std::string* text = aj::text(element, "text");
    if (!text) continue;
    PlanItemStatus status = PlanItemStatus::completed;
    if (!aj::is_true(aj::member(element, "completed"))) {
      status = open_seen ? PlanItemStatus::pending : PlanItemStatus::in_progress;
      open_seen = true;
    }
    items.push_back({*text, status});
  }
  return items;
}

// A "kind" of "add" or "delete" maps to add or remove; any other kind, or none, counts as update.
// Elements without a string path are skipped, paths are made relative to roots, and no diff is
// attached.
std::vector<FileChange> codex_file_changes(const std::vector<std::string>& roots, const Json& item) {
  std::vector<FileChange> files;
  const Json* changes = aj::member(item, "changes");
  if (!changes || !changes->is_array()) return files;
  for (const auto& element : *changes) {
    const std::string* path = aj::text(element, "path");
    if (!path) continue;
    const std::string* kind = aj::text(element, "kind");
    ChangeKind change = ChangeKind::update;
    if (kind && *kind == "add") change = ChangeKind::add;
    if (kind && *kind == "delete") change = ChangeKind::remove;
    files.push_back({claude_relative_path(roots, *path), change, std::nullopt});
  }
  return files;
}

// A content array with no text parts yields an empty string rather than nullopt.
std::optional<std::string> codex_mcp_result_text(const Json& item) {
  const Json* content = aj::at(item, {"result", "content"});
  if (!content || !content->is_array()) return std::nullopt;
  return aj::joined_texts(*content);
}

std::vector<SessionEvent> CodexAdapter::translate_line(std::string_view line) {
  std::vector<SessionEvent> out;
  // A line that fails to parse may leave a notice in out, which is returned as is.
  auto record = parse_line_or_notice(line, out);
  if (!record) return out;
  const std::string* type = aj::text(*record, "type");
  if (!type) return out;
  if (*type == "thread.started") {
    thread_id_ = aj::opt_text(*record, "thread_id");
    out.push_back(ev::SessionStarted{"codex", thread_id_, std::nullopt, std::nullopt});
  } else if (*type == "turn.completed") {
    const Json* usage = aj::member(*record, "usage");
    // A missing "usage" object or count reads as zero, since member accepts a null parent.
    out.push_back(ev::Usage{aj::as_unsigned(aj::member(usage, "input_tokens")).value_or(0),
                            aj::as_unsigned(aj::member(usage, "output_tokens")).value_or(0), std::nullopt});
    out.push_back(ev::TurnCompleted{false, std::nullopt});
  } else if (*type == "turn.failed") {
    const std::string* message = aj::as_text(aj::at(*record, {"error", "message"}));
    std::string text = message ? codex_error_text(*message) : "Codex stopped with an error";
    // The Error goes out only the first time this text is seen, but the turn's end always carries
    // the text as its failure reason.
    if (reported_errors_.insert(text).second) out.push_back(ev::Error{text});
    out.push_back(ev::TurnCompleted{true, std::move(text)});
  } else if (*type == "error") {
    const std::string* message = aj::text(*record, "message");
    // Reconnect messages are matched by substring and always sent as notices, without being
    // recorded as errors.
    std::string text = message ? codex_error_text(*message) : "Codex reported an error";
    // Codex's reconnect attempts are not failures of the turn.
    if (text.find("retrying") != std::string::npos || text.find("Reconnecting") != std::string::npos)
      out.push_back(ev::Notice{std::move(text)});
    else if (reported_errors_.insert(text).second)
      out.push_back(ev::Error{std::move(text)});
  } else if (*type == "item.started" || *type == "item.updated" || *type == "item.completed") {
    const Json* item = aj::member(*record, "item");
    // Items without a string id are dropped. Only "item.completed" marks the item finished;
    // "started" and "updated" are both treated as in progress.
    if (item && item->is_object() && aj::text(*item, "id")) on_item(*item, *type == "item.completed", out);
  }
  return out;
}

void CodexAdapter::step_started_once(const std::string& id, StepKind kind, std::string title,
                                     std::optional<std::string> command, std::optional<std::string> path,
                                     std::vector<SessionEvent>& out) {
  // An id already in started_steps_ returns without an event, so repeated records for one item
  // start its step only once.
  if (!started_steps_.insert(id).second) return;
  out.push_back(ev::StepStarted{id, kind, std::move(title), std::move(command), std::move(path), std::nullopt});
}

void CodexAdapter::on_item(const Json& item, bool completed, std::vector<SessionEvent>& out) {
  // translate_line only passes items with a string id, so this dereference has a target.
  const std::string& id = *aj::text(item, "id");
  const std::string* type_text = aj::text(item, "type");
  // With neither "type" nor "item_type", the type is empty, no branch matches and no events go
  // out.
  if (!type_text) type_text = aj::text(item, "item_type");
  std::string_view type = type_text ? std::string_view(*type_text) : std::string_view{};

  if (type == "agent_message" || type == "assistant_message") {
    // Messages go out only when complete; a missing "text" gives an empty message.
    if (completed) out.push_back(ev::Message{id, aj::text_or(item, "text", "")});
  } else if (type == "reasoning") {
    const std::string* text = aj::text(item, "text");
    if (completed && text && !is_blank(*text)) out.push_back(ev::Reasoning{*text});
  } else if (type == "todo_list") {
    // The whole list is resent on every started, updated or completed record for the item.
    out.push_back(ev::PlanUpdated{codex_plan_items(item)});
  } else if (type == "command_execution") {
    std::string command = aj::text_or(item, "command", "");
    step_started_once(id, StepKind::command, shorten_text(command, command_title_limit), command, std::nullopt, out);
    const std::string* output = aj::text(item, "aggregated_output");
    if (!completed) {
      // Codex repeats the whole output so far in every update.
      if (output && !output->empty()) out.push_back(ev::StepOutput{id, shorten_text(*output, kStepOutputLimit)});
      return;
    }
    // Status precedence: a "failed" status wins, then "declined", then a nonzero exit code; no
    // exit code and no status leaves it ok.
    ev::StepCompleted done{id, StepStatus::ok, std::nullopt, aj::as_i32(aj::member(item, "exit_code")), {}};
    if (status_is(item, "failed"))
      done.status = StepStatus::error;
    else if (status_is(item, "declined"))
      done.status = StepStatus::declined;
    else if (done.exit_code && *done.exit_code != 0)
      done.status = StepStatus::error;
    if (output && !output->empty()) done.output = shorten_text(*output, kStepOutputLimit);
    out.push_back(std::move(done));
  } else if (type == "file_change") {
    auto files = codex_file_changes(roots_, item);
    std::string title;
    std::optional<std::string> path;
    // One file titles the step by its path, e.g. "Edit src/a.cpp"; zero or several give a count,
    // such as "Edit 0 files".
    if (files.size() == 1) {
      title = "Edit " + files.front().path;
      path = files.front().path;
    } else {
      title = "Edit " + std::to_string(files.size()) + " files";
    }
    step_started_once(id, StepKind::file_edit, std::move(title), std::nullopt, std::move(path), out);
    if (completed)
      out.push_back(ev::StepCompleted{id, status_is(item, "failed") ? StepStatus::error : StepStatus::ok,
                                      std::nullopt, std::nullopt, std::move(files)});
  } else if (type == "mcp_tool_call") {
    step_started_once(id, StepKind::mcp, aj::text_or(item, "server", "") + ": " + aj::text_or(item, "tool", ""),
                      std::nullopt, std::nullopt, out);
    if (!completed) return;
    // An error message marks the step as an error even when the status is not "failed", and it
    // replaces the result text as output.
    const std::string* error = aj::as_text(aj::at(item, {"error", "message"}));
    ev::StepCompleted done{id, StepStatus::ok, std::nullopt, std::nullopt, {}};
    if (status_is(item, "failed") || error) done.status = StepStatus::error;
    std::optional<std::string> output = error ? std::optional<std::string>(*error) : codex_mcp_result_text(item);
    if (output && !output->empty()) done.output = shorten_text(*output, kStepOutputLimit);
    out.push_back(std::move(done));
  } else if (type == "web_search") {
    step_started_once(id, StepKind::web, "Search the web: " + aj::text_or(item, "query", ""), std::nullopt,
                      std::nullopt, out);
    if (completed) out.push_back(ev::StepCompleted{id, StepStatus::ok, std::nullopt, std::nullopt, {}});
  } else if (type == "collab_tool_call") {
    std::string tool = aj::text_or(item, "tool", "");
    // Underscores in the tool name become spaces for the title.
    for (auto& c : tool)
      if (c == '_') c = ' ';
    step_started_once(id, StepKind::task, "Sub-agent: " + tool, std::nullopt, std::nullopt, out);
    if (!completed) return;
    ev::StepCompleted done{id, status_is(item, "failed") ? StepStatus::error : StepStatus::ok, std::nullopt,
                           std::nullopt, {}};
    // The step's output shows the sub-agent's prompt, not a result.
    if (const std::string* prompt = aj::text(item, "prompt")) done.output = shorten_text(*prompt, kStepOutputLimit);
    out.push_back(std::move(done));
  } else if (type == "error") {
    // Error items become notices, not errors, and go out only on completion.
    if (completed) out.push_back(ev::Notice{aj::text_or(item, "message", "")});
  }
}

}  // namespace vorn
