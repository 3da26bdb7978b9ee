#pragma once
// The Claude Code transcripts stored for a working folder under the person's
// home: listing them with titles, and reopening one as session events.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "session/session_event.hpp"

namespace vorn {

inline constexpr std::uint64_t kTranscriptWindow = 3 * 1024 * 1024;
inline constexpr std::uint64_t kTitleWindow = 256 * 1024;
inline constexpr std::size_t kTranscriptListCap = 200;
inline constexpr std::size_t kTitleChars = 90;

struct ClaudeSessionInfo {
  std::string id;
  std::string title;
  std::uint64_t modified = 0;  // last write, milliseconds since 1970
  std::uint64_t bytes = 0;
  Json to_json() const;
};

struct ClaudeTranscript {
  std::string id;
  std::string title;
  std::uint64_t modified = 0;
  std::uint64_t bytes = 0;
  bool earlier_hidden = false;
  std::vector<SessionEvent> events;
  Json to_json() const;
};

struct ClaudeSessionFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

// A 36-character UUID text, hexadecimal digits of either case.
bool is_uuid_text(std::string_view text);
// The folder path with every character but ASCII letters and digits turned into "-".
std::string claude_project_dir_name(const std::filesystem::path& folder);
// The folder's project folders under ~/.claude/projects: its canonical path's, then its stored path's.
std::vector<std::filesystem::path> claude_project_dirs(const std::filesystem::path& home,
                                                       const std::filesystem::path& folder);
// The session's transcript, a regular file (links are not followed), in the first project folder that has it.
std::optional<ClaudeSessionFile> claude_session_file(const std::filesystem::path& home,
                                                     const std::filesystem::path& folder, std::string_view id);

// The prompt text of a person's own record, as the person typed it, or none.
std::optional<std::string> claude_is_user_prompt(const Json& record);
// True for the record that marks a turn the person stopped.
bool claude_turn_stopped_mark(const Json& record);
// The non-blank lines of a byte window; a first line that may be cut off
// (start > 0) and a last one (window ends before the file) are dropped.
std::vector<std::string> read_line_window(const std::filesystem::path& file, std::uint64_t start,
                                          std::uint64_t length, std::uint64_t size);
std::string claude_session_title(const std::filesystem::path& file, std::uint64_t size);

// The folder's transcripts, newest first, at most 200.
std::vector<ClaudeSessionInfo> claude_sessions_scan(const std::filesystem::path& home,
                                                    const std::filesystem::path& folder);
// The transcript's last 3 MiB as events; the error is the person's text.
Result<ClaudeTranscript> claude_session_read(const std::filesystem::path& home, const std::filesystem::path& folder,
                                             std::string_view id);

}  // namespace vorn
