// The access switches against the fake server: what is sent, what is saved,
// which events go out and which notice the person reads.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <future>
#include <thread>

#include "integration/portal/portal_fixture.hpp"
#include "macswitch/switch_calls.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

// The fake server answers for assistant a1 on these paths: each of the browser and files switches
// is read with a GET and changed with a PUT on the same path, and the messages bridge only ever
// gets a PUT.
constexpr const char* kBrowserPath = "/api/portal/agents/a1/mac-browser";
constexpr const char* kFilesPath = "/api/portal/agents/a1/mac-files";
constexpr const char* kBridgePath = "/api/portal/agents/a1/proxy/messages/bridge";

// A PortalTest whose settings file sits in a temporary directory, with helpers that seed memory
// and disk together, read the disk back, make saves fail, and pick recorded events and PUTs out of
// everything seen.
class AccessTest : public PortalTest {
 protected:
  testing::TempDir dir;

  void SetUp() override {
    PortalTest::SetUp();
    // Each save the commands make lands in this test's own directory, so rows and tests never read
    // each other's files.
    st->settings_path = dir.path() / "settings.json";
  }

  // Memory and file get the same Settings, with the server set to the fake's URL, so each command
  // starts with both in agreement; an ASSERT here leaves only this helper, and the test goes on
  // marked failed.
  void remember(Settings changes) {
    changes.server = server.base_url();
    st->settings.value = changes;
    ASSERT_TRUE(save_settings(st->settings_path, changes));
  }
  // The file is read fresh on each call, so a check sees what a new start would load and not the
  // in-memory copy.
  Settings on_disk() const { return load_settings(st->settings_path); }
  // Makes every later save fail, whoever runs the test (root too): no file
  // this process writes may grow past one byte.
  void break_saves() {
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored so that a write past the limit fails with an error instead of ending the
    // process; the old limit is kept for TearDown, and rlim_max stays as it was because a process
    // without privilege cannot raise its hard limit again.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &file_size_limit_), 0);
    const rlimit one_byte{1, file_size_limit_.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &one_byte), 0);
    // TearDown puts the limit back only when this is set.
    saves_broken_ = true;
  }
  void TearDown() override {
    // Resource limits belong to the whole process and gtest runs every test in it, so without this
    // each later test would also fail to save.
    if (saves_broken_) ::setrlimit(RLIMIT_FSIZE, &file_size_limit_);
    PortalTest::TearDown();
  }
  // The names are kept in the order they were emitted, because tests compare the whole list.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : events->events()) names.push_back(e.name);
    return names;
  }
  // The PUTs received after the first `skip` requests.
  std::vector<RecordedRequest> puts(std::size_t skip = 0) const {
    // skip counts requests of every method, not PUTs: with five requests recorded before a row,
    // puts(5) returns only PUTs from the sixth on, so earlier rows are left out.
    std::vector<RecordedRequest> found;
    auto all = server.requests();
    for (std::size_t i = skip; i < all.size(); ++i)
      if (all[i].method == "PUT") found.push_back(all[i]);
    return found;
  }

 private:
  // Zero until break_saves fills it in.
  rlimit file_size_limit_{};
  bool saves_broken_ = false;
};

// Reads the notice of a successful answer; a failed call becomes a "failed: ..." string that can
// equal neither off_notice nor null, so the EXPECT prints the error instead of dereferencing an
// empty result.
Json notice_of(const CommandResult& r) { return r.has_value() ? (*r)["notice"] : Json("failed: " + r.error().message()); }

// One row per server behaviour: what the GET and PUT answer, what must be sent.
struct TurnOffCase {
  // Shown by SCOPED_TRACE when a row fails.
  const char* name;
  CannedAnswer get;
  CannedAnswer put;
  std::optional<Json> expected_put;  // for the browser switch; files add "folders": 0
  // Whether the answer carries off_notice instead of null.
  bool notice;
};

