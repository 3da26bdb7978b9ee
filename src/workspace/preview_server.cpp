#include "workspace/preview_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "core/media_types.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "workspace/inside_folder.hpp"
#include "workspace/site_rules.hpp"

namespace vorn {
namespace {

// A preview has no use for request bodies; the limit keeps a page from
// making the server hold large ones.
constexpr std::uint64_t kPreviewMaxBody = 64 * 1024;
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;  // a FIFO must not block the open

// What a request path names inside the root, opened without following a link
// swapped in since the check.
struct Entry {
  enum class Kind { file, folder, other } kind = Kind::other;
  UniqueFd fd;
  std::vector<std::string> components;  // of the canonical target below the root
  std::uint64_t size = 0;
};

// "C:", "C:x": a drive on the platform these paths may come from.
bool starts_with_drive(std::string_view path) {
  return path.size() >= 2 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
         path[1] == ':';
}

// Opens the target: in one step when no link lies on the way (the usual
// case), else by resolving the path, links and all, and opening what it
// resolved to.
std::optional<Entry> open_entry(const PreviewRoot& root, std::string_view relative) {
  Entry entry;
  if (starts_with_drive(relative)) return std::nullopt;
  auto components = split_relative(relative);
  if (!components) return std::nullopt;
  Result<UniqueFd> fd = std::unexpected(std::string(kLinkOnTheWay));
  if (root.fd) fd = open_below_without_links(root.fd.get(), *components, kOpenFlags);
  if (fd) {
    entry.components = std::move(*components);
  } else {
    if (fd.error() != kLinkOnTheWay) return std::nullopt;
    auto inside = resolve_in_folder(root.path, relative);
    if (!inside) return std::nullopt;
    fd = open_inside(*inside, kOpenFlags);
    if (!fd) return std::nullopt;
    entry.components = std::move(inside->components);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  entry.kind = S_ISREG(st.st_mode) ? Entry::Kind::file : S_ISDIR(st.st_mode) ? Entry::Kind::folder : Entry::Kind::other;
  entry.fd = std::move(*fd);
  entry.size = static_cast<std::uint64_t>(st.st_size);
  return entry;
}

bool is_file(const std::optional<Entry>& entry) { return entry && entry->kind == Entry::Kind::file; }

ServerResponse not_found() { return preview_text_response(404, kPreviewNotFound); }

// The file as the body, sent by the server from the descriptor that was
// checked, in pieces of bounded size, so a request costs the same memory
// whatever the file's size. A file that shrinks meanwhile ends the
// connection short of the length announced: the client sees a failed answer.
ServerResponse serve_file(Entry& file) {
  if (publish_skips(file.components)) return not_found();
  ServerResponse response;
  response.status = 200;
  const std::string_view name = file.components.empty() ? std::string_view{} : file.components.back();
  response.headers = {{"Content-Type", std::string(media_type_for_file_name(name))},
                      {"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"}};
  response.file = FileBody{std::make_shared<const UniqueFd>(std::move(file.fd)), file.size};
  return response;
}

bool has_dot_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

ServerResponse preview_text_response(unsigned status, std::string_view text) {
  return ServerResponse::text(status, std::string(text), "text/plain; charset=utf-8");
}

PreviewRoot open_preview_root(const std::filesystem::path& path) {
  return PreviewRoot{path, UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))};
}

ServerResponse serve_preview(const PreviewRoot& root, const ServerRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return preview_text_response(405, kPreviewReadOnly);

  std::string_view target = request.target;
  target = target.substr(0, target.find_first_of("?#"));
  std::string path = url::percent_decode(target);
  if (!valid_utf8(path)) return not_found();
  path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
  if (path.empty() || path.ends_with('/')) path += "index.html";

  auto answer_file = [](Entry& file) { return serve_file(file); };
  auto entry = open_entry(root, path);
  if (is_file(entry)) return answer_file(*entry);
  if (entry && entry->kind == Entry::Kind::folder) {
    auto index = open_entry(root, path + "/index.html");
    return is_file(index) ? answer_file(*index) : not_found();
  }

  // A path without a file of its own: "name" may be "name.html"; any other
  // extensionless path belongs to the single-page site's index.
  const std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);  // npos + 1 is 0
  if (last.find('.') != std::string_view::npos) return not_found();
  if (auto html = open_entry(root, path + ".html"); is_file(html)) return answer_file(*html);
  if (has_dot_dot_segment(path)) return not_found();
  auto index = open_entry(root, "index.html");
  return is_file(index) ? answer_file(*index) : not_found();
}

Result<std::shared_ptr<RunningPreview>> start_preview_server(const std::filesystem::path& root) {
  LoopbackServerOptions options{.host_names = {"127.0.0.1", "localhost"},
                                .wrong_host = preview_text_response(403, "forbidden"),
                                .screen = [](const ServerRequest& request) -> std::optional<ServerResponse> {
                                  if (request.method == "GET" || request.method == "HEAD") return std::nullopt;
                                  return preview_text_response(405, kPreviewReadOnly);
                                },
                                .max_body = kPreviewMaxBody,
                                .too_large = preview_text_response(413, "request too large"),
                                .with_body = preview_text_response(400, "a GET or HEAD request carries no body"),
                                .quick_handler = true,
                                .network_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8)};
  auto shared_root = std::make_shared<const PreviewRoot>(open_preview_root(root));
  auto server = LoopbackServer::start(
      [shared_root](const ServerRequest& request) { return serve_preview(*shared_root, request); }, std::move(options));
  if (!server) return std::unexpected(server.error());
  return std::make_shared<RunningPreview>(std::move(*server));
}

std::string preview_window_label(std::string_view folder_id) {
  return "preview-" + std::string(folder_id.substr(0, 8));
}

}  // namespace vorn
