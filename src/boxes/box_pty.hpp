#pragma once
// Box terminals: a login shell in the box over a WebSocket, joined to the
// front end by one pump thread per terminal.
#include <expected>
#include <memory>
#include <string>

#include "boxes/box_session.hpp"
#include "boxes/box_sink.hpp"

namespace vorn {

inline constexpr std::size_t kPtyInputLimit = 65536;       // one call
inline constexpr std::size_t kPtyQueueLimit = 1u << 20;    // waiting to be sent

// Starts a terminal in the box and answers its new terminal id.
std::expected<std::string, PortalAnswer> open_box_terminal(const BoxLink& link, const std::string& pid,
                                                           std::shared_ptr<const BoxSink> sink);
// Queues input for an open terminal.
Result<void> box_pty_send(BoxState& boxes, const std::string& term_id, std::string text);
// Removes the terminal's record, which ends it; an unknown id is no failure.
void close_box_terminal(BoxState& boxes, const std::string& term_id);

}  // namespace vorn