std::vector<TurnOffCase> turn_off_cases() {
  // In this table only on_here reports the switch as on for this device and connected; its three
  // rows expect a PUT, while 404, on elsewhere and the unreadable answers send none.
  const Json on_here = {{"on", true}, {"this_device", true}, {"connected", true}, {"folders", 3}};
  CannedAnswer slow = FakeVornServer::reply(200);
  // The row named for a time-out holds the PUT's head back 17 seconds; that row expects both the
  // PUT to be sent and a notice.
  slow.delay_head = std::chrono::seconds(17);
  return {
      {"get 404: nothing to switch off", FakeVornServer::reply(404, {{"detail", "gone"}}), FakeVornServer::reply(200),
       std::nullopt, false},
      {"on elsewhere: no put", FakeVornServer::reply(200, {{"on", true}, {"this_device", false}, {"connected", true}, {"folders", 0}}),
       FakeVornServer::reply(200), std::nullopt, false},
      {"on here: switched off", FakeVornServer::reply(200, on_here), FakeVornServer::reply(200), Json{{"on", false}},
       false},
      {"connected missing: unreadable", FakeVornServer::reply(200, {{"on", true}, {"this_device", true}, {"folders", 0}}),
       FakeVornServer::reply(200), std::nullopt, true},
      {"on as text: unreadable", FakeVornServer::reply(200, {{"on", "true"}, {"this_device", true}, {"connected", true}, {"folders", 0}}),
       FakeVornServer::reply(200), std::nullopt, true},
      {"get 500: notice", FakeVornServer::reply(500, {{"detail", "boom"}}), FakeVornServer::reply(200), std::nullopt,
       true},
      {"put 403: no notice", FakeVornServer::reply(200, on_here), FakeVornServer::reply(403), Json{{"on", false}},
       false},
      {"put times out: notice", FakeVornServer::reply(200, on_here), slow, Json{{"on", false}}, true},
  };
}

// Each switch meets each row: new GET and PUT answers, a1 remembered, then "off". Whatever the
// server does, the remembered assistant ends up cleared on disk.
TEST_F(AccessTest, SwitchingOffTellsTheServerAsItsAnswerAllows) {
  sign_in();
  for (const bool files : {false, true}) {
    for (const auto& row : turn_off_cases()) {
      SCOPED_TRACE(std::string(files ? "files: " : "browser: ") + row.name);
      // Marks where this row's requests begin, so PUTs from earlier rows are not counted.
      const std::size_t before = server.requests().size();
      const char* path = files ? kFilesPath : kBrowserPath;
      server.on("GET", path, std::vector<CannedAnswer>{row.get});
      server.on("PUT", path, std::vector<CannedAnswer>{row.put});
      Settings remembered;
      (files ? remembered.mac_files_assistant : remembered.mac_browser_assistant) = "a1";
      remember(remembered);

      auto answer = call(files ? "mac_files_set" : "mac_browser_set", {{"on", false}});
      ASSERT_TRUE(answer) << answer.error().message();
      // For example "put 403" expects null while "put times out" and "get 500" expect off_notice,
      // so whether a notice appears depends on the failure and not on failing alone.
      EXPECT_EQ(notice_of(answer), row.notice ? Json(std::string(off_notice)) : Json(nullptr));
      auto sent = puts(before);
      if (row.expected_put) {
        ASSERT_EQ(sent.size(), 1u);
        // The expected body is written for the browser; the files switch also sends "folders":0,
        // and the comparison is on the dumped text.
        Json body = *row.expected_put;
        if (files) body["folders"] = 0;
        EXPECT_EQ(sent[0].body, body.dump());
      } else {
        EXPECT_TRUE(sent.empty());
      }
      // Checked on disk after every row, the 404 and unreadable rows included.
      EXPECT_FALSE((files ? on_disk().mac_files_assistant : on_disk().mac_browser_assistant));
    }
  }
}

// read_mac_files_state rejects a folder count of -1, 2.5 or "3", and keeps 500 as given.
TEST_F(AccessTest, FilesAnswerNeedsAWholeNonNegativeFolderCount) {
  const auto with_folders = [](Json folders) {
    return Json{{"on", true}, {"this_device", true}, {"connected", true}, {"folders", std::move(folders)}};
  };
  EXPECT_FALSE(read_mac_files_state(with_folders(-1)));
  EXPECT_FALSE(read_mac_files_state(with_folders(2.5)));
  EXPECT_FALSE(read_mac_files_state(with_folders("3")));
  ASSERT_TRUE(read_mac_files_state(with_folders(500)));
  EXPECT_EQ(read_mac_files_state(with_folders(500))->folders, 500);
  // The browser answer needs no folder count; anything else extra is ignored.
  EXPECT_TRUE(read_mac_device_state({{"on", false}, {"this_device", false}, {"connected", false}, {"device", 1}}));
}

