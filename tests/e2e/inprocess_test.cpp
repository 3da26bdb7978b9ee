// The shell's schemes and command channel in a real web view, driven from
// inside the process: here a test may put into a web view pages that the
// program's navigation policy would never let it show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/app_state.hpp"
#include "context/live_frame.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "private_display.hpp"
#include "support/escaping_processes.hpp"
#include "support/notification_history.hpp"
#include "support/private_bus.hpp"
#include "shell/platform_services.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/update_handover.hpp"
#include "view_driver.hpp"
#include "workspace/terminal.hpp"

namespace vorn::shell {
namespace {

using namespace std::chrono_literals;

using drive::pump_until;

// A page of a scheme that is not ours.
void serve_foreign_page(WebKitURISchemeRequest* request, gpointer) {
  static const char kPage[] = "<!DOCTYPE html><html><body>not the app</body></html>";
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(gdk_display_get_default(), nullptr) << "these tests need an X display";
    auto context = build_app_context(EmbeddedAssetTable(packed_assets()));
    ASSERT_TRUE(context);
    shell = new Shell(std::move(*context), ShellOptions{});
    webkit_web_context_register_uri_scheme(shell->web_context(), "vorntest", serve_foreign_page, nullptr, nullptr);
  }

  void TearDown() override {
    for (GtkWidget* w : windows) gtk_widget_destroy(w);
    live_frame_flag.store(false);
  }

  // A view with the shell's channel; `policy` false lifts the navigation policy
  // so the view can show any page.
  WebKitWebView* view(const std::string& label, bool policy = true) {
    GtkWidget* window = gtk_offscreen_window_new();
    WebKitWebView* v = shell->create_web_view(label, GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(v));
    gtk_widget_show_all(window);
    windows.push_back(window);
    if (!policy)
      g_signal_handlers_block_matched(v, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, shell);
    return v;
  }

  static void load(WebKitWebView* v, const std::string& uri) { EXPECT_TRUE(drive::load(v, uri)) << uri; }

  // Runs an async function body in the page's world (or `world`) and gives its text result.
  static std::string run_js(WebKitWebView* v, const std::string& body, const char* world = nullptr,
                            std::chrono::milliseconds timeout = 60s) {
    std::string text = drive::run_js(v, body, world, timeout);
    EXPECT_NE(text, "js timeout");
    return text;
  }

  // A call through the bridge, as the front end's call module makes it.
  static Json invoke(WebKitWebView* v, const std::string& cmd, const Json& args) {
    const std::string call = Json{{"id", 4242}, {"cmd", cmd}, {"args", args}}.dump();
    const std::string body = R"JS(
      return await new Promise((resolve) => {
        document.addEventListener("vorn:reply", (e) => {
          const m = JSON.parse(e.detail);
          if (m.id === 4242) resolve(JSON.stringify(m.reply));
        });
        setTimeout(() => resolve("no reply"), 5000);
        document.dispatchEvent(new CustomEvent("vorn:invoke", { detail: )JS" + Json(call).dump() + R"JS( }));
      });)JS";
    auto reply = parse_json(run_js(v, body));
    return reply ? *reply : Json("no reply");
  }

  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  static Response main_response(WebKitWebView* v) {
    Response out;
    WebKitWebResource* resource = webkit_web_view_get_main_resource(v);
    WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    if (!response) return out;
    out.status = static_cast<int>(webkit_uri_response_get_status_code(response));
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, headers);
      const char *name, *value;
      while (soup_message_headers_iter_next(&it, &name, &value)) out.headers.emplace_back(name, value);
    }
    return out;
  }

  // A fetch from a page of the same origin that carries no policy of its own
  // (an error page of the scheme): status and headers as the page sees them.
  // The page sees header names sorted, so their order is checked where the
  // handler builds them.
  static Json fetch_from(WebKitWebView* v, const std::string& uri, const std::string& method = "GET") {
    auto text = run_js(v, "const r = await fetch(" + Json(uri).dump() + ", { method: " + Json(method).dump() +
                              " }); const body = await r.text();"
                              " return JSON.stringify({ status: r.status, headers: Object.fromEntries(r.headers), size: body.length });");
    auto parsed = parse_json(text);
    return parsed && parsed->is_object() ? *parsed : Json{{"error", text}};
  }

  // What the page's counting listener has seen so far.
  static Json seen(WebKitWebView* v) {
    return parse_json(run_js(v, "return JSON.stringify(window.seen);")).value_or(Json());
  }

  static inline Shell* shell = nullptr;
  std::vector<GtkWidget*> windows;
};

