// Installing an update in the real program: it runs from a per-user install,
// takes the package from a fake server, ends its running work, and the new
// version starts only once it can become the running instance.
#include <gtest/gtest.h>

#include <fstream>

#include "../support/escaping_processes.hpp"
#include "harness.hpp"
#include "support/fake_vorn_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/release_package.hpp"
#include "support/temp_dir.hpp"
#include "update/manifest.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;

std::string wait_file(const fs::path& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) {
      std::this_thread::sleep_for(100ms);  // written in one go by a process that then ends
      return testing::read_bytes(path);
    }
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

TEST(ProgramUpdate, TheNewVersionStartsAsTheRunningInstanceAfterTheOldOneEndedItsWork) {
  TestHome home;
  testing::TempDir scratch;
  const fs::path root = home.root() / "opt" / "vorn-desktop";
  const fs::path installed = testing::make_user_install(root, "0.2.34", VORN_E2E_PROGRAM);
  const std::string package = testing::make_release_tarball(scratch.path(), "vorn-desktop-0.2.35", UPDATE_STANDIN);

  testing::MinisignSigner signer;
  test::FakeVornServer server;
  server.on("GET", "/desktop/latest.json",
            {test::FakeVornServer::reply(
                200, {{"version", "0.2.35"},
                      {"notes", "A new version."},
                      {"platforms",
                       {{update_platform_key(),
                         {{"url", server.base_url() + "/vorn-desktop-0.2.35.tar.gz"},
                          {"signature", signer.sign(package)},
                          {"size", package.size()}}}}}})});
  server.on("GET", "/vorn-desktop-0.2.35.tar.gz", {test::FakeVornServer::reply_text(200, package)});

  const fs::path child_pid_file = home.root() / "child";
  const fs::path marker = home.root() / "standin";
  Program program(home, {},
                  {"VORN_E2E_UPDATER_ENDPOINT=" + server.base_url() + "/desktop/latest.json",
                   "VORN_E2E_UPDATER_PUBKEY=" + signer.public_key(), "VORN_E2E_UPDATE=1",
                   "VORN_E2E_STANDIN_MARKER=" + marker.string(),
                   "VORN_E2E_CHILD=sleep 300 & echo $! > " + child_pid_file.string() + "; wait"},
                  installed.string());
  ASSERT_TRUE(program.wait_report([](const Json& r) { return r.contains("child"); })) << program.output();

  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
  for (const auto& report : program.reports())
    EXPECT_FALSE(report.contains("update_install")) << "answered: " << report;
  pid_t child = 0;
  std::ifstream(child_pid_file) >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::vanishes(child)) << child;
  if (testing::in_proc(child)) ::kill(child, SIGKILL);

  EXPECT_EQ(wait_file(marker, 20s), "running instance");
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.2.35"));
  EXPECT_EQ(testing::read_bytes(root / "versions/0.2.35/bin/vorn-desktop"), testing::read_bytes(UPDATE_STANDIN));
}

}  // namespace
}  // namespace vorn::e2e
