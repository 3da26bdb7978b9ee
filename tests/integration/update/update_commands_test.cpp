// update_check and update_install through the real dispatcher, against a
// fake server holding the manifest and the package, with a key made here.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/dispatcher.hpp"
#include "support/fake_vorn_server.hpp"
#include "support/invoke.hpp"
#include "support/minisign_signer.hpp"
#include "support/recording_app.hpp"
#include "support/release_package.hpp"
#include "support/temp_dir.hpp"
#include "update/signed_release.hpp"
#include "update/updater.hpp"
#include "update/user_install.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::FakeVornServer;

// A platform key no real build uses, so only entries this test writes for it can match.
constexpr const char* kPlatform = "linux-testarch";

// The trusted comment scripts/package signs a release with.
std::string signed_as(const std::string& version, const std::string& platform = kPlatform) {
  return release_trusted_comment(version, platform);
}

// Takes the handle by value and returns a copy holding the slot, so the dispatcher built with it
// finds the registration the tests set.
AppHandle with_updater(AppHandle handle, std::shared_ptr<UpdaterSlot> slot) {
  handle.updater = std::move(slot);
  return handle;
}

class UpdateTest : public ::testing::Test {
 protected:
  // make_user_install must come before register_updater, which copies running_program into the
  // registration.
  void SetUp() override {
    dispatcher.set_state(st);
    running_program = testing::make_user_install(install_root(), "0.2.34", "/bin/true");
    package = testing::make_release_tarball(scratch.path(), "vorn-desktop-0.2.35", "/bin/true");
    register_updater(signer.public_key());
    // Serves a manifest offering 0.2.35 with a matching signature and size, so an unchanged test
    // installs successfully.
    serve_package(package);
  }

  fs::path install_root() const { return home.path() / "vorn-desktop"; }

  // Each call replaces the registration, so a test can change the key or the running program after
  // SetUp.
  void register_updater(std::string pubkey) {
    slot->set(UpdaterRegistration{
        .settings = {.endpoint = server.base_url() + "/desktop/latest.json", .pubkey = std::move(pubkey)},
        .running_version = "0.2.34",
        .running_program = running_program,
        .platform = kPlatform,
        .hand_over = [this](const fs::path& program) -> Result<void> {
          handed_over.push_back(program);
          // A snapshot of the versions folder at the moment of hand-over, taken before any failure
          // is returned, lets a test see what existed then.
          versions_at_hand_over = testing::names_in(install_root() / "versions");
          // A set hand_over_failure makes the hand-over fail with that text instead of succeeding.
          if (hand_over_failure) return std::unexpected(*hand_over_failure);
          return {};
        }});
  }

  void serve_manifest(const std::string& version, Json notes, std::string signature, std::uint64_t size) {
    // The other platform's entry has only a url, so the updater must read just the kPlatform
    // entry.
    Json manifest = {{"version", version},
                     {"notes", std::move(notes)},
                     {"platforms",
                      {{"linux-otherarch", {{"url", "elsewhere"}}},
                       {kPlatform,
                        {{"url", server.base_url() + "/releases/package.tar.gz"},
                         {"signature", std::move(signature)},
                         {"size", size}}}}}};
    server.on("GET", "/desktop/latest.json", {FakeVornServer::reply(200, manifest)});
  }

  void serve_package(const std::string& bytes) {
    // Signed with the trusted comment for 0.2.35 and announcing the exact byte count.
    serve_manifest("0.2.35", "Faster turns.", signer.sign(bytes, signed_as("0.2.35")), bytes.size());
    server.on("GET", "/releases/package.tar.gz", {FakeVornServer::reply_text(200, bytes)});
  }

  CommandResult call(const std::string& command) { return testing::invoke(dispatcher, command); }

  // Only the running version is installed and current, and nothing was left behind.
  void expect_nothing_installed() {
    EXPECT_EQ(testing::names_in(install_root() / "versions"), std::vector<std::string>{"0.2.34"});
    EXPECT_EQ(fs::read_symlink(install_root() / "current"), fs::path("versions/0.2.34"));
    EXPECT_TRUE(handed_over.empty());
  }

