// The event-stream intake: throughput on ordinary events, and one large event
// fed in small chunks against the same event in one chunk. The two large-event
// figures staying close shows the parser reads each byte once. BM_PlainLoop
// reads the same bytes in one piece with the same rules, byte by byte: the
// intake's throughput over it is the ratio to watch.
#include <benchmark/benchmark.h>

#include <string>

#include "portal/sse.hpp"

namespace {

// `count` events of `event_bytes` each; with `mixed`, the data is text of
// two- and four-byte characters among ASCII, as prose in most languages is.
std::string events_of(std::size_t event_bytes, std::size_t count, bool mixed = false) {
  std::string data;
  const std::string piece = mixed ? "caf\u00e9 \U0001F600 " : "x";
  while (data.size() + piece.size() <= event_bytes - 19) data += piece;
  data.append(event_bytes - 19 - data.size(), 'x');
  const std::string one = "event: step\ndata: " + data + "\n\n";
  std::string all;
  for (std::size_t i = 0; i < count; ++i) all += one;
  return all;
}

// The same rules in one plain pass over bytes that are all there: lossy
// UTF-8, lines ended by CR, LF or CR LF, "data" and "event" fields, blocks
// ended by an empty line. Returns the number of events.
std::size_t plain_loop(std::string_view bytes) {
  std::size_t events = 0;
  std::string line, event = "message", data;
  bool has_data = false;
  auto end_line = [&] {
    if (line.empty()) {
      if (has_data) ++events;
      benchmark::DoNotOptimize(data);
      event = "message";
      data.clear();
      has_data = false;
    } else if (line.front() != ':') {
      const auto colon = line.find(':');
      const std::string_view field = std::string_view(line).substr(0, colon);
      std::string_view value = colon == std::string::npos ? std::string_view{} : std::string_view(line).substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (field == "data") {
        if (has_data) data += '\n';
        data += value;
        has_data = true;
      } else if (field == "event") {
        event = value;
      }
    }
    line.clear();
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n' || c == '\r') {
      end_line();
      i += (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c < 0x80) {
      line += static_cast<char>(c);
      ++i;
      continue;
    }
    // A multi-byte character: lead, then continuations in the ranges UTF-8 allows.
    const std::size_t need = (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : (c >= 0xF0 && c <= 0xF4) ? 3 : 0;
    unsigned lower = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned upper = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    std::size_t length = 1;
    bool valid = need > 0;
    for (std::size_t k = 0; valid && k < need; ++k, ++length) {
      if (i + length >= bytes.size()) valid = false;
      else {
        const auto next = static_cast<unsigned char>(bytes[i + length]);
        if (next < lower || next > upper) valid = false;
      }
      if (!valid) break;
      lower = 0x80;
      upper = 0xBF;
    }
    if (valid) line.append(bytes.substr(i, length));
    else line += "\xEF\xBF\xBD";
    i += length;
  }
  return events;
}

void BM_PlainLoop_1KiBEvents(benchmark::State& state) {
  const std::string stream = events_of(1024, 1024, state.range(0) == 1);
  for (auto _ : state) benchmark::DoNotOptimize(plain_loop(stream));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_PlainLoop_1KiBEvents)->ArgName("mixed")->Arg(0)->Arg(1);

// Many 1 KiB events, in the chunk sizes a socket read gives.
void BM_FeedSseChunk_1KiBEvents(benchmark::State& state) {
  const std::string stream = events_of(1024, 1024, state.range(1) == 1);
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
BENCHMARK(BM_FeedSseChunk_1KiBEvents)->ArgNames({"chunk", "mixed"})->ArgsProduct({{64, 1024, 16 * 1024}, {0, 1}});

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

void BM_PlainLoop_8MiBEvent(benchmark::State& state) {
  const std::string stream = events_of(8 * 1024 * 1024, 1);
  for (auto _ : state) benchmark::DoNotOptimize(plain_loop(stream));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_PlainLoop_8MiBEvent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
