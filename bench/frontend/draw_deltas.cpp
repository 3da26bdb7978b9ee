// Starts the program with the drawing benchmark's page in the real web view
// (run it under Xvfb: xvfb-run -a bench/frontend/bench_draw_deltas) and
// prints what the page measured: a streamed answer drawn as markdown against
// plain text, and the page's longest task while a large code block is highlighted.
#include <cstdio>

#include "harness.hpp"

int main() {
  using namespace std::chrono_literals;
  vorn::e2e::TestHome home;
  vorn::e2e::Program program(home);
  auto result = program.wait_report([](const vorn::Json& r) { return r.contains("bench"); }, 3600s);
  if (!result) {
    std::fprintf(stderr, "no result\n%s\n", program.output().c_str());
    return 1;
  }
  std::printf("%s\n", result->dump(2).c_str());
  return 0;
}
