#include "shell/close_question.hpp"

#include "app/command.hpp"
#include "core/event_sink.hpp"
#include "shell/shell.hpp"

namespace vorn::shell {
namespace {

constexpr const char* kEvent = "close-requested";

bool page_listens(const Shell& shell) {
  for (auto* view : shell.views_labelled("main")) {
    const ViewRecord* record = shell.view_record(view);
    if (!record) continue;
    auto listeners = record->listeners.find(kEvent);
    if (listeners != record->listeners.end() && !listeners->second.empty()) return true;
  }
  return false;
}

}  // namespace

CloseQuestion::~CloseQuestion() { stop_timer(); }

void CloseQuestion::stop_timer() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

bool CloseQuestion::hold(GtkWindow* window) {
  window_ = window;
  if (allowed_ || !shell_.app().events || !page_listens(shell_)) return false;
  const std::int64_t id = ++asked_;
  shell_.app().events->emit(kEvent, Json(id));
  stop_timer();
  timer_ = g_timeout_add(static_cast<guint>(answer_within_.count()), +[](gpointer data) -> gboolean {
    auto* self = static_cast<CloseQuestion*>(data);
    self->timer_ = 0;
    self->close_now();
    return G_SOURCE_REMOVE;
  }, this);
  return true;
}

void CloseQuestion::answered(std::int64_t id, const std::string& answer) {
  // "close" ends the program whichever question it answers: the person may
  // have pressed close again while the first question was open.
  if (asked_ == 0) return;
  if (answer == "close") return close_now();
  // The person is deciding: no time limit for them.
  if (answer == "asking" && id == asked_) stop_timer();
}

void CloseQuestion::close_now() {
  stop_timer();
  allowed_ = true;
  if (window_) gtk_window_close(window_);
}

}  // namespace vorn::shell