  testing::TempDir home;
  testing::TempDir scratch;
  FakeVornServer server;
  testing::MinisignSigner signer;
  test::RecordingApp app;
  std::shared_ptr<UpdaterSlot> slot = std::make_shared<UpdaterSlot>();
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  // Members are built in declaration order, so app, slot and st already exist when the dispatcher
  // is built from them.
  Dispatcher dispatcher{with_updater(app.handle, slot), std::make_shared<WorkerPool>()};
  fs::path running_program;
  std::string package;
  std::vector<fs::path> handed_over;
  std::vector<std::string> versions_at_hand_over;
  std::optional<std::string> hand_over_failure;
};

TEST_F(UpdateTest, WithoutAKeyUpdatesAreNotSetUp) {
  // An empty or whitespace-only key leaves updates unconfigured, and app_state reports the updater
  // as false.
  for (std::string key : {"", " \t\n "}) {
    register_updater(key);
    EXPECT_EQ(*call("update_check"), (Json{{"configured", false}})) << "key '" << key << "'";
    auto install = call("update_install");
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error().message(), "updates aren't set up in this build");
    EXPECT_EQ((*call("app_state"))["updater"], false);
  }
  // An unconfigured updater never contacts the server.
  EXPECT_EQ(server.requests().size(), 0u);
  register_updater(signer.public_key());
  EXPECT_EQ((*call("app_state"))["updater"], true);
}

TEST_F(UpdateTest, OnlyANewerVersionIsOffered) {
  struct Row {
    std::string version;
    bool offered;
  };
  // An equal version, an older one and a pre-release of the running version are not offered. A
  // pre-release of the next version is offered, and 0.10.0 ranks above 0.2.x by number, not by
  // text.
  for (const Row& row : std::vector<Row>{{"0.2.34", false},
                                         {"0.2.33", false},
                                         {"0.2.34-rc.1", false},
                                         {"0.2.35-beta.2", true},
                                         {"0.10.0", true},
                                         {"1.0.0", true}}) {
    // Only the check runs on offered rows, so a signature without a trusted comment is enough
    // here.
    serve_manifest(row.version, "Faster turns.", signer.sign(package), package.size());
    Json expected = row.offered ? Json{{"configured", true}, {"available", true}, {"version", row.version},
                                       {"notes", "Faster turns."}}
                                : Json{{"configured", true}, {"available", false}};
    EXPECT_EQ(*call("update_check"), expected) << row.version;
    if (!row.offered) {
      EXPECT_EQ(*call("update_install"), Json(nullptr)) << row.version;
    }
  }
  // Null notes in the manifest come back as null notes in the offer.
  serve_manifest("0.3.0", nullptr, signer.sign(package), package.size());
  EXPECT_EQ((*call("update_check"))["notes"], Json(nullptr));
  EXPECT_EQ(server.count("GET", "/releases/package.tar.gz"), 0u);
  expect_nothing_installed();
}

TEST_F(UpdateTest, AManifestWithoutThisPlatformOffersNothingAndABrokenOneIsAnError) {
  server.on("GET", "/desktop/latest.json",
            {FakeVornServer::reply(200, {{"version", "9.0.0"}, {"platforms", {{"linux-otherarch", Json::object()}}}})});
  // Even version 9.0.0 offers nothing when its platforms lack kPlatform.
  EXPECT_EQ(*call("update_check"), (Json{{"configured", true}, {"available", false}}));
  server.on("GET", "/desktop/latest.json", {FakeVornServer::reply(200, {{"version", "next"}, {"platforms", {}}})});
  auto check = call("update_check");
  ASSERT_FALSE(check);
  // A version that isn't semantic makes the whole manifest invalid, and the check reports this as
  // an error.
  EXPECT_EQ(check.error().message(), "the update manifest isn't valid: not a semantic version: next");
  server.on("GET", "/desktop/latest.json", {FakeVornServer::reply(503)});
  check = call("update_check");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "the update manifest request failed with status: 503");
}

TEST_F(UpdateTest, AGoodPackageIsUnpackedMadeCurrentAndHandedOver) {
  EXPECT_EQ(*call("update_install"), Json(nullptr));
  const fs::path program = install_root() / "versions" / "0.2.35" / "bin" / "vorn-desktop";
  ASSERT_EQ(handed_over, std::vector<fs::path>{program});
  EXPECT_EQ(testing::read_bytes(program), testing::read_bytes("/bin/true"));
  EXPECT_EQ(fs::read_symlink(install_root() / "current"), fs::path("versions/0.2.35"));
  // The running version's program is still in place after the switch.
  EXPECT_TRUE(fs::exists(running_program));
  // The download and unpacking folder is gone before the hand-over, which never comes back.
  EXPECT_EQ(versions_at_hand_over, (std::vector<std::string>{"0.2.34", "0.2.35"}));
  auto download = server.requests().back();
  EXPECT_EQ(download.path, "/releases/package.tar.gz");
  EXPECT_EQ(download.header("accept"), "application/octet-stream");
}

