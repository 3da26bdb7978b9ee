/*
 * Works out the data and cache folders from the environment and builds the shared AppState at
 * start-up. resolve_app_folders only reads variables. setup_core clears two cache subfolders,
 * loads the settings, wraps the given credential stores in memory caches and creates the session,
 * terminal and box registries. A settings problem is logged and kept on the state, and start-up
 * goes on.
 */
#include "app/setup.hpp"

#include <cstdio>

#include "auth/cached_stores.hpp"

namespace vorn {
namespace {

std::optional<std::filesystem::path> env_path(const EnvReader& env, const char* name) {
  auto value = env(name);
  // Unset and empty count alike, so HOME set to an empty value means no home.
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path p(*value);
  if (!p.is_absolute()) return std::nullopt;  // relative XDG values are invalid and ignored
  return p;
}

}  // namespace

Result<AppFolders> resolve_app_folders(const EnvReader& env) {
  auto home = env_path(env, "HOME");
  AppFolders folders;
  if (auto xdg = env_path(env, "XDG_DATA_HOME"))
    folders.data = *xdg / kAppIdentifier;
  else if (home)
    folders.data = *home / ".local" / "share" / kAppIdentifier;
  else
    return std::unexpected(std::string("no application data folder: neither XDG_DATA_HOME nor HOME is set"));

  if (auto xdg = env_path(env, "XDG_CACHE_HOME"))
    folders.cache = *xdg / kAppIdentifier;
  else if (home)
    folders.cache = *home / ".cache" / kAppIdentifier;
  else
    folders.cache = folders.data / "cache";
  return folders;
}

std::shared_ptr<AppState> setup_core(const AppFolders& folders, SharedHandles handles,
                                     std::optional<std::filesystem::path> home) {
  std::error_code ignored;
  // The error_code overload keeps remove_all from throwing, so a folder that is absent or cannot
  // be removed is passed over.
  std::filesystem::remove_all(folders.cache / "sessions", ignored);
  std::filesystem::remove_all(folders.cache / "view", ignored);

  auto st = std::make_shared<AppState>();
  st->settings_path = folders.data / "settings.json";
  auto settings = read_settings(st->settings_path);
  // The program starts regardless; the log and the options say why the person's choices are gone.
  if (settings.problem) std::fprintf(stderr, "vorn: %s\n", settings.problem->c_str());
  st->settings.value = std::move(settings.settings);
  st->settings_problem = std::move(settings.problem);
  st->cache_dir = folders.cache;
  // A null handle leaves the store null on the state; only given stores are wrapped.
  if (handles.token_store) st->token_store = make_cached_token_store(std::move(handles.token_store));
  if (handles.key_store) st->key_store = make_cached_key_store(std::move(handles.key_store));
  st->client = std::move(handles.client);
  st->sessions = std::make_shared<SessionRegistry>(std::move(home));
  st->terminals = std::make_shared<TerminalRegistry>();
  st->boxes = std::make_shared<BoxState>();
  return st;
}

}  // namespace vorn
