#pragma once
// The one-shot terminal: one command line run by /bin/sh in a working folder,
// its output streamed as "terminal-event" events, stoppable with its whole tree.
#include <memory>
#include <string>
#include <string_view>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "settings/settings.hpp"
#include "workspace/registries.hpp"

namespace vorn {

inline constexpr std::size_t kTerminalReadSize = 8192;

// Starts the command and answers its terminal id; the reader thread owns the
// child from then on and removes the registry entry when it has ended.
Result<std::string> start_terminal(std::shared_ptr<TerminalRegistry> registry, std::shared_ptr<EventSink> sink,
                                   const Folder& folder, std::string_view command);

// Signals the terminal's stop; false when no running terminal has that id.
bool stop_terminal(TerminalRegistry& registry, const std::string& term_id);

}  // namespace vorn
