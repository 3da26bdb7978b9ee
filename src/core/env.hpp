#pragma once
// Environment variables read through a function, so tests can pass their own.
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace vorn {

using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// A variable of this process's environment; none when it is unset.
inline std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

inline EnvReader process_env() { return env_value; }

}  // namespace vorn
