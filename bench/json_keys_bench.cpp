// Reading an object of 160,000 keys against reading one array that holds the
// same keys and values, in each JSON reader. A reader whose time per key does
// not grow with the object's size keeps the two close (object/array ratio).
#include <benchmark/benchmark.h>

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

void BM_ReadKeys(benchmark::State& state) {
  const auto reader = static_cast<Reader>(state.range(0));
  const bool object = state.range(1) == 1;
  // The agent-line reader takes objects only: its array is wrapped in one.
  std::string text = keys_text(object);
  if (reader == kRecord && !object) text = "{\"all\":" + text + "}";
  for (auto _ : state) {
    bool read = false;
    if (reader == kLenient) read = vorn::parse_json(text).has_value();
    if (reader == kStrict) read = vorn::parse_json_strict(text).has_value();
    if (reader == kRecord) read = vorn::parse_record(text).has_value();
    if (!read) {
      state.SkipWithError("the text did not read");
      break;
    }
  }
  static const char* const names[] = {"parse_json", "parse_json_strict", "parse_record"};
  state.SetLabel(std::string(names[reader]) + (object ? " object" : " array"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadKeys)
    ->ArgsProduct({{kLenient, kStrict, kRecord}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
