// How long ending a process tree takes, alone and with other ends at the same
// time (quitting ends every session together), beside a child of ours that
// belongs to no tree and has an empty environment. The time is from the
// first end's start until every tree has ended.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "support/escaping_processes.hpp"

namespace {

using namespace std::chrono_literals;

using vorn::testing::wait_until_sleeping;

void BM_EndTrees(benchmark::State& state) {
  const auto at_once = static_cast<std::size_t>(state.range(0));
  (void)vorn::become_child_subreaper();
  const pid_t bare = vorn::testing::sleep_without_environment("1000");
  wait_until_sleeping(bare);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<vorn::Process> trees;
    for (std::size_t i = 0; i < at_once; ++i) {
      auto tree = vorn::Process::spawn({.program = "/usr/bin/env", .args = {"-i", "/bin/sleep", "1000"}});
      if (!tree) {
        state.SkipWithError(tree.error().c_str());
        break;
      }
      wait_until_sleeping(tree->pid());
      trees.push_back(std::move(*tree));
    }
    state.ResumeTiming();
    std::vector<std::thread> enders;
    for (const auto& tree : trees)
      enders.emplace_back([pid = tree.pid()] { vorn::end_process_tree(pid, [](std::string_view) { return false; }, 2s); });
    for (auto& ender : enders) ender.join();
    state.PauseTiming();
    for (auto& tree : trees) tree.wait();
    state.ResumeTiming();
  }
  ::kill(bare, SIGKILL);
  ::waitpid(bare, nullptr, 0);
}
BENCHMARK(BM_EndTrees)->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
