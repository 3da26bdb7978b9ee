/*
 * Implements a scripted HTTP server on loopback. Every request goes through handle, which records
 * it, wakes waiters and picks the newest route whose method matches and whose path matches segment
 * by segment. Lists of canned answers become handlers that hand their answers out in order.
 * respond turns a CannedAnswer into a whole or streamed response with optional delays and an early
 * cut, and turns a CannedStream into an event stream. routes_ and received_ share mutex_, and
 * handlers run outside it.
 */
#include "support/fake_vorn_server.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vorn::test {

namespace {

// Splits on every '/' and keeps empty pieces: "/a//b" gives "", "a", "", "b", and an empty path
// gives one empty segment.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    auto slash = path.find('/', from);
    out.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) return out;
    from = slash + 1;
  }
}

bool path_matches(std::string_view pattern, std::string_view path) {
  auto want = segments(pattern), got = segments(path);
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "*" ? got[i].empty() : want[i] != got[i]) return false;
  }
  return true;
}

}  // namespace

Json RecordedRequest::json() const {
  auto parsed = parse_json(body);
  // A body that does not parse gives a null Json, so callers can compare without checking for
  // errors.
  return parsed ? *parsed : Json();
}

FakeVornServer::FakeVornServer() {
  auto started = LoopbackServer::start([this](const ServerRequest& request) { return handle(request); });
  // Throws when the loopback server cannot start, so a test fails at construction.
  if (!started) throw std::runtime_error(started.error());
  server_ = std::move(*started);
}

FakeVornServer::~FakeVornServer() { server_->stop(); }

std::string FakeVornServer::base_url() const { return server_->origin(); }
std::uint16_t FakeVornServer::port() const { return server_->port(); }

void FakeVornServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Drops any route with the same method and path text before appending. Because handle searches
  // from the back, the latest added route wins among different patterns that match one path.
  std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.path == path; });
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

namespace {

// Answers the queued answers in turn, repeating the last one.
template <class Answer>
FakeVornServer::Handler in_turn(std::vector<Answer> answers) {
  // Shared pointers, so every copy of the handler draws from one queue guarded by its own mutex.
  auto queue = std::make_shared<std::deque<Answer>>(answers.begin(), answers.end());
  auto queue_mutex = std::make_shared<std::mutex>();
  return [queue, queue_mutex](const ServerRequest& request) {
    Answer answer;
    {
      std::lock_guard lock(*queue_mutex);
      // An empty list answers 500 on every call.
      if (queue->empty()) return ServerResponse::text(500, "no canned answer");
      answer = queue->front();
      // The last answer is never popped, so it repeats: answers A, B give A, B, B, B and so on.
      if (queue->size() > 1) queue->pop_front();
    }
    // Streams take no request; plain answers need it for the stop token that cuts the head delay
    // short.
    if constexpr (std::is_same_v<Answer, CannedStream>) {
      return FakeVornServer::respond(answer);
    } else {
      return FakeVornServer::respond(answer, request);
    }
  };
}

}  // namespace

void FakeVornServer::on(std::string method, std::string path, std::vector<CannedAnswer> answers) {
  on(std::move(method), std::move(path), in_turn(std::move(answers)));
}

void FakeVornServer::on(std::string method, std::string path, std::vector<CannedStream> answers) {
  on(std::move(method), std::move(path), in_turn(std::move(answers)));
}

ServerResponse FakeVornServer::respond(const CannedStream& answer) {
  ServerResponse response;
  response.status = answer.status;
  response.headers.emplace_back("content-type", "text/event-stream");
  response.stream = [answer](BodyWriter& out) {
    for (const auto& [pause, bytes] : answer.chunks) {
      // A zero pause writes at once. A failed sleep or write ends the stream and drops the
      // remaining chunks.
      if (pause.count() > 0 && !out.sleep_for(pause)) return;
      if (!out.write(bytes)) return;
    }
    // With hold_open, sleeps in 50 ms steps until sleep_for reports a stop.
    while (answer.hold_open && out.sleep_for(std::chrono::milliseconds(50))) {
    }
  };
  return response;
}

