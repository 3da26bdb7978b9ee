#pragma once
// The one application state that commands receive under "st".
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "auth/pending.hpp"
#include "boxes/box_state.hpp"
#include "core/json.hpp"
#include "macswitch/access_state.hpp"
#include "portal/stream_registry.hpp"
#include "session/registry.hpp"
#include "settings/settings.hpp"
#include "workspace/registries.hpp"

namespace vorn {

class TokenStore;
class KeyStore;
class HttpClient;

template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};
};

struct AppState {
  std::filesystem::path settings_path;
  SettingsSlot settings;
  // Why settings.json was not used at start (read_settings), for the person to see.
  std::optional<std::string> settings_problem;
  std::filesystem::path cache_dir;
  std::shared_ptr<TokenStore> token_store;
  std::shared_ptr<KeyStore> key_store;
  std::shared_ptr<HttpClient> client;
  std::optional<std::string> ollama_base_url;  // tests point it at a fake; else the build setting
  // How long an agent may run on after its answer; tests hold one there; else the runner's own.
  std::optional<std::chrono::milliseconds> agent_linger_grace;
  // Always there; setup replaces it with one that knows the home folder.
  std::shared_ptr<SessionRegistry> sessions = std::make_shared<SessionRegistry>(std::nullopt);
  std::shared_ptr<TerminalRegistry> terminals;
  std::shared_ptr<BoxState> boxes;
  PreviewRegistry previews;
  StreamRegistry agent_streams;
  StreamRegistry live_streams;
  Guarded<std::optional<PendingSignIn>> pending_sso;
  Guarded<std::optional<PendingEnroll>> pending_enroll;
  Guarded<std::optional<PendingConnect>> pending_connect;
  Guarded<std::optional<MacBrowserLink>> mac_browser_link;
  std::mutex mac_switch_lock;  // one access switch at a time, held across its server calls
};

// Empties the three pending sign-in slots.
void clear_pending_slots(AppState& st);

// Stops all running work the registries hold: sessions, terminals, previews,
// streams and box state. Waits for none of it.
void stop_all_work(AppState& st);

}  // namespace vorn
