/*
 * Lists and reads the conversations Claude Code stores for a working folder, as JSON-lines files
 * under home/.claude/projects in a directory named after the folder's path. Lookups try the
 * canonical folder's directory first and then the folder as given. A scan collects UUID-named
 * regular .jsonl files, keeps the first copy of each id, sorts them newest first, caps the list
 * and titles each from windows at the file's head and tail. A read takes only the file's last
 * window and turns its records into session events: stop marks, typed prompts, and the rest
 * through the Claude agent adapter.
 */
#include "session/claude_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/text.hpp"
#include "session/agent_adapter.hpp"
#include "session/agent_texts.hpp"
#include "session/folder_variants.hpp"

namespace vorn {
namespace {

// Error text when no file for the id is found in either project directory.
constexpr std::string_view kSessionGone = "that Claude Code session isn't in this folder any more";
// Error text when the file was found but lstat on it fails in claude_session_read.
constexpr std::string_view kSessionUnreadable = "that Claude Code session can't be read";

// Milliseconds from the nanosecond mtime; a time before the epoch gives 0 rather than wrapping the
// unsigned cast. Example: tv_sec 2, tv_nsec 750000000 gives 2750.
std::uint64_t mtime_ms(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

// Looks at the entry itself, not where a link points.
std::optional<struct stat> regular_file_info(const std::filesystem::path& path) {
  struct stat info {};
  // A symlink, directory or missing entry yields none, so both the scan and the lookup skip it.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info;
}

// Falls back to the folder as given when canonical fails, such as for a folder that no longer
// exists.
std::filesystem::path canonical_or_stored(const std::filesystem::path& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  return ec ? folder : canonical;
}

// Only a JSON true counts; a missing key, a string "true" or the number 1 give false.
bool is_true(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Invalid JSON and non-object values give none, so one corrupt line is skipped rather than ending
// a read.
std::optional<Json> parse_record(std::string_view line) {
  auto value = parse_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// The code points treated as spaces when splitting a title into words: tab through carriage
// return, space, and the Unicode space, line and paragraph separators.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one scalar of valid UTF-8 at `i` and advances past it.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The lead byte decides the length. Example: "é" is C3 A9, so 0xC3 gives length 2, c starts as
  // 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // Clamped so a sequence cut off at the end of the text never reads past it.
  len = std::min(len, text.size() - i);
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return c;
}

// Collapses every run of whitespace into one space and drops leading and trailing space, then caps
// the text at kTitleChars scalars with an ellipsis. Example: "  Fix\n\tthe  bug " becomes "Fix the
// bug". utf8_lossy runs first so next_scalar only sees valid UTF-8.
std::string tidy_title(std::string_view raw) {
  std::string words;
  std::string text = utf8_lossy(raw);
  std::size_t i = 0, word_start = 0;
  bool in_word = false;
  std::size_t chars = 0, cut_at = std::string::npos;
  // Appends the word ending at `end`, with one space before every word but the first.
  auto end_word = [&](std::size_t end) {
    if (!in_word) return;
    if (!words.empty()) words += ' ';
    words.append(text, word_start, end - word_start);
    in_word = false;
  };
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_scalar(text, i);
    if (is_unicode_space(c)) {
      end_word(at);
    } else if (!in_word) {
      in_word = true;
      word_start = at;
    }
  }
  end_word(text.size());
  // Count scalars of the joined text and cut after the 90th.
  for (i = 0; i < words.size();) {
    // Checked before decoding, so a title of exactly kTitleChars scalars gets no ellipsis; only a
    // longer one is cut.
    if (chars == kTitleChars) {
      cut_at = i;
      break;
    }
    next_scalar(words, i);
    ++chars;
  }
  if (cut_at != std::string::npos) {
    words.resize(cut_at);
    words += "\u2026";
  }
  return words;
}

std::optional<std::string> ai_title(const std::vector<Json>& records) {
  // Walks backwards so the last ai-title record wins when there are several.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    auto type = it->find("type");
    auto title = it->find("aiTitle");
    if (type != it->end() && *type == "ai-title" && title != it->end() && title->is_string())
      return title->get<std::string>();
  }
  return std::nullopt;
}

std::vector<Json> parse_lines(const std::vector<std::string>& lines) {
  std::vector<Json> records;
  for (const auto& line : lines)
    if (auto record = parse_record(line)) records.push_back(std::move(*record));
  return records;
}

}  // namespace

Json ClaudeSessionInfo::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["title"] = title;
  j["modified"] = modified;
  j["bytes"] = bytes;
  return j;
}

Json ClaudeTranscript::to_json() const {
  // Reuses the list entry's JSON, so a transcript is that entry plus earlier_hidden and events.
  Json j = ClaudeSessionInfo{id, title, modified, bytes}.to_json();
  j["earlier_hidden"] = earlier_hidden;
  Json list = Json::array();
  for (const auto& event : events) list.push_back(session_event_json(event));
  j["events"] = std::move(list);
  return j;
}

