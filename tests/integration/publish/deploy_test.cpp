// The deployment upload against the fake server, which parses the multipart
// body the way a server would.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "integration/portal/portal_fixture.hpp"
#include "publish/deploy_upload.hpp"
#include "support/multipart.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using testing::write_bytes;

constexpr const char* kDeploys = "/api/portal/apps/my-site/deploys";

// Builds a 201 answer whose body starts with the four base fields; each key of extra then replaces
// or adds a field, so a case can set "files" to 7 or "url" to null while keeping the rest.
CannedAnswer published(Json extra = Json::object()) {
  Json body = {{"app", "my-site"}, {"url", "https://my-site.example"}, {"deploy_id", "d1"}, {"visibility", "public"}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  return FakeVornServer::reply(201, body);
}

// Each test gets a fresh temporary folder registered as "f-1", holding the built site under
// work/dist with four uploadable files, a hidden .env and a symlink.
class Deploy : public PortalTest {
 protected:
  testing::TempDir dir;
  fs::path work = dir.path() / "work";
  fs::path site = work / "dist";

  void SetUp() override {
    PortalTest::SetUp();
    // The registered folder is work, not dist, so publishing has to find the site inside it;
    // args() refers to this folder by its id "f-1".
    st->settings.value.folders.push_back(Folder{"f-1", work.string(), "work"});
    write_bytes(site / "index.html", "<h1>hi</h1>");
    write_bytes(site / "app.JS", "let a = 1;");
    write_bytes(site / "LICENSE", "MIT");
    write_bytes(site / "assets" / "site.css", "p{}");
    // The .env file and the home.html symlink are the two entries the first test expects to see
    // counted as skipped.
    write_bytes(site / ".env", "SECRET=1");
    fs::create_symlink(site / "index.html", site / "home.html");
  }
  // Wraps the publish arguments under "args", as call() takes them; only the app name varies
  // between tests.
  static Json args(std::string app = "my-site") {
    return {{"args", {{"folder_id", "f-1"}, {"app", std::move(app)}, {"visibility", "public"}, {"assistant", "ast-1"}}}};
  }
  // Parses the same arguments into PublishArgs and dereferences the result unchecked, so args()
  // must always stay valid.
  static PublishArgs publish_args() { return *PublishArgs::from_json(args()["args"]); }
  std::size_t posts() const { return server.count("POST", kDeploys); }
  // Walks the site again so a test can build the expected manifest or hand send_deployment a
  // snapshot; a failed walk is reported and yields an empty SiteFiles so the test carries on.
  SiteFiles walked() {
    auto files = collect_site_files(site);
    EXPECT_TRUE(files) << files.error();
    return files.value_or(SiteFiles{});
  }
};

// The server claims 7 files and 0 skipped, but the answer must carry the local counts (4 sent, 2
// skipped), while the other fields come from the server.
TEST_F(Deploy, SendsTheManifestThenEveryFileInOrderAndAnswersTheLocalCounts) {
  sign_in();
  server.on("POST", kDeploys, {published({{"files", 7}, {"skipped", 0}})});
  auto r = call("publish", args());
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(r->dump(),
            R"({"app":"my-site","url":"https://my-site.example","deploy_id":"d1","visibility":"public","files":4,"skipped":2})");

  ASSERT_EQ(posts(), 1u);
  const RecordedRequest sent = server.requests().back();
  EXPECT_EQ(sent.header("authorization"), "Bearer tok-1");
  const auto parts = multipart_parts(sent);
  // One manifest part plus one part per uploaded file: 1 + 4 = 5.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].name, "manifest");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[0].content_type, "application/json");
  // The manifest must match build_manifest byte for byte for the same arguments and the same walk.
  EXPECT_EQ(parts[0].data, build_manifest(publish_args(), walked().files));
  EXPECT_NE(parts[0].data.find(R"("assistant":"ast-1")"), std::string::npos);

  // Files come in byte order, so the upper-case LICENSE sorts before app.JS; the upper-case .JS
  // extension still maps to text/javascript, and a name with no extension falls back to
  // application/octet-stream.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"LICENSE", "application/octet-stream", "MIT"},
      {"app.JS", "text/javascript", "let a = 1;"},
      {"assets/site.css", "text/css", "p{}"},
      {"index.html", "text/html", "<h1>hi</h1>"},
  };
  // Part 0 is the manifest, so file i sits at part i + 1.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, type, data] = expected[i];
    EXPECT_EQ(parts[i + 1].name, "file");
    EXPECT_EQ(parts[i + 1].filename, name);
    EXPECT_EQ(parts[i + 1].content_type, type);
    EXPECT_EQ(parts[i + 1].data, data);
  }
}

