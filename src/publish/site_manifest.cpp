/*
 * Walks a site folder into the list of files to publish and writes the manifest that describes
 * them. collect_site_files canonicalises the folder, holds it open as an O_PATH descriptor and
 * runs SiteWalk. SiteWalk lists each folder through that descriptor and skips links, special files
 * and whatever publish_skips names. It enforces the size and count limits, then reopens and hashes
 * each regular file after checking it is still the one listed. The result keeps the root
 * descriptor and each file's identity so the upload can open the same files again, and
 * build_manifest turns the args and file list into compact JSON.
 */
#include "publish/site_manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/os_error.hpp"
#include "core/sha256_stream.hpp"
#include "workspace/inside_folder.hpp"
#include "workspace/site_rules.hpp"

namespace vorn {
namespace {

constexpr std::string_view kClient = "vorn-desktop/" VORN_VERSION;
constexpr std::size_t kReadChunk = 1 << 20;

// Deleter for the DIR from fdopendir; closedir also closes the descriptor the stream took over, on
// every return path.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct Entry {
  std::string name;
  struct stat st {};
};

// Holds the walk's result and running byte total. visit recurses depth first through sorted
// entries, so the same tree always yields files in the same order.
class SiteWalk {
 public:
  SiteWalk(std::filesystem::path root, UniqueFd root_fd) {
    out_.root = std::move(root);
    out_.root_fd = std::make_shared<UniqueFd>(std::move(root_fd));
  }

  // A skipped name is counted in skipped and, if it is a folder, its whole subtree is left out
  // uncounted; the first error at any depth stops the walk.
  Result<void> visit(const std::vector<std::string>& folder) {
    auto entries = list(folder);
    if (!entries) return std::unexpected(entries.error());
    for (const Entry& entry : *entries) {
      std::vector<std::string> components = folder;
      components.push_back(entry.name);
      if (publish_skips(std::filesystem::path(entry.name))) {
        ++out_.skipped;
        continue;
      }
      if (S_ISDIR(entry.st.st_mode)) {
        if (auto inner = visit(components); !inner) return inner;
        continue;
      }
      if (auto file = take_file(components, entry.st); !file) return file;
    }
    return {};
  }

  // Rvalue-qualified: the walk hands over its result once, after visit.
  SiteFiles result() && { return std::move(out_); }

 private:
  std::filesystem::path full_path(const std::vector<std::string>& components) const {
    std::filesystem::path p = out_.root;
    for (const auto& c : components) p /= c;
    return p;
  }

  // One folder's entries with their own metadata, in bytewise name order. The
  // folder is closed again before anything below it is opened.
  Result<std::vector<Entry>> list(const std::vector<std::string>& folder) {
    // Every listing failure is prefixed with the folder's full path.
    auto io_error = [&](std::string why) {
      return std::unexpected("IO error for operation on " + full_path(folder).string() + ": " + why);
    };
    auto fd = open_below(out_.root_fd->get(), folder, O_RDONLY | O_DIRECTORY);
    if (!fd) return io_error(fd.error());
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd->get()));
    if (!dir) return io_error(os_error_text(errno));
    // The DIR stream now owns the descriptor and closedir will close it, so the UniqueFd lets go
    // to avoid a second close.
    fd->release();
    std::vector<Entry> entries;
    for (;;) {
      // errno is cleared before each readdir because a null return means either the end or an
      // error, and only errno tells them apart.
      errno = 0;
      const dirent* d = ::readdir(dir.get());
      if (!d) {
        if (errno != 0) return io_error(os_error_text(errno));
        break;
      }
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      Entry entry{std::move(name), {}};
      // Gone since it was listed: nothing to publish.
      if (::fstatat(::dirfd(dir.get()), entry.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entries.push_back(std::move(entry));
    }
    // std::string compares bytes as unsigned values, so e.g. "B.html" sorts before "a.html".
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
  }

  Result<void> take_file(const std::vector<std::string>& components, const struct stat& listed) {
    std::filesystem::path relative;
    for (const auto& c : components) relative /= c;
    const std::string path = display_path(components);
    // publish_skips is asked again here with the whole relative path, where visit asked it with
    // the bare name.
    if (S_ISLNK(listed.st_mode) || publish_skips(relative) || !S_ISREG(listed.st_mode)) {
      // Links are never followed; pipes and devices are not site files and could block a read.
      ++out_.skipped;
      return {};
    }
    const auto size = static_cast<std::uint64_t>(listed.st_size);
    if (size > kMaxSiteFileBytes) return std::unexpected(path + " is larger than 25 MB");
    // Limits are checked on the listed size before any read; the total includes this file before
    // the check, so reaching the limit exactly still passes.
    total_ += size;
    if (total_ > kMaxSiteBytes) return std::unexpected(std::string("the site is larger than 200 MB"));
    // files.size() counts the files already taken, so with kMaxSiteFiles at 2000 the 2001st
    // regular file ends the walk.
    if (out_.files.size() >= kMaxSiteFiles)
      return std::unexpected("the site has more than " + std::to_string(kMaxSiteFiles) + " files");

    // Reopened by its components through the root descriptor, since the listing's metadata alone
    // could describe a file swapped since.
    auto opened = open_site_file(out_.root_fd->get(), components);
    if (!opened) {
      // Gone, or swapped for a link, since it was listed: left out like any link.
      if (opened.error() == kNoSuchFile || opened.error() == kOutsideFolder) {
        ++out_.skipped;
        return {};
      }
      if (opened.error() == kNotARegularFile) return std::unexpected(path + " changed while the site was read");
      return std::unexpected(opened.error());
    }
    // Device, inode, size and modification time must all match the listing, so a file replaced or
    // rewritten between listing and opening stops the walk instead of being hashed.
    const FileIdentity identity = file_identity(opened->st);
    if (identity != file_identity(listed)) return std::unexpected(path + " changed while the site was read");
    auto digest = hash_exactly(opened->fd.get(), size);
    if (!digest) return std::unexpected(digest.error() == kChanged ? path + " changed while the site was read"
                                                                    : digest.error());
    // path and size go into the manifest; location, components and identity let the upload reopen
    // and recheck this very file.
    out_.files.push_back(SiteFile{path, size, std::move(*digest), full_path(components), components, identity});
    return {};
  }

  static constexpr std::string_view kChanged = "changed";

  // The digest of exactly `size` bytes; a file that is shorter or longer now has changed.
  Result<std::string> hash_exactly(int fd, std::uint64_t size) {
    // The buffer lives across files and is only sized here.
    buffer_.resize(kReadChunk);
    Sha256Stream sha;
    std::uint64_t seen = 0;
    for (;;) {
      ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error_text(errno));
      }
      if (n == 0) break;
      seen += static_cast<std::uint64_t>(n);
      if (seen > size) return std::unexpected(std::string(kChanged));
      sha.update(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    }
    if (seen != size) return std::unexpected(std::string(kChanged));
    return sha.hex_digest();
  }