CannedAnswer FakeVornServer::reply(unsigned status, const Json& body) {
  CannedAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("content-type", "application/json");
  answer.body = json_compact(body);
  return answer;
}

CannedAnswer FakeVornServer::reply_text(unsigned status, std::string body) {
  CannedAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("content-type", "text/plain");
  answer.body = std::move(body);
  return answer;
}

ServerResponse FakeVornServer::respond(const CannedAnswer& answer, const ServerRequest& request) {
  if (answer.delay_head.count() > 0) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds, so only the time-out or a stop on request.stop ends the wait. The
    // local mutex and condition variable exist only for this wait.
    cv.wait_for(lock, request.stop, answer.delay_head, [] { return false; });
  }
  ServerResponse response;
  response.status = answer.status;
  response.headers = answer.headers;
  // With no body delay and no drop, the body goes out whole.
  if (answer.delay_body.count() == 0 && !answer.drop_after) {
    response.body = answer.body;
    return response;
  }
  // Content-length is always the full body size, so a cut leaves the client short. Example: a
  // 100-byte body with drop_after 40 promises 100 and writes 40.
  response.headers.emplace_back("content-length", std::to_string(answer.body.size()));
  response.stream = [answer](BodyWriter& out) {
    // A drop_after beyond the body size is clamped to it, so nothing is cut.
    const std::size_t cut = std::min(answer.drop_after.value_or(answer.body.size()), answer.body.size());
    // Send what comes before the cut at once, so a drop happens after the head and some body.
    if (answer.delay_body.count() > 0) {
      if (!out.sleep_for(answer.delay_body)) return;
    }
    out.write(std::string_view(answer.body).substr(0, cut));
  };
  return response;
}

Json FakeVornServer::issued_tokens(std::string access, std::string refresh, std::uint64_t expires_in,
                                  std::string device) {
  return Json{{"access_token", std::move(access)},
              {"refresh_token", std::move(refresh)},
              {"expires_in", expires_in},
              {"device_id", std::move(device)}};
}

void FakeVornServer::serve_token_refresh(std::string expected_refresh_token, Json issued,
                                         std::chrono::milliseconds delay) {
  // Goes through on, so it replaces any earlier route for the same method and path.
  on("POST", "/api/portal/token/refresh",
     [expected = std::move(expected_refresh_token), issued = std::move(issued), delay](const ServerRequest& request) {
       CannedAnswer answer;
       auto body = parse_json(request.body);
       // The body must be a JSON object whose refresh_token equals the expected token; a missing
       // member reads as empty.
       if (body && body->is_object() && body->value("refresh_token", "") == expected) {
         answer = reply(200, issued);
       } else {
         answer = reply(401, {{"detail", "refresh token not valid"}});
       }
       // The delay applies to the 200 and to the 401 alike.
       answer.delay_head = delay;
       return respond(answer, request);
     });
}

ServerResponse FakeVornServer::handle(const ServerRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before routing, so unrouted requests that get a 404 still count.
    received_.push_back(RecordedRequest{request.method, std::string(request.path()), std::string(request.query()),
                                        request.headers, request.body});
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == request.method && path_matches(it->path, request.path())) {
        handler = it->handler;
        break;
      }
    }
  }
  // Notified after the lock is released; wait_for_requests rechecks the count under mutex_.
  arrived_.notify_all();
  if (!handler) return ServerResponse::json(404, {{"detail", "no such route in the fake server"}});
  // Runs outside mutex_, so a slow handler blocks neither other requests nor the query methods.
  return handler(request);
}

std::vector<RecordedRequest> FakeVornServer::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Compares the path exactly, with no "*" matching and without the query.
std::size_t FakeVornServer::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(), [&](const RecordedRequest& r) {
    return r.method == method && r.path == path;
  }));
}

bool FakeVornServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // n counts every request since construction, not only the ones after this call.
  return arrived_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

std::string closed_port_url() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace vorn::test
