/*
 * Checks how StreamRegistry and StreamGate coordinate shutdown. closings() gives a value that
 * replace() compares against later abort_all() calls, so a stream read before a close cannot be
 * registered after it. replace() gives a gate per key and aborts any earlier gate for that key.
 * abort() on a gate waits for any send under way. The registry's destructor aborts its gates and
 * waits for the tasks started through it.
 */
#include "portal/stream_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vorn {
namespace {

using namespace std::chrono_literals;

TEST(StreamRegistry, AStreamOpenedWhileAllAreClosingDoesNotSurviveIt) {
  StreamRegistry registry;
  // Read before the close, registered after it: refused.
  const auto before = registry.closings();
  registry.abort_all();
  // replace returns nullptr when an abort_all happened after the closings value was read, and
  // nothing is added.
  EXPECT_EQ(registry.replace("a1", before), nullptr);
  EXPECT_EQ(registry.size(), 0u);

  // Registered before its task starts, so the close reaches it.
  auto gate = registry.replace("a1", registry.closings());
  ASSERT_NE(gate, nullptr);
  registry.abort_all();
  // After abort_all a gate reports its stop, and send() no longer runs its callback.
  EXPECT_TRUE(gate->stop_token().stop_requested());
  int sent = 0;
  gate->send([&] { ++sent; });
  EXPECT_EQ(sent, 0);
}

TEST(StreamRegistry, ReplacingAbortsTheOldStreamOfTheKeyOnly) {
  StreamRegistry registry;
  auto first = registry.replace("a1", registry.closings());
  auto other = registry.replace("a2", registry.closings());
  // Replacing "a1" stops only the first "a1" gate. size() counts keys, so two keys give 2.
  auto second = registry.replace("a1", registry.closings());
  EXPECT_TRUE(first->stop_token().stop_requested());
  EXPECT_FALSE(second->stop_token().stop_requested());
  EXPECT_FALSE(other->stop_token().stop_requested());
  EXPECT_EQ(registry.size(), 2u);
  // abort(key) returns true once and false on repeat, because the key is removed.
  EXPECT_TRUE(registry.abort("a1"));
  EXPECT_FALSE(registry.abort("a1"));
  EXPECT_TRUE(second->stop_token().stop_requested());
}

// An abort waits for a send under way, so nothing is sent once it returned.
TEST(StreamGate, AbortWaitsForASendUnderWay) {
  StreamGate gate;
  std::promise<void> entered, release;
  auto release_future = release.get_future();
  std::thread sender([&] {
    gate.send([&] {
      entered.set_value();
      release_future.wait();
    });
  });
  // Waiting on entered makes sure the send is under way before the abort starts.
  entered.get_future().wait();
  std::atomic<bool> aborted{false};
  std::thread aborter([&] {
    gate.abort();
    aborted = true;
  });
  // The 100 ms sleep gives abort time to return early if it did not wait; aborted must still be
  // false.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(aborted.load());
  release.set_value();
  aborter.join();
  sender.join();
  EXPECT_TRUE(aborted.load());
}

// Leaving the scope destroys the registry. The task loops until its gate stops, so ended can only
// be true if the destructor both aborted the gate and joined the task.
TEST(StreamRegistry, GoingAwayAbortsAndWaitsForItsTasks) {
  std::atomic<bool> ended{false};
  {
    StreamRegistry registry;
    auto gate = registry.replace("a1", registry.closings());
    registry.start([gate, &ended] {
      while (!gate->stop_token().stop_requested()) std::this_thread::sleep_for(5ms);
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace vorn