  SiteFiles out_;
  std::uint64_t total_ = 0;
  std::string buffer_;
};

bool has_file(const std::vector<SiteFile>& files, std::string_view path) {
  return std::any_of(files.begin(), files.end(), [&](const SiteFile& f) { return f.path == path; });
}

}  // namespace

// O_NONBLOCK lets the open return at once even if the entry is now a FIFO. fstat then rejects
// anything that isn't a regular file, and only then is blocking mode restored for the reads.
Result<OpenedSiteFile> open_site_file(int root_fd, const std::vector<std::string>& components) {
  auto fd = open_below(root_fd, components, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  OpenedSiteFile out{std::move(*fd), {}};
  if (::fstat(out.fd.get(), &out.st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(out.st.st_mode)) return std::unexpected(std::string(kNotARegularFile));
  const int flags = ::fcntl(out.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(out.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error_text(errno));
  return out;
}

// Modification time is kept to the nanosecond, so two writes within one second can still differ.
FileIdentity file_identity(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec};
}

// Accepts 1 to 40 characters from a-z, 0-9 and dash, with no dash at either end and no two dashes
// in a row: "my-app-2" passes, while "-app", "my--app" and "MyApp" fail.
bool valid_app_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  if (name.front() == '-' || name.back() == '-' || name.find("--") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Result<SiteFiles> collect_site_files(const std::filesystem::path& site_folder) {
  std::error_code ec;
  // canonical resolves links in the given path itself; only what lies below the result is walked
  // without following links.
  auto root = std::filesystem::canonical(site_folder, ec);
  if (ec) return std::unexpected(std::string(kFolderGone));
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A failed open, like a failed canonicalisation, is reported as the folder being gone.
  if (fd < 0) return std::unexpected(std::string(kFolderGone));
  SiteWalk walk(root, UniqueFd(fd));
  if (auto walked = walk.visit({}); !walked) return std::unexpected(walked.error());
  SiteFiles site = std::move(walk).result();
  // A folder is a site if it has index.html at its top, or both worker.config.json and
  // bundle/index.js; these compare against the "/"-joined relative paths.
  const bool worker = has_file(site.files, "worker.config.json") && has_file(site.files, "bundle/index.js");
  if (!worker && !has_file(site.files, "index.html"))
    return std::unexpected(std::string("the folder has no index.html"));
  return site;
}

// Files are listed in walk order with path, size and digest; "entry" is index.html even for a
// worker site.
std::string build_manifest(const PublishArgs& args, const std::vector<SiteFile>& files) {
  Json manifest = Json::object();
  manifest["app"] = args.app;
  manifest["visibility"] = visibility_name(args.visibility);
  manifest["entry"] = "index.html";
  Json list = Json::array();
  for (const SiteFile& file : files) {
    Json entry = Json::object();
    entry["path"] = file.path;
    entry["size"] = file.size;
    entry["sha256"] = file.sha256;
    list.push_back(std::move(entry));
  }
  manifest["files"] = std::move(list);
  manifest["client"] = kClient;
  // An empty assistant is left out just like a missing one.
  if (args.assistant && !args.assistant->empty()) manifest["assistant"] = *args.assistant;
  return json_compact(manifest);
}

}  // namespace vorn
