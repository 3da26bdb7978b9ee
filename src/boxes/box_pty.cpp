/*
 * Starts a login shell in a project's box and links it to the front end over a WebSocket.
 * open_box_terminal creates the pty through the box API, asks for a connect ticket, opens the
 * socket with the box session's token, then records a BoxTerminal under a fresh uuid and starts a
 * detached pump thread. box_pty_send pushes input onto that record's bounded queue under
 * terminals_mutex, and close_box_terminal erases the record. The pump relays output until the
 * connection ends, then closes the queue, erases the record and emits "closed".
 */
#include "boxes/box_pty.hpp"

#include <thread>

#include "boxes/box_send.hpp"
#include "boxes/box_texts.hpp"
#include "boxes/box_url.hpp"
#include "core/codec.hpp"
#include "core/event_sink.hpp"
#include "core/ids.hpp"
#include "portal/answers.hpp"
#include "net/http_client.hpp"

namespace vorn {
namespace {

// Failures that leave no terminal answer 502 with the terminal-failed text, except a socket
// timeout and errors passed through from box_send or the session.
PortalAnswer not_started() { return box_error(502, std::string(box_text::kTerminalFailed)); }

// answer.data.<key> when it is a text.
std::optional<std::string> data_text(const Json& answer, const char* key) {
  // Any shape mismatch gives nothing rather than throwing, e.g. {"data":{"id":5}} yields nothing
  // for "id".
  if (!answer.is_object()) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return std::nullopt;
  auto value = data->find(key);
  if (value == data->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The terminal's one thread: runs the connection until it ends, then takes
// the record out and says "closed" once.
void box_pty_pump(std::unique_ptr<WebSocketConnection> connection, std::shared_ptr<OutgoingTexts> input,
                  std::string term_id, std::shared_ptr<const BoxSink> sink, std::shared_ptr<BoxState> boxes,
                  std::stop_token closed) {
  // While the page is behind, emitting waits and the socket is not read, so
  // the box's output waits in the box, until the terminal's record is dropped.
  EmitWaitScope waits(std::move(closed));
  // run blocks until the connection ends; each text from the box becomes an output event tagged
  // with this term_id.
  connection->run(*input, [&](std::string text) { sink->box_pty(box_pty_output(term_id, std::move(text))); });
  connection.reset();
  // Closing the queue makes any later push report closed, even while the record still exists.
  input->close();  // input from now on is refused
  {
    // If close_box_terminal already erased the record, this erase finds nothing and does no harm.
    std::lock_guard lock(boxes->terminals_mutex);
    boxes->terminals.erase(term_id);
  }
  // Sent after the erase, so a front end reacting to "closed" already finds its sends refused.
  sink->box_pty(box_pty_closed(term_id));
}

}  // namespace

std::expected<std::string, PortalAnswer> open_box_terminal(const BoxLink& link, const std::string& pid,
                                                           std::shared_ptr<const BoxSink> sink) {
  BoxState& boxes = *link.boxes;
  // Read before any network call, so a sign-out or server change during the slow steps below is
  // caught at the registration check.
  const auto generation = boxes.generation.load();
  if (!is_project_id(pid)) return std::unexpected(portal_error(404, std::string(box_text::kNoSuchProject)));

  const Json create_body{{"command", "/bin/bash"}, {"args", Json::array({"-l"})}, {"title", "Vorn"}};
  auto created = box_send(link, pid, BoxSend{.method = "POST", .path = "/api/pty", .body = create_body});
  if (!created) return std::unexpected(created.error());
  // The id must be a string at data.id and pass valid_id, because it is spliced into the ticket
  // path and the socket address.
  auto box_id = data_text(box_call_answer(*created, false), "id");
  if (!box_id || !valid_id(*box_id)) return std::unexpected(not_started());

  auto ticketed =
      box_send(link, pid, BoxSend{.method = "POST", .path = "/api/pty/" + *box_id + "/connect-token", .ticket = true});
  if (!ticketed) return std::unexpected(ticketed.error());
  auto ticket = data_text(box_call_answer(*ticketed, false), "ticket");
  // An empty ticket counts as no ticket.
  if (!ticket || ticket->empty()) return std::unexpected(not_started());

  auto session = box_session(link, pid);
  if (!session) return std::unexpected(session.error());
  auto address = box_pty_ws_url(session->code_origin, *box_id, *ticket);
  if (!address) return std::unexpected(not_started());

  // Routes and CA come from the HTTP client's options, so the socket reaches the box the same way
  // the API calls do.
  WebSocketRequest request{.url = *address,
                           .headers = {{"Authorization", "Bearer " + session->token},
                                       {"User-Agent", HttpClient::default_user_agent()}},
                           .routes = link.client->options().routes,
                           .ca_pem = link.client->options().ca_pem,
                           .connect_limit = boxes.timing.pty_connect_limit,
                           .idle_limit = boxes.timing.pty_idle_limit};
  auto connection = connect_websocket(request);
  if (!connection) {
    // Only a connect timeout gets its own answer, with status 0 and the no-answer text.
    if (connection.error().kind == WebSocketFailure::timeout)
      return std::unexpected(box_error(0, std::string(box_text::kNoAnswer)));
    return std::unexpected(not_started());
  }

  std::string term_id = uuid_v4();
  auto input = std::make_shared<OutgoingTexts>(kPtyQueueLimit);
  std::stop_token closed;
  {
    std::lock_guard lock(boxes.terminals_mutex);
    // Signed out or moved to another server while connecting: keep nothing.
    if (boxes.generation.load() != generation) return std::unexpected(not_started());
    BoxTerminal record{.pid = pid, .input = TextSender(input), .output_wait = {}};
    // The pump's wait scope uses this token, so dropping the record releases output that waits for
    // the page.
    closed = record.output_wait.token();
    boxes.terminals.insert_or_assign(term_id, std::move(record));
  }
  // Detached: the thread owns the connection and queue and shares BoxState, so it outlives this
  // call.
  std::thread(box_pty_pump, std::move(*connection), std::move(input), term_id, std::move(sink), link.boxes,
              std::move(closed))
      .detach();
  return term_id;
}

Result<void> box_pty_send(BoxState& boxes, const std::string& term_id, std::string text) {
  // Checked before taking the lock; with the 65536 limit a 70000-byte paste is refused whole.
  if (text.size() > kPtyInputLimit) return std::unexpected(std::string(box_text::kPasteTooLarge));
  std::lock_guard lock(boxes.terminals_mutex);
  auto it = boxes.terminals.find(term_id);
  if (it == boxes.terminals.end()) return std::unexpected(std::string(box_text::kTerminalClosed));
  switch (it->second.input.push(std::move(text))) {
    case OutgoingTexts::Push::queued:
      return {};
    case OutgoingTexts::Push::full:
      return std::unexpected(std::string(box_text::kTerminalBusy));
    case OutgoingTexts::Push::closed:
      break;
  }
  // The pump has closed the queue but not yet erased the record.
  return std::unexpected(std::string(box_text::kTerminalClosed));
}

void close_box_terminal(BoxState& boxes, const std::string& term_id) {
  std::lock_guard lock(boxes.terminals_mutex);
  boxes.terminals.erase(term_id);
}

}  // namespace vorn
