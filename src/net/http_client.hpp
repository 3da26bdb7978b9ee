#pragma once
// The program's HTTP client: one small wrapper over libcurl shared by every
// server call. Failures are values that say where the exchange broke, so
// callers can word them for the person.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vorn {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of a header by case-insensitive name.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

// The bytes of one multipart part, produced while the request goes out, so a
// large body is never held whole. Read once, front to back: libcurl cannot
// rewind it, so it never sends a part again on its own.
class PartSource {
 public:
  virtual ~PartSource() = default;
  virtual std::uint64_t size() const = 0;  // exactly the bytes `read` gives in all
  // Fills the front of `buffer` and answers how many bytes it wrote; nothing
  // ends the exchange (kind `cancelled`) and the source keeps its reason.
  virtual std::optional<std::size_t> read(std::span<char> buffer) = 0;
};

struct MultipartField {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::shared_ptr<PartSource> source;  // when set, replaces `data`
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;                            // sent as is when not empty (or when the method has a body)
  std::vector<MultipartField> multipart;       // when not empty, sent as multipart/form-data instead of `body`
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's total time-out
  // Ends the exchange (a time-out) when the head has not arrived this long
  // after the start, or no body bytes for this long since the last ones.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // The wait for the head when it differs from `idle_timeout`.
  std::optional<std::chrono::milliseconds> head_timeout;
  std::stop_token stop;                        // ends the exchange (error kind `cancelled`)
  // On a new connection: on a pooled one that turns out dead, libcurl would
  // send the request again by itself, though the first may have arrived.
  bool fresh_connection = false;
  // The most libcurl reads (and hands to `on_body`) at once; 0: its default.
  std::size_t receive_buffer = 0;

  HttpRequest& header(std::string name, std::string value);
  // Sets the body to the compact JSON text and "content-type: application/json".
  HttpRequest& json(const Json& value);
};

enum class HttpErrorKind {
  invalid_request,      // refused before sending: bad header, unusable address
  connect,              // name lookup, TCP connection or TLS handshake failed
  timeout_before_head,  // the time-out ran out before the answer's head arrived
  timeout_in_body,      // the time-out ran out while the body was arriving
  dropped,              // the connection broke after it was made
  cancelled,            // the stop token or a callback ended the exchange
};

struct HttpError {
  HttpErrorKind kind;
  std::string detail;
  bool is_timeout() const {
    return kind == HttpErrorKind::timeout_before_head || kind == HttpErrorKind::timeout_in_body;
  }
};

struct HttpHead {
  int status = 0;
  HttpHeaders headers;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// Callbacks of a streamed exchange. Either may return false to end it (kind
// `cancelled`). `on_head` runs once, before the first body bytes.
struct HttpStreamHandlers {
  std::function<bool(const HttpHead&)> on_head;
  std::function<bool(std::string_view chunk)> on_body;
  // When set, runs each time everything received so far has gone to
  // `on_body`, before the exchange waits for more: a relay that gathers the
  // pieces (libcurl hands them over 16 KiB at a time) passes them on here.
  std::function<bool()> on_caught_up;
};

// Sends connections for `host`:`port` to `address`:`to_port` instead, keeping
// the name for the Host header, SNI and certificate checks. Tests route test
// host names to 127.0.0.1 with it; the program sets none.
struct HostRoute {
  std::string host;
  std::uint16_t port = 0;
  std::string address;
  std::uint16_t to_port = 0;
};

class HttpClient {
 public:
  struct Options {
    std::string user_agent = default_user_agent();
    std::chrono::milliseconds timeout{45000};  // zero: none
    std::vector<HostRoute> routes;
    // PEM certificates trusted in place of the system's store (tests).
    std::optional<std::string> ca_pem;
  };
  static std::string default_user_agent();

  explicit HttpClient(Options options);
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends and reads the whole answer. Redirects are never followed: a 3xx
  // reaches the caller as it is. Safe to call from any number of threads.
  HttpResult<HttpResponse> send(const HttpRequest& request) const;
  // Sends and hands the body to `handlers` as it arrives.
  HttpResult<HttpHead> stream(const HttpRequest& request, const HttpStreamHandlers& handlers) const;

  const Options& options() const { return options_; }
  // False when libcurl could not start: every exchange would be refused.
  bool usable() const;

 private:
  struct Shared;
  Options options_;
  std::unique_ptr<Shared> shared_;
};

// A new client with the program's user agent and 45-second time-out.
// Ends the process with "http client" when libcurl cannot start.
std::shared_ptr<HttpClient> http_client();

// An HTTP token: a method or a header name.
bool is_http_token(std::string_view text);

// Whether a header could be sent without changing the request's framing:
// a token name and a value without CR, LF or NUL.
bool header_is_safe(std::string_view name, std::string_view value);

}  // namespace vorn
