// `yes` through the Files terminal of the real front end in the real window,
// against the same flood with no front end drawing it: the web process's peak
// resident memory, the median and worst wait of a command call meanwhile, the
// longest gap between frames and the time from Stop to the exit shown.
// Run it under Xvfb: xvfb-run -a bench/frontend/bench_terminal_flood [seconds]
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "harness.hpp"
#include "platform/process_tree.hpp"
#include "settings/settings.hpp"

namespace fs = std::filesystem;

namespace {

bool descends_from(pid_t pid, pid_t ancestor) {
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    auto entry = vorn::read_proc_stat(pid);
    if (!entry) return false;
    if (entry->ppid == ancestor) return true;
    pid = entry->ppid;
  }
  return false;
}

// The peak resident size (VmHWM, in KiB) of the program's web process.
std::optional<long> web_process_peak_kib(pid_t program) {
  for (const vorn::ProcEntry& process : vorn::scan_proc()) {
    const fs::path dir = fs::path("/proc") / std::to_string(process.pid);
    std::ifstream comm(dir / "comm");
    std::string command;
    std::getline(comm, command);
    if (command.rfind("WebKitWebProces", 0) != 0 || !descends_from(process.pid, program)) continue;
    std::ifstream status(dir / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

std::optional<vorn::Json> run(const std::string& mode, int seconds) {
  using namespace std::chrono_literals;
  vorn::e2e::TestHome home;
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  if (mode == "unmounted") std::ofstream(work / "unmounted");
  std::ofstream(work / ("seconds-" + std::to_string(seconds)));
  vorn::Settings settings;
  settings.folders = {{"6f1d8a52-8a1e-4c39-9d3f-0d5a3b1c2e01", fs::canonical(work).string(), "work"}};
  if (!vorn::save_settings(home.root() / "data" / "app.vorn.desktop" / "settings.json", settings)) return std::nullopt;

  vorn::e2e::Program program(home);
  auto result = program.wait_report([](const vorn::Json& r) { return r.contains("bench"); },
                                    std::chrono::seconds(seconds) + 240s);
  if (!result) {
    std::fprintf(stderr, "%s: no result\n%s\n", mode.c_str(), program.output().c_str());
    return std::nullopt;
  }
  if (auto peak = web_process_peak_kib(program.pid())) (*result)["web_process_peak_rss_mib"] = *peak / 1024.0;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  auto shown = run("mounted", seconds);
  auto bare = run("unmounted", seconds);
  if (!shown || !bare || shown->contains("failed") || bare->contains("failed")) {
    if (shown) std::printf("%s\n", shown->dump(2).c_str());
    if (bare) std::printf("%s\n", bare->dump(2).c_str());
    return 1;
  }
  vorn::Json ratios;
  for (const char* key : {"web_process_peak_rss_mib", "median_wait_ms", "worst_wait_ms"})
    if (shown->contains(key) && bare->contains(key) && (*bare)[key].get<double>() > 0)
      ratios[key] = (*shown)[key].get<double>() / (*bare)[key].get<double>();
  std::printf("%s\n", vorn::Json{{"mounted", *shown}, {"unmounted", *bare}, {"ratio_mounted_to_unmounted", ratios}}.dump(2).c_str());
  return 0;
}
