/*
 * Owns the web context and the app's two schemes, makes and tracks web views, and carries traffic
 * between pages and commands. views_ keeps a ViewRecord per view with its label, window, listeners
 * and crash state; a weak reference erases it when the view goes. Calls arrive from the injected
 * bridge on a channel that only its script world sees. They are checked for the per-run key and
 * the app origin, handled here for listeners, close answers and dragging or passed to the
 * dispatcher, and answered on the GTK thread. UI events go back in batches; those without a
 * listener are held per name for the first.
 */
#include "shell/shell.hpp"

#include <openssl/crypto.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "context/live_frame.hpp"
#include "context/navigation.hpp"
#include "context/origins.hpp"
#include "context/permissions.hpp"
#include "core/codec.hpp"
#include "core/url.hpp"
#include "platform/opener.hpp"
#include "shell/platform_services.hpp"

namespace vorn::shell {
namespace {

constexpr const char* kChannel = "vornipc";
constexpr const char* kWorld = "vorn-bridge";
// These are spelled as C strings for the GLib calls and must stay equal to the shared constants
// the rest of the app uses.
static_assert(std::string_view(kChannel) == kChannelName && std::string_view(kWorld) == kBridgeWorld);

// How often the web view measures its memory (and frees caches when it holds
// much): each measurement stalls the page (see Shell::Shell).
constexpr double kMemoryPollSeconds = 300;

// Compact, without ASCII escaping; invalid UTF-8 is replaced instead of throwing, so any payload
// yields text.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The bridge: lives in its own script world in the top frame of the app's own
// pages only, holds the per-run key, and is the only code that can reach the
// channel. The page talks to it through document events whose payloads are
// JSON texts, which cross script worlds as plain strings; UI events arrive as
// one JSON text per batch.
std::string bridge_script(const std::string& key) {
  // The key goes in as a JSON string literal, so its characters stay inside the string. Each call
  // forwards only cmd, args and raw with the key. The reply carries the page's own call id, and a
  // rejected post becomes an ok:false answer.
  return R"JS((() => {
  const key = )JS" + json_text(Json(key)) + R"JS(;
  const channel = window.webkit.messageHandlers.)JS" + kChannel + R"JS(;
  const answer = (id, reply) =>
    document.dispatchEvent(new CustomEvent("vorn:reply", { detail: JSON.stringify({ id, reply }) }));
  document.addEventListener("vorn:invoke", (event) => {
    if (typeof event.detail !== "string") return;
    let call;
    try { call = JSON.parse(event.detail); } catch { return; }
    if (!call || typeof call !== "object") return;
    const message = JSON.stringify({ key, cmd: String(call.cmd), args: call.args ?? null, raw: call.raw === true });
    channel.postMessage(message).then(
      (text) => answer(call.id, JSON.parse(text)),
      (error) => answer(call.id, { ok: false, error: String((error && error.message) || error) }));
  });
  window.__vornDeliver = (batch) => document.dispatchEvent(new CustomEvent("vorn:events", { detail: batch }));
})();)JS";
}

// The per-run key of the command channel.
std::string channel_key_text() {
  // 32 random bytes become 64 lowercase hex characters.
  const std::string bytes = random_bytes(32);
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Nonempty, and made only of letters, digits and - / : _ ; for example "session:update" passes and
// "a b" fails.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

}  // namespace