TEST_F(ShellTest, LivePageSchemeAnswersAsItsTableSays) {
  WebKitWebView* main_view = view("main", false);
  load(main_view, "vornpage://localhost/");
  EXPECT_EQ(main_response(main_view).status, 403);  // live pages off

  live_frame_flag.store(true);
  load(main_view, "vornpage://localhost/");
  EXPECT_EQ(main_response(main_view).status, 200);
  load(main_view, "vornpage://vornpage.localhost/");
  EXPECT_EQ(main_response(main_view).status, 200);
  load(main_view, "vornpage://localhost/index.html");
  EXPECT_EQ(main_response(main_view).status, 404);

  // From that error page (same origin, no policy), the scheme as a script sees it.
  Json served = fetch_from(main_view, "vornpage://localhost/");
  EXPECT_EQ(served["status"], 200);
  EXPECT_EQ(served["headers"]["content-security-policy"], live_frame_policy());
  EXPECT_EQ(served["headers"]["cache-control"], "no-cache");
  EXPECT_EQ(served["headers"]["referrer-policy"], "no-referrer");
  EXPECT_EQ(served["headers"]["x-content-type-options"], "nosniff");
  EXPECT_EQ(served["headers"]["x-dns-prefetch-control"], "off");
  EXPECT_TRUE(served["headers"]["permissions-policy"].get<std::string>().starts_with("camera=(), microphone=()"));
  EXPECT_EQ(fetch_from(main_view, "vornpage://localhost/", "POST")["status"], 405);
  EXPECT_EQ(fetch_from(main_view, "vornpage://localhost/?")["status"], 404);
  EXPECT_EQ(fetch_from(main_view, "vornpage://localhost/x")["status"], 404);
  Json refused = fetch_from(main_view, "vornpage://localhost/index.html");
  EXPECT_EQ(refused["status"], 404);
  EXPECT_EQ(refused["size"], 0);
  EXPECT_EQ(refused["headers"], Json::object());

  WebKitWebView* preview = view("preview", false);
  load(preview, "vornpage://localhost/");
  EXPECT_EQ(main_response(preview).status, 403);
}

