#pragma once
// The headless steps of start-up: folders, left-over caches, settings, the
// shared handles and the one AppState. The shell adds its own steps around it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "core/env.hpp"

namespace vorn {

inline constexpr std::string_view kAppIdentifier = "app.vorn.desktop";

struct AppFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// Data: $XDG_DATA_HOME/<id>, else ~/.local/share/<id>. Cache: $XDG_CACHE_HOME/<id>,
// else ~/.cache/<id>, else "cache" in the data folder. Fails only without a data folder.
Result<AppFolders> resolve_app_folders(const EnvReader& env);

struct SharedHandles {
  std::shared_ptr<TokenStore> token_store;
  std::shared_ptr<KeyStore> key_store;
  std::shared_ptr<HttpClient> client;
};

// Deletes "sessions" and "view" in the cache folder (errors ignored), reads
// settings.json, and assembles the state, its credential stores kept in
// memory (`preload_credentials` fills them). Creates neither folder.
std::shared_ptr<AppState> setup_core(const AppFolders& folders, SharedHandles handles,
                                     std::optional<std::filesystem::path> home);

}  // namespace vorn