// Keeps the reply and its script context alive until the answer is sent.
struct PendingReply {
  // Both references are taken in the constructor and dropped in the destructor, which
  // handle_channel_message arranges to run on the GTK thread.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  void send(const Json& answer) {
    // The answer crosses to the bridge as one JSON string, which the bridge parses.
    JSCValue* value = jsc_value_new_string(js, json_text(answer).c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

namespace {

// A call message longer than this is read on a worker: a huge argument must
// not hold the window while it is parsed.
constexpr std::size_t kInlineCallBytes = 64 << 10;

// Success gives {ok:true,value}; failure gives {ok:false,error} with the error's text.
Json answer_json(const CommandResult& result) {
  if (result) return Json{{"ok", true}, {"value", *result}};
  return Json{{"ok", false}, {"error", result.error().value}};
}

Json refusal(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

// The view comes as user data and the shell through the pointer that create_web_view set on it;
// returning TRUE tells WebKit the reply will be given later.
gboolean on_channel_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  auto* shell = static_cast<Shell*>(g_object_get_data(G_OBJECT(view), "vorn-shell"));
  shell->handle_channel_message(view, message, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const ViewRecord* record = shell->view_record(view);
  // A view missing from views_ is judged with an empty label.
  const std::string label = record ? record->label : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is ever downloaded in place of a page.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
      webkit_policy_decision_ignore(decision);
    else
      webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // main_navigation_policy decides for the view's label and may hand an address to this callback;
  // with no opener the address is dropped.
  const bool allowed = main_navigation_policy(label, uri ? uri : "", [shell](std::string_view address) {
    if (shell->app().opener) (void)shell->app().opener->open_url(address);
  });
  // A page never opens a window of its own; the policy above has already sent
  // a web address to the system browser.
  if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(data)->reset_listeners(view);
  // A finished load marks the page as loaded once, which lets a later crash reload it.
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Shell*>(data)->page_loaded(view);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<Shell*>(data)->page_process_ended(view, reason);
}

// Runs as the view is finalised, so its record goes before its address could be reused.
void on_view_destroyed(gpointer data, GObject* view) {
  static_cast<Shell*>(data)->forget_view(reinterpret_cast<WebKitWebView*>(view));
}

// The body is copied into GBytes, which the stream keeps. A Content-Type among the headers also
// becomes the response's content type.
void finish_with(WebKitURISchemeRequest* request, int status, const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string body) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup, name.c_str(), value.c_str());
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// The entry points given to WebKit for each scheme, with the shell as user data.
void app_scheme_callback(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<Shell*>(data)->serve_app_asset(request);
}

void live_scheme_callback(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<Shell*>(data)->serve_live_page(request);
}

namespace {

struct GtkThreadWork {
  std::function<void()> work;
};

// Runs once and is removed; free_work deletes the work when the source goes.
gboolean run_work(gpointer data) {
  static_cast<GtkThreadWork*>(data)->work();
  return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { delete static_cast<GtkThreadWork*>(data); }

}  // namespace

// True only on the process's first thread, whose thread id equals the process id.
bool is_gtk_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

void run_on_gtk_thread(std::function<void()> work) {
  // On the GTK thread the work runs at once, before this returns.
  if (is_gtk_thread()) return work();
  // Always queued from elsewhere: while the GTK thread is not in the main loop
  // (setup, exit) glib would hand the context to the calling thread instead.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_work, new GtkThreadWork{std::move(work)}, free_work);
  // Attached to the default context, which the GTK main loop runs.
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// The schemes are registered on the new context before any view is made, and the app handle is
// made before the dispatcher that takes it.
Shell::Shell(std::unique_ptr<AppContext> context, ShellOptions options)
    : context_(std::move(context)), options_(options), key_(channel_key_text()) {
  // The web view measures its process's memory on the page's thread by reading
  // every mapping it has: 50-230 ms in a long conversation, every 30 s by
  // default, where a person meets it as a hitch while typing or scrolling.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  // One measurement every five minutes instead of every thirty seconds.
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  register_schemes();
  app_ = make_app_handle(*this, options_.console_to_stdout);
  pool_ = std::make_shared<WorkerPool>();
  dispatcher_ = std::make_unique<Dispatcher>(app_, pool_);
  close_question_ = std::make_unique<CloseQuestion>(*this);
}

Shell::~Shell() { g_object_unref(web_context_); }

void Shell::register_schemes() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Both schemes are treated as secure, like https.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kLivePageScheme).c_str());
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), app_scheme_callback, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kLivePageScheme).c_str(), live_scheme_callback,
                                         this, nullptr);
}