TEST_F(ShellTest, ChannelAnswersOnlyTheAppsOwnPageInTheMainWindow) {
  const Json refused{{"ok", false}, {"error", "Command page_frame_live not allowed by ACL"}};

  // The app's page in the main view may call.
  WebKitWebView* main_view = view("main", false);
  load(main_view, "vornapp://localhost/blank.html");
  EXPECT_EQ(invoke(main_view, "page_frame_live", {{"live", true}}), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(live_frame_flag.load());

  // The app's own page in a window of another label may not.
  WebKitWebView* preview = view("preview", false);
  load(preview, "vornapp://localhost/blank.html");
  EXPECT_EQ(invoke(preview, "page_frame_live", {{"live", false}}), refused);
  EXPECT_TRUE(live_frame_flag.load());
}

TEST_F(ShellTest, ChannelRefusesACallWithoutTheRunsKey) {
  WebKitWebView* main_view = view("main");
  load(main_view, "vornapp://localhost/blank.html");
  const std::string forged = Json{{"key", std::string(64, '0')}, {"cmd", "page_frame_live"}, {"args", {{"live", true}}}}.dump();
  std::string reply = run_js(main_view,
                             "return await window.webkit.messageHandlers.vornipc.postMessage(" + Json(forged).dump() + ");",
                             "vorn-bridge");
  EXPECT_EQ(parse_json(reply).value_or(Json()), (Json{{"ok", false}, {"error", "Command page_frame_live not allowed by ACL"}}));
  EXPECT_FALSE(live_frame_flag.load());
  // The page's own world has no handle on the channel at all.
  EXPECT_EQ(run_js(main_view, "return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornipc);"),
            "undefined");
}

TEST_F(ShellTest, AppPagesCarryThePolicyAndItIsEnforced) {
  WebKitWebView* main_view = view("main");
  load(main_view, "vornapp://localhost/blank.html");
  EXPECT_EQ(main_response(main_view).status, 200);
  // No network, no eval, no script from another origin.
  EXPECT_EQ(run_js(main_view, "try { await fetch('vornpage://localhost/'); return 'fetched'; } catch (e) { return 'refused'; }"),
            "refused");
  EXPECT_EQ(run_js(main_view, "try { return String(eval('1 + 1')); } catch (e) { return 'refused'; }"), "refused");
  EXPECT_EQ(run_js(main_view, R"JS(
    return await new Promise((resolve) => {
      const s = document.createElement("script");
      s.src = "vorntest://localhost/x.js";
      s.onload = () => resolve("loaded");
      s.onerror = () => resolve("refused");
      document.head.append(s);
    });)JS"),
            "refused");

  load(main_view, "vornapp://localhost/no-such-file.js");
  EXPECT_EQ(main_response(main_view).status, 404);
  Json page = fetch_from(main_view, "vornapp://localhost/blank.html");
  EXPECT_EQ(page["headers"]["content-security-policy"], shell->context().page_policy("/blank.html"));
  EXPECT_EQ(page["headers"]["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(fetch_from(main_view, "vornapp://localhost/assets/core.js")["headers"]["content-type"],
            "text/javascript; charset=utf-8");
}

// Only the app's own documents get the bridge: a top-level live page or a
// page of another scheme in the main view finds neither key nor bridge.
TEST_F(ShellTest, BridgeIsOnlyInTheAppsOwnDocuments) {
  live_frame_flag.store(true);
  WebKitWebView* main_view = view("main", false);
  const std::string probe = "return typeof window.__vornDeliver;";
  struct Case {
    const char* address;
    const char* bridge;
  };
  for (const Case& c : {Case{"vornapp://localhost/blank.html", "function"}, Case{"vornpage://localhost/", "undefined"},
                        Case{"vorntest://localhost/page.html", "undefined"}, Case{"vornapp://localhost/", "function"}}) {
    SCOPED_TRACE(c.address);
    load(main_view, c.address);
    EXPECT_EQ(run_js(main_view, probe, "vorn-bridge"), c.bridge);
  }
  // A call made as the app's page makes it goes unanswered there and changes nothing.
  load(main_view, "vornpage://localhost/");
  live_frame_flag.store(false);
  EXPECT_EQ(run_js(main_view, R"JS(
    return await new Promise((resolve) => {
      document.addEventListener("vorn:reply", () => resolve("answered"));
      setTimeout(() => resolve("no reply"), 500);
      document.dispatchEvent(new CustomEvent("vorn:invoke", {
        detail: JSON.stringify({ id: 1, cmd: "page_frame_live", args: { live: true } }) }));
    });)JS"),
            "no reply");
  EXPECT_FALSE(live_frame_flag.load());
}

// A huge argument is read off the GTK thread: a small call made after it is
// answered first, and both are answered.
TEST_F(ShellTest, AHugeCallDoesNotHoldTheCallsBehindIt) {
  WebKitWebView* main_view = view("main");
  load(main_view, "vornapp://localhost/blank.html");
  EXPECT_EQ(run_js(main_view, R"JS(
    const { invoke } = await import("./assets/core.js");
    const order = [];
    const note = (name) => (answer) => order.push(name + ":" + JSON.stringify(answer));
    const huge = invoke("page_frame_live", { live: true, pad: "x".repeat(16 << 20) }).then(note("huge"), note("huge"));
    const small = invoke("page_frame_live", { live: false }).then(note("small"), note("small"));
    await Promise.all([huge, small]);
    return order.join(" ");)JS",
                   nullptr, 120s),
            "small:null huge:null");
  EXPECT_TRUE(live_frame_flag.load());
}

// The page's side of event delivery: counts what arrives, keeps nothing.
constexpr const char* kCountingListener = R"JS(
  const { listen } = await import("./assets/event.js");
  window.seen = { batches: 0, events: 0, order: true, last: 0, outputs: 0, bytes: 0, exit: null };
  // Events handed over in one script evaluation arrive in one task.
  let inBatch = false;
  await listen("session-event", ({ payload }) => {
    const seen = window.seen;
    if (!inBatch) {
      seen.batches++;
      inBatch = true;
      queueMicrotask(() => (inBatch = false));
    }
    seen.events++;
    if (payload.seq !== seen.last + 1) seen.order = false;
    seen.last = payload.seq;
  });
  await listen("terminal-event", ({ payload }) => {
    if (payload.type === "exit") window.seen.exit = payload;
    else { window.seen.outputs++; window.seen.bytes += payload.data.length; }
  });
  return "listening";)JS";

