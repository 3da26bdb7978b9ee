// Commands of the local preview: serve a working folder's built site and show it in a window of its own.
#include <system_error>

#include "app/command_bodies.hpp"
#include "app/guards.hpp"
#include "core/url.hpp"
#include "platform/preview_windows.hpp"
#include "workspace/preview_server.hpp"
#include "workspace/site_rules.hpp"

namespace vorn::cmd {
namespace {

// Returned instead of starting a server when the site folder is a worker build.
constexpr std::string_view kWorkerBuild =
    "This app runs server code, so it can't be previewed here yet. Publish it (it stays private to you) to see it "
    "running.";

void close_preview_window(const CallContext& call, const std::string& folder_id) {
  // Without a window host this does nothing.
  if (call.app.preview_windows) call.app.preview_windows->close(preview_window_label(folder_id));
}

}  // namespace

CommandResult preview_start(const CallContext& call, AppState& st, std::string folder_id, OptText path) {
  if (auto refused = main_window_guard(call)) return *refused;
  auto folder = find_folder(st, folder_id);
  if (!folder) return fail(folder.error());
  auto site = find_site_folder(folder->path, path);
  if (!site) return fail(site.error());
  if (is_worker_build(*site)) return fail(std::string(kWorkerBuild));
  // Any earlier server for this folder stops first, so the folder has one preview at a time.
  stop_preview(st.previews, folder_id);

  std::error_code ec;
  // The server gets the canonical root so request paths are checked against a resolved folder.
  const auto root = std::filesystem::canonical(*site, ec);
  if (ec) return fail("the folder is no longer there");
  auto server = start_preview_server(root);
  if (!server) return fail(server.error());
  const std::string address = (*server)->address();
  // Registered before the window opens, so the stop below and preview_stop can find it.
  register_preview(st.previews, folder_id, *server);

  // An old window of the same label is closed so the new spec opens fresh.
  close_preview_window(call, folder_id);
  auto parsed = url::parse(address);
  if (!parsed) return fail("the preview address can't be read");
  const PreviewWindowSpec spec{.label = preview_window_label(folder_id),
                               .url = address,
                               .title = "Preview: " + folder->name,
                               .origin = parsed->origin()};
  Result<void> opened = call.app.preview_windows ? call.app.preview_windows->open(spec)
                                                 : Result<void>(std::unexpected(std::string("no window can be opened")));
  if (!opened) {
    // Nobody could see or stop a preview without its window: it ends here.
    stop_preview(st.previews, folder_id, server->get());
    return fail(opened.error());
  }
  return Json{{"url", address}};
}

CommandResult preview_stop(const CallContext& call, AppState& st, std::string folder_id) {
  if (auto refused = main_window_guard(call)) return *refused;
  stop_preview(st.previews, folder_id);
  close_preview_window(call, folder_id);
  return Json(nullptr);
}

}  // namespace vorn::cmd
