/*
 * Streams an HTTP GET straight into a newly created file, counting bytes as they arrive and
 * stopping the transfer once the count passes `expected_size`. The head and body handlers share
 * the status, count and failure flags. These are checked after the stream returns, so a handler's
 * specific reason wins over the generic transfer error. The file is synced only when the size
 * matches exactly.
 */
#include "update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/process.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// A large package on a slow line may take long; a stalled one ends.
constexpr auto kDownloadLimit = 60min;
constexpr auto kDownloadIdleLimit = 60s;

// Loops because write may take only part of the bytes; any other failure returns false with errno
// left for the caller's message.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<void> download_to_file(const HttpClient& client, const std::string& url, const std::filesystem::path& target,
                              std::uint64_t expected_size) {
  // O_EXCL turns an existing file at `target` into a failure instead of writing over it.
  UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return std::unexpected("the update can't be saved to " + target.string() + ": " + std::strerror(errno));

  HttpRequest request;
  request.url = url;
  request.header("Accept", "application/octet-stream");
  request.timeout = kDownloadLimit;
  request.idle_timeout = kDownloadIdleLimit;
  std::optional<int> status;
  std::uint64_t received = 0;
  bool too_long = false, write_failed = false;
  HttpStreamHandlers handlers{
      .on_head =
          [&](const HttpHead& head) {
            status = head.status;
            return head.status >= 200 && head.status <= 299;
          },
      .on_body =
          [&](std::string_view chunk) {
            received += chunk.size();
            // Counting before writing keeps an oversized chunk out of the file; the assignment
            // sets the flag and returns false to stop the stream.
            if (received > expected_size) return !(too_long = true);
            if (!write_all(file.get(), chunk)) return !(write_failed = true);
            return true;
          },
  };
  auto result = client.stream(request, handlers);
  if (status && (*status < 200 || *status > 299))
    return std::unexpected("Download request failed with status: " + std::to_string(*status));
  if (too_long) return std::unexpected(std::string("the downloaded update is larger than the manifest says"));
  if (write_failed) return std::unexpected("the update can't be saved to " + target.string() + ": " + std::strerror(errno));
  if (!result) return std::unexpected("the update's download failed: " + result.error().detail);
  // A body cut short can still end with a successful result, e.g. 100 of 120 bytes.
  if (received != expected_size)
    return std::unexpected(std::string("the downloaded update is smaller than the manifest says"));
  if (::fsync(file.get()) != 0)
    return std::unexpected("the update can't be saved to " + target.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace vorn
