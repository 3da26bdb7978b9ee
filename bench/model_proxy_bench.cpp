// What the local model proxy adds: the time one streamed chunk takes from the
// upstream to the client through the proxy against straight from the
// upstream (the median per chunk is reported as "median_us"), and the
// throughput of a large answer through the proxy against direct.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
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
      r.stream = [this](vorn::BodyWriter& out) {
        // Only the newest stream answers: an earlier client has gone.
        int mine;
        {
          std::lock_guard lock(mutex);
          mine = ++generation;
        }
        wake.notify_all();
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
  {
    // The upstream's stream for this client runs once its head is here.
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return streaming; });
  }
  std::vector<double> samples;
  std::size_t want = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    s.upstream.send_one();
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return received > want; });
    want = received;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  stop.request_stop();
  reader.join();
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples.empty() ? 0 : samples[samples.size() / 2];
}

void bulk(benchmark::State& state, bool through_proxy) {
  Setup& s = setup();
  vorn::HttpClient client;
  for (auto _ : state) {
    vorn::HttpRequest request;
    request.url = s.url(through_proxy, "/models");
    request.timeout = std::chrono::minutes(5);
    std::size_t bytes = 0;
    vorn::HttpStreamHandlers handlers;
    handlers.on_body = [&](std::string_view chunk) {
      bytes += chunk.size();
      return true;
    };
    auto head = client.stream(request, handlers);
    if (!head || bytes != kBulkBytes) state.SkipWithError("the bulk answer did not arrive whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkBytes));
}

void BM_ChunkDirect(benchmark::State& state) { chunk_latency(state, false); }
void BM_ChunkThroughProxy(benchmark::State& state) { chunk_latency(state, true); }
void BM_BulkDirect(benchmark::State& state) { bulk(state, false); }
void BM_BulkThroughProxy(benchmark::State& state) { bulk(state, true); }

BENCHMARK(BM_ChunkDirect)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkThroughProxy)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BulkDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BulkThroughProxy)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
