// Replays a large recorded stream (the golden fixtures repeated to about
// 32 MB) through each agent's output translator; one repetition is one turn
// with a fresh adapter, as the runner does.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "session/agent_adapter.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::AgentKind;

// 32 MiB, that is 33,554,432 bytes.
constexpr std::size_t stream_bytes = 32u << 20;

struct Stream {
  std::vector<std::string> turn;  // the lines of one recorded turn
  std::size_t turn_bytes = 0;
  std::size_t repetitions = 0;
};

Stream load(AgentKind kind) {
  Stream stream;
  // VORN_FIXTURES_DIR comes from the build, with one subfolder named after each agent kind.
  fs::path folder = fs::path(VORN_FIXTURES_DIR) / std::string(vorn::agent_kind_name(kind));
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    // Names ending in .events.jsonl also end in .jsonl, so the second test is what excludes them.
    if (!name.ends_with(".jsonl") || name.ends_with(".events.jsonl")) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // The +1 counts the newline that getline strips.
      stream.turn_bytes += line.size() + 1;
      stream.turn.push_back(std::move(line));
    }
  }
  // Rounds up: a 100,000-byte turn gives 336 repetitions. With no bytes, repetitions stays 0.
  if (stream.turn_bytes > 0) stream.repetitions = (stream_bytes + stream.turn_bytes - 1) / stream.turn_bytes;
  return stream;
}

void translate_stream(benchmark::State& state, AgentKind kind) {
  const Stream stream = load(kind);
  if (stream.turn.empty()) {
    state.SkipWithError("no fixtures");
    return;
  }
  const std::vector<std::string> roots = {"/home/dev/site"};
  std::size_t events = 0;
  for (auto _ : state) {
    for (std::size_t r = 0; r < stream.repetitions; ++r) {
      // Each repetition gets a fresh adapter, so state from one turn never carries into the next.
      auto adapter = vorn::make_agent_adapter(kind, roots);
      for (const auto& line : stream.turn) {
        auto out = adapter->translate_line(line);
        events += out.size();
        benchmark::DoNotOptimize(out);
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.repetitions * stream.turn_bytes));
  // events adds up over every iteration, and kIsRate divides it by the run time to give events per
  // second.
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["stream_MB"] = static_cast<double>(stream.repetitions * stream.turn_bytes) / 1e6;
}

void BM_ClaudeTranslator(benchmark::State& state) { translate_stream(state, AgentKind::claude); }
void BM_CodexTranslator(benchmark::State& state) { translate_stream(state, AgentKind::codex); }
void BM_OpenCodeTranslator(benchmark::State& state) { translate_stream(state, AgentKind::opencode); }

BENCHMARK(BM_ClaudeTranslator)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CodexTranslator)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenCodeTranslator)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
