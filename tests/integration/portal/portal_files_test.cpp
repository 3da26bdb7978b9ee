/*
 * Drives the portal's file commands (upload, blob, save, view and tutorial_file) through the real
 * dispatcher against the fake server, then checks both the answers and what actually reached the
 * server. Uploads are read back as multipart parts. File bodies arrive as a mime plus base64 pair.
 * Saves go through the fake save dialog into a scratch folder. Each size limit is probed at
 * exactly the limit and at one byte more. Refusals made locally are checked to send no request and
 * to raise no auth-changed event.
 */
#include <filesystem>
#include <fstream>

#include "core/codec.hpp"
#include "portal/answers.hpp"
#include "portal/tutorial.hpp"
#include "portal_fixture.hpp"
#include "support/multipart.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Builds one entry of the upload request's "files" array, with the bytes base64-encoded. "mime" is
// added only when given, so an empty string still sends the key.
Json upload_file(std::string name, std::string data, std::optional<std::string> mime = std::nullopt) {
  Json file = {{"name", std::move(name)}, {"data_b64", base64_encode(data)}};
  if (mime) file["mime"] = *mime;
  return file;
}

// Builds a 200 answer whose body is sent as raw bytes. Passing nullopt leaves out the content-type
// header, which is how the tests reach the "no mime" fallbacks.
CannedAnswer bytes_answer(std::string body, std::optional<std::string> content_type) {
  CannedAnswer answer{.status = 200, .body = std::move(body)};
  if (content_type) answer.headers.emplace_back("content-type", *content_type);
  return answer;
}

// ---- uploads

TEST_F(PortalTest, UploadSendsFieldsThenFilesInOrder) {
  sign_in();
  // The fake answers 201 and the upload resolves with that JSON unchanged.
  server.on("POST", "/api/portal/agents/a1/support", {FakeVornServer::reply(201, {{"id", "up1"}})});
  Json req = {{"path", "/agents/a1/support"},
              {"fields", Json::array({Json::array({"kind", "bug"}), Json::array({"note", "two words"})})},
              {"files",
               {upload_file("dir/sub\\a.txt", "alpha", "text/plain"), upload_file("b.txt", std::string("\0\1", 2), ""),
                upload_file("c.json", "{}", "application/json; charset=utf-8")}}};
  auto r = call("portal_upload", {{"req", req}});
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(r->dump(), R"({"id":"up1"})");
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The bearer token is the access token stored by sign_in().
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  auto parts = multipart_parts(sent[0]);
  // Two fields plus three files gives five parts: fields come first, then files, each in request
  // order.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].name, "kind");
  EXPECT_EQ(parts[0].data, "bug");
  EXPECT_FALSE(parts[0].filename.has_value());
  EXPECT_EQ(parts[1].name, "note");
  EXPECT_EQ(parts[1].data, "two words");
  EXPECT_EQ(parts[2].name, "files");
  // Both "/" and "\" in the file name become "_", so "dir/sub\a.txt" is sent as "dir_sub_a.txt".
  EXPECT_EQ(parts[2].filename, "dir_sub_a.txt");
  EXPECT_EQ(parts[2].content_type, "text/plain");
  EXPECT_EQ(parts[2].data, "alpha");
  EXPECT_EQ(parts[3].filename, "b.txt");
  // An empty mime string gives a part with no content-type at all.
  EXPECT_FALSE(parts[3].content_type.has_value()) << *parts[3].content_type;
  EXPECT_EQ(parts[3].data, std::string("\0\1", 2));
  EXPECT_EQ(parts[4].filename, "c.json");
  EXPECT_EQ(parts[4].content_type, "application/json; charset=utf-8");
}

