#pragma once
// Fixed texts the program adds to every turn. Byte-exact: the agents and the
// front end rely on their wording.
#include <string_view>

namespace vorn {

// The system prompt of every turn unless the person switched it off.
extern const std::string_view starter_system_prompt;
// Appended to plan-mode turns; its "[[answer]]" marker tells an answer from a plan.
extern const std::string_view plan_answer_rule;
// The Claude Code tools that change files, taken away while planning.
extern const std::string_view claude_plan_disallowed_tools;
// Put before the prompt of a Codex turn in plan mode.
extern const std::string_view codex_plan_preamble;

}  // namespace vorn