// A burst from a reader thread arrives whole and in order, many events per
// script evaluation, while the reader waits for the page instead of queueing all.
TEST_F(ShellTest, EventsReachThePageInOrderAndInBatches) {
  WebKitWebView* main_view = view("main");
  load(main_view, "vornapp://localhost/blank.html");
  ASSERT_EQ(run_js(main_view, kCountingListener), "listening");
  constexpr int kEvents = 20000;
  std::atomic<bool> emitted = false;
  std::thread reader([&] {
    std::stop_source stop;
    EmitWaitScope waits(stop.get_token());
    for (int seq = 1; seq <= kEvents; ++seq)
      shell->app().events->emit("session-event", Json{{"seq", seq}, {"text", std::string(100, 'x')}});
    emitted = true;
  });
  EXPECT_TRUE(pump_until([&] { return emitted.load() && seen(main_view).value("events", 0) == kEvents; }, 60s));
  reader.join();
  Json page = seen(main_view);
  EXPECT_EQ(page["events"], kEvents);
  EXPECT_EQ(page["order"], true);
  EXPECT_LT(page["batches"].get<int>(), kEvents / 20) << page;
}

// `yes` in the terminal: the reader keeps pace with the page, so the output
// arrives in far fewer events than reads, and the stop still ends it.
TEST_F(ShellTest, AFloodingCommandIsHeldBackAndStillStops) {
  WebKitWebView* main_view = view("main");
  load(main_view, "vornapp://localhost/blank.html");
  ASSERT_EQ(run_js(main_view, kCountingListener), "listening");
  auto terminals = std::make_shared<TerminalRegistry>();
  const Folder folder{.id = "f", .path = std::filesystem::temp_directory_path().string(), .name = "tmp"};
  auto id = start_terminal(terminals, shell->app().events, folder, "yes");
  ASSERT_TRUE(id) << id.error();
  constexpr long kBytes = 64L << 20;
  EXPECT_TRUE(pump_until([&] { return seen(main_view).value("bytes", 0L) >= kBytes; }, 60s));
  ASSERT_TRUE(stop_terminal(*terminals, *id));
  ASSERT_TRUE(pump_until([&] { return !seen(main_view)["exit"].is_null(); }));
  Json page = seen(main_view);
  EXPECT_EQ(page["exit"]["stopped"], true);
  EXPECT_EQ(page["exit"]["code"], 1);
  const long reads = page["bytes"].get<long>() / static_cast<long>(kTerminalReadSize);
  EXPECT_LT(page["outputs"].get<long>() * 10, reads) << page;
}

