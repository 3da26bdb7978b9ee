// Installing an update in the real program: it runs from a per-user install,
// takes the package from a fake server, ends its running work, and the new
// version starts only once it can become the running instance.
#include <gtest/gtest.h>

#include <fstream>

#include "../support/escaping_processes.hpp"
#include "../support/eventually.hpp"
#include "harness.hpp"
#include "support/fake_vorn_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/release_package.hpp"
#include "support/temp_dir.hpp"
#include "update/manifest.hpp"
#include "update/signed_release.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;

// The file's text once it has any: the stand-in writes it in one go, but
// creates it first.
std::string wait_file(const fs::path& path, std::chrono::milliseconds timeout) {
  std::string text;
  testing::eventually([&] { return !(text = testing::read_bytes(path)).empty(); }, timeout);
  return text;
}

// A fake server offering 0.2.35 whose package holds `program`.
struct Release {
  Release(const fs::path& scratch, const fs::path& program)
      : package(testing::make_release_tarball(scratch, "vorn-desktop-0.2.35", program)) {
    const std::string platform = update_platform_key();
    server.on("GET", "/desktop/latest.json",
              {test::FakeVornServer::reply(
                  200, {{"version", "0.2.35"},
                        {"notes", "A new version."},
                        {"platforms",
                         {{platform,
                           {{"url", server.base_url() + "/" + release_package_name("0.2.35", platform)},
                            {"signature", signer.sign(package, release_trusted_comment("0.2.35", platform))},
                            {"size", package.size()}}}}}})});
    server.on("GET", "/" + release_package_name("0.2.35", platform), {test::FakeVornServer::reply_text(200, package)});
  }
  std::vector<std::string> environment() const {
    return {"VORN_E2E_UPDATER_ENDPOINT=" + server.base_url() + "/desktop/latest.json",
            "VORN_E2E_UPDATER_PUBKEY=" + signer.public_key(), "VORN_E2E_UPDATE=1"};
  }
  std::string package;
  testing::MinisignSigner signer;
  test::FakeVornServer server;
};

TEST(ProgramUpdate, TheNewVersionStartsAsTheRunningInstanceAfterTheOldOneEndedItsWork) {
  TestHome home;
  testing::TempDir scratch;
  const fs::path root = home.root() / "opt" / "vorn-desktop";
  const fs::path installed = testing::make_user_install(root, "0.2.34", VORN_E2E_PROGRAM);
  // Left by an update that never finished: gone at start.
  testing::write_bytes(root / "versions" / ".incoming-Xy12Zw" / "package.tar.gz", "partial");
  Release release(scratch.path(), UPDATE_STANDIN);

  const fs::path child_pid_file = home.root() / "child";
  const fs::path marker = home.root() / "standin";
  auto env = release.environment();
  env.push_back("VORN_E2E_STANDIN_MARKER=" + marker.string());
  env.push_back("VORN_E2E_CHILD=sleep 300 & echo $! > " + child_pid_file.string() + "; wait");
  Program program(home, {}, env, installed.string());
  ASSERT_TRUE(program.wait_report([](const Json& r) { return r.contains("child"); })) << program.output();

  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
  for (const auto& report : program.reports())
    EXPECT_FALSE(report.contains("update_install")) << "answered: " << report;
  pid_t child = 0;
  std::ifstream(child_pid_file) >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::vanishes(child)) << child;
  if (testing::in_proc(child)) ::kill(child, SIGKILL);

  EXPECT_EQ(wait_file(marker, 60s), "running instance");
  // Nothing the old version held came with it but the link.
  EXPECT_EQ(testing::read_bytes(marker.string() + ".fds"), "link\n");
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.2.35"));
  EXPECT_EQ(testing::read_bytes(root / "versions/0.2.35/bin/vorn-desktop"), testing::read_bytes(UPDATE_STANDIN));
  // Neither this download nor the one left before remains.
  EXPECT_EQ(testing::names_in(root / "versions"), (std::vector<std::string>{"0.2.34", "0.2.35"}));
}

// A new version that can't run, or dies before its window has drawn the front
// end, is found out before the running one lets go: the running one stays
// current, keeps its work and answers the error.
TEST(ProgramUpdate, ANewVersionThatCantRunLeavesTheRunningOneAsItWas) {
  struct Row {
    std::string name, program_bytes, error;
  };
  const std::vector<Row> rows = {
      {"not a program", "not a program at all\n", "the new version can't be started: Exec format error"},
      {"a program that ends at once", "#!/bin/sh\nexit 3\n",
       "the new version can't be started: it ended at once (exit code 3)"},
      {"the program, dying after its first line but before its window",
       std::string("#!/bin/sh\nunset VORN_E2E_UPDATE VORN_E2E_CHILD\nVORN_E2E_DIE_BEFORE_WINDOW=1 exec ") +
           VORN_E2E_PROGRAM + "\n",
       "the new version can't be started: it ended at once (exit code 70)"},
  };
  for (const auto& row : rows) {
    TestHome home;
    testing::TempDir scratch;
    const fs::path root = home.root() / "opt" / "vorn-desktop";
    const fs::path installed = testing::make_user_install(root, "0.2.34", VORN_E2E_PROGRAM);
    testing::write_bytes(scratch.path() / "new-version", row.program_bytes);
    Release release(scratch.path(), scratch.path() / "new-version");

    const fs::path child_pid_file = home.root() / "child";
    auto env = release.environment();
    env.push_back("VORN_E2E_CHILD=sleep 300 & echo $! > " + child_pid_file.string() + "; wait");
    Program program(home, {}, env, installed.string());
    auto answer = program.wait_report([](const Json& r) { return r.contains("update_install"); });
    ASSERT_TRUE(answer) << row.name << ": " << program.stopped_at() << "\n" << program.output();
    EXPECT_EQ((*answer)["update_install"], row.error) << row.name;

    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.2.34")) << row.name;
    EXPECT_EQ(testing::names_in(root / "versions"), std::vector<std::string>{"0.2.34"}) << row.name;
    // Still running, with its work.
    EXPECT_FALSE(program.wait_exit(1s)) << row.name;
    pid_t child = 0;
    std::ifstream(child_pid_file) >> child;
    ASSERT_GT(child, 0) << row.name;
    EXPECT_TRUE(testing::in_proc(child)) << row.name;
    ::kill(child, SIGKILL);
  }
}

}  // namespace
}  // namespace vorn::e2e
