/*
 * Turns each SessionEvent alternative into its wire JSON: a dotted type name from TypeName, then
 * that alternative's fields added by Fields onto the same object. session_event_json sets "type"
 * before visiting the event a second time for the other keys, and write_session_event compacts the
 * result onto a caller's string. Enum values become fixed lowercase words through the four name
 * functions, which Fields uses for plan items, steps and file changes. Unset optionals, an empty
 * file list and a false outside_folder are skipped, so their keys are left out rather than written
 * as null.
 */
#include "session/session_event.hpp"

namespace vorn {

std::string_view step_kind_name(StepKind kind) {
  switch (kind) {
    case StepKind::command: return "command";
    case StepKind::file_edit: return "file_edit";
    case StepKind::file_read: return "file_read";
    case StepKind::search: return "search";
    case StepKind::web: return "web";
    case StepKind::mcp: return "mcp";
    case StepKind::task: return "task";
    case StepKind::other: return "other";
  }
  // An out-of-range value falls back to "other", the same kind a default-built StepStarted has;
  // the fallbacks below likewise match their struct defaults (ok, pending, update).
  return "other";
}

std::string_view step_status_name(StepStatus status) {
  switch (status) {
    case StepStatus::ok: return "ok";
    case StepStatus::error: return "error";
    case StepStatus::declined: return "declined";
  }
  return "ok";
}

std::string_view plan_item_status_name(PlanItemStatus status) {
  switch (status) {
    case PlanItemStatus::pending: return "pending";
    case PlanItemStatus::in_progress: return "in_progress";
    case PlanItemStatus::completed: return "completed";
  }
  return "pending";
}

std::string_view change_kind_name(ChangeKind change) {
  switch (change) {
    case ChangeKind::add: return "add";
    case ChangeKind::update: return "update";
    case ChangeKind::remove: return "delete";
  }
  return "update";
}

namespace {

// One overload per variant alternative; std::visit will not compile if an alternative is added to
// SessionEvent without a name here.
struct TypeName {
  std::string_view operator()(const ev::SessionStarted&) const { return "session.started"; }
  std::string_view operator()(const ev::UserMessage&) const { return "user.message"; }
  std::string_view operator()(const ev::MessageDelta&) const { return "message.delta"; }
  std::string_view operator()(const ev::Message&) const { return "message"; }
  std::string_view operator()(const ev::Reasoning&) const { return "reasoning"; }
  std::string_view operator()(const ev::PlanUpdated&) const { return "plan.updated"; }
  std::string_view operator()(const ev::PlanProposed&) const { return "plan.proposed"; }
  std::string_view operator()(const ev::StepStarted&) const { return "step.started"; }
  std::string_view operator()(const ev::StepOutput&) const { return "step.output"; }
  std::string_view operator()(const ev::StepCompleted&) const { return "step.completed"; }
  std::string_view operator()(const ev::PermissionDenied&) const { return "permission.denied"; }
  std::string_view operator()(const ev::Usage&) const { return "usage"; }
  std::string_view operator()(const ev::TurnCompleted&) const { return "turn.completed"; }
  std::string_view operator()(const ev::Error&) const { return "error"; }
  std::string_view operator()(const ev::Notice&) const { return "notice"; }
  std::string_view operator()(const ev::SessionEnded&) const { return "session.ended"; }
};

// Leaves the key out when the optional is empty instead of writing null.
void put(Json& obj, const char* key, const std::optional<std::string>& value) {
  if (value) obj[key] = *value;
}

// Copies the view into a std::string so the name functions' views become owned Json strings.
Json text(std::string_view s) { return Json(std::string(s)); }

// Holds a reference to the object being filled, so it lives only for the one visit in
// session_event_json.
struct Fields {
  Json& o;
  void operator()(const ev::SessionStarted& e) const {
    o["agent"] = e.agent;
    put(o, "native_session_id", e.native_session_id);
    put(o, "model", e.model);
    put(o, "cwd", e.cwd);
  }
  void operator()(const ev::UserMessage& e) const { o["text"] = e.text; }
  void operator()(const ev::MessageDelta& e) const {
    o["message_id"] = e.message_id;
    o["text"] = e.text;
  }
  void operator()(const ev::Message& e) const {
    o["message_id"] = e.message_id;
    o["text"] = e.text;
  }
  void operator()(const ev::Reasoning& e) const { o["text"] = e.text; }
  void operator()(const ev::PlanUpdated& e) const {
    Json items = Json::array();
    for (const auto& item : e.items) {
      Json i = Json::object();
      i["text"] = item.text;
      i["status"] = text(plan_item_status_name(item.status));
      items.push_back(std::move(i));
    }
    o["items"] = std::move(items);
  }
  void operator()(const ev::PlanProposed& e) const { o["text"] = e.text; }
  void operator()(const ev::StepStarted& e) const {
    o["step_id"] = e.step_id;
    o["kind"] = text(step_kind_name(e.kind));
    o["title"] = e.title;
    put(o, "command", e.command);
    put(o, "path", e.path);
    // Tested on the optional itself, so a present input holding JSON null is still written as
    // "input": null.
    if (e.input) o["input"] = *e.input;
  }
  void operator()(const ev::StepOutput& e) const {
    o["step_id"] = e.step_id;
    o["output"] = e.output;
  }
  void operator()(const ev::StepCompleted& e) const {
    o["step_id"] = e.step_id;
    o["status"] = text(step_status_name(e.status));
    put(o, "output", e.output);
    if (e.exit_code) o["exit_code"] = *e.exit_code;
    // An empty list writes no "files" key at all rather than an empty array.
    if (!e.files.empty()) {
      Json files = Json::array();
      for (const auto& f : e.files) {
        Json file = Json::object();
        file["path"] = f.path;
        file["change"] = text(change_kind_name(f.change));
        if (f.diff) file["diff"] = *f.diff;
        files.push_back(std::move(file));
      }
      o["files"] = std::move(files);
    }
  }
  void operator()(const ev::PermissionDenied& e) const {
    o["tool"] = e.tool;
    put(o, "step_id", e.step_id);
    if (e.input) o["input"] = *e.input;
    put(o, "rule", e.rule);
    put(o, "session_rule", e.session_rule);
    put(o, "rule_label", e.rule_label);
    put(o, "note", e.note);
    // Only a true value is written; false leaves the key out.
    if (e.outside_folder) o["outside_folder"] = true;
  }
  void operator()(const ev::Usage& e) const {
    o["input_tokens"] = e.input_tokens;
    o["output_tokens"] = e.output_tokens;
    // A cost that is not finite is written as null by the JSON writer.
    if (e.cost_usd) o["cost_usd"] = *e.cost_usd;
  }
  void operator()(const ev::TurnCompleted& e) const {
    // Written even when false, unlike the optional result below.
    o["is_error"] = e.is_error;
    put(o, "result", e.result);
  }
  void operator()(const ev::Error& e) const { o["message"] = e.message; }
  void operator()(const ev::Notice& e) const { o["text"] = e.text; }
  void operator()(const ev::SessionEnded& e) const {
    if (e.exit_code) o["exit_code"] = *e.exit_code;
    // Always written, while exit_code appears only when known.
    o["stopped"] = e.stopped;
  }
};

}  // namespace

std::string_view session_event_type(const SessionEvent& event) { return std::visit(TypeName{}, event); }

Json session_event_json(const SessionEvent& event) {
  Json obj = Json::object();
  // "type" goes in before the fields, so a Message with id "m1" and text "hi" becomes type
  // "message", then message_id, then text.
  obj["type"] = text(session_event_type(event));
  std::visit(Fields{obj}, event);
  return obj;
}

void write_session_event(const SessionEvent& event, std::string& out) {
  // Appends without clearing or adding a separator, so two calls leave two objects back to back in
  // out.
  out += json_compact(session_event_json(event));
}

}  // namespace vorn