// Runs without sign_in(). One field with an empty "files" array still sends a single multipart
// part.
TEST_F(PortalTest, UploadWithOnlyFieldsAndAnotherPartName) {
  server.on("POST", "/api/portal/apps/a1/deploy", {FakeVornServer::reply(200, {{"ok", true}})});
  ASSERT_TRUE(call("portal_upload", {{"req", {{"path", "/apps/a1/deploy"}, {"fields", Json::array({Json::array({"a", "1"})})}, {"files", Json::array()}}}}));
  auto parts = multipart_parts(server.requests().at(0));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "a");

  // The "field" key renames the file parts from their default "files" to "bundle".
  ASSERT_TRUE(call("portal_upload", {{"req", {{"path", "/apps/a1/deploy"}, {"field", "bundle"}, {"files", {upload_file("s.zip", "z")}}}}}));
  parts = multipart_parts(server.requests().at(1));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "bundle");
}

// Each case is refused before any network use.
TEST_F(PortalTest, UploadLocalChecksSendNothing) {
  sign_in();
  struct Case {
    Json req;
    const char* answer;
  };
  // In order, these are refused: the part name "Files"; base64 without its padding; base64
  // followed by a newline; a path that is not allowed; a mime without "/"; and a mime that
  // contains a line break.
  const Case cases[] = {
      {{{"path", "/apps"}, {"field", "Files"}, {"files", Json::array()}}, R"({"status":400,"detail":"bad upload"})"},
      {{{"path", "/apps"}, {"files", {{{"name", "a"}, {"data_b64", "YQ"}}}}},
       R"({"status":400,"detail":"a file couldn't be read"})"},
      {{{"path", "/apps"}, {"files", {{{"name", "a"}, {"data_b64", "YQ==\n"}}}}},
       R"({"status":400,"detail":"a file couldn't be read"})"},
      {{{"path", "/agents/a1/mac-files"}, {"files", {upload_file("a", "a")}}},
       R"({"status":403,"detail":"not an address the app may call"})"},
      {{{"path", "/apps"}, {"files", {upload_file("a", "a", "textplain")}}}, R"({"status":400,"detail":"bad file type"})"},
      {{{"path", "/apps"}, {"files", {upload_file("a", "a", "text/plain\r\nx-evil: 1")}}},
       R"({"status":400,"detail":"bad file type"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.dump());
    EXPECT_EQ(rejected(call("portal_upload", {{"req", c.req}})), c.answer);
  }
  // The same valid-looking request from the "preview-1" window is refused on the window alone.
  EXPECT_EQ(rejected(call("portal_upload", {{"req", cases[0].req}}, "preview-1")),
            R"({"status":403,"detail":"not allowed from this window"})");
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(auth_changed_count(), 0u);
}

TEST_F(PortalTest, UploadOfExactlyOneHundredMebibytesIsSentAndOneByteMoreIsNot) {
  sign_in();
  std::atomic<std::size_t> received{0};
  server.on("POST", "/api/portal/apps/a1/deploy", [&](const ServerRequest& request) {
    received = request.body.size();
    return ServerResponse::json(200, {{"ok", true}});
  });
  // 52428800 bytes is 50 MiB. Two of them make 104857600, exactly 100 MiB, and the extra "!" makes
  // 104857601.
  const std::string half(52428800, 'x');
  Json over = {{"path", "/apps/a1/deploy"},
               {"files", {upload_file("a", half), upload_file("b", half), upload_file("c", "!")}}};
  // The total is checked before sending, so the over-limit request never reaches the server.
  EXPECT_EQ(rejected(call("portal_upload", {{"req", over}})),
            R"({"status":413,"detail":"Those files are larger than 100 MB together"})");
  EXPECT_EQ(server.requests().size(), 0u);

  // Dropping the third file leaves exactly 100 MiB of file data, which is allowed.
  over["files"].erase(2);
  auto r = call("portal_upload", {{"req", over}});
  ASSERT_TRUE(r) << rejected(r);
  // The body is larger than the file bytes because multipart boundaries and headers are added.
  EXPECT_GT(received.load(), 104857600u);
}

TEST_F(PortalTest, UploadTimesOutWithItsOwnTimeAndSignsOutOnlyWithoutTokens) {
  CannedAnswer slow = FakeVornServer::reply(200);
  slow.delay_head = milliseconds(2500);
  server.on("POST", "/api/portal/feedback", {slow});
  // The request's own timeout_ms of 10 applies, and the fake holds the head for 2500 ms, so the
  // call times out. The wait is reported as "1 seconds".
  EXPECT_EQ(rejected(call("portal_upload", {{"req", {{"path", "/feedback"}, {"files", Json::array()}, {"timeout_ms", 10}}}})),
            R"({"status":0,"detail":"No answer after 1 seconds","timeout":true})");
  // No tokens are stored here. The fake's 401 comes back with its JSON body under "data" and
  // raises exactly one auth-changed event.
  server.on("POST", "/api/portal/feedback", {FakeVornServer::reply(401, {{"detail", "who?"}})});
  EXPECT_EQ(rejected(call("portal_upload", {{"req", {{"path", "/feedback"}, {"files", Json::array()}}}})),
            R"({"status":401,"detail":"who?","data":{"detail":"who?"}})");
  EXPECT_EQ(auth_changed_count(), 1u);
}

// ---- file bodies

TEST_F(PortalTest, BlobAnswersMimeAndBase64UpToFortyMebibytes) {
  sign_in();
  // 41943040 bytes is exactly 40 MiB. a2 serves one byte more, and a3 serves an empty body with no
  // content-type.
  const std::string exact(41943040, '\x7f');
  server.on("GET", "/api/portal/agents/a1/avatar/image", {bytes_answer(exact, "image/png")});
  server.on("GET", "/api/portal/agents/a2/avatar/image", {bytes_answer(exact + "!", "image/png")});
  server.on("GET", "/api/portal/agents/a3/avatar/image", {bytes_answer("", std::nullopt)});
  auto r = call("portal_blob", {{"path", "/agents/a1/avatar/image"}});
  ASSERT_TRUE(r) << rejected(r).substr(0, 200);
  EXPECT_EQ((*r)["mime"], "image/png");
  EXPECT_EQ(base64_decode((*r)["data_b64"].get<std::string>()), exact);
  // "mime" is the first key, so the object keeps its insertion order.
  EXPECT_EQ(r->begin().key(), "mime");

  EXPECT_EQ(rejected(call("portal_blob", {{"path", "/agents/a2/avatar/image"}})),
            R"({"status":413,"detail":"That file is too large to show here"})");
  // With no content-type, a blob gives an empty mime string. tutorial_file falls back to
  // application/octet-stream instead.
  EXPECT_EQ(call("portal_blob", {{"path", "/agents/a3/avatar/image"}}).value().dump(), R"({"mime":"","data_b64":""})");
}

// A server that would send 1 GiB: how much of it went out before the reader left.
std::shared_ptr<std::atomic<std::size_t>> serve_endless(FakeVornServer& server, std::string path) {
  // The counter is shared so that it outlives the handler and the test can still read it after the
  // server thread has written it.
  auto written = std::make_shared<std::atomic<std::size_t>>(0);
  server.on("GET", std::move(path), [written](const ServerRequest&) {
    ServerResponse response{.status = 200, .headers = {{"content-type", "video/mp4"}}};
    response.stream = [written](BodyWriter& out) {
      const std::string chunk(1 << 20, 'z');
      // The loop writes up to 1024 chunks of 1 MiB each and stops as soon as write() fails, that
      // is, once the reader has gone.
      for (int i = 0; i < 1024 && out.write(chunk); ++i) *written += chunk.size();
    };
    return response;
  });
  return written;
}

TEST_F(PortalTest, OversizedBodiesStopBeingReadPastTheLimit) {
  auto blob_sent = serve_endless(server, "/api/portal/agents/a1/avatar/image");
  EXPECT_EQ(rejected(call("portal_blob", {{"path", "/agents/a1/avatar/image"}})),
            R"({"status":413,"detail":"That file is too large to show here"})");
  // Well under 200 MiB went out, so the reader stopped soon after the 40 MiB limit instead of
  // draining the whole GiB.
  EXPECT_LT(blob_sent->load(), std::size_t(200) << 20);

  // Tutorial files get the same early stop, through their own address.
  auto tutorial_sent = serve_endless(server, "/portal/tutorials/endless.mp4");
  EXPECT_EQ(rejected(call("tutorial_file", {{"name", "endless.mp4"}})),
            R"({"status":413,"detail":"That file is too large to show here"})");
  EXPECT_LT(tutorial_sent->load(), std::size_t(200) << 20);
}

TEST_F(PortalTest, BlobFailuresAreAnswersWithoutSigningOut) {
  // The 404 and 401 are turned into rejected answers. Unlike uploads, a 401 from a blob does not
  // sign out.
  server.on("GET", "/api/portal/apps/a1", {FakeVornServer::reply(404, {{"detail", "gone"}})});
  server.on("GET", "/api/portal/me", {FakeVornServer::reply(401, {{"detail", "sign in"}})});
  EXPECT_EQ(rejected(call("portal_blob", {{"path", "/apps/a1"}})), R"({"status":404,"detail":"gone","data":{"detail":"gone"}})");
  EXPECT_EQ(rejected(call("portal_blob", {{"path", "/me"}})), R"({"status":401,"detail":"sign in","data":{"detail":"sign in"}})");
  // "/x" is refused locally, so only the two earlier calls reach the server.
  EXPECT_EQ(rejected(call("portal_blob", {{"path", "/x"}})), R"({"status":403,"detail":"not an address the app may call"})");
  EXPECT_EQ(auth_changed_count(), 0u);
  EXPECT_EQ(server.requests().size(), 2u);
}

// ---- saving and viewing

class PortalSaveTest : public PortalTest {
 protected:
  // Declared before dir, so the temporary folder exists before dir is taken from it.
  testing::TempDir scratch{"vorn-portal-save"};
  const fs::path dir = scratch.path();
  static std::string read(const fs::path& p) { return testing::read_bytes(p); }
};

TEST_F(PortalSaveTest, SavesWhereThePersonChoseReplacingAnExistingFile) {
  sign_in();
  server.on("GET", "/api/portal/audit.csv", {bytes_answer("a,b\n", "text/csv")});
  // The existing file is longer than the new body. Reading back exactly "a,b\n" proves the file
  // was replaced, not overwritten in place.
  std::ofstream(dir / "audit.csv") << "an older and longer export";
  dialogs->answer = dir / "audit.csv";
  // In the suggested name, "/" and "\" become "_" while ":" is kept. The dialog is shown with an
  // empty title.
  auto r = call("portal_save", {{"path", "/audit.csv"}, {"name", "exports/2026\\audit:v1.csv"}});
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(*r, Json(true));
  EXPECT_EQ(read(dir / "audit.csv"), "a,b\n");
  EXPECT_EQ(dialogs->last_suggested, "exports_2026_audit:v1.csv");
  EXPECT_EQ(dialogs->last_title, "");
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer tok-1");
}

TEST_F(PortalSaveTest, EmptyFilesCancelAndFailures) {
  server.on("GET", "/api/portal/me", {bytes_answer("", "application/json")});
  dialogs->answer = dir / "empty.json";
  // An empty body still creates a zero-length file and answers true.
  EXPECT_EQ(call("portal_save", {{"path", "/me"}, {"name", "me.json"}}).value(), Json(true));
  EXPECT_TRUE(fs::exists(dir / "empty.json"));
  EXPECT_EQ(fs::file_size(dir / "empty.json"), 0u);

  // Without a dialog answer the save counts as cancelled: it answers false and writes nothing, so
  // the folder still holds only empty.json.
  dialogs->answer.reset();
  EXPECT_EQ(call("portal_save", {{"path", "/me"}, {"name", "me.json"}}).value(), Json(false));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);

  dialogs->answer = dir / "no-such-folder" / "me.json";
  // A write into a missing folder gives status 0 with the operating system's error text.
  EXPECT_EQ(rejected(call("portal_save", {{"path", "/me"}, {"name", "me.json"}})),
            R"x({"status":0,"detail":"No such file or directory (os error 2)"})x");
  // A relative path from the dialog is refused before anything is written.
  dialogs->answer = "relative.json";
  EXPECT_EQ(rejected(call("portal_save", {{"path", "/me"}, {"name", "me.json"}})),
            R"({"status":0,"detail":"can't save there"})");
}

TEST_F(PortalSaveTest, ADownloadFailureShowsNoDialog) {
  server.on("GET", "/api/portal/apps/a1", {FakeVornServer::reply(404, {{"detail", "no such app"}})});
  // The download happens before the dialog, so a failed download never shows it.
  EXPECT_EQ(rejected(call("portal_save", {{"path", "/apps/a1"}, {"name", "a"}})),
            R"({"status":404,"detail":"no such app","data":{"detail":"no such app"}})");
  EXPECT_EQ(rejected(call("portal_save", {{"path", "/agents/a1/mac-browser"}, {"name", "a"}})),
            R"({"status":403,"detail":"not an address the app may call"})");
  EXPECT_EQ(rejected(call("portal_save", {{"path", "/apps/a1"}, {"name", "a"}}, "preview-1")),
            R"({"status":403,"detail":"not allowed from this window"})");
  EXPECT_EQ(dialogs->shown, 0);
  // Only the 404 reached the server. The forbidden path and the preview window were stopped
  // locally.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PortalTest, ViewAnswersFalseAndSendsNothing) {
  sign_in();
  // portal_view answers false for any path without sending a request, but the preview-window check
  // still applies first.
  EXPECT_EQ(call("portal_view", {{"path", "/anything/at/all"}, {"name", "x"}}).value(), Json(false));
  EXPECT_EQ(rejected(call("portal_view", {{"path", "/me"}, {"name", "x"}}, "preview-1")),
            R"({"status":403,"detail":"not allowed from this window"})");
  EXPECT_EQ(server.requests().size(), 0u);
}

// ---- tutorial media

TEST_F(PortalTest, TutorialFilesComeWithoutTokenAsBase64) {
  sign_in();
  server.on("GET", "/portal/tutorials/intro-1.vtt", {bytes_answer("WEBVTT\n", "text/vtt; charset=utf-8")});
  server.on("GET", "/portal/tutorials/Cover.jpg", {bytes_answer("", std::nullopt)});
  auto r = call("tutorial_file", {{"name", "intro-1.vtt"}});
  ASSERT_TRUE(r) << rejected(r);
  // The server's content-type is passed through unchanged, and the body comes back base64-encoded.
  EXPECT_EQ(r->dump(), R"({"mime":"text/vtt; charset=utf-8","data_b64":"V0VCVlRUCg=="})");
  EXPECT_EQ(call("tutorial_file", {{"name", "Cover.jpg"}}).value().dump(),
            R"({"mime":"application/octet-stream","data_b64":""})");
  for (const auto& sent : server.requests()) EXPECT_FALSE(sent.header("authorization").has_value());
}

TEST_F(PortalTest, TutorialRefusalsAndServerFailures) {
  // Refused names, in order: an upper-case extension, a second dot, a path, a space, and an empty
  // stem.
  for (const char* bad : {"intro.MP4", "a.b.mp4", "../x.json", "a b.jpg", ".vtt"})
    EXPECT_EQ(rejected(call("tutorial_file", {{"name", bad}})), R"({"status":400,"detail":"not a tutorial file"})") << bad;
  EXPECT_EQ(server.requests().size(), 0u);
  server.on("GET", "/portal/tutorials/x.json", {FakeVornServer::reply(500, {{"detail", "boom"}})});
  // No route serves missing.mp4, and the fake's 404 becomes the tutorial's own message.
  EXPECT_EQ(rejected(call("tutorial_file", {{"name", "missing.mp4"}})), R"({"status":404,"detail":"That tutorial isn't here"})");
  // The server's 500 keeps its status, but the detail is replaced by the tutorial message.
  EXPECT_EQ(rejected(call("tutorial_file", {{"name", "x.json"}})), R"({"status":500,"detail":"That tutorial isn't here"})");
  EXPECT_EQ(rejected(call("tutorial_file", {{"name", "x.json"}}, "preview-1")),
            R"({"status":403,"detail":"not allowed from this window"})");
}

TEST_F(PortalTest, TutorialSizeLimitAndShortTimeOuts) {
  // kTutorialSizeLimit bytes are accepted, and one byte more is refused with 413.
  const std::string exact(kTutorialSizeLimit, 'v');
  server.on("GET", "/portal/tutorials/big.mp4", {bytes_answer(exact, "video/mp4")});
  server.on("GET", "/portal/tutorials/bigger.mp4", {bytes_answer(exact + "!", "video/mp4")});
  auto r = call("tutorial_file", {{"name", "big.mp4"}});
  ASSERT_TRUE(r) << rejected(r).substr(0, 200);
  // Only the encoded lengths are compared, which avoids diffing the whole limit-sized string.
  EXPECT_EQ((*r)["data_b64"].get<std::string>().size(), base64_encode(exact).size());
  EXPECT_EQ(rejected(call("tutorial_file", {{"name", "bigger.mp4"}})),
            R"({"status":413,"detail":"That file is too large to show here"})");

  // The held head and body never come: the time-out alone ends those. The
  // time-outs that answers must beat are only guards against a hang.
  CannedAnswer held_head = bytes_answer("x", "video/mp4");
  held_head.delay_head = std::chrono::hours(1);
  CannedAnswer held_body = bytes_answer("x", "video/mp4");
  held_body.delay_body = std::chrono::hours(1);
  CannedAnswer dropped = bytes_answer(std::string(1000, 'x'), "video/mp4");
  // The connection closes after 10 of the 1000 body bytes.
  dropped.drop_after = 10;
  server.on("GET", "/portal/tutorials/head.mp4", {held_head});
  server.on("GET", "/portal/tutorials/body.mp4", {held_body});
  server.on("GET", "/portal/tutorials/drop.mp4", {dropped});
  auto answer = [&](std::string_view name, milliseconds timeout) {
    // Calls fetch_tutorial directly with the shared client so each case can set its own timeout.
    auto out = fetch_tutorial(*st->client, server.base_url(), name, timeout);
    return out ? std::string("resolved") : portal_answer_json(out.error()).dump();
  };
  // The head never arrives within 300 ms, which is reported as no connection.
  EXPECT_EQ(answer("head.mp4", milliseconds(300)), R"({"status":0,"detail":"No connection: check your network"})");
  // Long enough for the head to come first.
  EXPECT_EQ(answer("body.mp4", milliseconds(3000)), R"({"status":0,"detail":"The answer was cut off"})");
  // A dropped body gives the same "cut off" answer as a body that times out.
  EXPECT_EQ(answer("drop.mp4", std::chrono::minutes(1)), R"({"status":0,"detail":"The answer was cut off"})");
  // Through fetch_tutorial a missing file still answers 404 with the tutorial message.
  EXPECT_EQ(answer("missing.jpg", std::chrono::minutes(1)), R"({"status":404,"detail":"That tutorial isn't here"})");
}

}  // namespace
}  // namespace vorn::test
