/*
 * Chooses the folder of a working folder that holds its built site, and tells which relative paths
 * publishing leaves out. find_site_folder canonicalises the folder and then either takes a named
 * sub-path, refused when any part of it is a link or it is not a folder, or searches in a fixed
 * order. That order is the worker build output, then the first of out, dist, build, public and
 * _site that holds an index.html, then the folder itself.
 */
#include "workspace/site_rules.hpp"

#include <system_error>

#include "core/text.hpp"
#include "workspace/inside_folder.hpp"

namespace vorn {
namespace {

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool is_folder(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// A candidate that is a link, outside, missing or not a folder is passed over.
std::optional<std::filesystem::path> usable_candidate(const std::filesystem::path& folder, std::string_view name) {
  if (path_has_link(folder, name)) return std::nullopt;
  auto inside = resolve_in_folder(folder, name);
  if (!inside || !is_folder(inside->target)) return std::nullopt;
  return inside->target;
}

}  // namespace

bool path_has_link(const std::filesystem::path& base, const std::filesystem::path& relative) {
  std::filesystem::path current = base;
  for (const auto& part : relative) {
    // An empty part adds nothing, and appending "/" would replace the walk's path with the root
    // and leave `base`, so both are passed over.
    if (part.empty() || part == "/") continue;
    current /= part;
    std::error_code ec;
    auto status = std::filesystem::symlink_status(current, ec);
    // A part whose status can't be read, such as one that does not exist, does not count as a
    // link.
    if (ec) continue;
    if (std::filesystem::is_symlink(status)) return true;
  }
  return false;
}

bool is_worker_build(const std::filesystem::path& folder) {
  return is_file(folder / "worker.config.json") && is_file(folder / "bundle" / "index.js");
}

namespace {

bool skipped_name(std::string_view name) {
  if (name == "/" || name == "." || name == "..") return true;
  // ".well-known" is the only dot name kept: ".git" and ".env" are skipped, ".well-known/x" is
  // not.
  if (name.starts_with('.') && name != ".well-known") return true;
  return name == "__pycache__" || name == "node_modules";
}

bool key_or_certificate(std::string_view path) {
  // Case is ignored, so "Server.PEM" is skipped like "server.pem".
  const std::string lower = ascii_lower(utf8_lossy(path));
  for (std::string_view suffix : {".pem", ".key", ".p12", ".pfx", ".p8"})
    if (lower.ends_with(suffix)) return true;
  return false;
}

}  // namespace

bool publish_skips(const std::filesystem::path& relative) {
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (!name.empty() && skipped_name(name)) return true;
  }
  // The suffix is tested on the whole path, so only the last name counts: "keys/a.pem" is skipped,
  // "a.pem/index.html" is not.
  return key_or_certificate(relative.native());
}

bool publish_skips(std::span<const std::string> components) {
  for (const auto& name : components)
    if (!name.empty() && skipped_name(name)) return true;
  // An empty list names nothing and is kept.
  return !components.empty() && key_or_certificate(components.back());
}

Result<std::filesystem::path> find_site_folder(const std::filesystem::path& folder,
                                               const std::optional<std::string>& sub_path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(std::string(kFolderGone));

  const std::string_view named = sub_path ? trim_unicode(*sub_path) : std::string_view{};
  // A sub-path that is blank after trimming, or ".", means the folder itself is searched.
  if (!named.empty() && named != ".") {
    auto inside = resolve_in_folder(canonical, named);
    if (!inside) return std::unexpected(inside.error());
    std::filesystem::path relative;
    const auto parts = split_relative(named);  // already accepted by the guard above
    for (const auto& c : *parts) relative /= c;
    // Each part is checked below the canonical root, so a sub-path running through any link is
    // refused.
    if (path_has_link(canonical, relative))
      return std::unexpected(std::string("that folder is a link to somewhere else: choose the real folder"));
    if (!is_folder(inside->target)) return std::unexpected(std::string("choose a folder to publish"));
    return inside->target;
  }

  const std::filesystem::path worker = ".cloudflare/output/v1/workers/default";
  if (!path_has_link(canonical, worker)) {
    auto inside = resolve_in_folder(canonical, worker.string());
    if (inside && is_worker_build(inside->target)) return inside->target;
  }
  // The first match wins: with both out/index.html and dist/index.html, out is chosen; a candidate
  // without index.html is passed over.
  for (std::string_view name : {"out", "dist", "build", "public", "_site"}) {
    auto candidate = usable_candidate(canonical, name);
    if (!candidate) continue;
    auto index = resolve_in_folder(*candidate, "index.html");
    if (index && is_file(index->target)) return *candidate;
  }
  // A package.json with no built folder found means the project is unbuilt, so its own index.html,
  // checked next, is not served then.
  if (is_file(canonical / "package.json"))
    return std::unexpected(
        std::string("This project hasn't been built yet. Ask the agent to build it, then try again."));
  if (auto index = resolve_in_folder(canonical, "index.html"); index && is_file(index->target)) return canonical;
  return std::unexpected(std::string(
      "No built site found: build it first (an index.html in dist/, build/, out/ or public/), or choose the folder "
      "to publish."));
}

}  // namespace vorn
