/*
 * Gives each session integration test a temporary root holding a work folder, a second folder and
 * a home folder, plus a fresh AppState wired to a Dispatcher, and a process-wide folder of
 * symlinks to FAKE_AGENT placed first on PATH. Tests write a per-agent script file for the fake
 * agent to follow, start turns through the dispatcher's "session_start" command, then poll the
 * RecordingSink for the session's envelopes and read the record file the fake wrote about its
 * argv, stdin, cwd and environment. agent_bin() must run before any search path is built, which
 * SetUpTestSuite ensures. SetUp clears each agent's leftover files, and TearDown stops every
 * session before deleting the root.
 */
#pragma once
// A saved working folder, a fresh AppState and the fake agents on the search
// path, driven through the real dispatcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "session/agent_search.hpp"
#include "support/fake_stores.hpp"
#include "support/invoke.hpp"
#include "support/recording_sink.hpp"

namespace vorn::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// mkdtemp replaces the six X's with a unique suffix and creates the folder. canonical resolves any
// symlinks in the temp path, so later comparisons against paths the agents record, such as their
// cwd, use the same resolved form.
inline fs::path make_temp_dir(const char* stem) {
  std::string templ = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  return fs::canonical(::mkdtemp(templ.data()));
}

// Parent folders are created first, and trunc means the file ends up holding exactly `text`.
// Binary mode writes the bytes unchanged.
inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// If the file is missing, the stream fails to open, the iterator starts at end and the result is
// an empty string.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder of this test process's fake agents. It is put first on PATH
// before the search path is built (once per process), so the fakes win.
inline const fs::path& agent_bin() {
  // The function-local static runs this lambda once per process, and C++ makes that initialization
  // thread-safe. All three names are symlinks to the same FAKE_AGENT binary.
  static const fs::path dir = [] {
    fs::path d = make_temp_dir("vorn-agents");
    for (const char* name : {"claude", "codex", "opencode"}) fs::create_symlink(FAKE_AGENT, d / name);
    // Falls back to /usr/bin:/bin when PATH is unset, so the fakes are still found first.
    std::string path = d.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    // Variables an agent must never inherit.
    ::setenv("CLAUDECODE", "1", 1);
    ::setenv("VORN_UPDATER_PRIVATE_KEY", "secret", 1);
    // Setting these in the test process lets the turn tests check that the agent's recorded
    // environment lacks them.
    return d;
  }();
  return dir;
}

// kill with signal 0 sends nothing and only checks that the pid can be signalled, so a failure
// counts as gone. Otherwise the state letter is read from /proc/<pid>/stat, which makes this
// Linux-only.
inline bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie waiting for its reaper is gone as far as work goes.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  // The command name in stat is wrapped in parentheses and may itself contain ')', so the last ')'
  // is used. The state letter sits two characters after it: in "12 (a) b) Z 1", the last ')' is
  // followed by " Z". An unreadable stat file gives empty content and false.
  auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

// The field initializers run in declaration order, so root must stay above work and home, which
// are built from it. Every test gets a new root and new shared objects.
class SessionTest : public ::testing::Test {
 protected:
  static constexpr const char* kFolderId = "f-1";
  static constexpr const char* kOtherFolderId = "f-2";
  fs::path root = make_temp_dir("vorn-session");
  fs::path work = root / "work";
  fs::path home = root / "home";
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::shared_ptr<test::MemoryKeyStore> keys = std::make_shared<test::MemoryKeyStore>();
  // All events the app emits go to `sink`, which is what envelopes() reads.
  AppHandle app{.events = sink};
  std::unique_ptr<Dispatcher> dispatcher;

  static void SetUpTestSuite() { agent_bin(); }