void Shell::serve_app_asset(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto url = url::parse(webkit_uri_scheme_request_get_uri(request));
  if (!method || std::string_view(method) != "GET") return finish_with(request, 405, {}, {});
  // Only the app host with no explicit port is served; anything else gets 404.
  if (!url || url->host != kAppHost || url->port) return finish_with(request, 404, {}, {});
  // An empty or root path serves the configured page: with page index.html, "/" becomes
  // "/index.html".
  std::string path = url->path.empty() || url->path == "/" ? "/" + context_->main_window().page : url->path;
  auto bytes = context_->assets.lookup(path);
  auto type = asset_content_type(path);
  // An unknown asset, or a path with no known content type, gets 404.
  if (!bytes || !type) return finish_with(request, 404, {}, {});
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", std::string(*type)},
                                                           {"X-Content-Type-Options", "nosniff"}};
  // nosniff goes on every asset; HTML pages also get the content-security policy for their path.
  if (path.ends_with(".html")) headers.emplace_back("Content-Security-Policy", context_->page_policy(path));
  // The decoded asset lives as long as the context: hand WebKit a view of it.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(*type).c_str());
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void Shell::serve_live_page(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // A request from an unknown view is served as if its label were empty.
  const ViewRecord* record = view ? view_record(view) : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Status, headers and body all come from serve_live_page_frame.
  auto answer = serve_live_page_frame(record ? record->label : "", method ? method : "",
                                      webkit_uri_scheme_request_get_uri(request), context_->assets.frame_document());
  finish_with(request, answer.status, answer.headers, std::move(answer.body));
}

WebKitWebView* Shell::create_web_view(const std::string& label, GtkWindow* window) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Only documents of the app's own origin get the bridge: the main view may
  // also show a top-level live page, which must find no key and no channel.
  const std::string app_pages = std::string(kAppOrigin) + "/*";
  const gchar* const allowed[] = {app_pages.c_str(), nullptr};
  // Injected at document start, before page scripts run, into the top frame only and into the
  // bridge's world.
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      bridge_script(key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kWorld, allowed, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_set_data(G_OBJECT(view), "vorn-shell", this);
  // The record exists before any signal below can fire for this view.
  views_[view] = ViewRecord{.label = label, .window = window, .content = content};

  // The handler exists only in the bridge's world: page scripts of any frame
  // cannot see it.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(on_channel_message), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, kWorld);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // A weak reference keeps the view alive no longer than otherwise, and the record goes when the
  // view is finalised.
  g_object_weak_ref(G_OBJECT(view), on_view_destroyed, this);
  g_object_unref(content);  // the view holds it
  return view;
}

const ViewRecord* Shell::view_record(WebKitWebView* view) const {
  auto it = views_.find(view);
  // Points into the map; it becomes invalid once the view's record is erased.
  return it == views_.end() ? nullptr : &it->second;
}

std::vector<WebKitWebView*> Shell::views_labelled(const std::string& label) const {
  std::vector<WebKitWebView*> out;
  for (const auto& [view, record] : views_)
    if (record.label == label) out.push_back(view);
  return out;
}

void Shell::forget_view(WebKitWebView* view) { views_.erase(view); }

void Shell::reset_listeners(WebKitWebView* view) {
  // Only the listeners go; next_listener keeps counting, so ids are not reused within a view.
  if (auto it = views_.find(view); it != views_.end()) it->second.listeners.clear();
}

void Shell::page_loaded(WebKitWebView* view) {
  if (auto it = views_.find(view); it != views_.end()) it->second.reload_on_crash = true;
}