// Checks only the 8-4-4-4-12 shape, with dashes at 8, 13, 18 and 23 and hex digits of either case
// elsewhere. It also keeps "/" and "." out of an id before it is joined into a file path.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Each ASCII letter or digit is kept and every other character becomes one "-", a multi-byte
// character counting once. Example: "/srv/my app" gives "-srv-my-app".
std::string claude_project_dir_name(const std::filesystem::path& folder) {
  std::string text = utf8_lossy(folder.native());
  std::string name;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (std::isalnum(b) && b < 0x80) {
      name += text[i++];
    } else {
      next_scalar(text, i);  // one "-" per character, multi-byte ones included
      name += '-';
    }
  }
  return name;
}

std::vector<std::filesystem::path> claude_project_dirs(const std::filesystem::path& home,
                                                       const std::filesystem::path& folder) {
  const auto projects = home / ".claude" / "projects";
  // The canonical folder's directory comes first so its files win; the as-given form is added only
  // when it names a different directory, as for a folder reached through a symlink.
  std::vector<std::filesystem::path> dirs{projects / claude_project_dir_name(canonical_or_stored(folder))};
  auto stored = projects / claude_project_dir_name(folder);
  if (stored != dirs.front()) dirs.push_back(std::move(stored));
  return dirs;
}

std::optional<ClaudeSessionFile> claude_session_file(const std::filesystem::path& home,
                                                     const std::filesystem::path& folder, std::string_view id) {
  // An id that isn't UUID-shaped is refused before it can form a path.
  if (!is_uuid_text(id)) return std::nullopt;
  for (const auto& dir : claude_project_dirs(home, folder)) {
    auto path = dir / (std::string(id) + ".jsonl");
    if (auto info = regular_file_info(path))
      return ClaudeSessionFile{path, static_cast<std::uint64_t>(info->st_size), mtime_ms(*info)};
  }
  return std::nullopt;
}

// Skips meta, sidechain and compact-summary records. Any tool_result part means the whole record
// is no prompt, and several text parts are joined with line feeds.
std::optional<std::string> claude_is_user_prompt(const Json& record) {
  if (!record.is_object() || record.value("type", Json()) != "user") return std::nullopt;
  if (is_true(record, "isMeta") || is_true(record, "isSidechain") || is_true(record, "isCompactSummary"))
    return std::nullopt;
  auto message = record.find("message");
  if (message == record.end() || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end()) return std::nullopt;
  std::string text;
  if (content->is_string()) {
    text = content->get<std::string>();
  } else if (content->is_array()) {
    bool first = true;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      const Json type = part.value("type", Json());
      if (type == "tool_result") return std::nullopt;
      if (type == "text" && part.contains("text") && part["text"].is_string()) {
        if (!first) text += '\n';
        text += part["text"].get<std::string>();
        first = false;
      }
    }
  } else {
    return std::nullopt;
  }
  std::string_view prompt = trim_unicode(text);
  if (prompt.empty() || prompt.starts_with("<") || prompt.starts_with("Caveat:") ||
      prompt.starts_with("[Request interrupted"))
    return std::nullopt;
  // A plan turn's prompt carries the answer rule, since Claude Code keeps the
  // system prompt of a conversation's first turn; the person never typed it.
  const std::string rule = "(" + std::string(plan_answer_rule) + ")";
  // The rule is cut only when text precedes it; a prompt that becomes empty once trimmed is
  // dropped.
  if (prompt.size() > rule.size() && prompt.ends_with(rule)) {
    prompt = trim_unicode(prompt.substr(0, prompt.size() - rule.size()));
    if (prompt.empty()) return std::nullopt;
  }
  return std::string(prompt);
}

bool claude_turn_stopped_mark(const Json& record) {
  if (!record.is_object()) return false;
  const Json type = record.value("type", Json());
  auto message = record.find("message");
  if (message == record.end() || !message->is_object()) return false;
  auto content = message->find("content");
  if (content == message->end()) return false;
  std::string text;
  if (content->is_string()) {
    text = content->get<std::string>();
  } else if (content->is_array()) {
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      const Json part_type = part.value("type", Json());
      // A record carrying a tool result is never a stop mark, however its text reads.
      if (part_type == "tool_result") return false;  // the adapter's to read
      if (part_type == "text" && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
    }
  }
  const std::string_view said = trim_unicode(text);
  // What Claude Code writes in place of the answer of a turn that was ended,
  // when the conversation goes on.
  if (type == "assistant") return message->value("model", Json()) == "<synthetic>" && said == "No response requested.";
  return type == "user" && said.starts_with("[Request interrupted");
}

