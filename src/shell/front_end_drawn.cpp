/*
 * Calls back once when the main view has finished loading the app's page and its window has
 * painted a frame after that. A heap DrawWatch carries the callback and both handler ids through
 * the steps. load-failed marks it failed. At FINISHED, load-changed disconnects both handlers and,
 * unless the load failed, hooks the frame clock's after-paint and queues a redraw. after-paint
 * unhooks itself, frees the watch and runs the callback.
 */
#include "shell/front_end_drawn.hpp"

namespace vorn::shell {
namespace {

// Lives until `drawn` has run (or with the program, when it never does).
struct DrawWatch {
  std::function<void()> drawn;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool failed = false;
  gulong load_handler = 0, fail_handler = 0;
};

void on_after_paint(GdkFrameClock* clock, gpointer data) {
  auto* watch = static_cast<DrawWatch*>(data);
  // Unhooked first so no later paint reaches the freed watch; the callback is moved out so it can
  // still run after the delete.
  g_signal_handlers_disconnect_by_data(clock, watch);
  auto drawn = std::move(watch->drawn);
  delete watch;
  drawn();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  static_cast<DrawWatch*>(data)->failed = true;
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* watch = static_cast<DrawWatch*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handler_disconnect(view, watch->load_handler);
  g_signal_handler_disconnect(view, watch->fail_handler);
  if (watch->failed) return;  // an error page is not the front end
  GdkFrameClock* clock = gtk_widget_get_frame_clock(watch->window);
  if (!clock) return;
  g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), watch);
  gtk_widget_queue_draw(watch->window);
}

}  // namespace

void when_front_end_drawn(Shell& shell, std::function<void()> drawn) {
  GtkWindow* window = shell.main_window();
  const auto views = shell.views_labelled("main");
  if (!window || views.empty()) return;
  auto* watch = new DrawWatch{std::move(drawn), GTK_WIDGET(window), views.front()};
  watch->load_handler = g_signal_connect(watch->view, "load-changed", G_CALLBACK(on_load_changed), watch);
  watch->fail_handler = g_signal_connect(watch->view, "load-failed", G_CALLBACK(on_load_failed), watch);
}

}  // namespace vorn::shell
