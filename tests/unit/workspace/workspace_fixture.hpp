/*
 * Sets up a fresh AppState whose settings list one working folder inside a temporary root, then
 * builds a real Dispatcher over it so tests can issue commands by name and inspect the results and
 * the events recorded by the sink. error_of reads the message of a result that was expected to
 * fail.
 */
#pragma once
// A temporary working folder saved in a fresh AppState, driven through the real dispatcher.
#include "support/temp_dir.hpp"
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/dispatcher.hpp"
#include "core/codec.hpp"
#include "support/invoke.hpp"
#include "support/recording_sink.hpp"

namespace vorn::testing {

namespace fs = std::filesystem;

// Records a test failure, showing the unexpected value, when the result succeeded, and returns an
// empty string in that case.
inline std::string error_of(const CommandResult& r) {
  EXPECT_FALSE(r.has_value()) << (r.has_value() ? r->dump() : "");
  return r.has_value() ? "" : r.error().message();
}

// `root` holds settings.json and `work`, the saved working folder, with id kFolderId.
class WorkspaceTest : public ::testing::Test {
 protected:
  static constexpr const char* kFolderId = "f-1";
  TempDir root;
  // Depends on root being declared first, since member initializers run in declaration order.
  fs::path work = root.path() / "work";
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  // Events the dispatcher emits go to sink, which is how tests observe them.
  AppHandle app{.events = sink};
  std::unique_ptr<Dispatcher> dispatcher;

  void SetUp() override {
    fs::create_directories(work);
    // Points under root/data, which this setup does not create.
    st->settings_path = root.path() / "data" / "settings.json";
    st->terminals = std::make_shared<TerminalRegistry>();
    st->settings.value.folders.push_back(Folder{kFolderId, work.string(), "work"});
    make_dispatcher();
  }
  // Can be called again to rebuild the dispatcher over the same st.
  void make_dispatcher() {
    dispatcher = std::make_unique<Dispatcher>(app, pool);
    dispatcher->set_state(st);
  }
  CommandResult call(const std::string& command, Json args, const std::string& window = "main") {
    return invoke(*dispatcher, command, std::move(args), window);
  }
};

}  // namespace vorn::testing
