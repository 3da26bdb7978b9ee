// scripts/package with a key made here: the tarball, a signature the minisign
// tool accepts, and a manifest the updater reads and whose package it installs.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "platform/process.hpp"
#include "support/release_package.hpp"
#include "support/temp_dir.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/signed_release.hpp"
#include "update/user_install.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// code stays -1 when the program can't be spawned or no exit code is obtained.
struct Run {
  int code = -1;
  std::string output;
};

// args.front() is the program and the rest are its arguments, so args must not be empty; stderr is
// discarded, so only stdout reaches output.
Run run(std::vector<std::string> args, const std::string& input = "", std::optional<Environment> env = std::nullopt) {
  ProcessCommand command{.program = args.front(),
                         .args = std::vector<std::string>(args.begin() + 1, args.end()),
                         .env = std::move(env),
                         .stdin_mode = StdioMode::pipe,
                         .stdout_mode = StdioMode::pipe,
                         .stderr_mode = StdioMode::null};
  auto child = Process::spawn(command);
  if (!child) return {};
  (void)child->write_stdin(input);
  // Closing stdin after writing lets a program that reads to the end of its input go on to finish.
  child->close_stdin();
  Run out;
  std::array<char, 4096> buffer;
  // Reads until a read fails or returns zero bytes, which ends the output.
  for (auto n = child->read(StdStream::out, buffer); n && *n > 0; n = child->read(StdStream::out, buffer))
    out.output.append(buffer.data(), *n);
  out.code = child->wait().value_or(-1);
  return out;
}

TEST(PackageScript, MakesASignedTarballAndAManifestTheUpdaterAccepts) {
  testing::TempDir dir;
  const fs::path secret = dir.path() / "release.key", pub = dir.path() / "release.pub", out = dir.path() / "dist";
  // minisign -G asks for the key's password twice, so the same line is fed twice on stdin.
  ASSERT_EQ(run({"minisign", "-G", "-p", pub.string(), "-s", secret.string()}, "s3cret pass\ns3cret pass\n").code, 0);

  Environment env = current_environment();
  env["VORN_UPDATER_PRIVATE_KEY"] = testing::read_bytes(secret);  // the key's text, as a CI secret holds it
  env["VORN_UPDATER_PRIVATE_KEY_PASSWORD"] = "s3cret pass";
  // Quotes, a tab, a non-ASCII character and a backslash must survive the script's JSON escaping
  // unchanged into the manifest.
  const std::string notes = "Faster turns.\n\"Quoted\", tabbed\tand é \\ done";
  auto packaged = run({std::string(VORN_SOURCE_DIR) + "/scripts/package", "--program", "/bin/true", "--out",
                       out.string(), "--url-base", "https://downloads.example/vorn/", "--notes", notes},
                      "", env);
  ASSERT_EQ(packaged.code, 0) << packaged.output;

  const std::string platform = update_platform_key();
  // The tarball name the script must produce: version and platform key joined into it.
  const std::string name = "vorn-desktop-" + std::string(VORN_VERSION) + "-" + platform + ".tar.gz";
  const fs::path tarball = out / name;
  ASSERT_TRUE(fs::exists(tarball));
  // minisign's own check against the public key made above must accept the signature the script
  // wrote.
  EXPECT_EQ(run({"minisign", "-V", "-q", "-p", pub.string(), "-m", tarball.string()}).code, 0);

  auto offer = read_update_manifest(testing::read_bytes(out / "latest.json"), platform);
  // The result holds an optional offer: an error and a manifest with no offer for this platform
  // both fail here.
  ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error());
  EXPECT_EQ((*offer)->version, VORN_VERSION);
  EXPECT_EQ((*offer)->notes, notes);
  EXPECT_EQ((*offer)->url, "https://downloads.example/vorn/" + name);
  EXPECT_EQ((*offer)->size, fs::file_size(tarball));
  // The manifest carries the .minisig file's whole text as its signature.
  EXPECT_EQ((*offer)->signature, testing::read_bytes(tarball.string() + ".minisig"));

  // The updater's own check accepts it with the public key, and its installer unpacks it.
  auto key = parse_minisign_public_key(testing::read_bytes(pub).substr(testing::read_bytes(pub).find('\n') + 1));
  ASSERT_TRUE(key) << key.error();
  auto signature = parse_minisign_signature((*offer)->signature);
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_TRUE(verify_minisign_file(*key, *signature, tarball));
  // The signature names the release the manifest offers.
  auto names = check_signed_release(signature->trusted_comment, (*offer)->version, platform);
  EXPECT_TRUE(names) << names.error();
  // The same signature is refused for another version, so its trusted comment binds it to the
  // release it signs.
  EXPECT_FALSE(check_signed_release(signature->trusted_comment, "9.9.9", platform));

  const fs::path root = dir.path() / "install";
  // A per-user install of an older version to unpack the new package into.
  testing::make_user_install(root, "0.0.1", "/bin/true");
  auto install = find_user_install(root / "versions/0.0.1/bin/vorn-desktop");
  ASSERT_TRUE(install);
  auto staging = StagingFolder::create(*install);
  ASSERT_TRUE(staging);
  auto program = unpack_release(*install, *staging, tarball, VORN_VERSION);
  ASSERT_TRUE(program) << program.error();
  // The unpacked program is the /bin/true given to the script with --program.
  EXPECT_EQ(testing::read_bytes(*program), testing::read_bytes("/bin/true"));
  // The desktop entry is placed in the new version's folder as well.
  EXPECT_TRUE(fs::exists(install->version_folder(VORN_VERSION) / "share/applications/app.vorn.desktop.desktop"));
}

}  // namespace
}  // namespace vorn
