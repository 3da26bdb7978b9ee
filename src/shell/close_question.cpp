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
  std::vector<std::string> paths;
  if (st.sessions)
    st.sessions->locked([&](const SessionRegistry::Map& sessions) {
      for (const auto& [id, entry] : sessions)
        if (entry.stop) paths.push_back(entry.folder);
    });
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
  stop_timer();
  withdraw_dialog();
}

void CloseQuestion::stop_timer() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

bool CloseQuestion::hold(GtkWindow* window) {
  window_ = window;
  if (allowed_) return false;
  if (dialog_) {
    gtk_window_present(GTK_WINDOW(dialog_));
    return true;
  }
  auto state = shell_.dispatcher().state();
  running_ = state ? folders_with_running_turns(*state) : std::vector<std::string>{};
  if (!shell_.app().events || !page_listens(shell_)) {
    if (running_.empty()) return false;
    ask_natively(running_turns(running_) + ": stop " + it_or_them(running_) + " and quit?", "", "_Keep Working",
                 "_Stop and Quit");
    return true;
  }
  const std::int64_t id = ++asked_;
  shell_.app().events->emit(kEvent, Json{{"id", id}, {"running", running_}});
  stop_timer();
  auto not_answering = [](gpointer data) -> gboolean {
    auto* self = static_cast<CloseQuestion*>(data);
    self->timer_ = 0;
    std::string detail = "Unsaved text in the window would be lost.";
    if (!self->running_.empty())
      detail += " " + running_turns(self->running_) + "; quitting stops " + it_or_them(self->running_) + ".";
    self->ask_natively("The window isn't answering: quit anyway?", detail, "_Wait", "_Quit Anyway");
    return G_SOURCE_REMOVE;
  };
  if (page_stuck(shell_))
    not_answering(this);
  else
    timer_ = g_timeout_add(static_cast<guint>(answer_within_.count()), not_answering, this);
  return true;
}

void CloseQuestion::ask_natively(const std::string& question, const std::string& detail, const char* keep,
                                 const char* quit) {
  withdraw_dialog();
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
  if (dialog_) gtk_widget_destroy(std::exchange(dialog_, nullptr));
}

void CloseQuestion::answered(std::int64_t id, const std::string& answer) {
  // "close" ends the program whichever question it answers: the person may
  // have pressed close again while the first question was open.
  if (asked_ == 0) return;
  if (answer == "close") return close_now();
  // The page puts the question to the person, with no time limit.
  if (answer == "asking" && id == asked_) {
    stop_timer();
    withdraw_dialog();
  }
}

void CloseQuestion::close_now() {
  stop_timer();
  withdraw_dialog();
  allowed_ = true;
  if (window_) gtk_window_close(window_);
}

}  // namespace vorn::shell
