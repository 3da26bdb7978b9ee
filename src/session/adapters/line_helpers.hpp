#pragma once
// Line helpers shared by the three output translators.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "session/session_event.hpp"

namespace vorn {

inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// How much of a step's title and output the translators keep.
inline constexpr std::size_t kStepTitleLimit = 120;
inline constexpr std::size_t kStepOutputLimit = 64000;

// Token counts from agents never wrap around.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// At most `limit` bytes, cut back to a character boundary, with "…" appended
// when it cut (so up to three bytes over the limit).
std::string shorten_text(std::string_view text, std::size_t limit);

// The trimmed line parsed as one JSON object, or none.
std::optional<Json> claude_parse_line(std::string_view line);
// What a line that is no JSON object gives: a "notice" with the trimmed line
// cut to 500 bytes, or nothing when it is blank or begins with "{".
std::optional<SessionEvent> claude_plain_line_notice(std::string_view line);
// The line as a record; for a line that is none, its notice (if any) is added to `out`.
std::optional<Json> parse_line_or_notice(std::string_view line, std::vector<SessionEvent>& out);

// `path` relative to the first root it lies under ("." for the root itself);
// unchanged when it lies under none. Only "/" separates a root from the rest.
std::string claude_relative_path(const std::vector<std::string>& roots, std::string_view path);

// Plan items of a todo list (any JSON value; a non-array gives none).
std::vector<PlanItem> claude_todo_items(const Json& todos);

// Splits at line feeds, dropping a carriage return before each; a final line
// feed starts no further line and an empty text has no lines.
std::vector<std::string_view> split_diff_lines(std::string_view text);

// Unified diff adding the whole of `content` as a new file.
std::string claude_new_file_diff(std::string_view path, std::string_view content);
// Unified diff from structured hunks {oldStart, oldLines, newStart, newLines, lines}.
std::string claude_patch_diff(std::string_view path, const Json& hunks);

}  // namespace vorn
