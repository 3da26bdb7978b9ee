#include "publish/deploy_form.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/media_types.hpp"
#include "core/os_error.hpp"
#include "core/sha256_stream.hpp"
#include "workspace/inside_folder.hpp"

namespace vorn {

struct DeployForm::Failure {
  std::optional<std::string> text;

  void set(const SiteFile& file, std::string_view why) {
    if (!text) text = file.path + ": " + std::string(why);
  }
};

namespace {

// The file again, below the walked folder and never through a link, if it is
// still the one that was hashed.
Result<UniqueFd> open_checked(const SiteFiles& site, const SiteFile& file) {
  auto opened = open_site_file(site.root_fd->get(), file.components);
  if (!opened) {
    if (opened.error() == kNoSuchFile) return std::unexpected(os_error_text(ENOENT));
    // A link or a pipe now.
    if (opened.error() == kOutsideFolder || opened.error() == kNotARegularFile)
      return std::unexpected(std::string(kChangedSinceChecked));
    return std::unexpected(opened.error());
  }
  if (file_identity(opened->st) != file.identity) return std::unexpected(std::string(kChangedSinceChecked));
  return std::move(opened->fd);
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class SiteFilePart final : public PartSource {
 public:
  SiteFilePart(const SiteFiles& site, const SiteFile& file, std::shared_ptr<DeployForm::Failure> failure)
      : site_(site), file_(file), failure_(std::move(failure)) {}

  std::uint64_t size() const override { return file_.size; }

  std::optional<std::size_t> read(std::span<char> buffer) override {
    if (sent_ == file_.size) return 0;
    if (!fd_) {
      auto fd = open_checked(site_, file_);
      if (!fd) return refuse(fd.error());
      fd_ = std::move(*fd);
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file_.size - sent_));
    ssize_t n;
    do n = ::read(fd_.get(), buffer.data(), want);
    while (n < 0 && errno == EINTR);
    if (n < 0) return refuse(os_error_text(errno));
    if (n == 0) return refuse(kChangedSinceChecked);  // shorter than when it was hashed
    sha_.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    sent_ += static_cast<std::uint64_t>(n);
    if (sent_ == file_.size) {
      // Checked before the last bytes are handed over, so a file whose
      // contents changed never goes out whole. Closed at once: only the part
      // being sent holds a descriptor.
      fd_.reset();
      if (sha_.hex_digest() != file_.sha256) return refuse(kChangedSinceChecked);
    }
    return static_cast<std::size_t>(n);
  }

 private:
  std::optional<std::size_t> refuse(std::string_view why) {
    fd_.reset();
    failure_->set(file_, why);
    return std::nullopt;
  }

  const SiteFiles& site_;
  const SiteFile& file_;
  std::shared_ptr<DeployForm::Failure> failure_;
  UniqueFd fd_;
  Sha256Stream sha_;
  std::uint64_t sent_ = 0;
};

}  // namespace

Result<DeployForm> DeployForm::build(std::string manifest, const SiteFiles& site) {
  DeployForm form;
  form.failure_ = std::make_shared<Failure>();
  form.fields_.reserve(site.files.size() + 1);
  form.fields_.push_back(MultipartField{"manifest", std::move(manifest), std::nullopt, "application/json", nullptr});
  for (const SiteFile& file : site.files) {
    // An empty part is never read, so its file is checked here.
    if (file.size == 0)
      if (auto fd = open_checked(site, file); !fd) return std::unexpected(file.path + ": " + fd.error());
    form.fields_.push_back(MultipartField{"file", {}, file.path,
                                          std::string(media_type_for_file_name(last_component(file.path))),
                                          std::make_shared<SiteFilePart>(site, file, form.failure_)});
  }
  return form;
}

std::optional<std::string> DeployForm::failure() const { return failure_->text; }

}  // namespace vorn
