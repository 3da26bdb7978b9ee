#pragma once
// Reading a working folder's repository with git, hardened against what the
// repository or the environment could make git run or fetch: no hooks,
// filters, pagers, external diffs, credential helpers, transports, system or
// global configuration, and no lazy fetching of partial clones.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "session/session_event.hpp"

namespace vorn {

inline constexpr std::size_t kGitsafeBinaryProbe = 8000;
inline constexpr std::size_t kGitsafeBlobCap = 20 * 1024 * 1024;
inline constexpr std::size_t kGitsafeDiffCells = 4'000'000;
inline constexpr std::size_t kGitsafeDiffCap = 200'000;

// git in `folder` with the hardening options; the caller appends the
// subcommand and sets up standard output. Standard input and error are the
// null device. Every inherited GIT_* variable is removed first.
ProcessCommand gitsafe_command(const std::filesystem::path& folder);

// Whether git answers something for `a b c`: exit 0 with non-blank output.
// A git that cannot be run counts as a yes (the callers ask about settings
// that make reading unsafe).
bool gitsafe_run(const std::filesystem::path& folder, std::string_view a, std::string_view b, std::string_view c);

// Whether `folder` holds a repository of its own: a ".git" folder with a
// HEAD, or a ".git" file naming one ("gitdir: ..."). An empty ".git" (what a
// sandbox killed mid-command leaves as its mount point) is none.
bool has_own_repository(const std::filesystem::path& folder);

// A relative path that cannot leave the folder or pass for an option.
bool gitsafe_path_ok(std::string_view path);

// Fills in the absent diffs of the files, comparing each with HEAD; the list
// comes back in order with the same paths and kinds.
std::vector<FileChange> gitsafe_batch_task(const std::filesystem::path& folder, std::vector<FileChange> files);

// A unified diff with 3 lines of context, or none when the texts have the
// same lines. An absent old text writes the new-file header.
std::optional<std::string> gitsafe_unified_diff(std::string_view path, const std::optional<std::string>& old_text,
                                                std::string_view new_text);

}  // namespace vorn
