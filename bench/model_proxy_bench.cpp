// What the local model proxy adds: the time one streamed chunk takes from the
// upstream to the client through the proxy against straight from the
// upstream (the median per chunk is reported as "median_us"), and the
// throughput of a large answer through the proxy against direct, apart and in
// alternating pairs; how soon the upstream's connection ends after a client
// leaves, before its answer and in the middle of it. Then the proxy under
// load from a caller without its secret: 64 bodies of 16 MB sent at once to
// other paths (the peak memory above the start). Every wait is bounded: a
// chunk or an answer that never comes fails the bench rather than hang it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>


#include "net/http_client.hpp"
#include "net/loopback_server.hpp"
#include "platform/process.hpp"
#include "process_usage.hpp"
#include "session/model_proxy.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBulkBytes = 64u << 20;
constexpr std::size_t kBulkWrite = 64u << 10;

// An upstream with streams that write one chunk each time they are told to,
// and a bulk answer. Each stream is named by its request's body and takes
// only the chunks told to it: a stream whose client has gone cannot take
// one meant for the next (its client would wait for it for ever).
struct Upstream {
  std::mutex mutex;
  std::condition_variable wake;
  std::map<std::string, int> pending;  // by stream
  bool closing = false;
  std::unique_ptr<vorn::LoopbackServer> server;

  Upstream() {
    server = std::move(*vorn::LoopbackServer::start([this](const vorn::ServerRequest& request) {
      vorn::ServerResponse r;
      r.headers.emplace_back("content-type", "text/event-stream");
      if (request.path().ends_with("/models")) {
        r.stream = [](vorn::BodyWriter& out) {
          const std::string block(kBulkWrite, 'x');
          for (std::size_t sent = 0; sent < kBulkBytes; sent += block.size())
            if (!out.write(block)) return;
        };
        return r;
      }
      r.stream = [this, name = request.body](vorn::BodyWriter& out) {
        for (;;) {
          std::unique_lock lock(mutex);
          wake.wait(lock, [&] { return pending[name] > 0 || closing; });
          if (closing) return;
          --pending[name];
          lock.unlock();
          if (!out.write("data: {\"choices\":[{\"delta\":{\"content\":\"tok\"}}]}\n\n")) return;
        }
      };
      return r;
    }));
  }
  ~Upstream() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    wake.notify_all();
    server->stop();
  }
  void send_one(const std::string& stream) {
    {
      std::lock_guard lock(mutex);
      ++pending[stream];
    }
    wake.notify_all();
  }
};