TEST_F(UpdateTest, APackageThatFailsItsChecksIsRefusedAndNothingIsWritten) {
  testing::MinisignSigner other_key;
  std::string changed = package;
  // One flipped bit in the middle changes the content but not its size.
  changed[changed.size() / 2] ^= 0x01;
  std::string retold = signer.sign(package, signed_as("0.2.35") + " timestamp:1");
  // Editing the trusted comment after signing keeps the same byte count (11 is the length of
  // "timestamp:1"), but the comment no longer matches what was signed.
  retold.replace(retold.find("timestamp:1"), 11, "timestamp:2");
  const std::string good = signer.sign(package, signed_as("0.2.35"));
  struct Row {
    std::string name, offered, served, signature;
    std::uint64_t size;
    std::string error;
    bool fetched = true;  // whether the package may be downloaded at all
  };
  // Rows with fetched false must fail on the manifest and signature alone, before the package is
  // requested. Changed bytes and wrong sizes can only show once the download arrives.
  const std::vector<Row> rows = {
      {"changed bytes", "0.2.35", changed, good, package.size(), "the update's signature doesn't match its content"},
      {"signed by another key", "0.2.35", package, other_key.sign(package, signed_as("0.2.35")), package.size(),
       "the update is signed with another key than this build trusts", false},
      {"changed trusted comment", "0.2.35", package, retold, package.size(),
       "the update signature's trusted comment has been changed", false},
      {"not a signature", "0.2.35", package, "signed, honestly", package.size(),
       "the update's signature isn't valid: it isn't a minisign signature", false},
      {"an older release offered as a newer one", "9.9.9", package, signer.sign(package, signed_as("0.2.30")),
       package.size(),
       "the update's signature is for another release: it says \"vorn-desktop-0.2.30-linux-testarch.tar.gz "
       "version:0.2.30\", not the offered version 9.9.9 (vorn-desktop-9.9.9-linux-testarch.tar.gz)",
       false},
      {"another platform's package", "0.2.35", package, signer.sign(package, signed_as("0.2.35", "linux-otherarch")),
       package.size(),
       "the update's signature is for another release: it says \"vorn-desktop-0.2.35-linux-otherarch.tar.gz "
       "version:0.2.35\", not the offered version 0.2.35 (vorn-desktop-0.2.35-linux-testarch.tar.gz)",
       false},
      {"a comment naming no release", "0.2.35", package, signer.sign(package, "timestamp:1\tfile:package.tar.gz"),
       package.size(),
       "the update's signature is for another release: it says \"timestamp:1\tfile:package.tar.gz\", not the "
       "offered version 0.2.35 (vorn-desktop-0.2.35-linux-testarch.tar.gz)",
       false},
      {"two versions in one comment", "0.2.35", package, signer.sign(package, signed_as("0.2.35") + " version:0.2.30"),
       package.size(),
       "the update's signature is for another release: it says \"vorn-desktop-0.2.35-linux-testarch.tar.gz "
       "version:0.2.35 version:0.2.30\", not the offered version 0.2.35 (vorn-desktop-0.2.35-linux-testarch.tar.gz)",
       false},
      {"longer than announced", "0.2.35", package + "tail", good, package.size(),
       "the downloaded update is larger than the manifest says"},
      {"shorter than announced", "0.2.35", package, good, package.size() + 1,
       "the downloaded update is smaller than the manifest says"},
      {"announced beyond the cap", "0.2.35", package, good, kMaxUpdatePackageBytes + 1,
       "the update manifest isn't valid: linux-testarch's package is larger than 512 MiB", false},
  };
  for (const auto& row : rows) {
    serve_manifest(row.offered, nullptr, row.signature, row.size);
    server.on("GET", "/releases/package.tar.gz", {FakeVornServer::reply_text(200, row.served)});
    // The count before this attempt, so only this row's download is judged.
    const auto fetched_before = server.count("GET", "/releases/package.tar.gz");
    auto answer = call("update_install");
    ASSERT_FALSE(answer) << row.name;
    EXPECT_EQ(answer.error().message(), row.error) << row.name;
    if (!row.fetched) {
      EXPECT_EQ(server.count("GET", "/releases/package.tar.gz"), fetched_before) << row.name;
    }
    // Every refusal leaves just 0.2.34 installed and current, and no hand-over.
    expect_nothing_installed();
  }
}

