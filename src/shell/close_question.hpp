#pragma once
// Closing the main window (its close button, Alt+F4, the menu's Quit) first
// asks the page: it knows what is unsaved, and is told in which folders a turn
// is running that has not answered yet. The page answers "asking" (it puts the
// question to the person), "keep" (the person kept the window) or "close". A
// page that does not answer in time is not taken for a yes: the person is
// asked natively whether to quit anyway, and the page's later answer still
// counts. With no page listening, a running turn is asked about natively.
// While a question is open and the running turns change, the page is told
// again ("update": it withdraws a question whose cause has gone, and closes),
// and the native question is put anew, or withdrawn and the window closed
// when it asked about running turns alone and none runs any more.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"

namespace vorn::shell {

class Shell;

// The names of the folders where a turn runs now and has not answered yet,
// each once: the name the person gave the folder, else the last part of its path.
std::vector<std::string> folders_with_running_turns(AppState& st);

class CloseQuestion {
 public:
  explicit CloseQuestion(Shell& shell, std::chrono::milliseconds answer_within = std::chrono::seconds(3))
      : shell_(shell), answer_within_(answer_within) {}
  ~CloseQuestion();
  CloseQuestion(const CloseQuestion&) = delete;
  CloseQuestion& operator=(const CloseQuestion&) = delete;

  // The window's "delete-event": true keeps the window for now.
  bool hold(GtkWindow* window);
  // The page's answer to question `id`.
  void answered(std::int64_t id, const std::string& answer);

 private:
  enum class Native { none, turns, not_answering };
  // Which native question is up: about running turns, or about a page that does not answer.
  void ask_natively(Native kind);
  void withdraw_dialog();
  void close_now();
  void stop_timer();
  std::vector<std::string> running_now() const;
  // Follows the registry's changes while the program runs.
  void watch_turns();
  void turns_may_have_changed();

  // Shared with the registry's watcher, which runs on other threads.
  struct Watch {
    CloseQuestion* owner;
    std::atomic<bool> queued{false};
  };

  Shell& shell_;
  std::chrono::milliseconds answer_within_;
  GtkWindow* window_ = nullptr;
  GtkWidget* dialog_ = nullptr;
  Native native_ = Native::none;
  std::vector<std::string> running_;  // as told with the newest question
  std::int64_t asked_ = 0;  // the newest question's id
  bool page_asking_ = false;  // the page's question is open: "asking" was its last answer
  bool allowed_ = false;
  guint timer_ = 0;
  std::shared_ptr<Watch> watch_;
  std::shared_ptr<SessionRegistry> watched_;
};

}  // namespace vorn::shell
