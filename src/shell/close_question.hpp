#pragma once
// Closing the main window (its close button, Alt+F4, the menu's Quit) first
// asks the page whether it holds unsaved work. The page answers "asking" (it
// puts the question to the person, who may keep the window) or "close". A
// page that does not answer in time, or does not listen at all, does not keep
// the window open.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn::shell {

class Shell;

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
  void close_now();
  void stop_timer();

  Shell& shell_;
  std::chrono::milliseconds answer_within_;
  GtkWindow* window_ = nullptr;
  std::int64_t asked_ = 0;  // the newest question's id
  bool allowed_ = false;
  guint timer_ = 0;
};

}  // namespace vorn::shell