void Shell::page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
  auto it = views_.find(view);
  // Only the main view is recovered, and an ending the app itself asked for is not treated as a
  // crash.
  if (it == views_.end() || it->second.label != "main" || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // The page and its listeners are gone.
  reset_listeners(view);
  // The replacement starts with reload_on_crash false (set below), and page_loaded sets it once
  // its page finishes, so a page that crashes again before that is left ended instead of looping.
  if (!it->second.reload_on_crash) {
    std::fprintf(stderr, "vorn: the window's page crashed again while it loaded; not loading it again\n");
    return;
  }
  GtkWindow* window = it->second.window;
  auto* box = window ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "vorn-box")) : nullptr;
  if (!box) return;
  // Held for the new page, which says so.
  const bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
  const char* why = memory ? "memory" : "crashed";
  std::fprintf(stderr, "vorn: the window's page ended (%s); loading it again\n",
               memory ? "it used more memory than allowed" : "it crashed");
  // The notice is held as if nobody had listened, replacing anything held, so the new page's first
  // listener for page-reloaded gets, for example, {"reason":"memory"}.
  listened_names_.erase("page-reloaded");
  held_events_["page-reloaded"] = {Json{{"reason", why}}};
  // A view whose process crashed draws nothing of a reloaded page: the page
  // comes back in a new view in its place.
  WebKitWebView* fresh = create_web_view("main", window);
  views_[fresh].reload_on_crash = false;
  // Not destroyed inside its own signal: once the signal is over.
  gtk_widget_hide(GTK_WIDGET(view));
  // The idle callback holds its own reference, so the old view lives until it is destroyed there.
  g_idle_add(+[](gpointer old) -> gboolean {
               gtk_widget_destroy(GTK_WIDGET(old));
               g_object_unref(old);
               return G_SOURCE_REMOVE;
             },
             g_object_ref(view));
  // pack_end puts it where the old view was, below the menu packed at the start.
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(fresh), TRUE, TRUE, 0);
  const std::string address = std::string(kAppOrigin) + "/" + context_->main_window().page;
  webkit_web_view_load_uri(fresh, address.c_str());
  gtk_widget_show(GTK_WIDGET(fresh));
  gtk_widget_grab_focus(GTK_WIDGET(fresh));
}

GtkWindow* Shell::main_window() const {
  // The window of a view labelled main; null when no such view has one.
  for (const auto& [view, record] : views_)
    if (record.label == "main" && record.window) return record.window;
  return nullptr;
}

void Shell::present_main_window() {
  GtkWindow* window = main_window();
  if (!window) return;
  // Deiconified and shown first, so a minimised or hidden window can be presented.
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

void Shell::send_batch(WebKitWebView* view, const std::string& batch_text, const std::function<void()>& done) {
  // The batch text goes in as a JSON string literal, which __vornDeliver forwards as the event's
  // detail for the page to parse.
  const std::string script = "window.__vornDeliver(" + json_text(Json(batch_text)) + ");";
  // Evaluated in the bridge's world, where __vornDeliver lives, not in the page's world.
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), kWorld, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Owns the heap copy of done, which runs once per evaluation, whether it succeeded or
        // failed.
        std::unique_ptr<std::function<void()>> finished(static_cast<std::function<void()>*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
          g_object_unref(value);
        g_clear_error(&error);
        (*finished)();
      },
      new std::function<void()>(done));
}

// Builds one text per main view, made of runs of events that view listens for, and returns how
// many evaluations it started; events that reached no view are held. With listeners for a and b,
// the events a,a,b,a give [["a",[p1,p2]],["b",[p3]],["a",[p4]]].
int Shell::deliver_batch(std::vector<QueuedEvent> batch, const std::function<void()>& done) {
  std::vector<bool> delivered(batch.size(), false);
  int started = 0;
  for (auto& [view, record] : views_) {
    if (record.label != "main") continue;
    // Runs of one name: [["name", [payload, ...]], ...], in the order emitted.
    std::string text = "[";
    const std::string* run_name = nullptr;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto it = record.listeners.find(batch[i].name);
      // A name with no live listener in this view is skipped here and may be held below.
      if (it == record.listeners.end() || it->second.empty()) continue;
      if (run_name && *run_name == batch[i].name) {
        text += ',';
      } else {
        if (run_name) text += "]],";
        text += "[" + json_text(Json(batch[i].name)) + ",[";
        run_name = &batch[i].name;
      }
      // Payloads are already JSON text and are put in as they are.
      text += batch[i].payload;
      delivered[i] = true;
    }
    // A view with nothing to receive gets no evaluation and is not counted.
    if (!run_name) continue;
    text += "]]]";
    send_batch(view, text, done);
    ++started;
  }
  // A name not yet listened for keeps up to 16 payloads; later ones are dropped, as are payloads
  // that do not parse.
  constexpr std::size_t kHeldPerName = 16;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Once a main view has listened for a name, events of that name are never held again, even
    // after its listeners are gone.
    if (delivered[i] || listened_names_.contains(batch[i].name)) continue;
    auto& held = held_events_[batch[i].name];
    if (held.size() >= kHeldPerName) continue;
    if (auto payload = parse_json(batch[i].payload)) held.push_back(std::move(*payload));
  }
  return started;
}

