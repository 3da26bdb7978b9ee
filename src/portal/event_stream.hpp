#pragma once
// One connection attempt of a server event stream: the token, the request,
// the one refresh after a 401, and the answer handed to the task.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "net/http_client.hpp"

namespace vorn {

class TokenStore;

// The wait for an answer's head and for each body chunk of a stream.
inline constexpr std::chrono::seconds kStreamIdleLimit{45};
// What a stream may hold of an unfinished event before its connection ends.
inline constexpr std::size_t kStreamBufferLimit = 8 * 1024 * 1024;

// A new client for one connection attempt: the program's user agent, no
// redirects, no time-out (the idle limit is the stream's only one).
Result<std::unique_ptr<HttpClient>> stream_client();

// What a stream task connects with, all taken when its command started it.
struct StreamSource {
  std::shared_ptr<HttpClient> client;  // the shared client, for tokens
  std::shared_ptr<TokenStore> tokens;
  std::string base;  // server base address
};

enum class AttemptEnd { signed_out, failed, answered };

struct AttemptResult {
  AttemptEnd end = AttemptEnd::failed;
  int status = 0;              // of an answer
  bool body_complete = false;  // the answer's body arrived to its end
};

// What the task does with an answer other than a 401.
struct StreamAnswer {
  // Called once with the status; false ends the exchange unread.
  std::function<bool(int status)> on_status;
  // Each body chunk as it arrives; false ends the connection.
  std::function<bool(std::string_view chunk)> on_body;
};

// One GET of an event stream with a bearer token, on a client of its own.
struct StreamRequest {
  std::string address;
  std::string token;
  std::stop_token stop;
  std::chrono::milliseconds idle_limit{kStreamIdleLimit};
  std::optional<std::chrono::milliseconds> head_limit;  // the idle limit when none
};

struct StreamExchange {
  std::optional<int> status;   // of the answer, once its head arrived
  bool body_complete = false;  // the answer's body arrived to its end
};

// Blocking: the exchange with the stream's own client, every status handed to
// `answer`. A stop request ends it within about a second.
StreamExchange exchange_event_stream(const StreamRequest& request, const StreamAnswer& answer);

// Blocking. Waits at most `idle_limit` for the head and between body chunks;
// a stop request ends it within about a second.
AttemptResult open_event_stream(const std::string& address, const StreamSource& source, const StreamAnswer& answer,
                                std::stop_token stop, std::chrono::milliseconds idle_limit);

}  // namespace vorn
