// Starts the program with the drawing benchmark's page in the real web view
// (run it under Xvfb: xvfb-run -a bench/frontend/bench_draw_deltas) and
// prints what the page measured: a streamed answer drawn as markdown against
// plain text, the page's longest task while a large code block is highlighted,
// and each block kind's figures as they come (on standard error).
#include <cstdio>

#include "harness.hpp"

int main() {
  using namespace std::chrono_literals;
  vorn::e2e::TestHome home;
  vorn::e2e::Program program(home);
  for (int seq = 1;; ++seq) {
    auto result = program.wait_report(
        [seq](const vorn::Json& r) { return r.contains("bench") || (r.contains("kind") && r.value("seq", 0) == seq); }, 3600s);
    if (!result) {
      std::fprintf(stderr, "no result\n%s\n", program.output().c_str());
      return 1;
    }
    if (result->contains("bench")) {
      std::printf("%s\n", result->dump(2).c_str());
      return 0;
    }
    std::fprintf(stderr, "%s\n", result->dump().c_str());
  }
}
