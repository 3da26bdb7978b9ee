// Commands of the working folders, the file tree and the terminal.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"
#include "platform/dialogs.hpp"
#include "workspace/files.hpp"
#include "workspace/folders.hpp"
#include "workspace/terminal.hpp"

namespace vorn::cmd {
namespace {

// Turns a failed Result's error text into a failed command; callers pass it only after seeing the
// Result fail.
template <class T>
CommandResult fail_with(const Result<T>& r) {
  return fail(r.error());
}

}  // namespace

CommandResult folders_list(const CallContext& call, AppState& st) {
  // Every command here starts with the main-window guard and returns its refusal unchanged.
  if (auto refused = main_window_guard(call)) return *refused;
  // Works on a copy of the settings, not on st.settings itself.
  const Settings copy = settings_snapshot(st.settings);
  Json list = Json::array();
  for (const auto& f : copy.folders) list.push_back(folder_to_json(f));
  return list;
}

CommandResult folder_pick(const CallContext& call, AppState& st) {
  if (auto refused = main_window_guard(call)) return *refused;
  // Without a dialog service this fails as if the picker had closed.
  if (!call.app.dialogs) return fail("the folder picker closed");
  auto chosen = call.app.dialogs->pick_folder(std::string(kFolderDialogTitle));
  // Cancelling the picker is not an error: it gives null.
  if (!chosen) return Json(nullptr);
  // An empty or relative path is refused before it reaches the folder list.
  if (chosen->empty() || !chosen->is_absolute()) return fail("that folder can't be used");
  auto folder = add_working_folder(st, *chosen);
  if (!folder) return fail_with(folder);
  return folder_to_json(*folder);
}

CommandResult folder_forget(const CallContext& call, AppState& st, std::string folder_id) {
  if (auto refused = main_window_guard(call)) return *refused;
  if (auto forgotten = forget_working_folder(st, folder_id); !forgotten) return fail_with(forgotten);
  return Json(nullptr);
}

// The folder id is looked up first; an unknown id and a failed listing both come back as failures.
CommandResult fs_tree(const CallContext& call, AppState& st, std::string folder_id, std::string path) {
  if (auto refused = main_window_guard(call)) return *refused;
  auto folder = find_folder(st, folder_id);
  if (!folder) return fail_with(folder);
  auto entries = list_folder(folder->path, path);
  if (!entries) return fail_with(entries);
  Json list = Json::array();
  for (const auto& e : *entries) list.push_back(fs_entry_json(e));
  return list;
}

// Gives the same JSON shape as fs_write.
CommandResult fs_read(const CallContext& call, AppState& st, std::string folder_id, std::string path) {
  if (auto refused = main_window_guard(call)) return *refused;
  auto folder = find_folder(st, folder_id);
  if (!folder) return fail_with(folder);
  auto view = read_file_view(folder->path, path);
  if (!view) return fail_with(view);
  return write_file_view_json(*view);
}

// Gives the file view after writing, in the same JSON shape as fs_read.
CommandResult fs_write(const CallContext& call, AppState& st, std::string folder_id, std::string path,
                       std::string text, OptText base) {
  if (auto refused = main_window_guard(call)) return *refused;
  auto folder = find_folder(st, folder_id);
  if (!folder) return fail_with(folder);
  auto view = fs_write_file(folder->path, path, text, base);
  if (!view) return fail_with(view);
  return write_file_view_json(*view);
}

CommandResult terminal_run(const CallContext& call, AppState& st, std::string folder_id, std::string command) {
  if (auto refused = main_window_guard(call)) return *refused;
  auto folder = find_folder(st, folder_id);
  if (!folder) return fail_with(folder);
  // The new terminal's id is the result; output is passed on through call.app.events.
  auto id = start_terminal(st.terminals, call.app.events, *folder, command);
  if (!id) return fail_with(id);
  return Json(*id);
}

CommandResult terminal_stop(const CallContext& call, AppState& st, std::string term_id) {
  if (auto refused = main_window_guard(call)) return *refused;
  // Whatever stop_terminal returns is the result; there is no failure path.
  return Json(stop_terminal(*st.terminals, term_id));
}

}  // namespace vorn::cmd