// Each of three cases, demo mode, no remembered assistant and no tokens, sends nothing: the GET
// answers 500 so any request would show, yet none is recorded, no notice comes back, and each call
// still emits one mac-browser-changed.
TEST_F(AccessTest, NothingIsSentInDemoModeSignedOutOrWithoutAnAssistant) {
  server.on("GET", kBrowserPath, std::vector<CannedAnswer>{FakeVornServer::reply(500)});
  Settings demo;
  demo.mac_browser_assistant = "a1";
  demo.demo = true;
  sign_in();
  remember(demo);
  EXPECT_EQ(notice_of(call("mac_browser_set", {{"on", false}})), Json(nullptr));

  remember(Settings{});
  EXPECT_EQ(notice_of(call("mac_browser_set", {{"on", false}})), Json(nullptr));

  Settings signed_out;
  signed_out.mac_browser_assistant = "a1";
  // Clearing the tokens stored for this server's URL is what signs the person out here.
  tokens->clear(server.base_url());
  remember(signed_out);
  EXPECT_EQ(notice_of(call("mac_browser_set", {{"on", false}})), Json(nullptr));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"mac-browser-changed", "mac-browser-changed",
                                                      "mac-browser-changed"}));
}

// Both switches refuse "on" with a fixed text; the remembered ids stay on disk and in memory, and
// no event goes out.
TEST_F(AccessTest, SwitchingOnIsRefusedAndChangesNothing) {
  Settings remembered;
  remembered.mac_browser_assistant = "a1";
  remembered.mac_files_assistant = "a1";
  remember(remembered);
  EXPECT_EQ(rejected(call("mac_browser_set", {{"on", true}, {"assistant", "a1"}})),
            Json("The browser on your own computer is for the Mac app for now.").dump());
  EXPECT_EQ(rejected(call("mac_files_set", {{"on", true}})),
            Json("Files on your own computer is for the Mac app for now.").dump());
  EXPECT_EQ(on_disk().mac_browser_assistant, "a1");
  EXPECT_EQ(st->settings.value.mac_files_assistant, "a1");
  EXPECT_TRUE(events->events().empty());
}

