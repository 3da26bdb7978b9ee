/*
 * Recognises a per-user install from the running executable's path and carries out the file work
 * of an update. The filesystem is the shared state: versions/ holds one folder per version plus
 * staging folders named with a common prefix, and root/current is the symlink naming the active
 * one. An update creates a staging folder, unpacks with tar into it, renames the release folder
 * into versions/ and then replaces "current"; start-up tidying removes leftover staging folders
 * and old versions.
 */
#include "update/user_install.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/process.hpp"
#include "update/release_version.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Shared by create and tidy_user_install, which removes any folder starting with it.
constexpr std::string_view kStagingPrefix = ".incoming-";

std::string system_error_text(const std::string& what, const std::error_code& error) {
  return what + ": " + error.message();
}

// What tar said on its error output, for the message (capped).
std::string read_errors(Process& tar) {
  // Reads stderr to its end before the caller waits, so tar can't block on a full pipe; only the
  // kept text is capped.
  std::string out;
  std::array<char, 4096> buffer;
  while (true) {
    auto n = tar.read(StdStream::err, buffer);
    // An empty result is a read error and zero is end of output; either ends the loop.
    if (!n || *n == 0) break;
    // The cap is checked before appending, so the text can grow to just under 2000 bytes plus one
    // 4096-byte chunk.
    if (out.size() < 2000) out.append(buffer.data(), *n);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

// For <root>/versions/<version>/bin/<program> the root is <root>; any other shape is not a user
// install.
std::optional<UserInstall> find_user_install(const fs::path& program) {
  const fs::path bin = program.parent_path();
  const fs::path version_folder = bin.parent_path();
  const fs::path versions = version_folder.parent_path();
  if (program.filename() != kProgramName || bin.filename() != "bin" || versions.filename() != "versions")
    return std::nullopt;
  UserInstall install{versions.parent_path()};
  std::error_code error;
  // A missing "current", a plain folder in its place or an error reading it all mean no install.
  if (!fs::is_symlink(install.root / "current", error)) return std::nullopt;
  // Both folders must be writable: versions/ for staging and new releases, the root for renaming
  // the "current" link.
  if (::access(versions.c_str(), W_OK) != 0 || ::access(install.root.c_str(), W_OK) != 0) return std::nullopt;
  return install;
}

Result<StagingFolder> StagingFolder::create(const UserInstall& install) {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder only if that name is new.
  std::string pattern = (install.versions() / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return std::unexpected("the update can't be prepared in " + install.versions().string() + ": " +
                           std::strerror(errno));
  return StagingFolder(fs::path(pattern));
}

// A moved-from folder has an empty path, so its destructor does nothing.
StagingFolder::~StagingFolder() { remove(); }

void StagingFolder::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  // Clearing the path makes later calls and the destructor no-ops.
  path_.clear();
}

void tidy_user_install(const fs::path& running_program) {
  auto install = find_user_install(running_program);
  if (!install) return;
  const std::string running_name = running_program.parent_path().parent_path().filename();
  // If the running folder's name isn't a version, nothing is tidied.
  auto running = parse_release_version(running_name);
  if (!running) return;
  std::error_code error;
  // If the link can't be read the name is empty and matches no folder, so no folder is spared as
  // current.
  const fs::path current = fs::read_symlink(install->root / "current", error).filename();

  std::vector<std::pair<ReleaseVersion, fs::path>> older;
  // If versions/ can't be listed the iterator is already at its end and nothing is removed.
  for (const auto& entry : fs::directory_iterator(install->versions(), error)) {
    const std::string name = entry.path().filename();
    std::error_code ignored;
    if (name.starts_with(kStagingPrefix)) {
      fs::remove_all(entry.path(), ignored);
      continue;
    }
    // symlink_status keeps a symlink to a folder from counting as a version; the folder "current"
    // names is always kept.
    if (entry.symlink_status(ignored).type() != fs::file_type::directory || name == current.string()) continue;
    // Names that aren't versions and versions not older than the running one are never candidates.
    if (auto version = parse_release_version(name); version && *version < *running)
      older.emplace_back(std::move(*version), entry.path());
  }
  // The newest older version stays: it is what the running one replaced.
  std::sort(older.begin(), older.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Running 1.3.0 with 1.0.0, 1.1.0 and 1.2.0 present: sorted newest first, 1.2.0 stays and 1.1.0
  // and 1.0.0 are removed.
  for (std::size_t i = 1; i < older.size(); ++i) {
    std::error_code ignored;
    fs::remove_all(older[i].second, ignored);
  }
}

Result<fs::path> unpack_release(const UserInstall& install, const StagingFolder& staging, const fs::path& package,
                                const std::string& version) {
  const fs::path unpacked = staging.path() / "unpacked";
  std::error_code error;
  // The staging folder is fresh, so an existing "unpacked" is an error here.
  fs::create_directory(unpacked, error);
  if (error) return std::unexpected(system_error_text("the update can't be unpacked", error));

  // Files are not given the owners stored in the archive; stdout is discarded and stderr kept for
  // the message.
  ProcessCommand command{.program = "tar",
                         .args = {"-x", "-z", "--no-same-owner", "-f", package.string(), "-C", unpacked.string()},
                         .stdout_mode = StdioMode::null,
                         .stderr_mode = StdioMode::pipe};
  auto tar = Process::spawn(command);
  if (!tar) return std::unexpected("the update can't be unpacked: " + tar.error());
  const std::string errors = read_errors(*tar);
  // A nonzero exit fails the unpack, with tar's own words when it wrote any.
  if (auto code = tar->wait(); code != 0)
    return std::unexpected("the update can't be unpacked" + (errors.empty() ? std::string() : ": " + errors));

  // One top folder, with the program in it.
  std::optional<fs::path> top;
  for (const auto& entry : fs::directory_iterator(unpacked, error)) {
    std::error_code kind_error;
    // A second entry, or an entry that is not a real folder, fails at once.
    if (top || entry.symlink_status(kind_error).type() != fs::file_type::directory)
      return std::unexpected(std::string("the update package doesn't hold one release folder"));
    top = entry.path();
  }
  // An iteration error or an empty archive fails the same way.
  if (error || !top) return std::unexpected(std::string("the update package doesn't hold one release folder"));
  const fs::path program = *top / "bin" / kProgramName;
  // The program must be a regular file, not a symlink, and executable by this process.
  if (fs::symlink_status(program, error).type() != fs::file_type::regular || ::access(program.c_str(), X_OK) != 0)
    return std::unexpected("the update package has no program at bin/" + std::string(kProgramName));

  const fs::path target = install.version_folder(version);
  // An existing folder of this version is moved into staging as "previous" and goes when the
  // staging folder is removed.
  if (fs::symlink_status(target, error).type() != fs::file_type::not_found) {
    // Left from an update that never switched to it: moved aside, then removed with the staging folder.
    fs::rename(target, staging.path() / "previous", error);
    if (error) return std::unexpected(system_error_text("the update can't replace " + target.string(), error));
  }
  // Staging lives under versions/, so this rename stays within one directory tree.
  fs::rename(*top, target, error);
  if (error) return std::unexpected(system_error_text("the update can't be put in " + target.string(), error));
  return install.program(version);
}

Result<void> switch_current_version(const UserInstall& install, const std::string& version) {
  const fs::path link = install.root / "current";
  // The pid keeps two processes from building their temporary link under the same name.
  const fs::path fresh = install.root / (".current-" + std::to_string(::getpid()));
  std::error_code error;
  // Clears a link left by an earlier failed attempt of a process with the same pid.
  fs::remove(fresh, error);
  // A relative target, so the link stays valid if the whole root is moved.
  fs::create_directory_symlink(fs::path("versions") / version, fresh, error);
  // Renaming over the old link replaces it in one step; "current" never goes missing.
  if (!error) fs::rename(fresh, link, error);
  if (error) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return std::unexpected(system_error_text("the new version can't be made current", error));
  }
  return {};
}

}  // namespace vorn
