/*
 * Opens and closes preview windows on the GTK thread. Each is a top-level window with one web
 * view, and all share an ephemeral web context made with the first. windows_ maps each label to a
 * heap Window record, which both the view's policy handler and the window's destroy handler point
 * to. However the window is destroyed, its destroy handler erases the record through forget.
 */
#include "shell/preview_windows.hpp"

#include "shell/platform_services.hpp"
#include "workspace/preview_navigation.hpp"

namespace vorn::shell {

struct GtkPreviewWindows::Window {
  GtkPreviewWindows* owner = nullptr;
  std::string label;
  std::string origin;
  GtkWidget* window = nullptr;
  BrowserHandoffGate gate;
};

GtkPreviewWindows::GtkPreviewWindows(std::shared_ptr<Opener> opener, bool console_to_stdout)
    : opener_(std::move(opener)), console_to_stdout_(console_to_stdout) {}

GtkPreviewWindows::~GtkPreviewWindows() {
  // Handlers that point at records about to be freed are cut, so a window that outlives this
  // object no longer calls into its freed record.
  for (auto& [label, w] : windows_)
    g_signal_handlers_disconnect_matched(w->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, w.get());
  if (web_context_) g_object_unref(web_context_);
}

Result<void> GtkPreviewWindows::open(const PreviewWindowSpec& spec) {
  return on_gtk_thread_wait<Result<void>>([&] { return open_here(spec); });
}

void GtkPreviewWindows::close(const std::string& label) {
  // The bool answer exists only so on_gtk_thread_wait can carry a job that returns nothing.
  on_gtk_thread_wait<bool>([&] {
    close_here(label);
    return true;
  });
}

void GtkPreviewWindows::forget(const std::string& label, const Window* which) {
  // Erases only when the stored record is the one asking, so a destroy that arrives for a label
  // now held by another record leaves that record in place.
  if (auto it = windows_.find(label); it != windows_.end() && it->second.get() == which) windows_.erase(it);
}

void GtkPreviewWindows::close_here(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  gtk_widget_destroy(it->second->window);  // its "destroy" handler forgets it
}

namespace {

gboolean on_preview_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer data) {
  auto* w = static_cast<GtkPreviewWindows::Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A file the view cannot show is not downloaded either.
    if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri ? uri : "";
  const PreviewNavigation verdict = preview_navigation_policy(w->origin, address);
  // Outside addresses reach the opener only when the gate admits them, given the user-gesture flag
  // and the current time; in either case the preview itself does not follow them.
  if (verdict == PreviewNavigation::to_browser &&
      w->gate.admit(webkit_navigation_action_is_user_gesture(action), std::chrono::steady_clock::now())) {
    if (auto& opener = w->owner->opener(); opener) (void)opener->open_url(address);
  }
  // A page never opens a window of its own.
  if (verdict == PreviewNavigation::allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

Result<void> GtkPreviewWindows::open_here(const PreviewWindowSpec& spec) {
  // Reopening a label replaces its window: the old one is destroyed, and its record forgotten,
  // before the new record is stored.
  close_here(spec.label);
  if (!web_context_) web_context_ = webkit_web_context_new_ephemeral();

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Developer tools and script-opened windows stay off; console messages go to standard output
  // only when asked.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, console_to_stdout_);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings", settings, nullptr));
  g_object_unref(settings);
  if (!view) return std::unexpected(std::string("the preview window could not be made"));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto record =
      std::make_unique<Window>(Window{.owner = this, .label = spec.label, .origin = spec.origin, .window = window});
  Window* w = record.get();
  // Stored before the handlers connect, so both get the record's heap address, which stays valid
  // while the map owns it.
  windows_[spec.label] = std::move(record);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_preview_policy), w);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* closed = static_cast<Window*>(data);
                     closed->owner->forget(closed->label, closed);
                   }),
                   w);
  webkit_web_view_load_uri(view, spec.url.c_str());
  gtk_widget_show_all(window);
  return {};
}

}  // namespace vorn::shell
