/*
 * Builds release layouts from a given program binary: a gzip tarball whose top directory holds
 * bin/vorn-desktop, and a per-version user install reached through a current symlink.
 */
#include "support/release_package.hpp"

#include <stdexcept>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vorn::testing {

namespace fs = std::filesystem;

namespace {

void copy_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Both layouts give the program owner-all and group read and execute modes.
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace

std::string make_release_tarball(const fs::path& scratch, const std::string& top, const fs::path& program) {
  const fs::path tree = scratch / "tree";
  // Clearing the tree first keeps files from an earlier call in the same scratch directory out of
  // the tarball.
  fs::remove_all(tree);
  copy_program(program, tree / top / "bin" / "vorn-desktop");
  const fs::path out = scratch / "package.tar.gz";
  auto tar = Process::spawn({.program = "tar", .args = {"-c", "-z", "-f", out.string(), "-C", tree.string(), top}});
  if (!tar || tar->wait() != 0) throw std::runtime_error("tar failed");
  return read_bytes(out);
}

fs::path make_user_install(const fs::path& root, const std::string& version, const fs::path& program) {
  const fs::path installed = root / "versions" / version / "bin" / "vorn-desktop";
  copy_program(program, installed);
  // The link is relative, versions/<version>, and creating it throws when current already exists.
  fs::create_directory_symlink(fs::path("versions") / version, root / "current");
  return installed;
}

}  // namespace vorn::testing