// Reads [start, start + length) with pread, retrying on EINTR and stopping at end of file; a
// failed open or read gives no lines.
std::vector<std::string> read_line_window(const std::filesystem::path& file, std::uint64_t start,
                                          std::uint64_t length, std::uint64_t size) {
  std::vector<std::string> lines;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return lines;
  bytes.resize(got);
  const std::string text = utf8_lossy(bytes);

  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  while (true) {
    auto nl = rest.find('\n');
    pieces.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // A window starting after byte 0 may begin mid-line, so its first piece is dropped.
  std::size_t first = start > 0 ? 1 : 0;
  std::size_t last = pieces.size();
  // A window ending before the file does may end mid-line, so its last piece is dropped. Example:
  // a window from 100 holding only one piece yields nothing.
  if (start + length < size && last > first) --last;
  for (std::size_t i = first; i < last; ++i)
    if (!trim_unicode(pieces[i]).empty()) lines.emplace_back(pieces[i]);
  return lines;
}

std::string claude_session_title(const std::filesystem::path& file, std::uint64_t size) {
  // The head window always starts at 0; a tail window is read only when the file is larger than
  // one window.
  const auto head = parse_lines(read_line_window(file, 0, std::min(size, kTitleWindow), size));
  std::vector<Json> tail;
  if (size > kTitleWindow) tail = parse_lines(read_line_window(file, size - kTitleWindow, kTitleWindow, size));
  // Tail ai-title first, then head ai-title, then the first typed prompt in the head. The
  // "Untitled session" fallback is returned as is.
  std::optional<std::string> title = ai_title(tail);
  if (!title) title = ai_title(head);
  if (!title) {
    for (const auto& record : head)
      if ((title = claude_is_user_prompt(record))) break;
  }
  if (!title) return "Untitled session";
  return tidy_title(*title);
}

std::vector<ClaudeSessionInfo> claude_sessions_scan(const std::filesystem::path& home,
                                                    const std::filesystem::path& folder) {
  struct Found {
    std::string id;
    std::filesystem::path path;
    std::uint64_t size;
    std::uint64_t modified;
  };
  std::vector<Found> found;
  for (const auto& dir : claude_project_dirs(home, folder)) {
    std::error_code ec;
    std::filesystem::directory_iterator entries(dir, ec);
    if (ec) continue;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().native();
      if (!valid_utf8(name) || !name.ends_with(".jsonl")) continue;
      // Six is the length of ".jsonl".
      const std::string id = name.substr(0, name.size() - 6);
      if (!is_uuid_text(id)) continue;
      auto info = regular_file_info(it->path());
      // Empty files are left out.
      if (!info || info->st_size <= 0) continue;
      // The first copy of an id wins, which is the canonical directory's because it is scanned
      // first.
      if (std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.id == id; })) continue;
      found.push_back({id, it->path(), static_cast<std::uint64_t>(info->st_size), mtime_ms(*info)});
    }
  }
  // stable_sort keeps directory order among equal times.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.modified > b.modified; });
  // The cap comes before titles are read, so only the kept files are opened for a title.
  if (found.size() > kTranscriptListCap) found.resize(kTranscriptListCap);
  std::vector<ClaudeSessionInfo> list;
  for (const auto& f : found) list.push_back({f.id, claude_session_title(f.path, f.size), f.modified, f.size});
  return list;
}

Result<ClaudeTranscript> claude_session_read(const std::filesystem::path& home, const std::filesystem::path& folder,
                                             std::string_view id) {
  auto file = claude_session_file(home, folder, id);
  if (!file) return std::unexpected(std::string(kSessionGone));
  // Looked up again so the size read below is the file's current one.
  auto info = regular_file_info(file->path);
  if (!info) return std::unexpected(std::string(kSessionUnreadable));
  const auto size = static_cast<std::uint64_t>(info->st_size);

  auto adapter = make_agent_adapter(AgentKind::claude, claude_folder_variants(canonical_or_stored(folder)));
  // Only the last kTranscriptWindow bytes are read; earlier_hidden records that some were skipped.
  const std::uint64_t start = size < kTranscriptWindow ? 0 : size - kTranscriptWindow;
  ClaudeTranscript transcript;
  for (const auto& line : read_line_window(file->path, start, size - start, size)) {
    auto record = parse_record(line);
    if (!record || is_true(*record, "isSidechain")) continue;
    if (claude_turn_stopped_mark(*record)) {
      // One mark per stop, however Claude Code wrote it down.
      if (transcript.events.empty() || !std::holds_alternative<ev::SessionEnded>(transcript.events.back()))
        transcript.events.push_back(ev::SessionEnded{std::nullopt, true});
      continue;
    }
    if (auto prompt = claude_is_user_prompt(*record)) {
      transcript.events.push_back(ev::UserMessage{std::move(*prompt)});
      continue;
    }
    const Json type = record->value("type", Json());
    if (type != "user" && type != "assistant") continue;
    // The tool result is copied under the key tool_use_result as well, and the record then goes to
    // the adapter as compact JSON.
    if (record->contains("toolUseResult")) {
      Json result = (*record)["toolUseResult"];
      (*record)["tool_use_result"] = std::move(result);
    }
    for (auto& event : adapter->translate_line(json_compact(*record))) transcript.events.push_back(std::move(event));
  }
  transcript.id = std::string(id);
  transcript.title = claude_session_title(file->path, size);
  transcript.modified = mtime_ms(*info);
  transcript.bytes = size;
  transcript.earlier_hidden = size > kTranscriptWindow;
  return transcript;
}

}  // namespace vorn
