// Reading an object of 160,000 keys against reading one array that holds the
// same keys and values, in each JSON reader. A reader whose time per key does
// not grow with the object's size keeps the two close: the `ratio` counter is
// object time over array time. The two readings alternate within one loop so
// that both meet the same state of the allocator (a run of one shape after
// the other measures mostly whether the heap was already grown).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/json.hpp"
#include "session/adapters/record_parser.hpp"

namespace {

constexpr int kKeys = 160000;

// {"key0":0,"key1":"1",...} or ["key0",0,"key1","1",...], about 2.5 MB.
std::string keys_text(bool object) {
  std::string text = object ? "{" : "[";
  for (int i = 0; i < kKeys; ++i) {
    text += "\"key" + std::to_string(i) + (object ? "\":" : "\",");
    text += i % 2 ? std::to_string(i) : "\"" + std::to_string(i) + "\"";
    text += ',';
  }
  text.back() = object ? '}' : ']';
  return text;
}

enum Reader { kLenient, kStrict, kRecord };

bool read(Reader reader, const std::string& text) {
  switch (reader) {
    case kLenient: return vorn::parse_json(text).has_value();
    case kStrict: return vorn::parse_json_strict(text).has_value();
    case kRecord: return vorn::parse_record(text).has_value();
  }
  return false;
}

void BM_ObjectAgainstArray(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto reader = static_cast<Reader>(state.range(0));
  const std::string object = keys_text(true);
  // The agent-line reader takes objects only: its array is wrapped in one.
  const std::string array = reader == kRecord ? "{\"all\":" + keys_text(false) + "}" : keys_text(false);
  Clock::duration object_time{}, array_time{};
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool object_read = read(reader, object);
    const auto middle = Clock::now();
    const bool array_read = read(reader, array);
    array_time += Clock::now() - middle;
    object_time += middle - start;
    if (!object_read || !array_read) {
      state.SkipWithError("the text did not read");
      return;
    }
  }
  const auto ms = [&](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
  };
  state.counters["object_ms"] = ms(object_time);
  state.counters["array_ms"] = ms(array_time);
  state.counters["ratio"] = ms(object_time) / ms(array_time);
  static const char* const names[] = {"parse_json", "parse_json_strict", "parse_record"};
  state.SetLabel(names[reader]);
}
BENCHMARK(BM_ObjectAgainstArray)->DenseRange(kLenient, kRecord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
