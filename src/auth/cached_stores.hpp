#pragma once
// The credential stores kept in memory: each entry is read from the system's
// store until it could be read once (a failed read is tried again on the next
// use), and every save and clear goes through the same handle, so memory
// stays the truth. A read from memory never waits for the system's store.
#include <memory>

#include "auth/credential_store.hpp"

namespace vorn {

struct AppState;

std::shared_ptr<TokenStore> make_cached_token_store(std::shared_ptr<TokenStore> stored);
std::shared_ptr<KeyStore> make_cached_key_store(std::shared_ptr<KeyStore> stored);

// Reads the tokens of the server in use and the Ollama key into memory. Runs
// at start-up before any command, so no command (`app_state` runs on the GTK
// thread) has to wait for the system's store.
void preload_credentials(AppState& st);

}  // namespace vorn
