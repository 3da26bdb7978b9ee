/*
 * Sends HTTP requests through libcurl, either collecting the whole body (send) or handing the head
 * and the body pieces to caller handlers as they arrive (stream). Both fill an Exchange and call
 * perform, which builds an easy handle from the request and the client options and wires libcurl's
 * header, body and progress callbacks to that Exchange. The callbacks record the head, pass on
 * data, enforce the head and idle limits and honour the stop token; classify turns a failure into
 * an HttpErrorKind. All handles of one client share one connection pool, name cache and TLS
 * session cache through Shared.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/text.hpp"

namespace vorn {

namespace {

// OR-ing 0x20 folds 'A'..'Z' onto 'a'..'z' and maps no other byte into that range, so one test
// covers both cases.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

bool curl_ready() {
  // The function-local static runs the global init once per process, even across threads; its
  // result is kept, so a failed init is never retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Owns a libcurl header list; add keeps the old list when appending fails, so nothing leaks and
// the destructor frees all that was built.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    auto* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// Owns an easy handle and its MIME form; the form is freed before the handle it was made for.
struct Easy {
  CURL* handle = curl_easy_init();
  curl_mime* mime = nullptr;
  ~Easy() {
    if (mime) curl_mime_free(mime);
    if (handle) curl_easy_cleanup(handle);
  }
};

// State one exchange shares with libcurl's callbacks.
struct Exchange {
  // Set only in stream mode; send leaves it null and sets sink instead.
  const HttpStreamHandlers* handlers = nullptr;
  std::string* sink = nullptr;  // whole-body mode
  HttpHead head;
  // True once a final head or any body byte has been seen; from then on the idle limit, not the
  // head limit, applies.
  bool head_done = false;
  // Makes on_head run at most once, whether from the blank line, the first body bytes or the end
  // of perform.
  bool head_delivered = false;
  bool cancelled = false;
  // Set by on_progress when a limit passes, so classify and the error text can tell a time-out
  // from a stop.
  bool idle_expired = false;
  std::stop_token stop;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::chrono::milliseconds> head_timeout;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();

  // A false from on_head marks the exchange cancelled; the callbacks then return 0 to libcurl,
  // which ends the transfer.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    if (handlers && handlers->on_head && !handlers->on_head(head)) {
      cancelled = true;
      return false;
    }
    return true;
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The status is read from the three characters after the first space: "HTTP/1.1 204 No Content"
  // and "HTTP/2 200" give 204 and 200, and atoi gives 0 when they are not digits.
  if (line.starts_with("HTTP/")) {
    // A new answer head (after a 1xx one, or the only one).
    ex.head.headers.clear();
    ex.head.status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) ex.head.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return n;
  }
  if (line.empty()) {
    // A blank line ends a head, but only a final (200 and up) one completes it; the blank line
    // after a 100 Continue waits for the next status line.
    if (ex.head.status >= 200) {
      ex.head_done = true;
      ex.last_progress = std::chrono::steady_clock::now();
      if (!ex.deliver_head()) return 0;
    }
    return n;
  }
  // Lines without a colon are dropped; values are trimmed, names kept as sent.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex.head.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim_ascii(line.substr(colon + 1))));
  }
  return n;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Body bytes count as progress and end the head phase; on_head is delivered here if the blank
  // line did not already.
  ex.head_done = true;
  ex.last_progress = std::chrono::steady_clock::now();
  if (!ex.deliver_head()) return 0;
  // In send mode the bytes are only collected; no handler sees them.
  if (ex.sink) {
    ex.sink->append(data, n);
    return n;
  }
  if (ex.handlers && ex.handlers->on_body && !ex.handlers->on_body(std::string_view(data, n))) {
    ex.cancelled = true;
    return 0;
  }
  return n;
}

// Returning 1 makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.stop.stop_requested()) {
    ex.cancelled = true;
    return 1;
  }
  // Header lines do not count as progress: the whole head must come within the limit.
  const auto limit = ex.head_done || !ex.head_timeout ? ex.idle_timeout : ex.head_timeout;
  // With a 10 s head limit and a 30 s idle limit, 12 s of silence before the head is over ends the
  // transfer, while 12 s of silence in the body does not.
  if (limit && std::chrono::steady_clock::now() - ex.last_progress > *limit) {
    ex.idle_expired = true;
    return 1;
  }
  return 0;
}

// Runs the transfer as curl_easy_perform would, telling the handlers each
// time libcurl has handed over all it has read.
CURLcode perform_in_steps(CURL* h, Exchange& ex) {
  struct Multi {
    CURLM* handle = curl_multi_init();
    CURL* easy = nullptr;
    ~Multi() {
      if (easy) curl_multi_remove_handle(handle, easy);
      if (handle) curl_multi_cleanup(handle);
    }
  } multi;
  // Any failure to set up the multi handle is reported as out of memory.
  if (!multi.handle || curl_multi_add_handle(multi.handle, h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  multi.easy = h;
  // A stop ends the wait at once, not at the next progress report.
  std::stop_callback wake(ex.stop, [&multi] { curl_multi_wakeup(multi.handle); });
  for (;;) {
    if (ex.stop.stop_requested()) {
      ex.cancelled = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    int running = 0;
    if (curl_multi_perform(multi.handle, &running) != CURLM_OK) return CURLE_RECV_ERROR;
    // Once the head is out, on_caught_up runs after each perform round, when libcurl has passed on
    // all it has read; a false from it ends the transfer like a stop.
    if (ex.head_delivered && !ex.cancelled && !ex.handlers->on_caught_up()) {
      ex.cancelled = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    if (!running) break;
    // libcurl shortens the wait to its own next deadline.
    if (curl_multi_poll(multi.handle, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_RECV_ERROR;
  }
  int left = 0;
  // The easy handle's own result; when no done message is found the transfer counts as a receive
  // error.
  while (CURLMsg* message = curl_multi_info_read(multi.handle, &left))
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) return message->data.result;
  return CURLE_RECV_ERROR;
}

HttpErrorKind classify(CURLcode code, const Exchange& ex) {
  // Own time-outs come first: idle_expired also comes with an abort code, which would otherwise
  // read as a cancel.
  if (ex.idle_expired) return ex.head_done ? HttpErrorKind::timeout_in_body : HttpErrorKind::timeout_before_head;
  if (ex.cancelled || code == CURLE_ABORTED_BY_CALLBACK) return HttpErrorKind::cancelled;
  switch (code) {
    // libcurl's overall time-out is split the same way, by whether the head had finished.
    case CURLE_OPERATION_TIMEDOUT:
      return ex.head_done ? HttpErrorKind::timeout_in_body : HttpErrorKind::timeout_before_head;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpErrorKind::invalid_request;
    // Everything else, including the receive errors perform_in_steps returns, counts as dropped.
    default:
      return HttpErrorKind::dropped;
  }
}

// Sockets are made close-on-exec at birth: a pooled connection outlives its
// request, and no child started meanwhile may inherit it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

std::size_t read_part(char* buffer, std::size_t size, std::size_t count, void* user) {
  // A source that produces nothing aborts the upload, and with it the request.
  auto produced = static_cast<PartSource*>(user)->read(std::span<char>(buffer, size * count));
  return produced ? *produced : CURL_READFUNC_ABORT;
}

// These methods get a body set up, and the Content-Type override, even when their body is empty.
bool method_sends_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data; the access kind is ignored, so
  // every access is exclusive.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    if (!share) return;
    // The unary plus turns the captureless lambda into the plain function pointer that setopt's
    // variadic arguments need.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
      static_cast<Shared*>(user)->locks[data].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
      static_cast<Shared*>(user)->locks[data].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // One connection pool, name cache and TLS session cache for the whole client.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

// First match, ignoring case; later headers of the same name are not seen.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A CR, LF or NUL in a value could end or cut the header line, and the name must be a token.
bool header_is_safe(std::string_view name, std::string_view value) {
  if (!is_http_token(name)) return false;
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Switches the request to a JSON body: any multipart form is dropped and every Content-Type, in
// any case, is replaced by one application/json.
HttpRequest& HttpRequest::json(const Json& value) {
  body = json_compact(value);
  multipart.clear();
  for (auto it = headers.begin(); it != headers.end();) {
    it = iequals(it->first, "content-type") ? headers.erase(it) : it + 1;
  }
  headers.emplace_back("content-type", "application/json");
  return *this;
}

std::string HttpClient::default_user_agent() { return std::string("VornDesktop/") + VORN_VERSION; }

HttpClient::HttpClient(Options options) : options_(std::move(options)) {
  // If libcurl's global init failed, shared_ stays empty, usable() is false and every request
  // fails as unavailable.
  if (curl_ready()) shared_ = std::make_unique<Shared>();
}
HttpClient::HttpClient() : HttpClient(Options{}) {}
HttpClient::~HttpClient() = default;

bool HttpClient::usable() const { return shared_ && shared_->share; }

namespace {

HttpResult<HttpHead> perform(const HttpClient::Options& options, CURLSH* share, const HttpRequest& request,
                             Exchange& ex) {
  auto refuse = [](std::string detail) {
    return std::unexpected(HttpError{HttpErrorKind::invalid_request, std::move(detail)});
  };
  SList headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // A header that would split the request is refused, never sent.
    if (!header_is_safe(name, value)) return refuse("header " + name + " can't be sent");
    if (iequals(name, "content-type")) has_content_type = true;
    // libcurl drops a header written "name:" and sends an empty one written "name;".
    if (!headers.add(value.empty() ? name + ";" : name + ": " + value)) return refuse("out of memory");
  }
  Easy easy;
  if (!easy.handle || !share) return refuse("http client unavailable");
  CURL* h = easy.handle;
  char error_text[CURL_ERROR_SIZE] = {0};
  const bool multipart = !request.multipart.empty();
  // A body is set up for a form, a non-empty body or a POST, PUT or PATCH; the bare
  // "Content-Type:" then makes libcurl send no type when the caller gave none.
  const bool with_body = multipart || !request.body.empty() || method_sends_body(request.method);
  if (with_body && !multipart && !has_content_type) headers.add("Content-Type:");  // no form type of libcurl's own
  // An empty Expect stops libcurl from adding its own Expect header to uploads, so the body goes
  // without waiting for 100 Continue.
  headers.add("Expect:");

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only http and https are allowed, and redirects are never followed: the caller sees every 3xx
  // itself.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (request.fresh_connection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (request.receive_buffer) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer));
  // Through a proxy (from the environment) an https exchange starts with the
  // proxy's own answer to CONNECT; it must never pass for the server's head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A request's own time-out is at least 1 ms; the client's may be zero, which libcurl reads as none.
  const long long timeout_ms =
      request.timeout ? std::max<long long>(1, request.timeout->count()) : std::max<long long>(0, options.timeout.count());
  // So a request time-out of 0 ms becomes 1 ms, while a client time-out of -5 ms becomes 0, no
  // limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  SList routes;
  // Each route becomes a CONNECT_TO line "host:port:address:to_port", so that host and port are
  // reached at the other address while the URL stays as given.
  for (const auto& route : options.routes) {
    const std::string line = route.host + ":" + std::to_string(route.port) + ":" + route.address + ":" +
                             std::to_string(route.to_port);
    if (!routes.add(line)) return refuse("out of memory");
  }
  if (routes.list) curl_easy_setopt(h, CURLOPT_CONNECT_TO, routes.list);
  // With NOCOPY libcurl reads the PEM straight from the options; CAPATH is cleared so that bundle
  // is the only source for verification.
  curl_blob ca{nullptr, 0, CURL_BLOB_NOCOPY};
  if (options.ca_pem) {
    ca.data = const_cast<char*>(options.ca_pem->data());
    ca.len = options.ca_pem->size();
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // Progress reports must be switched on for on_progress to run at all.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

  // A GET with a body, like any other method but HEAD, takes the last branch; HEAD asks for no
  // body.
  if (request.method == "GET" && !with_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (multipart) {
      easy.mime = curl_mime_init(h);
      for (const auto& field : request.multipart) {
        curl_mimepart* part = curl_mime_addpart(easy.mime);
        curl_mime_name(part, field.name.c_str());
        if (field.source)
          curl_mime_data_cb(part, static_cast<curl_off_t>(field.source->size()), &read_part, nullptr, nullptr,
                            field.source.get());
        else
          curl_mime_data(part, field.data.data(), field.data.size());
        if (field.filename) curl_mime_filename(part, field.filename->c_str());
        if (field.content_type) curl_mime_type(part, field.content_type->c_str());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, easy.mime);
    } else if (with_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    // POST with a body is libcurl's default verb for POSTFIELDS and MIMEPOST; every other case
    // names its method, such as a DELETE with a body or a POST without one.
    if (request.method != "POST" || !with_body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Driven step by step only when the caller wants caught-up notices; otherwise the plain blocking
  // perform.
  const CURLcode code = ex.handlers && ex.handlers->on_caught_up ? perform_in_steps(h, ex) : curl_easy_perform(h);
  if (code != CURLE_OK) {
    // The idle-limit text wins over libcurl's, which would only say the callback aborted.
    std::string detail = ex.idle_expired ? "no data within the idle limit"
                         : error_text[0]  ? error_text
                                          : curl_easy_strerror(code);
    return std::unexpected(HttpError{classify(code, ex), std::move(detail)});
  }
  long status = 0;
  // The final status libcurl reports replaces the one parsed from the status line.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.head.status = static_cast<int>(status);
  // On success the head goes to on_head here unless the blank line or a body byte delivered it
  // earlier; a refusal at this last point still counts as a cancel.
  if (!ex.deliver_head()) return std::unexpected(HttpError{HttpErrorKind::cancelled, "ended by the caller"});
  return ex.head;
}

}  // namespace

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  std::string body;
  Exchange ex;
  ex.sink = &body;
  ex.stop = request.stop;
  ex.idle_timeout = request.idle_timeout;
  ex.head_timeout = request.head_timeout;
  auto head = perform(options_, shared_ ? shared_->share : nullptr, request, ex);
  if (!head) return std::unexpected(head.error());
  return HttpResponse{head->status, std::move(head->headers), std::move(body)};
}

HttpResult<HttpHead> HttpClient::stream(const HttpRequest& request, const HttpStreamHandlers& handlers) const {
  Exchange ex;
  // The handlers must outlive the call; the Exchange keeps only a pointer to them.
  ex.handlers = &handlers;
  ex.stop = request.stop;
  ex.idle_timeout = request.idle_timeout;
  ex.head_timeout = request.head_timeout;
  return perform(options_, shared_ ? shared_->share : nullptr, request, ex);
}

std::shared_ptr<HttpClient> http_client() {
  // Without libcurl's global init no client could work, so the process stops here with a short
  // message.
  if (!curl_ready()) {
    std::fputs("http client\n", stderr);
    std::abort();
  }
  return std::make_shared<HttpClient>();
}

}  // namespace vorn
