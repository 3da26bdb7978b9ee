#pragma once
// A release installed for one user, the only kind of copy that updates itself:
//   <root>/versions/<version>/bin/vorn-desktop   one folder per version
//   <root>/current -> versions/<version>          what the launcher on PATH starts
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

inline constexpr std::string_view kProgramName = "vorn-desktop";

inline constexpr std::string_view kNotAUserInstallText =
    "This copy of Vorn can't update itself: it wasn't installed from a release package for your user. "
    "Update it the way it was installed (your system's package manager, or a new build from the sources), "
    "or install a release package as the README says.";

struct UserInstall {
  std::filesystem::path root;
  std::filesystem::path versions() const { return root / "versions"; }
  std::filesystem::path version_folder(const std::string& version) const { return versions() / version; }
  std::filesystem::path program(const std::string& version) const {
    return version_folder(version) / "bin" / kProgramName;
  }
};

// The install that `program` (the running executable's real path) belongs
// to; none for a build tree, a system package or anything else.
std::optional<UserInstall> find_user_install(const std::filesystem::path& program);

// A private folder under versions/ for one update's download and unpacking;
// removed with whatever is left in it when dropped.
class StagingFolder {
 public:
  static Result<StagingFolder> create(const UserInstall& install);
  StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  ~StagingFolder();
  const std::filesystem::path& path() const { return path_; }
  // Removes it with whatever is in it now.
  void remove();

 private:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Unpacks a verified package (a gzip tarball with one top folder holding
// bin/vorn-desktop) into versions/<version>, in place of an unfinished copy
// of that version left from before. Gives the new program's path.
Result<std::filesystem::path> unpack_release(const UserInstall& install, const StagingFolder& staging,
                                             const std::filesystem::path& package, const std::string& version);

// What start-up leaves of the install that `running_program` belongs to:
// no staging folder of an earlier update, and of the versions only the
// running one, the newest one before it, any newer one and the one "current"
// names. Folders that are not versions are left alone; failures are ignored.
void tidy_user_install(const std::filesystem::path& running_program);

// Points "current" at versions/<version> in one step: a new link renamed over the old.
Result<void> switch_current_version(const UserInstall& install, const std::string& version);

}  // namespace vorn
