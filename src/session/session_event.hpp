#pragma once
// The one stream of events that every coding turn reaches the front end as,
// whichever agent runs it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace vorn {

enum class StepKind { command, file_edit, file_read, search, web, mcp, task, other };
enum class StepStatus { ok, error, declined };
enum class PlanItemStatus { pending, in_progress, completed };
enum class ChangeKind { add, update, remove };  // "remove" is written as "delete"

std::string_view step_kind_name(StepKind kind);
std::string_view step_status_name(StepStatus status);
std::string_view plan_item_status_name(PlanItemStatus status);
std::string_view change_kind_name(ChangeKind change);

struct PlanItem {
  std::string text;
  PlanItemStatus status = PlanItemStatus::pending;
  bool operator==(const PlanItem&) const = default;
};

struct FileChange {
  std::string path;
  ChangeKind change = ChangeKind::update;
  std::optional<std::string> diff;  // unified diff
  bool operator==(const FileChange&) const = default;
};

namespace ev {

struct SessionStarted {
  std::string agent;
  std::optional<std::string> native_session_id;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  bool operator==(const SessionStarted&) const = default;
};
struct UserMessage {
  std::string text;
  bool operator==(const UserMessage&) const = default;
};
struct MessageDelta {
  std::string message_id;
  std::string text;
  bool operator==(const MessageDelta&) const = default;
};
struct Message {
  std::string message_id;
  std::string text;
  bool operator==(const Message&) const = default;
};
struct Reasoning {
  std::string text;
  bool operator==(const Reasoning&) const = default;
};
struct PlanUpdated {
  std::vector<PlanItem> items;
  bool operator==(const PlanUpdated&) const = default;
};
struct PlanProposed {
  std::string text;
  bool operator==(const PlanProposed&) const = default;
};
struct StepStarted {
  std::string step_id;
  StepKind kind = StepKind::other;
  std::string title;
  std::optional<std::string> command;
  std::optional<std::string> path;
  std::optional<Json> input;  // present even when it holds JSON null
  bool operator==(const StepStarted&) const = default;
};
struct StepOutput {
  std::string step_id;
  std::string output;
  bool operator==(const StepOutput&) const = default;
};
struct StepCompleted {
  std::string step_id;
  StepStatus status = StepStatus::ok;
  std::optional<std::string> output;
  std::optional<std::int32_t> exit_code;
  std::vector<FileChange> files;
  bool operator==(const StepCompleted&) const = default;
};
struct PermissionDenied {
  std::string tool;
  std::optional<std::string> step_id;
  std::optional<Json> input;
  std::optional<std::string> rule;  // the allow rule that would let exactly this call run
  // Where no rule can: the rule that allows every use of the tool for the session.
  std::optional<std::string> session_rule;
  std::optional<std::string> rule_label;  // the rule in words, where its text does not say it plainly
  std::optional<std::string> note;        // why no rule is offered
  bool outside_folder = false;            // refused because it reaches outside the working folder
  bool operator==(const PermissionDenied&) const = default;
};
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
  bool operator==(const Usage&) const = default;
};
struct TurnCompleted {
  bool is_error = false;
  std::optional<std::string> result;
  bool operator==(const TurnCompleted&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
struct SessionEnded {
  std::optional<std::int32_t> exit_code;
  bool stopped = false;
  bool operator==(const SessionEnded&) const = default;
};

}  // namespace ev

// Alternatives in the declared order of the event vocabulary.
using SessionEvent =
    std::variant<ev::SessionStarted, ev::UserMessage, ev::MessageDelta, ev::Message, ev::Reasoning,
                 ev::PlanUpdated, ev::PlanProposed, ev::StepStarted, ev::StepOutput, ev::StepCompleted,
                 ev::PermissionDenied, ev::Usage, ev::TurnCompleted, ev::Error, ev::Notice, ev::SessionEnded>;

// The event's "type" text ("session.started", "message.delta", ...).
std::string_view session_event_type(const SessionEvent& event);

// One event as its JSON object: "type" first, then the variant's keys in
// order; absent optional keys are left out, never written as null.
Json session_event_json(const SessionEvent& event);
// The same object as compact JSON appended to `out`.
void write_session_event(const SessionEvent& event, std::string& out);

}  // namespace vorn