  // The state's paths, registries and folders are filled in before set_state hands the state to
  // the dispatcher.
  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(root / "other");
    fs::create_directories(home);
    st->settings_path = root / "data" / "settings.json";
    st->cache_dir = root / "cache";
    st->sessions = std::make_shared<SessionRegistry>(home);
    st->terminals = std::make_shared<TerminalRegistry>();
    st->key_store = keys;
    // Two folders are registered under kFolderId and kOtherFolderId, so tests can check that a
    // session refuses to cross folders.
    st->settings.value.folders.push_back(Folder{kFolderId, work.string(), "work"});
    st->settings.value.folders.push_back(Folder{kOtherFolderId, (root / "other").string(), "other"});
    dispatcher = std::make_unique<Dispatcher>(app, pool);
    dispatcher->set_state(st);
    // agent_bin() is shared by every test in the process, so scripts, records and grandchild pid
    // files from an earlier test are removed here. Otherwise a stale record could pass for this
    // test's agent.
    for (const char* name : {"claude", "codex", "opencode"}) {
      fs::remove(agent_bin() / (std::string(name) + ".script"));
      fs::remove(agent_bin() / (std::string(name) + ".record.json"));
      fs::remove(agent_bin() / (std::string(name) + ".grandchild"));
    }
  }

  void TearDown() override {
    // Sessions are stopped before the root is deleted so no agent keeps running in a removed
    // folder.
    stop_all_sessions(*st->sessions);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside TearDown.
    fs::remove_all(root, ec);
  }

  CommandResult call(const std::string& command, Json args, const std::string& window = "main") {
    return invoke(*dispatcher, command, std::move(args), window);
  }

  // Expects the call to fail. On an unexpected success it records the failure, dumping the answer,
  // and returns "" so the caller's comparison fails too.
  std::string error_of_call(const std::string& command, Json args, const std::string& window = "main") {
    auto answer = call(command, std::move(args), window);
    EXPECT_FALSE(answer.has_value()) << (answer ? answer->dump() : "");
    return answer ? "" : answer.error().message();
  }

  // Replaces the file whole, so an agent still reading the last one keeps it.
  static void script(const std::string& agent, const std::vector<std::string>& lines) {
    // Every line, the last one included, ends with "\n". An empty list gives an empty script file.
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_text(agent_bin() / (agent + ".script.new"), text);
    // The rename swaps the new file in under the name the fake agent reads.
    fs::rename(agent_bin() / (agent + ".script.new"), agent_bin() / (agent + ".script"));
  }

  static Json record(const std::string& agent) {
    // Throws if the fake has not written its record yet, so callers wait for a point where the
    // agent has surely run.
    return Json::parse(read_text(agent_bin() / (agent + ".record.json")));
  }

  // Starts a turn and gives the session id (fails the test otherwise).
  std::string start(Json args) {
    // folder_id and mode are filled in only when absent, so tests can override either one.
    if (!args.contains("folder_id")) args["folder_id"] = kFolderId;
    if (!args.contains("mode")) args["mode"] = "build";
    auto answer = call("session_start", {{"args", args}});
    EXPECT_TRUE(answer.has_value() && answer->is_string()) << (answer ? answer->dump() : answer.error().message());
    // Returns "" when the start failed or answered with something other than a string, after the
    // EXPECT above has recorded why.
    return answer && answer->is_string() ? answer->get<std::string>() : "";
  }

  std::string start_error(Json args) {
    if (!args.contains("folder_id")) args["folder_id"] = kFolderId;
    if (!args.contains("mode")) args["mode"] = "build";
    auto answer = call("session_start", {{"args", args}});
    EXPECT_FALSE(answer.has_value()) << (answer ? answer->dump() : "");
    return answer ? "" : answer.error().message();
  }

  // The session's envelopes so far.
  std::vector<Json> envelopes(const std::string& id) const {
    std::vector<Json> mine;
    for (const auto& e : sink->events()) {
      EXPECT_EQ(e.name, "session-event");
      if (e.payload["session_id"] == id) mine.push_back(e.payload);
    }
    return mine;
  }

  static std::size_t count_type(const std::vector<Json>& list, std::string_view type) {
    std::size_t n = 0;
    for (const auto& e : list)
      if (e["event"]["type"] == type) ++n;
    return n;
  }

  // Waits until the session's envelopes hold an event of `type` `count` times.
  std::vector<Json> wait_for(const std::string& id, std::string_view type, std::size_t count = 1) const {
    // Polls every 5 ms for up to 20 s. On success it returns all of the session's envelopes so
    // far, not just those up to the match.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto mine = envelopes(id);
      if (count_type(mine, type) >= count) return mine;
      std::this_thread::sleep_for(5ms);
    }
    // On timeout the failure is recorded but the envelopes are still returned, so the caller's
    // checks run and show what did arrive.
    ADD_FAILURE() << "no " << type << " within 20 s";
    return envelopes(id);
  }

  std::vector<Json> wait_ended(const std::string& id, std::size_t turns = 1) const {
    // Each turn ends with exactly one "session.ended", so waiting for `turns` of them waits for
    // that many finished turns.
    return wait_for(id, "session.ended", turns);
  }

  // The bare events, in order.
  static std::vector<Json> events_of(const std::vector<Json>& list) {
    std::vector<Json> out;
    // Drops the envelope fields (v, session_id, seq, ts, source) and keeps only the inner event.
    for (const auto& e : list) out.push_back(e["event"]);
    return out;
  }
};

}  // namespace vorn::testing