struct Setup {
  Upstream upstream;
  vorn::ModelProxy proxy = std::move(*vorn::start_model_proxy(
      vorn::OllamaUpstream{upstream.server->origin() + "/v1", "bench-key-1", std::make_shared<vorn::HttpClient>()}));
  std::string url(bool through_proxy, std::string_view route) const {
    return (through_proxy ? proxy.base_url() : upstream.server->origin() + "/v1") + std::string(route);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void chunk_latency(benchmark::State& state, bool through_proxy) {
  Setup& s = setup();
  vorn::HttpClient client;
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t received = 0;
  bool streaming = false;
  std::stop_source stop;
  static std::atomic<int> streams{0};
  const std::string stream = "{\"stream\":" + std::to_string(++streams) + "}";
  std::thread reader([&] {
    vorn::HttpRequest request;
    request.method = "POST";
    request.url = s.url(through_proxy, "/chat/completions");
    request.body = stream;
    request.timeout = std::chrono::minutes(30);
    request.stop = stop.get_token();
    vorn::HttpStreamHandlers handlers;
    handlers.on_head = [&](const vorn::HttpHead&) {
      std::lock_guard lock(mutex);
      streaming = true;
      arrived.notify_all();
      return true;
    };
    handlers.on_body = [&](std::string_view) {
      std::lock_guard lock(mutex);
      ++received;
      arrived.notify_all();
      return true;
    };
    (void)client.stream(request, handlers);
  });
  // A chunk lost on its way fails the bench rather than leave it waiting for ever.
  constexpr auto kLost = std::chrono::seconds(60);
  bool lost = false;
  {
    // The upstream's stream for this client runs once its head is here.
    std::unique_lock lock(mutex);
    lost = !arrived.wait_for(lock, kLost, [&] { return streaming; });
  }
  std::vector<double> samples;
  std::size_t want = 0;
  for (auto _ : state) {
    if (!lost) {
      const auto start = Clock::now();
      s.upstream.send_one(stream);
      std::unique_lock lock(mutex);
      lost = !arrived.wait_for(lock, kLost, [&] { return received > want; });
      want = received;
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (lost) {
      state.SkipWithError("the stream's head or a chunk did not arrive within a minute");
      break;
    }
  }
  stop.request_stop();
  reader.join();
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples.empty() ? 0 : samples[samples.size() / 2];
}

// Reads the whole bulk answer; false when it did not arrive whole.
bool fetch_bulk(const vorn::HttpClient& client, const std::string& url) {
  vorn::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::minutes(5);
  std::size_t bytes = 0;
  vorn::HttpStreamHandlers handlers;
  handlers.on_body = [&](std::string_view chunk) {
    bytes += chunk.size();
    return true;
  };
  auto head = client.stream(request, handlers);
  return head && bytes == kBulkBytes;
}

void bulk(benchmark::State& state, bool through_proxy) {
  Setup& s = setup();
  vorn::HttpClient client;
  for (auto _ : state)
    if (!fetch_bulk(client, s.url(through_proxy, "/models"))) state.SkipWithError("the bulk answer did not arrive whole");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkBytes));
}

// Direct and through the proxy in turn, the order alternating, so both meet
// the same load on a shared machine: "proxy_over_direct" is the median over
// the pairs of the proxy's throughput against direct.
void BM_BulkProxyOverDirect(benchmark::State& state) {
  Setup& s = setup();
  vorn::HttpClient client;
  std::vector<double> ratios;
  for (auto _ : state) {
    double seconds[2] = {0, 0};
    bool whole = true;
    for (int turn = 0; turn < 2 && whole; ++turn) {
      const bool through_proxy = (turn == 0) == (ratios.size() % 2 == 1);
      const auto start = Clock::now();
      whole = fetch_bulk(client, s.url(through_proxy, "/models"));
      seconds[through_proxy ? 1 : 0] = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (!whole) {
      state.SkipWithError("the bulk answer did not arrive whole");
      break;
    }
    ratios.push_back(seconds[0] / seconds[1]);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["proxy_over_direct"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["pairs"] = static_cast<double>(ratios.size());
}

// Raw sockets for the peers of the abort timing, each wait bounded.
constexpr int kPatienceMs = 60'000;

vorn::UniqueFd loopback_socket() { return vorn::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `want` has come; false when the peer ended first or went quiet.
bool read_until(int fd, std::string_view want) {
  std::string seen;
  while (seen.find(want) == std::string::npos) {
    pollfd waiting{fd, POLLIN, 0};
    char bytes[4096];
    if (::poll(&waiting, 1, kPatienceMs) != 1) return false;
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n <= 0) return false;
    seen.append(bytes, static_cast<std::size_t>(n));
  }
  return true;
}

// When the peer ended the connection (closed or reset it); none when it
// sent something instead or went on past the patience.
std::optional<Clock::time_point> wait_for_end(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, kPatienceMs) != 1) return std::nullopt;
  const auto ended = Clock::now();
  char byte;
  if (::recv(fd, &byte, 1, MSG_DONTWAIT) > 0) return std::nullopt;
  return ended;
}

// An upstream on a raw socket: it sees the proxy's connection end as the
// kernel tells it, with nothing of the server code in between.
class WatchedUpstream {
 public:
  WatchedUpstream() : listener_(loopback_socket()) {
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      listener_.reset();
    port_ = ntohs(address.sin_port);
  }
  bool listening() const { return static_cast<bool>(listener_); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // The next exchange, once its request (with the body "{}") has come.
  vorn::UniqueFd take_request() {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, kPatienceMs) != 1) return {};
    vorn::UniqueFd exchange(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!exchange || !read_until(exchange.get(), "\r\n\r\n{}")) return {};
    return exchange;
  }

 private:
  vorn::UniqueFd listener_;
  std::uint16_t port_ = 0;
};

// How soon after a client leaves (its socket closes) the proxy ends the
// upstream's connection, in ms: the median and the longest. Before the answer
// has begun, the upstream is silent; in the middle of it, silent after its
// first event: nothing but the client's leaving can end the exchange.
void abort_to_upstream_end(benchmark::State& state, bool mid_answer) {
  WatchedUpstream upstream;
  auto proxy = vorn::start_model_proxy(
      vorn::OllamaUpstream{upstream.base_url(), "bench-key-1", std::make_shared<vorn::HttpClient>()});
  if (!upstream.listening() || !proxy) {
    state.SkipWithError("no upstream or proxy");
    return;
  }
  const std::string& base = proxy->base_url();
  const std::string request = "POST " + base.substr(base.find('/', 7)) + "/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(proxy->port()) +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  constexpr std::string_view kFirstEvent =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\nb\r\ndata: one\n\n\r\n";
  std::vector<double> samples;
  for (auto _ : state) {
    vorn::UniqueFd client = loopback_socket();
    const sockaddr_in address = loopback_address(proxy->port());
    bool ready = client && ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 send_all(client.get(), request);
    vorn::UniqueFd exchange = ready ? upstream.take_request() : vorn::UniqueFd();
    ready = ready && exchange;
    if (ready && mid_answer) ready = send_all(exchange.get(), kFirstEvent) && read_until(client.get(), "data: one");
    const auto left = Clock::now();
    client.reset();
    const auto ended = ready ? wait_for_end(exchange.get()) : std::nullopt;
    if (!ended) {
      state.SkipWithError("the exchange did not begin, or the upstream's connection outlived its client by a minute");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(*ended - left).count());
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples.empty() ? 0 : samples[samples.size() / 2];
  state.counters["max_ms"] = samples.empty() ? 0 : samples.back();
}

void BM_AbortBeforeAnswer(benchmark::State& state) { abort_to_upstream_end(state, false); }
void BM_AbortMidAnswer(benchmark::State& state) { abort_to_upstream_end(state, true); }
void BM_ChunkDirect(benchmark::State& state) { chunk_latency(state, false); }
void BM_ChunkThroughProxy(benchmark::State& state) { chunk_latency(state, true); }
void BM_BulkDirect(benchmark::State& state) { bulk(state, false); }
void BM_BulkThroughProxy(benchmark::State& state) { bulk(state, true); }

// 64 callers at once each send a 16 MB body to a path without the proxy's
// prefix, from one small buffer of their own, then read the answer.
void BM_ProxyBodiesWithoutThePrefix(benchmark::State& state) {
  Setup& s = setup();
  const std::uint16_t port = s.proxy.port();
  constexpr std::size_t kCallers = 64, kBody = 16u << 20;
  static const std::vector<char> piece(64 * 1024, 'x');
  const long rss_start = bench_usage::rss_kib();
  bench_usage::reset_peak_rss();
  std::atomic<int> refused{0};
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        vorn::UniqueFd socket = loopback_socket();
        const sockaddr_in address = loopback_address(port);
        // A proxy that stops reading or never answers fails the caller instead of hanging the bench.
        const timeval patience{kPatienceMs / 1000, 0};
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
        const std::string head = "POST /" + std::string(32, '0') + "/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port) + "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
        bool sending = send_all(socket.get(), head);
        for (std::size_t sent = 0; sending && sent < kBody; sent += piece.size())
          sending = send_all(socket.get(), std::string_view(piece.data(), piece.size()));
        std::string answer;
        char chunk[4096];
        for (ssize_t n; (n = ::recv(socket.get(), chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
        if (answer.starts_with("HTTP/1.1 404")) ++refused;
      });
    }
    for (auto& c : callers) c.join();
  }
  state.counters["peak_rss_above_start_mib"] = static_cast<double>(bench_usage::peak_rss_kib() - rss_start) / 1024;
  state.counters["refused_404"] = refused.load();
}

BENCHMARK(BM_ChunkDirect)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkThroughProxy)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BulkDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BulkThroughProxy)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BulkProxyOverDirect)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_AbortBeforeAnswer)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AbortMidAnswer)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProxyBodiesWithoutThePrefix)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
