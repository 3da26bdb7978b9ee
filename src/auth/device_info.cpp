/*
 * Builds the device description sent with a sign-in: a name and the fixed platform "linux". The
 * host part comes from HOSTNAME, then COMPUTERNAME, then the system host name, each used only if
 * it is valid UTF-8 and with ".local" suffixes removed. Without any host, the name is plain "Vorn
 * Desktop".
 */
#include "auth/device_info.hpp"

#include <unistd.h>

#include <array>

#include "core/text.hpp"

namespace vorn {
namespace {

std::optional<std::string> unicode_var(const EnvReader& env, const char* name) {
  auto value = env(name);
  if (!value || !valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string without_local(std::string name) {
  constexpr std::string_view kLocal = ".local";
  while (name.ends_with(kLocal)) name.resize(name.size() - kLocal.size());
  return name;
}

}  // namespace

std::optional<std::string> system_host_name() {
  std::array<char, 256> name{};
  // One byte less than the buffer is passed and the buffer starts zeroed, so the text ends with a
  // zero byte even if the name was cut.
  if (::gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
  std::string text(name.data());
  if (text.empty() || !valid_utf8(text)) return std::nullopt;
  return text;
}

Json device_info(const EnvReader& env, const std::optional<std::string>& system_host) {
  auto host = unicode_var(env, "HOSTNAME");
  if (!host) host = unicode_var(env, "COMPUTERNAME");
  std::string computer = without_local(host.value_or(""));
  // A desktop launch rarely exports HOSTNAME: the system's own name comes before the fixed one.
  if (computer.empty() && system_host && valid_utf8(*system_host)) computer = without_local(*system_host);
  Json info = Json::object();
  info["name"] = computer.empty() ? std::string("Vorn Desktop") : "Vorn Desktop on " + computer;
  info["platform"] = "linux";
  return info;
}

Json device_info() {
  return device_info(process_env(), system_host_name());
}

}  // namespace vorn
