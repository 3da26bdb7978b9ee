#pragma once
// Closing the main window (its close button, Alt+F4, the menu's Quit) first
// asks the page: it knows what is unsaved, and is told in which folders a turn
// is running. The page answers "asking" (it puts the question to the person,
// who may keep the window) or "close". A page that does not answer in time is
// not taken for a yes: the person is asked natively whether to quit anyway,
// and the page's later answer still counts. With no page listening, a running
// turn is asked about natively.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.hpp"

namespace vorn::shell {

class Shell;

// The names of the folders where a turn runs now, each once: the name the
// person gave the folder, else the last part of its path.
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
  // The native question; its yes closes the window.
  void ask_natively(const std::string& question, const std::string& detail, const char* keep, const char* quit);
  void withdraw_dialog();
  void close_now();
  void stop_timer();

  Shell& shell_;
  std::chrono::milliseconds answer_within_;
  GtkWindow* window_ = nullptr;
  GtkWidget* dialog_ = nullptr;
  std::vector<std::string> running_;  // as told to the page with the newest question
  std::int64_t asked_ = 0;  // the newest question's id
  bool allowed_ = false;
  guint timer_ = 0;
};

}  // namespace vorn::shell