// Work for the GTK thread runs there even when a worker asks while the GTK
// thread is not in its main loop (as during setup and at exit).
TEST_F(ShellTest, WorkForTheGtkThreadRunsThereWhenAskedFromAWorker) {
  ASSERT_TRUE(is_gtk_thread());
  std::atomic<bool> ran = false;
  std::thread::id ran_on;
  std::thread worker([&] {
    EXPECT_FALSE(is_gtk_thread());
    run_on_gtk_thread([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  ASSERT_TRUE(pump_until([&] { return ran.load(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// notify through the channel to the real notification server: the cuts count
// characters, the body's markup arrives escaped (so it shows as written), the
// title as plain text, and a call refused for its approval shows nothing.
TEST_F(ShellTest, NotificationsReachTheServerCutAndShownAsWritten) {
  if (!shell->dispatcher().state()) shell->dispatcher().set_state(std::make_shared<AppState>());
  WebKitWebView* main_view = view("main", false);
  load(main_view, "vornapp://localhost/blank.html");
  testing::NotificationHistory history;
  testing::NotificationHistory::close_all();
  const std::int64_t before = history.newest();

  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Row {
    Json args;
    std::string summary, body;
  };
  const std::vector<Row> rows = {
      {{{"title", repeat("t", 100)}, {"body", repeat("b", 300)}}, repeat("t", 80), repeat("b", 240)},
      {{{"title", repeat("é", 80)}, {"body", repeat("日", 241)}}, repeat("é", 80), repeat("日", 240)},
      {{{"title", "<i>plain</i>"}, {"body", "<b>as written</b> & more"}, {"approval", {"a1", "p1"}}, {"open", "/x"}},
       "<i>plain</i>", "&lt;b&gt;as written&lt;/b&gt; &amp; more"},
  };
  for (const auto& row : rows)
    ASSERT_EQ(invoke(main_view, "notify", row.args), (Json{{"ok", true}, {"value", nullptr}})) << row.args;
  EXPECT_EQ(invoke(main_view, "notify", {{"title", "t"}, {"body", "b"}, {"approval", {{"agent_id", "a1"}}}}),
            (Json{{"ok", false}, {"error", "invalid args `approval` for command `notify`: missing field `id`"}}));

  std::vector<Json> shown;
  pump_until(
      [&] {
        testing::NotificationHistory::close_all();
        shown = history.since(before);
        return shown.size() >= rows.size();
      });
  pump_until([] { return false; }, 300ms);  // a late fourth one would show here
  shown = history.since(before);
  ASSERT_EQ(shown.size(), rows.size()) << Json(shown);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(shown[i]["summary"], rows[i].summary) << i;
    EXPECT_EQ(shown[i]["body"], rows[i].body) << i;
  }
}

// A bus of the test's own with a notification server that holds every call
// until the test lets it answer.
class HeldNotificationServer {
 public:
  HeldNotificationServer() {
    bus_ = testing::PrivateBus::start();
    if (!bus_) throw std::runtime_error("no dbus-daemon to run a private bus");
    std::promise<void> ready;
    auto registered = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    registered.get();
  }
  ~HeldNotificationServer() {
    g_main_context_invoke(context_, +[](gpointer self) -> gboolean {
      static_cast<HeldNotificationServer*>(self)->stop_ = true;
      return G_SOURCE_REMOVE;
    }, this);
    thread_.join();
  }
  const std::string& address() const { return bus_->address; }
  // {summary, body} of each call received.
  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Answers the held calls: with an id, or with the error `message` when given.
  void answer(std::optional<std::string> message = std::nullopt) {
    auto* reply = new std::pair<HeldNotificationServer*, std::optional<std::string>>(this, std::move(message));
    g_main_context_invoke(context_, +[](gpointer data) -> gboolean {
      std::unique_ptr<std::pair<HeldNotificationServer*, std::optional<std::string>>> r(
          static_cast<std::pair<HeldNotificationServer*, std::optional<std::string>>*>(data));
      for (GDBusMethodInvocation* call : std::exchange(r->first->held_, {})) {
        if (r->second)
          g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", r->second->c_str());
        else
          g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 7u));
      }
      return G_SOURCE_REMOVE;
    }, reply);
  }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
      "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
      "</method></interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<HeldNotificationServer*>(data);
    const gchar *summary = nullptr, *body = nullptr;
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.emplace_back(summary, body);
    }
    self->held_.push_back(invocation);  // never answered until the test says so
  }

  void serve(std::promise<void>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_->address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    if (owned) g_variant_unref(owned);
    ready.set_value();
    while (!stop_) g_main_context_iteration(context_, TRUE);
    for (GDBusMethodInvocation* call : std::exchange(held_, {}))
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 0u));
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::optional<testing::PrivateBus> bus_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  bool stop_ = false;
  std::vector<GDBusMethodInvocation*> held_;  // the server thread's own
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// A notification server that keeps the program waiting holds up only the
// call: the window's loop goes on, and the call answers when the server does.
TEST_F(ShellTest, AHungNotificationServerDoesNotHoldTheWindow) {
  HeldNotificationServer server;
  auto desktop = make_desktop(*shell, server.address());
  struct Outcome {
    std::atomic<bool> answered = false;
    Result<void> result;
  };
  auto notify_from_a_worker = [&](Outcome& outcome, std::string title) {
    return std::thread([&outcome, &desktop, title] {
      outcome.result = desktop->notify(title, "<b>3</b> files & more");
      outcome.answered = true;
    });
  };
  const struct {
    std::optional<std::string> refusal;
  } rows[] = {{std::nullopt}, {"no room for it"}};
  std::size_t calls = 0;
  for (const auto& row : rows) {
    Outcome outcome;
    std::thread worker = notify_from_a_worker(outcome, "Build done");
    ++calls;
    EXPECT_TRUE(pump_until([&] { return server.calls().size() == calls; }));
    int ticks = 0;
    const guint tick = g_timeout_add(
        10, +[](gpointer n) -> gboolean {
          ++*static_cast<int*>(n);
          return G_SOURCE_CONTINUE;
        },
        &ticks);
    EXPECT_TRUE(pump_until([&] { return ticks >= 10; })) << "the window's loop stood still";
    g_source_remove(tick);
    EXPECT_FALSE(outcome.answered) << "answered before the server did";

    server.answer(row.refusal);
    EXPECT_TRUE(pump_until([&] { return outcome.answered.load(); }));
    worker.join();
    if (row.refusal) {
      ASSERT_FALSE(outcome.result);
      EXPECT_EQ(outcome.result.error(), *row.refusal);
    } else {
      EXPECT_TRUE(outcome.result) << outcome.result.error();
    }
  }
  ASSERT_EQ(server.calls().size(), 2u);
  EXPECT_EQ(server.calls()[0], (std::pair<std::string, std::string>{"Build done", "&lt;b&gt;3&lt;/b&gt; files &amp; more"}));
}

// A place the dialog offers without a local path (a network location) is no
// cancel: the command gets an empty path and says it can't save there.
TEST(DialogAnswer, APlaceWithoutALocalPathIsAnEmptyPathNotACancel) {
  EXPECT_EQ(chosen_place(nullptr), std::nullopt);
  GFile* remote = g_file_new_for_uri("sftp://127.0.0.1/home/ann/report.pdf");
  EXPECT_EQ(chosen_place(remote), std::filesystem::path());
  g_object_unref(remote);
  GFile* local = g_file_new_for_path("/tmp/a report.pdf");
  EXPECT_EQ(chosen_place(local), std::filesystem::path("/tmp/a report.pdf"));
  g_object_unref(local);
}

// The abstract socket address of `name`.
std::pair<sockaddr_un, socklen_t> instance_address(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

std::filesystem::path fresh_folder() {
  char pattern[] = "/tmp/vorn-instance-XXXXXX";
  EXPECT_NE(::mkdtemp(pattern), nullptr);
  return pattern;
}

// Runs `acquire` on a thread while this one runs the main loop for the instance.
Result<std::unique_ptr<InstanceLock>> launch_beside(const std::filesystem::path& folder, const SecondLaunch& launch) {
  std::atomic<bool> done = false;
  Result<std::unique_ptr<InstanceLock>> result = std::unexpected(std::string("not run"));
  std::thread second([&] {
    result = InstanceLock::acquire(folder, launch);
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return done.load(); }, 30s));
  second.join();
  return result;
}

// An instance serving on the main loop, in a folder of its own.
struct RunningInstance {
  std::filesystem::path root = fresh_folder();
  std::filesystem::path folder = root / "instance";
  std::unique_ptr<InstanceLock> lock;
  std::vector<std::vector<std::string>> received;

  RunningInstance() {
    if (auto acquired = InstanceLock::acquire(folder, {{"vorn"}, "/"})) lock = std::move(*acquired);
    if (lock) lock->serve([this](SecondLaunch launch) { received.push_back(launch.argv); });
  }
  ~RunningInstance() {
    lock.reset();
    std::filesystem::remove_all(root);
  }
};

// Another user who takes instance names first, listening or only bound,
// neither stops a launch nor receives its command line (a deep link may
// carry a sign-in code); the launch after it reaches our own instance. Nor
// does a launch take a runtime folder that another user owns.
TEST(SingleInstance, AnotherUsersSocketsNeitherStopALaunchNorHearIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kOther = 65534;
  const std::filesystem::path root = fresh_folder();
  const std::filesystem::path folder = root / "instance";
  const std::string prefix = InstanceLock::name_prefix(folder);

  // Another user's sockets: one listening (it reports what it was sent), one
  // only bound, and one named by the bare prefix.
  int ready[2], done[2], report[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
    int sockets[3];
    int index = 0;
    for (const std::string& name : {prefix + "0123456789abcdef0123456789abcdef", prefix + "bound", prefix}) {
      auto [address, length] = instance_address(name);
      sockets[index] = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (sockets[index] < 0 || ::bind(sockets[index], reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(3);
      if (index != 1 && ::listen(sockets[index], 4) != 0) ::_exit(4);
      ++index;
    }
    (void)!::write(ready[1], "r", 1);
    // Whatever any launch sends to the first one, until the test is over.
    ::fcntl(sockets[0], F_SETFL, O_NONBLOCK);
    ::fcntl(done[0], F_SETFL, O_NONBLOCK);
    std::string heard;
    char buffer[4096];
    for (int round = 0; round < 600; ++round) {
      char byte = 0;
      if (::read(done[0], &byte, 1) == 1) break;
      int client = ::accept(sockets[0], nullptr, nullptr);
      if (client >= 0) {
        timeval tv{0, 200000};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n > 0) heard.append(buffer, static_cast<std::size_t>(n));
        ::close(client);
      }
      ::usleep(50000);
    }
    (void)!::write(report[1], heard.data(), heard.size());
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  ::close(report[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  auto first = InstanceLock::acquire(folder, {{"vorn", "vorn://auth?code=secret"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(*first, nullptr) << "the launch handed itself to someone";
  EXPECT_TRUE((*first)->name().starts_with(prefix));
  std::vector<std::vector<std::string>> received;
  (*first)->serve([&received](SecondLaunch launch) { received.push_back(launch.argv); });
  auto second = launch_beside(folder, {{"vorn", "vorn://auth?code=later"}, "/"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, nullptr);
  EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"vorn", "vorn://auth?code=later"}}));

  (void)!::write(done[1], "x", 1);  // the other user may stop listening now
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string heard;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) heard.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  EXPECT_EQ(heard, "");
  first->reset();

  // A runtime folder of another user is passed over for the data folder.
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  ASSERT_EQ(::chown(root.c_str(), kOther, kOther), 0);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_text = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  EXPECT_EQ(InstanceLock::default_folder("/data"), std::filesystem::path("/data/instance"));
  ASSERT_EQ(::chown(root.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  EXPECT_EQ(InstanceLock::default_folder("/data"), root / "app.vorn.desktop");
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved_text.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(root);
}

// Nothing in the file system can take the running instance's place: neither
// deleting its folder nor planting a link in place of its lock file lets a
// later launch start beside it.
TEST(SingleInstance, LaterLaunchesReachTheInstanceWhateverHappensToItsFolder) {
  RunningInstance first;
  ASSERT_TRUE(first.lock);
  const auto& folder = first.folder;
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  std::filesystem::remove_all(folder);
  auto second = launch_beside(folder, {{"vorn", "vorn://chat/1"}, "/"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, nullptr);

  std::filesystem::remove(folder / "instance.lock");
  std::filesystem::create_symlink("/nonexistent", folder / "instance.lock");
  auto third = launch_beside(folder, {{"vorn", "vorn://chat/2"}, "/"});
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, nullptr);
  EXPECT_EQ(first.received, (std::vector<std::vector<std::string>>{{"vorn", "vorn://chat/1"}, {"vorn", "vorn://chat/2"}}));

  // Once the instance has gone, the next launch becomes the instance, under a new name.
  const std::string old_name = first.lock->name();
  first.lock.reset();
  auto fourth = InstanceLock::acquire(folder, {{"vorn"}, "/"});
  ASSERT_TRUE(fourth);
  ASSERT_NE(*fourth, nullptr);
  EXPECT_NE((*fourth)->name(), old_name);
}

// A client that connects and then sends a byte now and then must not keep
// the window's loop waiting: a real launch that comes after it is answered
// while the slow client is still connected.
TEST(SingleInstance, ASlowClientDoesNotHoldUpALaterLaunch) {
  RunningInstance first;
  ASSERT_TRUE(first.lock);
  auto [address, length] = instance_address(first.lock->name());
  int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::send(slow, "{", 1, MSG_NOSIGNAL), 1);
  std::atomic<bool> launched = false;
  std::thread dribble([&] {
    // A byte every 300 ms for up to 8 s, then silence with the connection kept open.
    for (int i = 0; i < 26 && !launched; ++i) {
      std::this_thread::sleep_for(300ms);
      (void)::send(slow, " ", 1, MSG_NOSIGNAL);
    }
  });
  // Let the instance take the slow client first.
  pump_until([] { return false; }, 200ms);

  auto second = launch_beside(first.folder, {{"vorn", "vorn://today"}, "/"});
  launched = true;
  // Still connected: nothing to read yet, no end of stream.
  char byte = 0;
  ssize_t n = ::recv(slow, &byte, 1, MSG_DONTWAIT);
  const int read_error = errno;
  dribble.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, nullptr);
  EXPECT_EQ(first.received, (std::vector<std::vector<std::string>>{{"vorn", "vorn://today"}}));
  EXPECT_TRUE(n < 0 && read_error == EAGAIN) << "the slow client was dropped before the launch was answered";

  // The slow client is dropped at its deadline.
  EXPECT_TRUE(pump_until([&] { return ::recv(slow, &byte, 1, MSG_DONTWAIT) == 0; }, 20s));
  ::close(slow);
}

// A launch whose answer comes late (the instance was busy past each wait)
// sends its command line again; the instance, reading every try once it can,
// hands it on once, and answers the launch that came after.
TEST(SingleInstance, ALaunchAnsweredLateArrivesOnce) {
  RunningInstance first;
  ASSERT_TRUE(first.lock);
  // Nothing runs the instance's loop while this launch waits: every try goes unanswered.
  auto late = InstanceLock::acquire(first.folder, {{"vorn", "vorn://late"}, "/"}, 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the running instance did not answer");

  auto after = launch_beside(first.folder, {{"vorn", "vorn://after"}, "/"});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, nullptr);
  EXPECT_EQ(first.received, (std::vector<std::vector<std::string>>{{"vorn", "vorn://late"}, {"vorn", "vorn://after"}}));
}

// A new version that runs but never says it is up is ended and reported as
// not starting in time, not as one that ended by itself.
TEST(UpdateHandover, ASilentNewVersionDidNotStartInTime) {
  const auto folder = fresh_folder();
  const auto program = folder / "new-version";
  { std::ofstream(program) << "#!/bin/sh\nexec sleep 300\n"; }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto started = StartedSuccessor::start(program, 200ms);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the new version can't be started: it did not start within 200 ms");
  std::filesystem::remove_all(folder);
}

// A new version that is given up, because it ended before it was up or was
// up and then dropped without release, ends with every process it started
// (the real one's web processes), not only its own.
TEST(UpdateHandover, ANewVersionGivenUpEndsWithWhatItStarted) {
  struct Row {
    const char* name;
    std::string after_its_child;
    std::string error;  // empty: it is up
  };
  const Row rows[] = {
      {"ended before it was up", "exit 3\n", "the new version can't be started: it ended at once (exit code 3)"},
      {"up, then given up", "printf u >&\"$VORN_HANDOVER_FD\"\nexec sleep 300\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto folder = fresh_folder();
    const auto program = folder / "new-version";
    const auto child_file = folder / "child";
    // Its child holds no end of the link, as the real one's web processes don't.
    std::ofstream(program) << "#!/bin/bash\nsleep 300 {VORN_HANDOVER_FD}>&- &\necho $! > " << child_file.string()
                           << "\n"
                           << row.after_its_child;
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    {
      auto started = StartedSuccessor::start(program);
      if (row.error.empty()) {
        ASSERT_TRUE(started) << started.error();
      } else {
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), row.error);
      }
    }
    pid_t child = 0;
    std::ifstream(child_file) >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(testing::vanishes(child)) << child;
    if (testing::in_proc(child)) ::kill(child, SIGKILL);
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
}  // namespace vorn::shell

int main(int argc, char** argv) {
  // Started as the program is: a pipe whose reader has gone fails a write with EPIPE.
  vorn::ignore_sigpipe();
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display; running them, one of their own.
  if (!GTEST_FLAG_GET(list_tests)) {
    if (auto display = vorn::e2e::use_private_display(); !display) {
      std::fprintf(stderr, "%s\n", display.error().c_str());
      return 1;
    }
  }
  gtk_init_check(&argc, &argv);
  return RUN_ALL_TESTS();
}
