// The preview server against a fixture site through a real HTTP client, and
// the preview commands with a recording stand-in for the window.
#include "core/media_types.hpp"
#include "net/http_client.hpp"
#include "platform/process.hpp"
#include "platform/preview_windows.hpp"
#include <fcntl.h>

#include <fstream>

#include "support/eventually.hpp"
#include "support/idle_connections.hpp"
#include "support/raw_http.hpp"
#include "workspace/preview_navigation.hpp"
#include "workspace/preview_server.hpp"
#include "workspace_fixture.hpp"

namespace vorn::testing {
namespace {

// Records what the commands asked of the windows; can refuse to open one.
class RecordingWindows final : public PreviewWindows {
 public:
  // Specs in the order open was called; closed holds labels the same way.
  std::vector<PreviewWindowSpec> opened;
  std::vector<std::string> closed;
  // While set, open fails with this text and records nothing.
  std::optional<std::string> refuse;
  Result<void> open(const PreviewWindowSpec& spec) override {
    if (refuse) return std::unexpected(*refuse);
    opened.push_back(spec);
    return {};
  }
  void close(const std::string& label) override { closed.push_back(label); }
};

// A request sent as it is, with the server's own Host.
std::string raw_get(std::uint16_t port, const std::string& target) {
  // Connection: close asks the server to end the exchange after its one response.
  return raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n");
}

// Takes the digits after the last colon; both ':4321' and ':4321/' give 4321, since stoi stops at
// the first non-digit.
std::uint16_t port_of(const std::string& url) {
  auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

class PreviewTest : public WorkspaceTest {
 protected:
  std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
  // A second temporary folder whose files must never be served, even through links.
  TempDir outside;
  HttpClient client;

  void SetUp() override {
    app.preview_windows = windows;
    WorkspaceTest::SetUp();
    // Each file below backs a case: hidden files, a dependency folder, a key file, .well-known,
    // mixed-case and missing or unknown extensions.
    const fs::path site = work / "dist";
    write_bytes(site / "index.html", "<h1>home</h1>");
    write_bytes(site / "about.html", "about page");
    write_bytes(site / "docs" / "index.html", "docs index");
    fs::create_directories(site / "empty");
    write_bytes(site / "a b.html", "spaced");
    write_bytes(site / ".env", "SECRET=1");
    write_bytes(site / "node_modules" / "x.js", "dependency");
    write_bytes(site / "key.pem", "private key");
    write_bytes(site / ".well-known" / "security.txt", "contact");
    write_bytes(site / "style.css", "body{}");
    write_bytes(site / "LOGO.PNG", "png");
    write_bytes(site / "LICENSE", "text");
    write_bytes(site / "data.xyz", "?");
    write_bytes(outside.path() / "secret.txt", "outside");
    write_bytes(outside.path() / "secret.html", "outside page");
    // Two links escape to outside; the last stays inside the site.
    fs::create_symlink(outside.path() / "secret.html", site / "leak.html");
    fs::create_directory_symlink(outside.path(), site / "out");
    fs::create_symlink(site / "about.html", site / "alias");
  }

  // Stops every server the test started, so no listener outlives it.
  void TearDown() override { stop_all_work(*st); }

  // Fills in the fixture's folder id; on failure it records the error and returns an empty url, so
  // later requests fail rather than crash.
  std::string start(Json args = Json::object()) {
    args["folderId"] = kFolderId;
    auto answer = call("preview_start", args);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    return answer ? answer->at("url").get<std::string>() : std::string();
  }

  // An empty response on a transport failure keeps status checks failing visibly.
  HttpResponse get(const std::string& url, const std::string& method = "GET") {
    auto answer = client.send(HttpRequest{.method = method, .url = url});
    EXPECT_TRUE(answer) << url << ": " << (answer ? "" : answer.error().detail);
    return answer ? *answer : HttpResponse{};
  }

  // Only a connect failure counts; a server that answers with an error status is still running.
  bool refuses_connections(const std::string& url) {
    auto answer = client.send(HttpRequest{.url = url});
    return !answer && answer.error().kind == HttpErrorKind::connect;
  }
};

TEST_F(PreviewTest, ServesTheSiteByThePathRules) {
  const std::string url = start();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  ASSERT_TRUE(url.ends_with("/"));
  // The trailing slash is dropped so every case path can start with '/'.
  const std::string base = url.substr(0, url.size() - 1);

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Extensionless unknown paths fall back to the index, but a missing file with an extension, like
  // app.js, is 404. Escaping links, encoded dot segments and an invalid byte like %ff are 404 too.
  const std::vector<Case> cases{
      {"/", 200, "<h1>home</h1>"},
      {"/about", 200, "about page"},
      {"/pricing", 200, "<h1>home</h1>"},  // no file: the single-page site's index
      {"/deep/route/x", 200, "<h1>home</h1>"},
      {"/app.js", 404, "not found"},
      {"/docs", 200, "docs index"},  // no redirect to /docs/
      {"/docs/", 200, "docs index"},
      {"/empty", 404, "not found"},
      {"/empty/", 404, "not found"},
      {"/a%20b.html", 200, "spaced"},
      {"/about?v=1", 200, "about page"},
      {"/.env", 404, "not found"},
      {"/node_modules/x.js", 404, "not found"},
      {"/key.pem", 404, "not found"},
      {"/.well-known/security.txt", 200, "contact"},
      {"/leak.html", 404, "not found"},  // a link to a file outside
      {"/out/secret.txt", 404, "not found"},
      {"/out/secret", 200, "<h1>home</h1>"},  // never the outside page its .html would be
      {"/alias", 200, "about page"},  // a link that stays inside is followed
      {"/%2e%2e/" + outside.path().filename().string() + "/secret.txt", 404, "not found"},
      {"/%2E%2E/work/dist/index", 404, "not found"},
      {"/%ff", 404, "not found"},
  };
  for (const auto& c : cases) {
    HttpResponse r = get(base + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }

  // Targets an ordinary client would tidy up, sent as they are.
  for (std::string target : {"//index.html", "/about#top", "/docs?x#y"}) {
    std::string answer = raw_get(port_of(base), target);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << target << "\n" << answer;
  }
  // Dot segments are refused even where they would resolve inside the site, as /a/../index does.
  for (std::string target : {"/../secret.txt", "/docs/../../x", "/..", "/a/../index"}) {
    std::string answer = raw_get(port_of(base), target);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << target << "\n" << answer;
  }
}

TEST_F(PreviewTest, AnswersWithItsHeadersAndMediaTypes) {
  const std::string base = start();
  HttpResponse page = get(base);
  EXPECT_EQ(page.header("content-type"), "text/html");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  // LOGO.PNG shows extension matching ignores case; alias takes its type from its target
  // about.html, not from its own name.
  for (auto [path, type] : std::vector<std::pair<std::string, std::string>>{{"style.css", "text/css"},
                                                                            {"LOGO.PNG", "image/png"},
                                                                            {"LICENSE", "application/octet-stream"},
                                                                            {"data.xyz", "application/octet-stream"},
                                                                            {".well-known/security.txt", "text/plain"},
                                                                            {"alias", "text/html"}})
    EXPECT_EQ(get(base + path).header("content-type"), type) << path;

  // HEAD: the head of GET (the length included); the helper sends no body.
  auto head = client.send(HttpRequest{.method = "HEAD", .url = base + "about"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // 10 is the length of "about page", so HEAD reports what GET would send.
  EXPECT_EQ(head->header("content-length"), "10");
  EXPECT_EQ(head->header("content-type"), "text/html");
  EXPECT_EQ(head->header("cache-control"), "no-store");

  // Any method but GET and HEAD is refused with 405, in plain text, without cache-control.
  for (std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    HttpResponse refused = get(base, method);
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.body, "read-only preview");
    EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(refused.header("cache-control"));
  }
  // A 404 is plain text and carries no nosniff header.
  HttpResponse missing = get(base + "app.js");
  EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(missing.header("x-content-type-options"));

  // A page reached through another name (DNS rebinding) gets nothing; localhost works.
  const std::string port = std::to_string(port_of(base.substr(0, base.size() - 1)));
  // Only the Host header changes: another name gets 403 and none of the page, while localhost on
  // the same port gets the page.
  auto rebound = client.send(HttpRequest{.url = base}.header("Host", "rebound.example:" + port));
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(rebound->body.find("home"), std::string::npos);
  auto by_name = client.send(HttpRequest{.url = base}.header("Host", "localhost:" + port));
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->body, "<h1>home</h1>");
}

// Bytes this process has read from files and pipes so far.
std::uint64_t bytes_read_so_far() {
  // Reads the counter after the six-character "rchar:" prefix.
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);)
    if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
  return 0;
}

TEST_F(PreviewTest, StreamsLargeFilesWholeAndAHeadReadsNothing) {
  // 3 MiB plus 17 bytes leaves a partial last chunk. The letter pattern, repeating every 23 bytes,
  // makes a dropped or repeated chunk change the bytes.
  std::string bundle(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<char>('a' + i % 23);
  write_bytes(work / "dist" / "bundle.js", bundle);
  // 3ull << 30 is 3221225472 bytes.
  constexpr std::uint64_t kHuge = 3ull << 30;  // sparse: no disk, but whole in memory it would be 3 GiB
  {
    // The descriptor closes at the end of this block, before the server starts.
    UniqueFd fd(::open((work / "dist" / "huge.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kHuge)), 0);
  }
  const std::string base = start();
  HttpResponse whole = get(base + "bundle.js");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), std::to_string(bundle.size()));
  EXPECT_TRUE(whole.body == bundle) << "the streamed file differs from the one on disk";

  const std::uint64_t read_before = bytes_read_so_far();
  auto head = client.send(HttpRequest{.method = "HEAD", .url = base + "huge.bin"});
  ASSERT_TRUE(head) << head.error().detail;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(kHuge));
  EXPECT_EQ(head->header("content-type"), "application/octet-stream");
  // Under 1 MiB of reads during a HEAD of a 3 GiB file shows the body was not read.
  EXPECT_LT(bytes_read_so_far() - read_before, 1u << 20) << "a HEAD read the file";
}

TEST_F(PreviewTest, KeepsAnsweringWhileOthersHoldTwoThousandIdleConnections) {
  // 2000 idle sockets plus the server's own need more descriptors than a low limit allows.
  if (!allow_open_files(4096)) GTEST_SKIP() << "the hard open-file limit is below 4096";
  const std::string base = start();
  const std::uint16_t port = port_of(base.substr(0, base.size() - 1));
  ASSERT_EQ(get(base).status, 200);
  // The thread count before the idle load is the baseline for the final check.
  const int threads_before = thread_count();

  IdleConnections idle(port, 2000);
  ASSERT_EQ(idle.size(), 2000u);
  // The server has taken in as many as it keeps (a server without a cap: all of them).
  ASSERT_TRUE(eventually([&] { return sockets_on_port(port).size() > kLeastMaxConnections; }));
  HttpResponse page = get(base);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>home</h1>");
  // The extra one is the listening socket.
  EXPECT_LE(sockets_on_port(port).size(), default_max_connections() + 1);  // and the listener
  // Four threads of headroom: idle connections must not each get a thread.
  EXPECT_LE(thread_count(), threads_before + 4) << "idle connections cost threads";
}

TEST(MediaTypes, TheRowsASiteMeetsMost) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"html", "text/html"}, {"htm", "text/html"}, {"css", "text/css"}, {"js", "text/javascript"},
      {"jsx", "text/javascript"}, {"mjs", "application/javascript"}, {"json", "application/json"},
      {"map", "text/plain"}, {"txt", "text/plain"}, {"xml", "text/xml"}, {"svg", "image/svg+xml"},
      {"svgz", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"webp", "image/webp"}, {"avif", "image/avif"}, {"ico", "image/x-icon"},
      {"wasm", "application/wasm"}, {"woff", "application/font-woff"}, {"woff2", "font/woff2"},
      {"ttf", "font/ttf"}, {"otf", "application/font-sfnt"}, {"webmanifest", "application/manifest+json"},
      {"pdf", "application/pdf"}, {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"}, {"ts", "video/vnd.dlna.mpeg-tts"}, {"WOFF2", "font/woff2"}, {"Js", "text/javascript"},
      {"", "application/octet-stream"}, {"nosuch", "application/octet-stream"}, {"\xff", "application/octet-stream"}};
  // The rows include upper and mixed case, the empty extension, an unknown one and a lone invalid
  // byte.
  for (const auto& [extension, type] : rows) EXPECT_EQ(media_type_for_extension(extension), type) << extension;
  // Only the last extension counts, and its case is ignored.
  EXPECT_EQ(media_type_for_file_name("bundle.min.JS"), "text/javascript");
  EXPECT_EQ(media_type_for_file_name("Makefile"), "application/octet-stream");
  // A trailing dot gives an empty extension, so the unknown type.
  EXPECT_EQ(media_type_for_file_name("trailing."), "application/octet-stream");
}

TEST_F(PreviewTest, StartOpensItsWindowAndARestartReplacesServerAndWindow) {
  const std::string first = start();
  ASSERT_EQ(windows->opened.size(), 1u);
  const PreviewWindowSpec& spec = windows->opened[0];
  EXPECT_EQ(spec.label, "preview-f-1");
  EXPECT_EQ(spec.url, first);
  EXPECT_EQ(spec.title, "Preview: work");
  // The origin is the url without its trailing slash.
  EXPECT_EQ(spec.origin, first.substr(0, first.size() - 1));
  EXPECT_EQ(spec.width, 1100);
  EXPECT_EQ(spec.height, 760);

  // A second start with the same folder gets a new port.
  const std::string second = start();
  EXPECT_NE(second, first);
  EXPECT_TRUE(refuses_connections(first));
  EXPECT_EQ(get(second).status, 200);
  // Each start closes the label before opening, so two starts give two closes.
  EXPECT_EQ(windows->closed, (std::vector<std::string>{"preview-f-1", "preview-f-1"}));
  EXPECT_EQ(windows->opened.size(), 2u);

  EXPECT_EQ(call("preview_stop", {{"folderId", kFolderId}}), Json(nullptr));
  EXPECT_TRUE(refuses_connections(second));
  // Stop adds the third close.
  EXPECT_EQ(windows->closed.size(), 3u);
  // Stopping what is not running is no error.
  EXPECT_EQ(call("preview_stop", {{"folderId", "never-started"}}), Json(nullptr));
}

TEST_F(PreviewTest, ForgettingTheFolderAndExitStopTheServer) {
  const std::string url = start();
  ASSERT_EQ(get(url).status, 200);
  ASSERT_TRUE(call("folder_forget", {{"folderId", kFolderId}}));
  EXPECT_TRUE(refuses_connections(url));
  // Only the first start's close is recorded, so forgetting closed no window.
  EXPECT_EQ(windows->closed.size(), 1u);  // the start's own; forgetting leaves the window open
  EXPECT_TRUE(st->previews.servers.empty());

  // Re-adds the folder, which forgetting removed, so start can find it again.
  st->settings.value.folders.push_back(Folder{kFolderId, work.string(), "work"});
  const std::string again = start();
  stop_all_work(*st);
  EXPECT_TRUE(refuses_connections(again));
}

TEST_F(PreviewTest, AWindowThatCannotOpenLeavesNothingServing) {
  windows->refuse = "no display";
  auto answer = call("preview_start", {{"folderId", kFolderId}});
  EXPECT_EQ(error_of(answer), "no display");
  // A failed window open leaves no server recorded.
  EXPECT_TRUE(st->previews.servers.empty());
  // Whatever port it had is closed again: a second start still works.
  windows->refuse.reset();
  // The second start works, so the failed one left nothing behind to block it.
  EXPECT_EQ(get(start()).status, 200);
}

TEST_F(PreviewTest, RefusalsComeBeforeAnythingRuns) {
  // The label names a preview window; only the main window may start or stop.
  EXPECT_EQ(error_of(call("preview_start", {{"folderId", kFolderId}}, "preview-f-1")), "not allowed from this window");
  EXPECT_EQ(error_of(call("preview_stop", {{"folderId", kFolderId}}, "preview-f-1")), "not allowed from this window");
  EXPECT_EQ(error_of(call("preview_start", {{"folderId", "other"}})), "that folder isn't in your list");
  EXPECT_EQ(error_of(call("preview_start", {{"folderId", kFolderId}, {"path", "../x"}})),
            "path must be inside the folder");

  // A worker config file in the folder makes it refuse to start as server code.
  write_bytes(work / "worker" / "worker.config.json", "{}");
  write_bytes(work / "worker" / "bundle" / "index.js", "");
  EXPECT_EQ(error_of(call("preview_start", {{"folderId", kFolderId}, {"path", "worker"}})),
            "This app runs server code, so it can't be previewed here yet. Publish it (it stays private to you) to "
            "see it running.");
  EXPECT_TRUE(st->previews.servers.empty());
  // Neither a server nor a window came from any refused start.
  EXPECT_TRUE(windows->opened.empty());

  // A named sub-path is served as the root.
  const std::string docs = start({{"path", "dist/docs"}});
  // The server's root is dist/docs, so its own / answers docs index.
  EXPECT_EQ(get(docs).body, "docs index");
}

TEST(PreviewNavigation, StaysOnItsOriginAndSendsTheWebToTheBrowser) {
  const std::string origin = "http://127.0.0.1:4321";
  // Only the exact scheme, host and port count as the origin: localhost and https on the same port
  // go to the browser. data, blob, file, javascript, the app's own scheme and unparseable text are
  // refused; about:blank and about:srcdoc stay.
  const std::vector<std::pair<std::string, PreviewNavigation>> cases{
      {"http://127.0.0.1:4321/", PreviewNavigation::allow},
      {"http://127.0.0.1:4321/docs/?q=1#x", PreviewNavigation::allow},
      {"about:blank", PreviewNavigation::allow},
      {"about:srcdoc", PreviewNavigation::allow},
      {"http://127.0.0.1:4322/", PreviewNavigation::to_browser},
      {"http://localhost:4321/", PreviewNavigation::to_browser},
      {"https://127.0.0.1:4321/", PreviewNavigation::to_browser},
      {"https://example.com/", PreviewNavigation::to_browser},
      {"data:text/html,<p>x</p>", PreviewNavigation::refuse},
      {"blob:http://127.0.0.1:4321/0a1b", PreviewNavigation::refuse},
      {"vornapp://localhost/index.html", PreviewNavigation::refuse},
      {"file:///etc/passwd", PreviewNavigation::refuse},
      {"javascript:alert(1)", PreviewNavigation::refuse},
      {"not a url", PreviewNavigation::refuse},
  };
  for (const auto& [address, verdict] : cases) EXPECT_EQ(preview_navigation_policy(origin, address), verdict) << address;
}

TEST(PreviewNavigation, OnlyAClickReachesTheBrowserAndAtMostOnceASecond) {
  BrowserHandoffGate gate;
  // Times are passed in, so the test steps the clock without waiting.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(gate.admit(false, t0));
  EXPECT_TRUE(gate.admit(true, t0));
  // 999 ms after an admitted click is refused; at 1000 ms a click passes again, so the bound is
  // inclusive.
  EXPECT_FALSE(gate.admit(true, t0 + std::chrono::milliseconds(999)));
  EXPECT_TRUE(gate.admit(true, t0 + std::chrono::milliseconds(1000)));
  // A non-click is refused however long since the last handoff.
  EXPECT_FALSE(gate.admit(false, t0 + std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vorn::testing
