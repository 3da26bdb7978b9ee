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
#include "update/updater.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::FakeVornServer;

constexpr const char* kPlatform = "linux-testarch";

AppHandle with_updater(AppHandle handle, std::shared_ptr<UpdaterSlot> slot) {
  handle.updater = std::move(slot);
  return handle;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher.set_state(st);
    running_program = testing::make_user_install(install_root(), "0.2.34", "/bin/true");
    package = testing::make_release_tarball(scratch.path(), "vorn-desktop-0.2.35", "/bin/true");
    register_updater(signer.public_key());
    serve_package(package);
  }

  fs::path install_root() const { return home.path() / "vorn-desktop"; }

  void register_updater(std::string pubkey) {
    slot->set(UpdaterRegistration{
        .settings = {.endpoint = server.base_url() + "/desktop/latest.json", .pubkey = std::move(pubkey)},
        .running_version = "0.2.34",
        .running_program = running_program,
        .platform = kPlatform,
        .hand_over = [this](const fs::path& program) -> Result<void> {
          handed_over.push_back(program);
          if (hand_over_failure) return std::unexpected(*hand_over_failure);
          return {};
        }});
  }

  void serve_manifest(const std::string& version, Json notes, std::string signature, std::uint64_t size) {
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
    serve_manifest("0.2.35", "Faster turns.", signer.sign(bytes), bytes.size());
    server.on("GET", "/releases/package.tar.gz", {FakeVornServer::reply_text(200, bytes)});
  }

  CommandResult call(const std::string& command) { return testing::invoke(dispatcher, command); }

  // Only the running version is installed and current, and nothing was left behind.
  void expect_nothing_installed() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_root() / "versions")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"0.2.34"});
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
  Dispatcher dispatcher{with_updater(app.handle, slot), std::make_shared<WorkerPool>()};
  fs::path running_program;
  std::string package;
  std::vector<fs::path> handed_over;
  std::optional<std::string> hand_over_failure;
};

TEST_F(UpdateTest, WithoutAKeyUpdatesAreNotSetUp) {
  for (std::string key : {"", " \t\n "}) {
    register_updater(key);
    EXPECT_EQ(*call("update_check"), (Json{{"configured", false}})) << "key '" << key << "'";
    auto install = call("update_install");
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error().message(), "updates aren't set up in this build");
    EXPECT_EQ((*call("app_state"))["updater"], false);
  }
  EXPECT_EQ(server.requests().size(), 0u);
  register_updater(signer.public_key());
  EXPECT_EQ((*call("app_state"))["updater"], true);
}

TEST_F(UpdateTest, OnlyANewerVersionIsOffered) {
  struct Row {
    std::string version;
    bool offered;
  };
  for (const Row& row : std::vector<Row>{{"0.2.34", false},
                                         {"0.2.33", false},
                                         {"0.2.34-rc.1", false},
                                         {"0.2.35-beta.2", true},
                                         {"0.10.0", true},
                                         {"1.0.0", true}}) {
    serve_manifest(row.version, "Faster turns.", signer.sign(package), package.size());
    Json expected = row.offered ? Json{{"configured", true}, {"available", true}, {"version", row.version},
                                       {"notes", "Faster turns."}}
                                : Json{{"configured", true}, {"available", false}};
    EXPECT_EQ(*call("update_check"), expected) << row.version;
    if (!row.offered) {
      EXPECT_EQ(*call("update_install"), Json(nullptr)) << row.version;
    }
  }
  serve_manifest("0.3.0", nullptr, signer.sign(package), package.size());
  EXPECT_EQ((*call("update_check"))["notes"], Json(nullptr));
  EXPECT_EQ(server.count("GET", "/releases/package.tar.gz"), 0u);
  expect_nothing_installed();
}

TEST_F(UpdateTest, AManifestWithoutThisPlatformOffersNothingAndABrokenOneIsAnError) {
  server.on("GET", "/desktop/latest.json",
            {FakeVornServer::reply(200, {{"version", "9.0.0"}, {"platforms", {{"linux-otherarch", Json::object()}}}})});
  EXPECT_EQ(*call("update_check"), (Json{{"configured", true}, {"available", false}}));
  server.on("GET", "/desktop/latest.json", {FakeVornServer::reply(200, {{"version", "next"}, {"platforms", {}}})});
  auto check = call("update_check");
  ASSERT_FALSE(check);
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
  EXPECT_TRUE(fs::exists(running_program));
  // The download and unpacking folder is gone.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(install_root() / "versions")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.2.34", "0.2.35"}));
  auto download = server.requests().back();
  EXPECT_EQ(download.path, "/releases/package.tar.gz");
  EXPECT_EQ(download.header("accept"), "application/octet-stream");
}

TEST_F(UpdateTest, APackageThatFailsItsChecksIsRefusedAndNothingIsWritten) {
  testing::MinisignSigner other_key;
  std::string changed = package;
  changed[changed.size() / 2] ^= 0x01;
  std::string retold = signer.sign(package, "timestamp:1\tfile:package.tar.gz");
  retold.replace(retold.find("timestamp:1"), 11, "timestamp:2");
  struct Row {
    std::string name, served, signature;
    std::uint64_t size;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"changed bytes", changed, signer.sign(package), package.size(), "the update's signature doesn't match its content"},
      {"signed by another key", package, other_key.sign(package), package.size(),
       "the update is signed with another key than this build trusts"},
      {"changed trusted comment", package, retold, package.size(),
       "the update signature's trusted comment has been changed"},
      {"not a signature", package, "signed, honestly", package.size(),
       "the update's signature isn't valid: it isn't a minisign signature"},
      {"longer than announced", package + "tail", signer.sign(package), package.size(),
       "the downloaded update is larger than the manifest says"},
      {"shorter than announced", package, signer.sign(package), package.size() + 1,
       "the downloaded update is smaller than the manifest says"},
  };
  for (const auto& row : rows) {
    serve_manifest("0.2.35", nullptr, row.signature, row.size);
    server.on("GET", "/releases/package.tar.gz", {FakeVornServer::reply_text(200, row.served)});
    auto answer = call("update_install");
    ASSERT_FALSE(answer) << row.name;
    EXPECT_EQ(answer.error().message(), row.error) << row.name;
    expect_nothing_installed();
  }
}

TEST_F(UpdateTest, AFailedDownloadIsAnsweredWithItsStatus) {
  server.on("GET", "/releases/package.tar.gz", {FakeVornServer::reply_text(404, "gone")});
  auto answer = call("update_install");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Download request failed with status: 404");
  expect_nothing_installed();
}

TEST_F(UpdateTest, ACopyNotInstalledPerUserSaysWhereToUpdateAndDownloadsNothing) {
  running_program = home.path() / "build" / "src" / "shell" / "vorn-desktop";
  register_updater(signer.public_key());
  auto answer = call("update_install");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("wasn't installed from a release package"), std::string::npos);
  EXPECT_EQ(server.count("GET", "/releases/package.tar.gz"), 0u);
  expect_nothing_installed();
}

TEST_F(UpdateTest, WhenTheNewVersionCantStartTheRunningOneStaysCurrent) {
  hand_over_failure = "the new version can't be started: Permission denied";
  auto answer = call("update_install");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), *hand_over_failure);
  EXPECT_EQ(fs::read_symlink(install_root() / "current"), fs::path("versions/0.2.34"));
}

}  // namespace
}  // namespace vorn
