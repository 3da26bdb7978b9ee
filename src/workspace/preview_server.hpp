#pragma once
// The read-only server of a working folder's built site on 127.0.0.1: which
// file answers a request, and the running server that the registry holds.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "net/loopback_server.hpp"
#include "workspace/registries.hpp"

namespace vorn {

inline constexpr std::string_view kPreviewReadOnly = "read-only preview";
inline constexpr std::string_view kPreviewNotFound = "not found";

// A plain-text answer: the text as body, "Content-Type: text/plain; charset=utf-8" and nothing else.
ServerResponse preview_text_response(unsigned status, std::string_view text);

// The site folder a preview serves: its canonical path, and the folder
// itself, opened once (no descriptor when that failed: then every request
// resolves the path).
struct PreviewRoot {
  std::filesystem::path path;
  UniqueFd fd;
};
PreviewRoot open_preview_root(const std::filesystem::path& path);

// Answers one request from the site folder: GET and HEAD only, files inside
// the root that publishing would not skip, sent from the descriptor that was
// checked. Never waits: it runs on the server's network threads.
ServerResponse serve_preview(const PreviewRoot& root, const ServerRequest& request);

// A preview being served; `unblock` stops it for good.
class RunningPreview final : public PreviewServer {
 public:
  explicit RunningPreview(std::unique_ptr<LoopbackServer> server) : server_(std::move(server)) {}
  void unblock() override { server_->stop(); }
  // "http://127.0.0.1:<port>/"
  std::string address() const { return server_->origin() + "/"; }
  std::string origin() const { return server_->origin(); }

 private:
  std::unique_ptr<LoopbackServer> server_;
};

// Binds a server on the loopback address that serves `root`; it answers only
// requests addressed to 127.0.0.1 or localhost with its own port.
Result<std::shared_ptr<RunningPreview>> start_preview_server(const std::filesystem::path& root);

// "preview-" and the first 8 characters of the folder id.
std::string preview_window_label(std::string_view folder_id);

}  // namespace vorn