// The GET is held back 300 ms so the second call starts while the first is still running; one GET
// and one PUT in total show that the second call did not reach the server.
TEST_F(AccessTest, TwoSwitchOffsRunOneAfterTheOtherAndOnlyTheFirstCallsTheServer) {
  CannedAnswer slow = FakeVornServer::reply(200, {{"on", true}, {"this_device", true}, {"connected", true}});
  slow.delay_head = std::chrono::milliseconds(300);
  server.on("GET", kBrowserPath, std::vector<CannedAnswer>{slow});
  server.on("PUT", kBrowserPath, std::vector<CannedAnswer>{FakeVornServer::reply(200)});
  sign_in();
  Settings remembered;
  remembered.mac_browser_assistant = "a1";
  remember(remembered);
  // std::launch::async puts each call on its own thread, so the two really overlap.
  auto first = std::async(std::launch::async, [&] { return call("mac_browser_set", {{"on", false}}); });
  auto second = std::async(std::launch::async, [&] { return call("mac_browser_set", {{"on", false}}); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(server.count("GET", kBrowserPath), 1u);
  EXPECT_EQ(server.count("PUT", kBrowserPath), 1u);
}

// With no assistant, turning files off still emits the browser's change before the files' one, and
// answers with a fixed status in which supported is false.
TEST_F(AccessTest, FilesSwitchOffEmitsBrowserThenFilesChanged) {
  remember(Settings{});
  auto answer = call("mac_files_set", {{"on", false}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"mac-browser-changed", "mac-files-changed"}));
  EXPECT_EQ(answer->dump(),
            R"({"supported":false,"on":false,"assistant":null,"folders":[],"suggested":[],"connected":false,)"
            R"("assistant_here":false,"problem":null,"vorn":null,"notice":null,"record":[]})");
}

// Whatever name is suggested, adding fails: "documents", "DESKTOP" and "Downloads" (and no name)
// get the Mac text, while "Document" and "Pictures" get "no such folder".
TEST_F(AccessTest, AddingAFolderIsAlwaysRefused) {
  const std::string mac = Json("Files on your own computer is for the Mac app for now.").dump();
  const std::string none = Json("no such folder").dump();
  const std::vector<std::pair<Json, std::string>> rows = {
      {Json::object(), mac},
      {{{"suggested", "documents"}}, mac},
      {{{"suggested", "DESKTOP"}}, mac},
      {{{"suggested", "Downloads"}}, mac},
      {{{"suggested", "Document"}}, none},
      {{{"suggested", "Pictures"}}, none},
  };
  for (const auto& [args, expected] : rows) EXPECT_EQ(rejected(call("mac_files_add_folder", args)), expected) << args;
}

// Both entries with id f1 go, the duplicate too. An unknown id still saves, emits an event and
// sends nothing.
TEST_F(AccessTest, RemovingAFolderDropsEveryEntryWithThatIdAndAlwaysSaves) {
  Settings remembered;
  remembered.mac_files_folders = {{"f1", "/a", "a"}, {"f2", "/b", "b"}, {"f1", "/c", "c"}};
  remember(remembered);
  ASSERT_TRUE(call("mac_files_remove_folder", {{"folderId", "f1"}}));
  EXPECT_EQ(on_disk().mac_files_folders, (std::vector<Folder>{{"f2", "/b", "b"}}));
  // With the file gone, finding f2 on disk afterwards proves the second call wrote it again.
  std::filesystem::remove(st->settings_path);
  ASSERT_TRUE(call("mac_files_remove_folder", {{"folderId", "unknown"}}));
  EXPECT_EQ(on_disk().mac_files_folders, (std::vector<Folder>{{"f2", "/b", "b"}}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"mac-files-changed", "mac-files-changed"}));
  EXPECT_TRUE(server.requests().empty());
}

// With saves failing, every command that changes settings fails, memory stays equal to the file
// with the assistant and folder kept, no event goes out, and no GET for either switch reached the
// server.
TEST_F(AccessTest, AFailedSaveKeepsMemoryAndFileInAgreement) {
  sign_in();
  Settings remembered;
  remembered.mac_browser_assistant = "a1";
  remembered.mac_files_assistant = "a1";
  remembered.messages_assistant = "a1";
  remembered.mac_files_folders = {{"f1", "/a", "a"}};
  remember(remembered);
  break_saves();
  for (const char* command : {"mac_browser_set", "mac_files_set"}) {
    auto answer = call(command, {{"on", false}});
    EXPECT_FALSE(answer) << command;
  }
  EXPECT_FALSE(call("mac_files_remove_folder", {{"folderId", "f1"}}));
  // The bridge is given a good answer so that only the failed save can make messages_set fail.
  server.on("PUT", kBridgePath, std::vector<CannedAnswer>{FakeVornServer::reply(200)});
  EXPECT_FALSE(call("messages_set", {{"on", false}}));

  const Settings memory = st->settings.value;
  EXPECT_EQ(memory, on_disk());
  EXPECT_EQ(memory.mac_browser_assistant, "a1");
  EXPECT_EQ(memory.mac_files_folders.size(), 1u);
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(server.count("GET", kBrowserPath) + server.count("GET", kFilesPath), 0u);
}