TEST_F(Deploy, LocalChecksComeFirstAndNoSignInSendsNothing) {
  // With index.html present, the name "My Site" fails the name check.
  EXPECT_EQ(rejected(call("publish", args("My Site"))),
            "\"The app's name can use lowercase letters, numbers and single dashes (up to 40).\"");
  fs::remove(site / "home.html");
  fs::remove(site / "index.html");
  // The same bad name now reports the missing site instead, so the site search runs before the
  // name check.
  EXPECT_EQ(rejected(call("publish", args("My Site"))),
            "\"No built site found: build it first (an index.html in dist/, build/, out/ or public/), or choose the "
            "folder to publish.\"");
  Json named = args();
  // An explicit path, padded with spaces, that lacks index.html gets its own message rather than
  // the search's.
  named["args"]["path"] = " dist ";
  EXPECT_EQ(rejected(call("publish", named)), "\"the folder has no index.html\"");
  write_bytes(site / "index.html", "x");
  // Once the site exists, the missing sign-in is the first failure.
  EXPECT_EQ(rejected(call("publish", args())), "\"Sign in to Vorn to publish\"");
  // This call is still signed out, yet the unknown folder is reported, so the folder check comes
  // before the sign-in check.
  EXPECT_EQ(rejected(call("publish", {{"args", {{"folder_id", "nope"}, {"app", "a"}, {"visibility", "public"}}}})),
            "\"that folder isn't in your list\"");
  // The third argument names the calling window; "preview" is refused.
  EXPECT_EQ(rejected(call("publish", args(), "preview")), "\"not allowed from this window\"");
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(Deploy, RefreshesOnceAfterA401) {
  sign_in();
  serve_refresh();
  // Two answers are queued: the first attempt gets 401 and the retry after the refresh gets 201.
  server.on("POST", kDeploys, {FakeVornServer::reply(401), published()});
  ASSERT_TRUE(call("publish", args()));
  // Only POSTs to kDeploys are counted, so the refresh request is not included.
  ASSERT_EQ(posts(), 2u);
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer tok-2");
  EXPECT_EQ(multipart_parts(server.requests().back()).size(), 5u) << "the second attempt carries the whole body again";

  sign_in();
  // The 401 carries a detail, but the answer below shows it is not passed on.
  server.on("POST", kDeploys, {FakeVornServer::reply(401, {{"detail", "no"}})});
  EXPECT_EQ(rejected(call("publish", args())), "\"Sign in to Vorn again to publish\"");
  // Two posts from the first half plus two here; after the second 401 no third attempt is made.
  EXPECT_EQ(posts(), 4u) << "401, refresh, 401: two requests";
}

TEST_F(Deploy, AnswersInThePersonsWords) {
  sign_in();
  struct Case {
    CannedAnswer answer;
    std::string expected;
  };
  // Every case below that should fail as not understood expects this text.
  const std::string wrong = "\"Vorn's answer wasn't understood\"";
  const std::vector<Case> cases = {
      {published({{"files", -1}}), wrong},
      {published({{"files", 1.5}}), wrong},
      {published({{"files", 7.0}}), wrong},
      {published({{"skipped", nullptr}}), wrong},
      {published({{"url", nullptr}}), wrong},
      {FakeVornServer::reply(201, {{"app", "my-site"}}), wrong},
      {FakeVornServer::reply_text(200, "not json"), wrong},
      {FakeVornServer::reply_text(201, ""), wrong},
      {FakeVornServer::reply(202, {{"app", "my-site"}, {"url", "u"}}), wrong},
      {FakeVornServer::reply_text(204, ""), wrong},
      {FakeVornServer::reply(403), "\"Your Vorn account can't publish apps\""},
      {FakeVornServer::reply(403, {{"detail", "plan too small"}}), "\"plan too small\""},
      {FakeVornServer::reply(404, {{"detail", "ignored"}}), "\"This Vorn doesn't take published apps yet\""},
      {FakeVornServer::reply(405), "\"This Vorn doesn't take published apps yet\""},
      {FakeVornServer::reply(409), "\"That name is taken: choose another\""},
      {FakeVornServer::reply(409, {{"detail", "taken by you"}}), "\"taken by you\""},
      {FakeVornServer::reply(413), "\"The site is too large to publish\""},
      {FakeVornServer::reply(413, {{"detail", ""}}), "\"\""},
      {FakeVornServer::reply(429), "\"That's a lot of publishing: try again in a while\""},
      {FakeVornServer::reply(429, {{"detail", "slow down"}}), "\"slow down\""},
      {FakeVornServer::reply_text(500, "<html>oops</html>"), "\"Publishing failed (500)\""},
      {FakeVornServer::reply(502, {{"detail", 5}}), "\"Publishing failed (502)\""},
      {FakeVornServer::reply(400, {{"detail", "bad manifest"}}), "\"bad manifest\""},
  };
  // Each case queues one answer, and the count at the end proves no case is retried. Taken
  // together, the cases show the rules: "files" must be a non-negative integer, and even 7.0 is
  // refused; "url" and "skipped" must be present and not null. Only 200 and 201 count as success.
  // For 400, 403, 409, 413 and 429, a string detail is shown as it is, even when empty. Otherwise
  // each status has its own text, and 404 ignores the detail. A non-JSON body or a non-string
  // detail falls back to "Publishing failed (status)".
  for (const auto& c : cases) {
    server.on("POST", kDeploys, {c.answer});
    EXPECT_EQ(rejected(call("publish", args())), c.expected) << c.answer.status << " " << c.answer.body;
  }
  // A 200 counts as success; a null deploy_id is kept, the missing visibility becomes null, and
  // the counts are still the local 4 and 2.
  server.on("POST", kDeploys, {FakeVornServer::reply(200, {{"app", "my-site"}, {"url", "u"}, {"deploy_id", nullptr}})});
  auto r = call("publish", args());
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(r->dump(), R"({"app":"my-site","url":"u","deploy_id":null,"visibility":null,"files":4,"skipped":2})");
  EXPECT_EQ(posts(), cases.size() + 1) << "no answer is sent again";
}

TEST_F(Deploy, ACutAnswerATimeOutOrNoServerEndsIt) {
  sign_in();
  CannedAnswer cut = published();
  // The header announces the full length, so a body cut after 5 bytes is a dropped connection
  // rather than a short answer.
  cut.headers.emplace_back("content-length", std::to_string(cut.body.size()));
  cut.drop_after = 5;
  server.on("POST", kDeploys, {cut});
  // A drop is reported and the upload is not sent again.
  EXPECT_EQ(rejected(call("publish", args())), "\"The connection to Vorn dropped: check your network and try again\"");
  EXPECT_EQ(posts(), 1u);

  CannedAnswer slow = published();
  slow.delay_head = std::chrono::seconds(3);
  server.on("POST", kDeploys, {slow});
  // Calls send_deployment directly with a 300 ms limit against a head delayed by 3 s, so the
  // client gives up first.
  auto sent = send_deployment(*st, server.base_url(), publish_args(), walked(), std::chrono::milliseconds(300));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Vorn didn't answer in time");
  // Waits until the fake server has recorded the second request before counting it.
  EXPECT_TRUE(server.wait_for_requests(2));
  EXPECT_EQ(posts(), 2u);

  const std::string nobody = closed_port_url();
  st->settings.value.server = nobody;
  // Tokens good for an hour let the call get past sign-in, so it fails only when it tries to
  // connect.
  ASSERT_TRUE(tokens->save(nobody, Tokens{"t", "r", "d", std::uint64_t(unix_now() + 3600)}));
  EXPECT_EQ(rejected(call("publish", args())), "\"couldn't connect to Vorn: check the address and your network\"");
}

// Answers GETs on kept-alive connections and breaks every POST off after the
// first bytes of its body, answering nothing.
class BreakingPeer {
 public:
  // Port 0 lets the system choose a free loopback port, which base_url() reads back.
  BreakingPeer() : acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {
    accepting_ = std::thread([this] { accept_loop(); });
  }
  // Stops the accept loop first, then shuts down every accepted socket so that each serving thread
  // blocked in a read returns, and only then joins those threads.
  ~BreakingPeer() {
    stop_ = true;
    accepting_.join();
    {
      std::lock_guard lock(mutex_);
      boost::system::error_code ignored;
      for (auto& socket : sockets_) socket->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    }
    for (auto& t : connections_) t.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int posts() const { return posts_; }

 private:
  // The 50 ms poll lets the loop see stop_ instead of staying blocked in accept.
  void accept_loop() {
    while (!stop_) {
      pollfd ready{acceptor_.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      // Shared, so the socket outlives this loop: both sockets_ and the serving thread hold it.
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec) continue;
      std::lock_guard lock(mutex_);
      sockets_.push_back(socket);
      connections_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    boost::asio::streambuf in;
    boost::system::error_code ec;
    while (boost::asio::read_until(socket, in, "\r\n\r\n", ec) && !ec) {
      // The buffer may already hold body bytes read past the head; only the head is cut off and
      // consumed, which leaves the rest for the next read.
      std::string head(boost::asio::buffers_begin(in.data()), boost::asio::buffers_end(in.data()));
      head.resize(head.find("\r\n\r\n") + 4);
      in.consume(head.size());
      if (head.starts_with("POST")) {
        ++posts_;
        // Waits for at least 1000 body bytes, or an error, so the client has really started
        // sending before the break.
        boost::asio::read(socket, in, boost::asio::transfer_at_least(1000), ec);
        socket.set_option(boost::asio::socket_base::linger(true, 0), ec);  // a reset, not a tidy close
        socket.close(ec);
        return;
      }
      // Any other request gets a small 200 and the loop reads the next request on the same
      // connection, which keeps it alive for the client's pool.
      boost::asio::write(socket,
                         boost::asio::buffer(std::string_view(
                             "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}")),
                         ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Written by the test thread and read by the accept thread.
  std::atomic<bool> stop_ = false;
  // Counted by the serving threads and read by the test.
  std::atomic<int> posts_ = 0;
  std::mutex mutex_;
  // Kept so the destructor can shut down connections that are still open.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> connections_;
  std::thread accepting_;
};

TEST_F(Deploy, ABreakMidRequestIsNotSentAgain) {
  BreakingPeer peer;
  st->settings.value.server = peer.base_url();
  ASSERT_TRUE(tokens->save(peer.base_url(), Tokens{"t", "r", "d", std::uint64_t(unix_now() + 3600)}));
  // A 4 MiB file (4 << 20 bytes) makes the upload run well past the 1000 bytes after which the
  // peer resets.
  write_bytes(site / "big.bin", std::string(4 << 20, 'x'));
  // A connection left in the pool by an earlier call, as the front end's own calls leave one.
  EXPECT_EQ(call("publish_unavailable", Json::object()).value(), Json(nullptr));
  // The break comes after bytes were sent on a connection, so it is reported as a drop and not
  // sent again: the peer counts one POST.
  EXPECT_EQ(rejected(call("publish", args())), "\"The connection to Vorn dropped: check your network and try again\"");
  EXPECT_EQ(peer.posts(), 1);
}

TEST_F(Deploy, AFileThatChangedAfterTheWalkFailsWithItsPathAndIsNotSent) {
  sign_in();
  server.on("POST", kDeploys, {published()});
  testing::TempDir outside;
  write_bytes(outside.path() / "secret.txt", "outside-secret");
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string expected;
  };
  // Each change happens after the walk. The cases cover a swapped link, a link on the path, a
  // deletion (which reports the system's error text), a rewrite of the same length, and a rewrite
  // with the file's size and times restored. They also cover an empty file that grows and files
  // swapped for pipes. Each one must fail with the file's path.
  const std::vector<Case> cases = {
      {"a link to a file outside",
       [&] {
         fs::remove(site / "app.JS");
         fs::create_symlink(outside.path() / "secret.txt", site / "app.JS");
       },
       "app.JS: it changed after it was checked"},
      {"a folder on the way swapped for a link",
       [&] {
         fs::rename(site / "assets", work / "moved");
         fs::create_symlink(work / "moved", site / "assets");
       },
       "assets/site.css: it changed after it was checked"},
      {"deleted", [&] { fs::remove(site / "app.JS"); }, "app.JS: No such file or directory (os error 2)"},
      {"rewritten", [&] { write_bytes(site / "app.JS", "let a = 2;"); }, "app.JS: it changed after it was checked"},
      {"rewritten in place with its old time",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat((site / "app.JS").c_str(), &before), 0);
         // Opening with in and out does not truncate, so "let b" overwrites the first five bytes
         // and the size stays the same.
         std::fstream(site / "app.JS", std::ios::in | std::ios::out | std::ios::binary) << "let b";
         // The access time comes first and the modification time second, as utimensat takes them,
         // which puts back the times the walk saw.
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (site / "app.JS").c_str(), times, 0), 0);
       },
       "app.JS: it changed after it was checked"},
      {"an empty file that grew",
       [&] { write_bytes(site / "empty.txt", "now full"); },
       "empty.txt: it changed after it was checked"},
      // Opening a pipe that no one writes to would wait for ever.
      {"swapped for a named pipe",
       [&] {
         fs::remove(site / "app.JS");
         ASSERT_EQ(::mkfifo((site / "app.JS").c_str(), 0600), 0);
       },
       "app.JS: it changed after it was checked"},
      {"an empty file swapped for a named pipe",
       [&] {
         fs::remove(site / "empty.txt");
         ASSERT_EQ(::mkfifo((site / "empty.txt").c_str(), 0600), 0);
       },
       "empty.txt: it changed after it was checked"},
  };
  // Every case starts from the same freshly written site and takes its own snapshot before the
  // change.
  for (const auto& c : cases) {
    fs::remove_all(site);
    fs::remove_all(work / "moved");
    write_bytes(site / "index.html", "<h1>hi</h1>");
    write_bytes(site / "app.JS", "let a = 1;");
    write_bytes(site / "assets" / "site.css", "p{}");
    write_bytes(site / "empty.txt", "");
    const SiteFiles files = walked();
    c.change();
    auto sent = send_deployment(*st, server.base_url(), publish_args(), files);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error(), c.expected) << c.name;
  }
  // No POST arrived complete; the loop below checks that no recorded body, even a partial one,
  // holds the outside file's text or the rewritten bytes.
  EXPECT_EQ(posts(), 0u) << "no request reached the server whole";
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.body.find("outside-secret"), std::string::npos);
    EXPECT_EQ(request.body.find("let b"), std::string::npos);
  }
}

