#pragma once
// The GTK + WebKitGTK shell: one web context with our schemes, the web views
// and their command channel, the window "main", events to the front end.
// Everything here runs on the GTK thread unless a comment says otherwise.
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "app/dispatcher.hpp"
#include "app/event_queue.hpp"
#include "context/app_context.hpp"
#include "shell/close_question.hpp"
#include "update/updater.hpp"

namespace vorn::shell {

struct ShellOptions {
  // Page console messages to standard output (the window tests read them).
  bool console_to_stdout = false;
  // In place of the build's update settings (the window tests' fake server and key).
  std::optional<UpdaterSettings> updater;
};

struct PendingReply;

struct ViewRecord {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<std::string, std::set<std::int64_t>> listeners;  // event name -> listener ids
  std::int64_t next_listener = 1;
  // False for a view that replaced a crashed one until its page has loaded:
  // a page that crashes while it loads is not loaded again.
  bool reload_on_crash = true;
};

class Shell {
 public:
  Shell(std::unique_ptr<AppContext> context, ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const AppContext& context() const { return *context_; }
  const ShellOptions& options() const { return options_; }
  WebKitWebContext* web_context() const { return web_context_; }

  // The application handle given to commands; built by the shell.
  const AppHandle& app() const { return app_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  // Runs background work of the shell's callbacks (deep links) on the command workers.
  void spawn(std::function<void()> task) { pool_->submit(std::move(task)); }

  // A web view with its own content manager, the command channel and, for
  // the label "main", the navigation policy.
  WebKitWebView* create_web_view(const std::string& label, GtkWindow* window);
  // The window "main" as the context describes it, showing the app's page.
  GtkWindow* create_main_window();
  // The window labelled "main", if it is open.
  GtkWindow* main_window() const;
  const ViewRecord* view_record(WebKitWebView* view) const;
  std::vector<WebKitWebView*> views_labelled(const std::string& label) const;

  // Delivers a batch of UI events, in order, to every web view labelled "main":
  // each view gets the events it listens to in one script evaluation. Gives
  // the number of evaluations started; each calls `done` once it has run.
  // GTK thread only; the event delivery calls it.
  int deliver_batch(std::vector<QueuedEvent> batch, const std::function<void()>& done);
  // Unminimize, show and focus the window "main"; each step's failure is ignored.
  void present_main_window();

  // Called when the window "main" is gone (closing it ends the program).
  void on_main_window_closed(std::function<void()> callback) { on_main_closed_ = std::move(callback); }

  // Channel internals, used by the C callbacks.
  void handle_channel_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply);
  void forget_view(WebKitWebView* view);
  void reset_listeners(WebKitWebView* view);
  void page_loaded(WebKitWebView* view);
  // The view's web process ended: the page of "main" is loaded again and told why.
  void page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason);

 private:
  void register_schemes();
  void send_batch(WebKitWebView* view, const std::string& batch_text, const std::function<void()>& done);
  void run_call(WebKitWebView* view, Json call, std::shared_ptr<PendingReply> pending);
  void serve_app_asset(WebKitURISchemeRequest* request);
  void serve_live_page(WebKitURISchemeRequest* request);
  friend void app_scheme_callback(WebKitURISchemeRequest*, gpointer);
  friend void live_scheme_callback(WebKitURISchemeRequest*, gpointer);

  std::unique_ptr<AppContext> context_;
  ShellOptions options_;
  std::string key_;
  WebKitWebContext* web_context_ = nullptr;
  AppHandle app_;
  std::shared_ptr<WorkerPool> pool_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::map<WebKitWebView*, ViewRecord> views_;
  // Events emitted before any page of "main" listened to their name (a deep
  // link handled during start-up, before the page has loaded): held, a few
  // per name, and delivered to the first listener of that name.
  std::map<std::string, std::vector<Json>> held_events_;
  std::set<std::string> listened_names_;
  std::function<void()> on_main_closed_;
  std::unique_ptr<CloseQuestion> close_question_;
};

// GTK runs on the process's main thread.
bool is_gtk_thread();
// Runs `work` on the GTK thread: at once when called there, else queued.
void run_on_gtk_thread(std::function<void()> work);

}  // namespace vorn::shell
