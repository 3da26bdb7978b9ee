#include "shell/close_question.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "app/command.hpp"
#include "core/event_sink.hpp"
#include "shell/shell.hpp"

namespace vorn::shell {
namespace {

constexpr const char* kEvent = "close-requested";
// The native dialog's title, by which the window tests find it.
constexpr const char* kDialogTitle = "Quit Vorn";

bool page_listens(const Shell& shell) {
  for (auto* view : shell.views_labelled("main")) {
    const ViewRecord* record = shell.view_record(view);
    if (!record) continue;
    auto listeners = record->listeners.find(kEvent);
    if (listeners != record->listeners.end() && !listeners->second.empty()) return true;
  }
  return false;
}

// WebKit already knows that the page has stopped answering: no use waiting.
bool page_stuck(const Shell& shell) {
  for (auto* view : shell.views_labelled("main"))
    if (!webkit_web_view_get_is_web_process_responsive(view)) return true;
  return false;
}

// "work", "work and spare", "work, spare and docs".
std::string spoken_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

std::string running_turns(const std::vector<std::string>& folders) {
  return (folders.size() == 1 ? "A turn is running in " : "Turns are running in ") + spoken_list(folders);
}

std::string it_or_them(const std::vector<std::string>& folders) { return folders.size() == 1 ? "it" : "them"; }

}  // namespace

std::vector<std::string> folders_with_running_turns(AppState& st) {
  const std::vector<std::string> paths = st.sessions ? st.sessions->unanswered_turn_folders() : std::vector<std::string>{};
  const Settings settings = settings_snapshot(st.settings);
  std::vector<std::string> names;
  for (const auto& path : paths) {
    auto folder = std::ranges::find(settings.folders, path, &Folder::path);
    std::string name = folder != settings.folders.end() && !folder->name.empty()
                           ? folder->name
                           : std::filesystem::path(path).filename().string();
    if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

CloseQuestion::~CloseQuestion() {
  if (watched_) watched_->watch({});
  if (watch_) watch_->owner = nullptr;
  stop_timer();
  withdraw_dialog();
}

void CloseQuestion::stop_timer() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

std::vector<std::string> CloseQuestion::running_now() const {
  auto state = shell_.dispatcher().state();
  return state ? folders_with_running_turns(*state) : std::vector<std::string>{};
}

void CloseQuestion::watch_turns() {
  auto state = shell_.dispatcher().state();
  if (watched_ || !state || !state->sessions) return;
  watched_ = state->sessions;
  watch_ = std::make_shared<Watch>(this);
  // Many changes in a row are looked at once, on the GTK thread.
  watched_->watch([weak = std::weak_ptr<Watch>(watch_)] {
    auto watch = weak.lock();
    if (!watch || watch->queued.exchange(true)) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          if (auto watch = static_cast<std::weak_ptr<Watch>*>(data)->lock()) {
            watch->queued = false;
            if (watch->owner) watch->owner->turns_may_have_changed();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Watch>(watch), +[](gpointer data) { delete static_cast<std::weak_ptr<Watch>*>(data); });
  });
}

void CloseQuestion::turns_may_have_changed() {
  if (allowed_ || (!page_asking_ && native_ == Native::none)) return;
  std::vector<std::string> now = running_now();
  if (now == running_) return;
  running_ = std::move(now);
  if (page_asking_ && shell_.app().events) {
    shell_.app().events->emit(kEvent, Json{{"id", ++asked_}, {"running", running_}, {"update", true}});
    return;
  }
  // Asked only because of running turns: with none left, the person's quit goes ahead.
  if (native_ == Native::turns && running_.empty()) return close_now();
  ask_natively(native_);
}

bool CloseQuestion::hold(GtkWindow* window) {
  window_ = window;
  if (allowed_) return false;
  watch_turns();
  if (dialog_) {
    gtk_window_present(GTK_WINDOW(dialog_));
    return true;
  }
  running_ = running_now();
  if (!shell_.app().events || !page_listens(shell_)) {
    if (running_.empty()) return false;
    ask_natively(Native::turns);
    return true;
  }
  const std::int64_t id = ++asked_;
  shell_.app().events->emit(kEvent, Json{{"id", id}, {"running", running_}});
  stop_timer();
  auto not_answering = [](gpointer data) -> gboolean {
    auto* self = static_cast<CloseQuestion*>(data);
    self->timer_ = 0;
    self->ask_natively(Native::not_answering);
    return G_SOURCE_REMOVE;
  };
  if (page_stuck(shell_))
    not_answering(this);
  else
    timer_ = g_timeout_add(static_cast<guint>(answer_within_.count()), not_answering, this);
  return true;
}

void CloseQuestion::ask_natively(Native kind) {
  std::string question, detail;
  const char *keep = "_Wait", *quit = "_Quit Anyway";
  if (kind == Native::turns) {
    question = running_turns(running_) + ": stop " + it_or_them(running_) + " and quit?";
    keep = "_Keep Working";
    quit = "_Stop and Quit";
  } else {
    question = "The window isn't answering: quit anyway?";
    detail = "Unsaved text in the window would be lost.";
    if (!running_.empty())
      detail += " " + running_turns(running_) + "; quitting stops " + it_or_them(running_) + ".";
  }
  if (dialog_ && native_ == kind) {
    // Put anew in place, where the person is reading it.
    g_object_set(dialog_, "text", question.c_str(), "secondary-text", detail.empty() ? nullptr : detail.c_str(), nullptr);
    return;
  }
  withdraw_dialog();
  native_ = kind;
  // Not modal: a page that wakes up meanwhile puts its own question, which
  // replaces this one.
  dialog_ = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                   "%s", question.c_str());
  if (!detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog_), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog_), kDialogTitle);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog_), keep, GTK_RESPONSE_CANCEL, quit, GTK_RESPONSE_ACCEPT, nullptr);
  // Quitting loses work: drawn as a destructive choice, and never the default.
  if (GtkWidget* quit_button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog_), GTK_RESPONSE_ACCEPT))
    gtk_style_context_add_class(gtk_widget_get_style_context(quit_button), "destructive-action");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_CANCEL);
  g_signal_connect(dialog_, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                     auto* self = static_cast<CloseQuestion*>(data);
                     self->withdraw_dialog();
                     // Keeping the window leaves the page's question open: its answer still counts.
                     if (response == GTK_RESPONSE_ACCEPT) self->close_now();
                   }),
                   this);
  gtk_widget_show_all(dialog_);
  gtk_window_present(GTK_WINDOW(dialog_));
}

void CloseQuestion::withdraw_dialog() {
  native_ = Native::none;
  if (dialog_) gtk_widget_destroy(std::exchange(dialog_, nullptr));
}

void CloseQuestion::answered(std::int64_t id, const std::string& answer) {
  // "close" ends the program whichever question it answers: the person may
  // have pressed close again while the first question was open.
  if (asked_ == 0) return;
  if (answer == "close") return close_now();
  // A late "keep" answers a question the person has since asked again: only
  // the newest counts, or it would cancel the native fallback.
  if (answer == "keep" && id == asked_) {
    page_asking_ = false;
    stop_timer();
    withdraw_dialog();
    return;
  }
  // The page puts the question to the person, with no time limit; turns that
  // changed since it was told are told at once.
  if (answer == "asking" && id == asked_) {
    page_asking_ = true;
    stop_timer();
    withdraw_dialog();
    turns_may_have_changed();
  }
}

void CloseQuestion::close_now() {
  stop_timer();
  withdraw_dialog();
  page_asking_ = false;
  allowed_ = true;
  if (window_) gtk_window_close(window_);
}

}  // namespace vorn::shell
