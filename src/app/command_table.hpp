#pragma once
// The command surface: each of the 72 commands declared once, with its kind,
// its parameters in extraction order and its body.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"

namespace vorn {

enum class CommandKind { sync, async };

struct ParamInfo {
  std::string key;   // "st" for the application state
  std::string type;  // "state", "text", "optional text", "flag", ...
};

struct CommandDef {
  std::string name;
  CommandKind kind;
  std::vector<ParamInfo> params;
  // Extracts the parameters in order and runs the body; the first extraction
  // failure is the answer.
  std::function<CommandResult(const Invocation&, const AppHandle&, AppState*)> run;

  bool takes_state() const;
};

std::span<const CommandDef> command_table();
const CommandDef* find_command(std::string_view name);

}  // namespace vorn
