// The event-stream intake: throughput on ordinary events, and one large event
// fed in small chunks against the same event in one chunk. The two large-event
// figures staying close shows the parser reads each byte once.
#include <benchmark/benchmark.h>

#include <string>

#include "portal/sse.hpp"

namespace {

std::string events_of(std::size_t event_bytes, std::size_t count) {
  const std::string one = "event: step\ndata: " + std::string(event_bytes - 19, 'x') + "\n\n";
  std::string all;
  for (std::size_t i = 0; i < count; ++i) all += one;
  return all;
}

// Many 1 KiB events, in the chunk sizes a socket read gives.
void BM_FeedSseChunk_1KiBEvents(benchmark::State& state) {
  const std::string stream = events_of(1024, 1024);
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    vorn::SseReadState reading;
    std::size_t events = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk)
      events += vorn::feed_sse_chunk(reading, std::string_view(stream).substr(at, chunk)).size();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FeedSseChunk_1KiBEvents)->Arg(1024)->Arg(16 * 1024);

// One 8 MiB event, in 64-byte chunks or in one.
void BM_FeedSseChunk_8MiBEvent(benchmark::State& state) {
  const std::string stream = events_of(8 * 1024 * 1024, 1);
  const std::size_t chunk = state.range(0) == 0 ? stream.size() : static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    vorn::SseReadState reading;
    std::size_t events = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk)
      events += vorn::feed_sse_chunk(reading, std::string_view(stream).substr(at, chunk)).size();
    if (events != 1) {
      state.SkipWithError("the event did not come out once");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FeedSseChunk_8MiBEvent)->Arg(64)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
