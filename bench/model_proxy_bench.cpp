// What the local model proxy adds: the time one streamed chunk takes from the
// upstream to the client through the proxy against straight from the
// upstream (the median per chunk is reported as "median_us"), and the
// throughput of a large answer through the proxy against direct, apart and in
// alternating pairs. Then the proxy under load from a caller without its
// secret: 64 bodies of 16 MB sent at once to other paths (the peak memory
// above the start).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "net/http_client.hpp"
#include "process_usage.hpp"
#include "net/loopback_server.hpp"
#include "session/model_proxy.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBulkBytes = 64u << 20;
constexpr std::size_t kBulkWrite = 64u << 10;

// An upstream with a stream that writes one chunk each time it is told to,
// and a bulk answer.
struct Upstream {
  std::mutex mutex;
  std::condition_variable wake;
  int pending = 0;
  int generation = 0;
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
      // Only the newest stream answers: an earlier client has gone. The
      // stream is the newest from before its head goes out: a client that
      // has its head may ask for a chunk at once, and an earlier stream
      // still waiting must not take it (it would go to a closed socket).
      int mine;
      {
        std::lock_guard lock(mutex);
        mine = ++generation;
      }
      wake.notify_all();
      r.stream = [this, mine](vorn::BodyWriter& out) {
        for (;;) {
          std::unique_lock lock(mutex);
          wake.wait(lock, [&] { return pending > 0 || closing || generation != mine; });
          if (closing || generation != mine) return;
          --pending;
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
  void send_one() {
    {
      std::lock_guard lock(mutex);
      ++pending;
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
  std::thread reader([&] {
    vorn::HttpRequest request;
    request.method = "POST";
    request.url = s.url(through_proxy, "/chat/completions");
    request.body = "{}";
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
  // A chunk lost on its way would otherwise leave the bench waiting for ever.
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
      s.upstream.send_one();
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
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
        const std::string head = "POST /" + std::string(32, '0') + "/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port) + "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
        boost::system::error_code ec;
        boost::asio::write(socket, boost::asio::buffer(head), ec);
        for (std::size_t sent = 0; !ec && sent < kBody; sent += piece.size())
          boost::asio::write(socket, boost::asio::buffer(piece), ec);
        std::string answer;
        char chunk[4096];
        while (std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec)) answer.append(chunk, n);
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
BENCHMARK(BM_ProxyBodiesWithoutThePrefix)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