TEST_F(UpdateTest, AManifestBeyondItsCapIsNotReadOn) {
  // Padding in the notes: the manifest is otherwise one the updater takes.
  for (std::size_t notes_size : {std::size_t(60) << 10, std::size_t(70) << 10}) {
    serve_manifest("0.2.35", std::string(notes_size, 'n'), signer.sign(package, signed_as("0.2.35")), package.size());
    auto check = call("update_check");
    if (notes_size < kMaxUpdateManifestBytes) {
      ASSERT_TRUE(check) << check.error().message();
      EXPECT_EQ((*check)["available"], true);
    } else {
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error().message(), "the update manifest is larger than 64 KiB");
    }
  }
}

TEST_F(UpdateTest, AFailedDownloadIsAnsweredWithItsStatus) {
  // The manifest from SetUp still offers 0.2.35; only the package request fails.
  server.on("GET", "/releases/package.tar.gz", {FakeVornServer::reply_text(404, "gone")});
  auto answer = call("update_install");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Download request failed with status: 404");
  expect_nothing_installed();
}

TEST_F(UpdateTest, ACopyNotInstalledPerUserSaysWhereToUpdateAndDownloadsNothing) {
  // A program outside the install root isn't a per-user install, and re-registering hands that
  // path to the updater.
  running_program = home.path() / "build" / "src" / "shell" / "vorn-desktop";
  register_updater(signer.public_key());
  auto answer = call("update_install");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("wasn't installed from a release package"), std::string::npos);
  EXPECT_EQ(server.count("GET", "/releases/package.tar.gz"), 0u);
  expect_nothing_installed();
}

TEST_F(UpdateTest, WhenTheNewVersionCantStartTheRunningOneStaysCurrent) {
  // The new version is unpacked and made current, then the hand-over fails. It must end with
  // current back on 0.2.34 and the 0.2.35 folder gone.
  hand_over_failure = "the new version can't be started: Permission denied";
  auto answer = call("update_install");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), *hand_over_failure);
  EXPECT_EQ(fs::read_symlink(install_root() / "current"), fs::path("versions/0.2.34"));
  EXPECT_EQ(testing::names_in(install_root() / "versions"), std::vector<std::string>{"0.2.34"});
}

// At start-up: no staging folder is left, and of the versions the running
// one, the one it replaced, newer ones and the current one stay.
TEST(TidyUserInstall, KeepsTheRunningVersionAndTheOneBeforeIt) {
  testing::TempDir home;
  const fs::path root = home.path() / "vorn-desktop";
  const fs::path running = testing::make_user_install(root, "0.2.34", "/bin/true");
  auto add_version = [&](const std::string& version) {
    testing::write_bytes(root / "versions" / version / "bin" / "vorn-desktop", "program");
  };
  // Besides the running 0.2.34: older versions, one pre-release newer than it, and 0.2.10, which
  // ranks above 0.2.9 by number.
  for (const char* version : {"0.2.9", "0.2.31", "0.2.33", "0.3.0-rc.1", "0.2.10"}) add_version(version);
  // A leftover staging folder with a partial download, which tidying must remove.
  testing::write_bytes(root / "versions" / ".incoming-Ab12Cd" / "package.tar.gz", "partial");
  fs::create_directories(root / "versions" / "notes");  // not a version: not ours to remove

  tidy_user_install(running);
  // 0.2.33 is kept as the version below the running one. 0.2.9, 0.2.10 and 0.2.31 go. The newer
  // pre-release and the non-version folder stay.
  EXPECT_EQ(testing::names_in(root / "versions"), (std::vector<std::string>{"0.2.33", "0.2.34", "0.3.0-rc.1", "notes"}));
  EXPECT_TRUE(fs::exists(running));

  // The version "current" names stays even when it is an old one.
  add_version("0.2.1");
  fs::remove(root / "current");
  // Points current at an old version that would otherwise be removed.
  fs::create_directory_symlink("versions/0.2.1", root / "current");
  tidy_user_install(running);
  EXPECT_EQ(testing::names_in(root / "versions"), (std::vector<std::string>{"0.2.1", "0.2.33", "0.2.34", "0.3.0-rc.1", "notes"}));
}

}  // namespace
}  // namespace vorn
