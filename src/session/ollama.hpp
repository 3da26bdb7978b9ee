#pragma once
// The checks of an OpenCode turn's Ollama model and the person's Ollama key.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace vorn {

inline constexpr std::string_view kDefaultOllamaModel = "qwen3-coder:480b-cloud";

// The model trimmed, or the default when absent or blank.
std::string ollama_model_choice(const std::optional<std::string>& model);
// 1 to 100 bytes of letters, digits, ".", "-", "_", ":", "/"; not starting
// with "-", "/" or "."; no "..".
bool check_ollama_model(std::string_view name);
// 8 to 512 bytes of printable ASCII without space (the key already trimmed).
bool ollama_key_ok(std::string_view key);

// Keeps the model as the settings' Ollama model, on disk before in memory.
Result<void> save_ollama_model(SettingsSlot& slot, const std::filesystem::path& settings_path, std::string model);

}  // namespace vorn
