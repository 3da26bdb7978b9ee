/*
 * Test doubles for the event sink, URL opener and desktop that store each call, which RecordingApp
 * bundles into an AppHandle with a system clock and a null third argument. Tests build a
 * CallContext as the main window or as a second window, run commands, and then read back what was
 * recorded in the shared objects.
 */
#pragma once
// An AppHandle whose desktop services record what commands asked of them.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/command.hpp"
#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "platform/desktop.hpp"
#include "platform/opener.hpp"

namespace vorn::test {

class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    // snapshot copies the list under the same lock, so a test reads a consistent copy while
    // commands keep emitting.
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, Json>> snapshot() const {
    std::lock_guard lock(mutex);
    return events;
  }
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

class RecordingOpener final : public Opener {
 public:
  Result<void> open_url(std::string_view url) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(url);
    // The URL is recorded even when `failure` is set, so tests see the attempted open as well as
    // the error.
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> opened;
  std::optional<std::string> failure;
};

class RecordingDesktop final : public Desktop {
 public:
  Result<void> notify(const std::string& title, const std::string& body) override {
    // Unlike the opener, a failing notify records no note.
    if (notify_failure) return std::unexpected(*notify_failure);
    notes.emplace_back(title, body);
    return {};
  }
  void set_badge(std::uint32_t count) override { badges.push_back(count); }
  void present_main_window() override { ++presented; }
  std::vector<std::pair<std::string, std::string>> notes;
  std::optional<std::string> notify_failure;
  std::vector<std::uint32_t> badges;
  int presented = 0;
};

struct RecordingApp {
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  AppHandle handle{events, opener, nullptr, desktop, std::make_shared<SystemClock>()};
  Caller main_window{"main", true};
  Caller other_window{"preview-1", true};
  CallContext call() const { return CallContext{main_window, handle}; }
  CallContext call_from_other() const { return CallContext{other_window, handle}; }
};

}  // namespace vorn::test