void Shell::handle_channel_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply) {
  // The last holder may be a worker: the reply and its script context are let go on the GTK thread.
  auto pending = std::shared_ptr<PendingReply>(new PendingReply(reply, jsc_value_get_context(message)),
                                               [](PendingReply* p) { run_on_gtk_thread([p] { delete p; }); });
  if (!views_.contains(view)) return pending->send(refusal("unknown web view"));
  // A message that is not a string runs as a null call, with an empty command and an empty key.
  if (!jsc_value_is_string(message)) return run_call(view, Json(), std::move(pending));
  std::shared_ptr<char> text(jsc_value_to_string(message), g_free);
  auto read_call = [](std::string_view message_text) {
    auto parsed = parse_json_strict(message_text);
    // Text that is not a JSON object becomes a null call.
    return parsed && parsed->is_object() ? std::move(*parsed) : Json();
  };
  const std::string_view message_text = text ? std::string_view(text.get()) : std::string_view();
  // Up to 64 KiB is parsed here on the GTK thread; longer text is parsed on a worker.
  if (message_text.size() <= kInlineCallBytes) return run_call(view, read_call(message_text), std::move(pending));
  // The view stays alive meanwhile; whether it is still ours, and what it
  // shows, is checked again when the call comes back.
  g_object_ref(view);
  // The lambda copies text, so message_text still points into live memory until text.reset() after
  // parsing.
  pool_->submit([this, view, text, message_text, read_call, pending]() mutable {
    auto call = std::make_shared<Json>(read_call(message_text));
    text.reset();
    // The parsed call is shared into the GTK-thread job instead of copied; the view's extra
    // reference is dropped after run_call.
    run_on_gtk_thread([this, view, call, pending] {
      run_call(view, std::move(*call), pending);
      g_object_unref(view);
    });
  });
}

