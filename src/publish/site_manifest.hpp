#pragma once
// The local half of publishing: which files of a site folder go up, their
// hashes, and the manifest that describes them to the server. Reads only.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "publish/publish_args.hpp"

namespace vorn {

inline constexpr std::uint64_t kMaxSiteFileBytes = 26214400;
inline constexpr std::uint64_t kMaxSiteBytes = 209715200;
inline constexpr std::size_t kMaxSiteFiles = 2000;
inline constexpr std::string_view kBadAppName =
    "The app's name can use lowercase letters, numbers and single dashes (up to 40).";

// What makes a file the one that was hashed: the upload refuses any other.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity file_identity(const struct stat& st);

struct SiteFile {
  std::string path;  // relative, "/"-joined, lossily decoded
  std::uint64_t size = 0;
  std::string sha256;
  std::filesystem::path location;        // full path under the canonical root
  std::vector<std::string> components;   // raw names below the root, for opening again
  FileIdentity identity;
};

struct SiteFiles {
  std::filesystem::path root;  // canonical
  // The walked folder itself (O_PATH), so the upload opens its files below
  // the very folder that was checked.
  std::shared_ptr<UniqueFd> root_fd;
  std::vector<SiteFile> files;
  std::uint64_t skipped = 0;
};

// A site file opened again below the walked folder: never through a link,
// and without waiting on the open itself (a file swapped for a named pipe
// would block a plain open for good). Only a regular file is given, ready
// for blocking reads; anything else fails with kNotARegularFile.
struct OpenedSiteFile {
  UniqueFd fd;
  struct stat st {};
};
inline constexpr std::string_view kNotARegularFile = "not a regular file";
Result<OpenedSiteFile> open_site_file(int root_fd, const std::vector<std::string>& components);

bool valid_app_name(std::string_view name);

// Walks the site folder depth first in bytewise name order, following no
// link, leaving out what publishing skips, enforcing the limits, hashing every
// file and checking for an entry page.
Result<SiteFiles> collect_site_files(const std::filesystem::path& site_folder);

// The compact JSON text of the deployment's manifest.
std::string build_manifest(const PublishArgs& args, const std::vector<SiteFile>& files);

}  // namespace vorn