TEST_F(Deploy, HoldsOneFileOpenAtATime) {
  sign_in();
  server.on("POST", kDeploys, {published()});
  // With the four walked files, that makes 204 files to upload (the .env and the link are
  // skipped), which gives 205 parts with the manifest.
  for (int i = 0; i < 200; ++i) write_bytes(site / "many" / (std::to_string(i) + ".txt"), "file " + std::to_string(i));
  std::size_t open_now = 0;
  // Counts the descriptors open now, the iterator's own included.
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  // Leaves room for 40 more descriptors, so holding all 204 files open at once would hit the
  // limit.
  tight.rlim_cur = open_now + 40;  // far fewer than the site's files
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto r = call("publish", args());
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ((*r)["files"], 204);
  EXPECT_EQ(multipart_parts(server.requests().back()).size(), 205u);
}

// The resend rules alone, with scripted attempts: no fake server can refuse a
// connection once and then take the next one on the same port.
TEST(DeployResends, OnlyARequestThatNeverConnectedGoesAgain) {
  using Outcome = Result<HttpResult<HttpResponse>>;
  // The inner error holds transport failures, while the outer error (as in file_changed) is a
  // local failure that ends the send.
  const Outcome refused = HttpResult<HttpResponse>(std::unexpected(HttpError{HttpErrorKind::connect, "refused"}));
  const Outcome dropped = HttpResult<HttpResponse>(std::unexpected(HttpError{HttpErrorKind::dropped, "reset"}));
  const Outcome timed_out =
      HttpResult<HttpResponse>(std::unexpected(HttpError{HttpErrorKind::timeout_before_head, "slow"}));
  const Outcome created = HttpResult<HttpResponse>(HttpResponse{201, {}, "{}"});
  const Outcome unauthorized = HttpResult<HttpResponse>(HttpResponse{401, {}, ""});
  const Outcome file_changed = std::unexpected(std::string("a.txt: it changed after it was checked"));
  struct Case {
    std::string name;
    std::vector<Outcome> attempts;
    std::string expected;  // "201" or the failure text
    // The token handed to each attempt, in order.
    std::vector<std::string> tokens;
  };
  const std::string drop_text = "The connection to Vorn dropped: check your network and try again";
  // The cases show that a refused connection is tried once more, with the same token, only once in
  // the whole send, and that a 401 is refreshed once. A second 401 comes back as the response
  // itself. Drops, timeouts and local failures are never retried.
  const std::vector<Case> cases = {
      {"refused once", {refused, created}, "201", {"t1", "t1"}},
      {"refused twice", {refused, refused}, "couldn't connect to Vorn: check the address and your network", {"t1", "t1"}},
      {"dropped", {dropped}, drop_text, {"t1"}},
      {"timed out", {timed_out}, "Vorn didn't answer in time", {"t1"}},
      {"401 then refused", {unauthorized, refused, created}, "201", {"t1", "t2", "t2"}},
      {"refused then 401", {refused, unauthorized, created}, "201", {"t1", "t1", "t2"}},
      {"401 twice", {unauthorized, unauthorized}, "401", {"t1", "t2"}},
      {"refused, 401, refused", {refused, unauthorized, refused}, "couldn't connect to Vorn: check the address and your network",
       {"t1", "t1", "t2"}},
      {"a changed file", {file_changed}, "a.txt: it changed after it was checked", {"t1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto attempt = [&](const std::string& token) {
      seen.push_back(token);
      // Once the script runs out it answers 201, so any extra attempt shows up in seen.
      return seen.size() <= c.attempts.size() ? c.attempts[seen.size() - 1] : created;
    };
    // The refresh must only ever be asked about the first token; it always hands back "t2".
    auto refresh = [](const std::string& refused_token) -> Result<std::optional<std::string>> {
      EXPECT_EQ(refused_token, "t1");
      return std::optional<std::string>("t2");
    };
    auto answer = send_with_resends(attempt, refresh, "t1");
    // Success is compared as its status text, failure as its error text.
    EXPECT_EQ(answer ? std::to_string(answer->status) : answer.error(), c.expected) << c.name;
    EXPECT_EQ(seen, c.tokens) << c.name;
  }

  // A refresh that finds no session turns the 401 into the sign-in-again text.
  auto signed_out = send_with_resends([&](const std::string&) { return unauthorized; },
                                      [](const std::string&) -> Result<std::optional<std::string>> { return std::nullopt; },
                                      "t1");
  EXPECT_EQ(signed_out.error(), "Sign in to Vorn again to publish");
  // A failed refresh passes its own text through unchanged.
  auto refresh_failed = send_with_resends(
      [&](const std::string&) { return unauthorized; },
      [](const std::string&) -> Result<std::optional<std::string>> { return std::unexpected(std::string("couldn't reach Vorn (502)")); },
      "t1");
  EXPECT_EQ(refresh_failed.error(), "couldn't reach Vorn (502)");
}

}  // namespace
}  // namespace vorn::test
