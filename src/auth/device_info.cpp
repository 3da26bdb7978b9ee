#include "auth/device_info.hpp"

#include "core/text.hpp"

namespace vorn {
namespace {

std::optional<std::string> unicode_var(const EnvReader& env, const char* name) {
  auto value = env(name);
  if (!value || !valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

Json device_info(const EnvReader& env) {
  auto host = unicode_var(env, "HOSTNAME");
  if (!host) host = unicode_var(env, "COMPUTERNAME");
  std::string computer = host.value_or("");
  constexpr std::string_view kLocal = ".local";
  while (computer.ends_with(kLocal)) computer.resize(computer.size() - kLocal.size());
  Json info = Json::object();
  info["name"] = computer.empty() ? std::string("Vorn Desktop") : "Vorn Desktop on " + computer;
  info["platform"] = "linux";
  return info;
}

Json device_info() {
  return device_info(process_env());
}

}  // namespace vorn
