#pragma once
// Drives web views from the GTK thread of a test or a benchmark: pumps the
// main loop, loads pages and runs page scripts.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vorn::shell::drive {

using namespace std::chrono_literals;

// Runs the main loop as the program does (waking as soon as work arrives)
// until `done`, which a tick has looked at every few milliseconds.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const guint tick = g_timeout_add(5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool reached = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      reached = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return reached;
}

// False when the page did not finish loading in time.
inline bool load(WebKitWebView* v, const std::string& uri) {
  bool finished = false;
  gulong id = g_signal_connect(v, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                 if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                               }),
                               &finished);
  webkit_web_view_load_uri(v, uri.c_str());
  const bool loaded = pump_until([&] { return finished; });
  g_signal_handler_disconnect(v, id);
  return loaded;
}

// Runs an async function body in the page's world (or `world`) and gives its
// text result, "js error: ..." when it threw, "js timeout" when it took too long.
inline std::string run_js(WebKitWebView* v, const std::string& body, const char* world = nullptr,
                          std::chrono::milliseconds timeout = 60s) {
  struct Outcome {
    bool done = false;
    std::string text;
  };
  // Shared with the callback, which may come after a time-out.
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      v, body.c_str(), -1, nullptr, world, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          (*out)->text = text;
          g_free(text);
          g_object_unref(value);
        } else {
          (*out)->text = std::string("js error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        (*out)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!pump_until([&] { return outcome->done; }, timeout)) return "js timeout";
  return outcome->text;
}

}  // namespace vorn::shell::drive
