#pragma once
// What the program keeps for itself (settings, caches, its instance folder):
// folders only this user may enter, files only this user may read.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

// Makes `folder`, and each missing folder above it, with mode 0700; an
// existing `folder` of ours is narrowed to 0700. Fails (with the system's
// text) unless `folder` is then a folder, not a link, of ours that no one
// else may enter.
Result<void> make_private_folder(const std::filesystem::path& folder);

// What the program keeps below a folder of its own (`root`, say its cache
// folder) another account must neither plant nor redirect: every folder from
// `root` down is ours, not a link, and no other account may write in it.

// Fails, with a sentence naming the folder, unless `folder` is such a folder.
Result<void> check_own_folder(const std::filesystem::path& folder);

// Makes `root` (as make_private_folder does) and each missing folder from it
// down to `folder` with mode 0700, and checks each of them with
// check_own_folder before anything is made in it; one readable by others is
// narrowed to 0700. `folder` is `root` or below it.
Result<void> make_own_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

// Replaces `target` with `bytes` through `temporary`: created afresh with
// mode 0600 (never through a link or an existing file), synced, renamed into
// place. Errors are the system's text.
Result<void> replace_private_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                  std::string_view bytes);

// Why a kept file could not be read.
struct KeptFileError {
  // The entry is there but is no file of ours to read: not a regular file (a
  // FIFO, a link, a folder...) or larger than the cap. Otherwise the open or
  // the read failed, maybe only for now (no descriptor left, no memory).
  bool unfit = false;
  std::string text;  // "a FIFO, not a regular file", "larger than 1 MiB", the system's text
};

// The bytes of the regular file `file`, at most `cap` of them; none when
// there is no such entry. Never follows a link and never blocks on a FIFO
// or a device.
std::expected<std::optional<std::string>, KeptFileError> read_kept_file(const std::filesystem::path& file,
                                                                        std::size_t cap);

// As read_kept_file, for `file` below `root`: none when it or a folder on
// its way is missing; unfit, with a sentence naming it, when a folder fails
// check_own_folder or the file is not ours or another account may write it.
std::expected<std::optional<std::string>, KeptFileError> read_own_file(const std::filesystem::path& root,
                                                                       const std::filesystem::path& file,
                                                                       std::size_t cap);

}  // namespace vorn
