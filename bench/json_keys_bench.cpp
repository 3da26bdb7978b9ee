// Reading an object of 160,000 keys against reading one array that holds the
// same keys and values, in each JSON reader. A reader whose time per key does
// not grow with the object's size keeps the two close: the `ratio` counter is
// object time over array time. The two readings alternate within one loop so
// that both meet the same state of the allocator (a run of one shape after
// the other measures mostly whether the heap was already grown).
//
// Then an object of 160,000 keys chosen to share one value of std::hash (the
// readers' index hashed with it, under a fixed seed) against one of as many
// random keys of the same length and alphabet: `ratio` is colliding time over
// random time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

using Clock = std::chrono::steady_clock;

// Reads `first` and `second` with `reader` in turn in every iteration, and
// reports each one's time as "<name>_ms" and first over second as `ratio`.
void time_against(benchmark::State& state, Reader reader, const std::string& first, const char* first_name,
                  const std::string& second, const char* second_name) {
  Clock::duration first_time{}, second_time{};
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool first_read = read(reader, first);
    const auto middle = Clock::now();
    const bool second_read = read(reader, second);
    second_time += Clock::now() - middle;
    first_time += middle - start;
    if (!first_read || !second_read) {
      state.SkipWithError("the text did not read");
      return;
    }
  }
  const auto ms = [&](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
  };
  state.counters[std::string(first_name) + "_ms"] = ms(first_time);
  state.counters[std::string(second_name) + "_ms"] = ms(second_time);
  state.counters["ratio"] = ms(first_time) / ms(second_time);
  static const char* const names[] = {"parse_json", "parse_json_strict", "parse_record"};
  state.SetLabel(names[reader]);
}

void BM_ObjectAgainstArray(benchmark::State& state) {
  const auto reader = static_cast<Reader>(state.range(0));
  const std::string object = keys_text(true);
  // The agent-line reader takes objects only: its array is wrapped in one.
  const std::string array = reader == kRecord ? "{\"all\":" + keys_text(false) + "}" : keys_text(false);
  time_against(state, reader, object, "object", array, "array");
}
BENCHMARK(BM_ObjectAgainstArray)->DenseRange(kLenient, kRecord)->Unit(benchmark::kMillisecond);

// Keys of 16 bytes: eight letters or digits, then eight ASCII bytes (control
// characters written as escapes).
constexpr std::string_view kLetters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// libstdc++'s std::hash of 16 bytes on 64 bits: the seed is fixed, and each
// step (multiply by an odd number, xor with the value shifted by 47) can be
// undone. So for any first half there is exactly one second half that brings
// the state to a chosen value before the final mixing; one in 256 of those is
// ASCII.
std::vector<std::string> colliding_keys(std::size_t count) {
  constexpr std::uint64_t mul = 0xc6a4a7935bd1e995ULL;
  std::uint64_t inverse = mul;  // Newton's iteration for the inverse modulo 2^64
  for (int i = 0; i < 5; ++i) inverse *= 2 - mul * inverse;
  const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };  // its own inverse
  const auto load = [](const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
  };
  const std::uint64_t start = 0xc70f6907ULL ^ (16 * mul);
  const std::uint64_t target_before_last = 0x0123456789abcdefULL * inverse;
  std::vector<std::string> keys;
  keys.reserve(count);
  std::string key(16, ' ');
  for (std::uint64_t n = 0; keys.size() < count; ++n) {
    std::uint64_t digits = n;
    for (std::size_t i = 0; i < 8; ++i, digits /= kLetters.size()) key[i] = kLetters[digits % kLetters.size()];
    const std::uint64_t first = shift_mix(load(key.data()) * mul) * mul;
    const std::uint64_t after_first = (start ^ first) * mul;
    const std::uint64_t second = shift_mix((target_before_last ^ after_first) * inverse) * inverse;
    if (second & 0x8080808080808080ULL) continue;
    for (std::size_t i = 0; i < 8; ++i) key[8 + i] = static_cast<char>(second >> (8 * i));
    keys.push_back(key);
  }
  return keys;
}

std::vector<std::string> random_keys(std::size_t count) {
  std::mt19937_64 random(42);
  std::vector<std::string> keys(count, std::string(16, ' '));
  for (auto& key : keys) {
    for (std::size_t i = 0; i < 8; ++i) key[i] = kLetters[random() % kLetters.size()];
    for (std::size_t i = 8; i < 16; ++i) key[i] = static_cast<char>(random() % 0x80);
  }
  return keys;
}

std::string object_of(const std::vector<std::string>& keys) {
  std::string text = "{";
  char escape[8];
  for (std::size_t i = 0; i < keys.size(); ++i) {
    text += '"';
    for (char c : keys[i]) {
      if (c == '"' || c == '\\') {
        text += '\\';
        text += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
        text += escape;
      } else {
        text += c;
      }
    }
    text += "\":" + std::to_string(i) + ",";
  }
  text.back() = '}';
  return text;
}

// The two objects, made once for every reader; empty when the keys do not
// share one hash (this library's std::hash is not the one they were made for).
struct KeyTexts {
  std::string crafted, random;
};
const KeyTexts& key_texts() {
  static const KeyTexts texts = [] {
    const std::vector<std::string> colliding = colliding_keys(kKeys);
    const std::size_t shared = std::hash<std::string_view>{}(colliding.front());
    for (const auto& key : colliding)
      if (std::hash<std::string_view>{}(key) != shared) return KeyTexts{};
    return KeyTexts{object_of(colliding), object_of(random_keys(kKeys))};
  }();
  return texts;
}

void BM_CollidingAgainstRandomKeys(benchmark::State& state) {
  const auto reader = static_cast<Reader>(state.range(0));
  const std::string& crafted = key_texts().crafted;
  const std::string& random = key_texts().random;
  if (crafted.empty()) {
    state.SkipWithError("the keys do not share one hash: this is not the hash they were made for");
    return;
  }
  time_against(state, reader, crafted, "colliding", random, "random");
}
BENCHMARK(BM_CollidingAgainstRandomKeys)->DenseRange(kLenient, kRecord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