void Shell::run_call(WebKitWebView* view, Json call, std::shared_ptr<PendingReply> pending) {
  auto it = views_.find(view);
  if (it == views_.end()) return pending->send(refusal("unknown web view"));
  ViewRecord& record = it->second;

  auto text_member = [&](const char* name) {
    auto member = call.is_object() ? call.find(name) : call.end();
    return member != call.end() && member->is_string() ? member->get<std::string>() : std::string();
  };
  const std::string command = text_member("cmd");
  const std::string key = text_member("key");

  // Only the bridge knows the key, and only our own top-level page may call.
  const char* address = webkit_web_view_get_uri(view);
  // The lengths are compared first, then the bytes in constant time.
  const bool key_ok = key.size() == key_.size() && CRYPTO_memcmp(key.data(), key_.data(), key_.size()) == 0;
  // The call counts as coming from the app only with the right key and a view whose address is on
  // the app origin.
  const CallOrigin origin{record.label, key_ok && address && is_app_origin(address)};
  if (!command_permitted(command, origin)) return pending->send(refusal(acl_refusal(command)));

  Json args = call.contains("args") ? std::move(call["args"]) : Json(nullptr);
  // Missing or null args become {}; anything else that is not an object is refused.
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) return pending->send(refusal("command " + command + " expected an object of arguments"));

  if (command == "plugin:event|listen") {
    auto event = args.find("event");
    if (event == args.end() || !event->is_string() || !valid_event_name(event->get<std::string>()))
      return pending->send(refusal("invalid event name"));
    const std::string name = event->get<std::string>();
    const std::int64_t id = record.next_listener++;
    record.listeners[name].insert(id);
    // Events held for the first listener of their name come with its id.
    Json held = Json::array();
    // Held events go only to the first listener of a name in a main view: insert().second is true
    // once per name, and extract empties the held list.
    if (record.label == "main" && listened_names_.insert(name).second)
      if (auto node = held_events_.extract(name))
        for (auto& payload : node.mapped()) held.push_back(std::move(payload));
    return pending->send(Json{{"ok", true}, {"value", {{"id", id}, {"held", std::move(held)}}}});
  }
  if (command == "plugin:event|unlisten") {
    auto event = args.find("event");
    auto id = args.find("eventId");
    // A malformed or unknown unlisten still gets an ok answer.
    if (event != args.end() && event->is_string() && id != args.end() && id->is_number_integer()) {
      auto listeners = record.listeners.find(event->get<std::string>());
      if (listeners != record.listeners.end()) listeners->second.erase(id->get<std::int64_t>());
    }
    return pending->send(Json{{"ok", true}, {"value", nullptr}});
  }
  if (command == "plugin:window|close_reply") {
    auto id = args.find("id");
    auto answer = args.find("answer");
    // Only a main view's answer reaches the close question; others are answered ok and ignored.
    if (record.label == "main" && id != args.end() && id->is_number_integer() && answer != args.end() && answer->is_string())
      close_question_->answered(id->get<std::int64_t>(), answer->get<std::string>());
    return pending->send(Json{{"ok", true}, {"value", nullptr}});
  }
  if (command == "plugin:window|start_dragging") {
    if (record.window) {
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      gint x = 0, y = 0;
      // Starts a move drag with button 1 at the pointer's current screen position.
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      gtk_window_begin_move_drag(record.window, 1, x, y, GDK_CURRENT_TIME);
    }
    return pending->send(Json{{"ok", true}, {"value", nullptr}});
  }

  const bool raw = call.value("raw", false);
  Invocation invocation{.command = command,
                        .args = std::move(args),
                        .raw_bytes = raw,
                        .caller = Caller{.window_label = record.label, .is_window = record.window != nullptr},
                        .resolve = [pending](CommandResult result) {
                          // The result may arrive on a worker; it becomes JSON there and is sent
                          // on the GTK thread.
                          run_on_gtk_thread([pending, answer = answer_json(result)] { pending->send(answer); });
                        }};
  // A false from dispatch means no such command, and the refusal is sent at once.
  if (!dispatcher_->dispatch(std::move(invocation))) pending->send(refusal("Command " + command + " not found"));
}

GtkWindow* Shell::create_main_window() {
  const WindowConfig& config = context_->main_window();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);

  // An icon.png among the assets becomes the window icon when it decodes; otherwise the default
  // stays.
  if (auto icon_bytes = context_->assets.lookup("/icon.png")) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(icon_bytes->data(), static_cast<gssize>(icon_bytes->size()), nullptr);
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    g_object_unref(stream);
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  // The menu and crash recovery find the box later through this key.
  g_object_set_data(G_OBJECT(window), "vorn-box", box);
  WebKitWebView* view = create_web_view(config.label, GTK_WINDOW(window));
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     // hold decides whether the close goes on; returning TRUE stops GTK from
                     // destroying the window.
                     return static_cast<Shell*>(data)->close_question_->hold(GTK_WINDOW(widget));
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* shell = static_cast<Shell*>(data);
                     // on_main_closed_, when set, runs once the main window is destroyed.
                     if (shell->on_main_closed_) shell->on_main_closed_();
                   }),
                   this);
  const std::string address = std::string(kAppOrigin) + "/" + config.page;
  webkit_web_view_load_uri(view, address.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return GTK_WINDOW(window);
}

}  // namespace vorn::shell
