#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the program's local servers (preview,
// model proxy) and the tests' fake server. Any local user can reach it, so it
// is bounded by construction: network threads wait on every connection, read
// heads and bodies and send files; a handler that may block (stream, wait)
// runs on one of a fixed number of pool threads, taken only once the whole
// request has arrived and passed the checks. There is a cap on connections
// and on requests at once, and a peer that keeps the server waiting for
// itself (a body that does not come, an answer not taken) gives up its place
// to a newcomer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "net/http_client.hpp"
#include "platform/process.hpp"

namespace vorn {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  HttpHeaders headers;
  std::string body;
  std::stop_token stop;  // requested when the server stops

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  std::string_view path() const;   // target without the query
  std::string_view query() const;  // after "?", empty when none
};

// Writes a streamed answer body as it is produced.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // False once the peer has gone or the server is stopping.
  virtual bool write(std::string_view bytes) = 0;
  // Waits, waking early when the server stops; false when it stopped.
  virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
  // True once the peer has gone or the server is stopping.
  virtual bool stopping() const = 0;
  // Marks the body as broken: the connection closes without the body's proper
  // end, so the peer sees a failed answer rather than a short complete one.
  virtual void fail() = 0;
};

struct ServerResponse;

// Sends an answer whose head is known only once its work has begun (a relay
// learns it from its upstream). Either `begin` or `answer` counts, once.
class AnswerWriter : public BodyWriter {
 public:
  // Sends the head; the body follows through `write`, chunked unless the
  // headers carry a "content-length". False when the peer has gone.
  virtual bool begin(unsigned status, const HttpHeaders& headers) = 0;
  // Sends a whole answer (its `stream`, `file` and `later` ignored) instead.
  virtual bool answer(const ServerResponse& whole) = 0;
};

// A file sent as an answer's body from the network thread, in bounded pieces.
struct FileBody {
  std::shared_ptr<const UniqueFd> fd;
  std::uint64_t size = 0;  // bytes from the start; a file that shrinks breaks off the answer
};

struct ServerResponse {
  unsigned status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, `body` is ignored and this writes the body. Without a
  // "content-length" header the body goes out chunked; with one, as is. A
  // stream that returns normally leaves the connection open for the next
  // request; one that fails, throws, or writes less (or more) than its length
  // ends the connection without the body's proper end.
  std::function<void(BodyWriter&)> stream;
  // When set, `body` and `stream` are ignored and the file is the body,
  // with its size as "content-length".
  std::optional<FileBody> file;
  // When set, every other field is ignored: this sends the answer, from a
  // pool thread. One that never calls `begin` is answered 500.
  std::function<void(AnswerWriter&)> later;

  static ServerResponse text(unsigned status, std::string body,
                             std::string content_type = "text/plain; charset=utf-8");
  static ServerResponse json(unsigned status, const Json& value);
};

inline constexpr std::size_t kLeastMaxConnections = 256;
// The process's open-file limit less a reserve for everything else (an
// eighth of it, and at least 1,024 or half of a small limit), and at least
// kLeastMaxConnections: as many connections as descriptors allow, so a
// flood of thousands is held as nginx holds it rather than cycled through
// the listen queue.
std::size_t default_max_connections();
inline constexpr std::size_t kDefaultMaxRequests = 64;

// What a server refuses before its handler sees a request, and its bounds.
struct LoopbackServerOptions {
  // When not empty, a request is served only when it carries exactly one Host
  // header whose value is one of these names, a colon and the bound port
  // (ASCII case ignored); any other gets `wrong_host`. A page that reached the
  // port through a rebound DNS name sends its own name there.
  std::vector<std::string> host_names;
  ServerResponse wrong_host = ServerResponse::text(403, "forbidden");
  // Judges a request by its head alone (its `body` is empty), before any byte
  // of the body is read: an answer refuses the request with it. Runs on the
  // network thread, so it must be quick and never block.
  std::function<std::optional<ServerResponse>(const ServerRequest&)> screen;
  // A request body longer than this gets `too_large`, unread.
  std::uint64_t max_body = 256ull << 20;
  ServerResponse too_large = ServerResponse::text(413, "request too large");
  // A GET or HEAD that announces a body gets this from its head; none lets
  // it through (a test's echo of what a client sent).
  std::optional<ServerResponse> with_body = ServerResponse::text(400, "a GET or HEAD request carries no body");
  // Connections open at once; 0: default_max_connections(). One more makes
  // room by ending the connections that have held their place longest
  // without progress (idle, dribbling, not taking an answer), refused ones
  // first, so a newcomer in its first moments is the last to go.
  std::size_t max_connections = 0;
  // Requests with a body being read, or being answered on a pool thread, at
  // once (a quick answer needs no place). One more takes the place of the
  // request whose peer has kept it waiting longest: one whose answer is not
  // being taken, or whose body has not come on for `rate_grace` (a body may
  // follow its head a moment later). With none such it gets `too_busy`, as
  // does a request whose thread cannot be started: a request in flight is
  // never cut to make room. All local peers come from 127.0.0.1 and may
  // share a user, so a place is kept by being served, not by who asked.
  std::size_t max_requests = kDefaultMaxRequests;
  ServerResponse too_busy = ServerResponse::text(503, "busy");
  // A connection that has not brought a whole request head this long after it
  // opened (or after its previous answer) is dropped.
  std::chrono::milliseconds head_deadline{10'000};
  // The longest pause allowed within a request body, and in sending a refusal.
  std::chrono::milliseconds gap_deadline{30'000};
  // The longest a whole request body may take, from the end of its head.
  std::chrono::milliseconds body_deadline{60'000};
  // The slowest a peer may take an answer: it may keep the server waiting
  // `rate_grace` at a stretch, and each byte it takes earns back its time at
  // `min_rate` bytes per second (up to the grace); a peer that uses it up is
  // dropped. Time the answer spends being produced does not count.
  std::uint64_t min_rate = 16u << 10;
  std::chrono::milliseconds rate_grace{10'000};
  // The handler never waits (it answers from memory or opens a file): it
  // runs on a network thread, and only its streamed answers go to the pool.
  bool quick_handler = false;
  // Threads that wait on connections; more than one spreads quick answers
  // over cores.
  std::size_t network_threads = 1;
  // Starts a pool thread; empty means std::thread. Tests make it throw as a
  // system out of threads would.
  std::function<std::thread(std::function<void()>)> start_thread;
};

class LoopbackServer {
 public:
  // Called on a pool thread (a network thread when `quick_handler`), possibly
  // on many at once. A HEAD request is answered with the head the handler's
  // answer would have.
  using Handler = std::function<ServerResponse(const ServerRequest&)>;

  // Binds 127.0.0.1 on a free port and starts serving.
  static Result<std::unique_ptr<LoopbackServer>> start(Handler handler, LoopbackServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  std::string host() const;    // "127.0.0.1"
  std::string origin() const;  // "http://127.0.0.1:<port>"
  // Stops accepting, ends open connections and waits for the pool's threads.
  // Must not be called from a handler.
  void stop();

  struct Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn
