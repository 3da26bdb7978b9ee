/*
 * Defaults and byte-level checks for the Ollama model name and key of an OpenCode turn, and saving
 * the chosen model through the settings slot.
 */
#include "session/ollama.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"

namespace vorn {

std::string ollama_model_choice(const std::optional<std::string>& model) {
  std::string_view trimmed = model ? trim_unicode(*model) : std::string_view();
  // An absent model and one that trims to nothing both give kDefaultOllamaModel.
  return trimmed.empty() ? std::string(kDefaultOllamaModel) : std::string(trimmed);
}

bool check_ollama_model(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  if (name.front() == '-' || name.front() == '/' || name.front() == '.') return false;
  // With the leading-character check, this refuses names such as "../x" and "a/../b".
  if (name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Only bytes below 0x80 reach isalnum, so no multibyte UTF-8 letter passes.
    return (b < 0x80 && std::isalnum(b)) || c == '.' || c == '-' || c == '_' || c == ':' || c == '/';
  });
}

bool ollama_key_ok(std::string_view key) {
  if (key.size() < 8 || key.size() > 512) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 33 && b <= 126;
  });
}

Result<void> save_ollama_model(SettingsSlot& slot, const std::filesystem::path& settings_path, std::string model) {
  return save_changed_settings(slot, settings_path, [&](Settings& settings) { settings.ollama_model = std::move(model); });
}

}  // namespace vorn
