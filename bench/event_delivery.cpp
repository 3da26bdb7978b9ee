// UI events through the real shell into a real web view (needs an X display:
// run under xvfb-run). Figures:
//   EventsToPage      events per second that reach the page's listener;
//   CommandDuringBurst the wait of one command call, from the page, while a
//                      burst of 20,000 events is on its way;
//   YesInTheTerminal  `yes` streaming for a few seconds: the program's peak
//                      RSS, the bytes per second shown, the longest wait of
//                      a command call meanwhile.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../tests/e2e/view_driver.hpp"
#include "context/app_context.hpp"
#include "context/live_frame.hpp"
#include "shell/shell.hpp"
#include "workspace/terminal.hpp"

namespace vorn::shell {
namespace {

using namespace std::chrono_literals;

Shell* shell = nullptr;
WebKitWebView* page = nullptr;

// The page counts what arrives and keeps nothing; it also sums the time its
// event module spends on the batches.
constexpr const char* kListener = R"JS(
  let batchStart = 0;
  document.addEventListener("vorn:events", () => (batchStart = performance.now()));
  const { listen } = await import("./assets/event.js");
  document.addEventListener("vorn:events", () => {
    window.seen.page_ms += performance.now() - batchStart;
    window.seen.batches++;
  });
  const { invoke } = await import("./assets/core.js");
  window.seen = { events: 0, bytes: 0, exit: false, batches: 0, page_ms: 0 };
  await listen("session-event", () => window.seen.events++);
  await listen("terminal-event", ({ payload }) => {
    if (payload.type === "exit") window.seen.exit = true;
    else window.seen.bytes += payload.data.length;
  });
  window.timedCall = async () => {
    const start = performance.now();
    await invoke("page_frame_live", { live: false });
    return performance.now() - start;
  };
  return "listening";)JS";

// Pumps the main loop, looking at the page's count only now and then: each look is a page round trip.
bool pump_until_seen(const std::function<bool()>& done, std::chrono::milliseconds timeout = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    drive::pump_until([] { return false; }, 10ms);
  }
  return false;
}

Json seen() { return parse_json(drive::run_js(page, "return JSON.stringify(window.seen);", nullptr, 60s)).value_or(Json()); }

void reset_page() {
  drive::run_js(page, "window.seen = { events: 0, bytes: 0, exit: false, batches: 0, page_ms: 0 }; return 'ok';");
}

// The command wait from the page's side, in milliseconds.
double timed_call() { return std::stod(drive::run_js(page, "return String(await window.timedCall());", nullptr, 60s)); }

// A turn's events as a runner emits them, from a reader thread that may
// wait. One envelope, built once: what is measured is the delivery, not the
// building of payloads.
std::thread burst(int events, std::atomic<bool>& done) {
  return std::thread([events, &done] {
    std::stop_source stop;
    EmitWaitScope waits(stop.get_token());
    const Json envelope{{"v", 1},
                        {"session_id", "0b7e3c52-5d4f-4e37-9a3c-1f2d3e4f5a6b"},
                        {"seq", 1},
                        {"ts", 1700000000000},
                        {"source", "codex"},
                        {"event", {{"type", "message.delta"}, {"message_id", "m1"}, {"text", "a few words of an answer"}}}};
    for (int i = 0; i < events; ++i) shell->app().events->emit("session-event", envelope);
    done = true;
  });
}

void EventsToPage(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  for (auto _ : state) {
    reset_page();
    std::atomic<bool> done = false;
    auto reader = burst(events, done);
    pump_until_seen([&] { return done.load() && seen().value("events", 0) == events; });
    reader.join();
  }
  state.SetItemsProcessed(state.iterations() * events);
  // Of the last round: the script evaluations it took, and the page's own time in them.
  const Json last = seen();
  state.counters["batches"] = last.value("batches", 0);
  state.counters["page_ms"] = last.value("page_ms", 0.0);
}
BENCHMARK(EventsToPage)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void CommandDuringBurst(benchmark::State& state) {
  double total_wait = 0, worst = 0;
  for (auto _ : state) {
    reset_page();
    std::atomic<bool> done = false;
    auto reader = burst(20000, done);
    pump_until_seen([&] { return seen().value("events", 0) > 0; });
    const double wait = timed_call();
    total_wait += wait;
    worst = std::max(worst, wait);
    pump_until_seen([&] { return done.load() && seen().value("events", 0) == 20000; });
    reader.join();
  }
  state.counters["call_ms"] = total_wait / static_cast<double>(state.iterations());
  state.counters["call_ms_worst"] = worst;
}
BENCHMARK(CommandDuringBurst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

double status_mb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

// The web engine's page process: our child of that name.
pid_t web_process() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.find("(WebKitWebProces") == std::string::npos) continue;
    const auto close = line.rfind(')');
    int ppid = 0;
    char status = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &status, &ppid) == 2 && ppid == ::getpid())
      return static_cast<pid_t>(std::stoi(entry.path().filename()));
  }
  return 0;
}

void YesInTheTerminal(benchmark::State& state) {
  const auto seconds = std::chrono::seconds(state.range(0));
  double bytes = 0, worst_call = 0, rss_before = 0;
  for (auto _ : state) {
    reset_page();
    rss_before = status_mb(::getpid(), "VmRSS");
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts over here
    auto terminals = std::make_shared<TerminalRegistry>();
    const Folder folder{.id = "f", .path = std::filesystem::temp_directory_path().string(), .name = "tmp"};
    auto id = start_terminal(terminals, shell->app().events, folder, "yes");
    if (!id) return state.SkipWithError(id.error().c_str());
    const auto end = std::chrono::steady_clock::now() + seconds;
    while (std::chrono::steady_clock::now() < end) {
      drive::pump_until([] { return false; }, 250ms);
      worst_call = std::max(worst_call, timed_call());
    }
    stop_terminal(*terminals, *id);
    pump_until_seen([] { return seen().value("exit", false); });
    bytes = seen().value("bytes", 0.0);
  }
  state.counters["peak_rss_mb"] = status_mb(::getpid(), "VmHWM");
  state.counters["rss_before_mb"] = rss_before;
  state.counters["web_rss_mb"] = status_mb(web_process(), "VmRSS");
  state.counters["shown_mb_per_s"] = bytes / (1 << 20) / static_cast<double>(seconds.count());
  state.counters["call_ms_worst"] = worst_call;
}
BENCHMARK(YesInTheTerminal)->Arg(10)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace vorn::shell

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "needs an X display (run under xvfb-run)\n");
    return 1;
  }
  using namespace vorn::shell;
  auto context = vorn::build_app_context(vorn::EmbeddedAssetTable(vorn::packed_assets()));
  if (!context) return 1;
  shell = new Shell(std::move(*context), ShellOptions{});
  GtkWidget* window = gtk_offscreen_window_new();
  page = shell->create_web_view("main", GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(page));
  gtk_widget_show_all(window);
  if (!drive::load(page, "vornapp://localhost/blank.html") || drive::run_js(page, kListener) != "listening") {
    std::fprintf(stderr, "the page did not start\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::_exit(0);  // the web engine's threads need no orderly end
}