TEST_F(AccessTest, MessagesSwitchOffStopsTheBridgeThenForgetsTheAssistant) {
  sign_in();
  // No assistant: nothing sent, saved anyway.
  remember(Settings{});
  // The file is removed so that finding it again shows the call saved, even with nothing to send.
  std::filesystem::remove(st->settings_path);
  auto none = call("messages_set", {{"on", false}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::filesystem::exists(st->settings_path));
  EXPECT_TRUE(server.requests().empty());

  Settings remembered;
  remembered.messages_assistant = "a1";
  remembered.messages_cursor = 42;
  remember(remembered);
  // Turning on is refused and changes nothing on disk.
  EXPECT_EQ(rejected(call("messages_set", {{"on", true}, {"assistant", "a2"}})),
            Json("Messages can be connected from Vorn on a Mac").dump());
  EXPECT_EQ(on_disk().messages_assistant, "a1");

  server.on("PUT", kBridgePath, std::vector<CannedAnswer>{FakeVornServer::reply(500, {{"detail", "bridge is busy"}})});
  // The bridge's 500 detail is passed on, and the assistant stays remembered.
  EXPECT_EQ(rejected(call("messages_set", {{"on", false}})), Json("bridge is busy").dump());
  EXPECT_EQ(on_disk().messages_assistant, "a1");

  server.on("PUT", kBridgePath, std::vector<CannedAnswer>{FakeVornServer::reply(200)});
  auto done = call("messages_set", {{"on", false}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->dump(), R"({"supported":false,"on":false,"assistant":null,"can_read":null,"problem":null,)"
                          R"("last_sync":null,"passed_on":0,"sent":0})");
  // The last request is the bridge PUT; after its 200 both the assistant and the cursor of 42 are
  // cleared.
  EXPECT_EQ(server.requests().back().body, R"({"on":false})");
  EXPECT_FALSE(on_disk().messages_assistant);
  EXPECT_FALSE(on_disk().messages_cursor);
}

// Status calls ignore an assistant argument: browser status is the same with or without one, and
// its assistant is null even though a1 is remembered, while messages_status reports a9.
TEST_F(AccessTest, FixedAnswersAndArgumentChecks) {
  Settings remembered;
  remembered.messages_assistant = "a9";
  remembered.mac_browser_assistant = "a1";
  remember(remembered);
  EXPECT_EQ((*call("messages_status", Json::object()))["assistant"], "a9");
  auto browser = call("mac_browser_status", {{"assistant", "a1"}});
  ASSERT_TRUE(browser);
  EXPECT_EQ(*browser, *call("mac_browser_status", Json::object()));
  EXPECT_EQ((*browser)["assistant"], nullptr);
  EXPECT_EQ(*call("mac_files_status", {{"assistant", "x"}}), *call("mac_files_status", Json::object()));

  EXPECT_EQ(*call("messages_open_settings", {{"what", "disk"}}), nullptr);
  EXPECT_EQ(*call("messages_open_settings", {{"what", "automation"}}), nullptr);
  // Setting names match exactly: "disk" passes, "Disk" does not.
  EXPECT_EQ(rejected(call("messages_open_settings", {{"what", "Disk"}})), Json("no such setting").dump());

  EXPECT_EQ(*call("mac_browser_front", {{"session", "brw_0123456789ab"}}), nullptr);
  EXPECT_EQ(*call("mac_browser_front", Json::object()), nullptr);
  // "brw_0123456789ab" and no session at all pass, while upper case or a thirteenth character is
  // refused.
  EXPECT_EQ(rejected(call("mac_browser_front", {{"session", "brw_0123456789AB"}})), Json("no such browser").dump());
  EXPECT_EQ(rejected(call("mac_browser_front", {{"session", "brw_0123456789abc"}})), Json("no such browser").dump());
  EXPECT_EQ(*call("mac_files_open_settings", Json::object()), nullptr);
  // The same status call made from window "preview-1" is refused.
  EXPECT_EQ(rejected(call("mac_files_status", Json::object(), "preview-1")),
            Json("not allowed from this window").dump());
}

// A stored id shaped like a path, "../../x", never reaches the server: the browser switch answers
// with off_notice, and the messages switch refuses while keeping the stored value.
TEST_F(AccessTest, AStoredAssistantIdThatIsNotAnIdNeverReachesTheServer) {
  sign_in();
  Settings remembered;
  remembered.mac_browser_assistant = "../../x";
  remembered.messages_assistant = "../../x";
  remember(remembered);
  EXPECT_EQ(notice_of(call("mac_browser_set", {{"on", false}})), Json(std::string(off_notice)));
  EXPECT_EQ(rejected(call("messages_set", {{"on", false}})), Json("not an assistant").dump());
  EXPECT_EQ(on_disk().messages_assistant, "../../x");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vorn::test
