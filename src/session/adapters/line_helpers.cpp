#include "session/adapters/line_helpers.hpp"

#include <cstdint>

#include "session/adapters/json_read.hpp"
#include "session/adapters/record_parser.hpp"

namespace vorn {

std::string shorten_text(std::string_view text, std::size_t limit) {
  // Text within the limit comes back whole, with no ellipsis. A text of 11 bytes with a limit of 5
  // becomes at most 5 bytes plus the three-byte ellipsis.
  if (text.size() <= limit) return std::string(text);
  std::string out(utf8_cut(text, limit));
  out += "\u2026";
  return out;
}

std::optional<Json> claude_parse_line(std::string_view line) {
  auto trimmed = trim_unicode(line);
  // Only an object can be a record: anything else is settled without parsing.
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  return parse_record(trimmed);
}

std::optional<SessionEvent> claude_plain_line_notice(std::string_view line) {
  auto trimmed = trim_unicode(line);
  if (trimmed.empty() || trimmed.front() == '{') return std::nullopt;
  return ev::Notice{shorten_text(trimmed, 500)};
}

std::optional<Json> parse_line_or_notice(std::string_view line, std::vector<SessionEvent>& out) {
  auto record = claude_parse_line(line);
  // This test is the reverse of the one in claude_parse_line. A line that begins with "{" but
  // fails to parse therefore yields neither a record nor a notice.
  if (!record)
    if (auto notice = claude_plain_line_notice(line)) out.push_back(std::move(*notice));
  return record;
}

std::string claude_relative_path(const std::vector<std::string>& roots, std::string_view path) {
  for (const auto& root : roots) {
    // Empty roots are skipped, since every path starts with one. With root "/a", the path "/a/b/c"
    // gives "b/c", while "/ab/c" only shares the prefix and falls through to the next root.
    if (root.empty() || !path.starts_with(root)) continue;
    auto rest = path.substr(root.size());
    if (rest.empty()) return ".";
    if (rest.front() == '/') return std::string(rest.substr(1));
  }
  return std::string(path);
}

std::vector<PlanItem> claude_todo_items(const Json& todos) {
  std::vector<PlanItem> items;
  if (!todos.is_array()) return items;
  for (const auto& todo : todos) {
    const std::string* text = agent_json::text(todo, "content");
    if (!text) text = agent_json::text(todo, "text");
    // Entries with neither "content" nor "text" are skipped.
    if (!text) continue;
    PlanItemStatus status = PlanItemStatus::pending;
    const std::string* word = agent_json::text(todo, "status");
    // A recognised status word wins. A true "completed" flag marks the item done only when the
    // word is absent or unknown, and every other case stays pending.
    if (word && (*word == "completed" || *word == "done"))
      status = PlanItemStatus::completed;
    else if (word && (*word == "in_progress" || *word == "active"))
      status = PlanItemStatus::in_progress;
    else if (agent_json::is_true(agent_json::member(todo, "completed")))
      status = PlanItemStatus::completed;
    items.push_back({*text, status});
  }
  return items;
}

std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // A last line without a line feed is kept as it stands.
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // Only a carriage return directly before the line feed is dropped, so "a\r\nb\n" gives "a" and
    // "b".
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string claude_new_file_diff(std::string_view path, std::string_view content) {
  auto lines = split_diff_lines(content);
  std::string out;
  // The extra room covers one "+" per line plus the path and header text.
  out.reserve(content.size() + lines.size() + path.size() + 64);
  out += "--- /dev/null\n+++ b/";
  out += path;
  // The new-file hunk header counts only added lines. Content "x\ny" gives "@@ -0,0 +1,2 @@", and
  // empty content gives "+1,0" with no body.
  out += "\n@@ -0,0 +1,";
  out += std::to_string(lines.size());
  out += " @@\n";
  for (auto line : lines) {
    out += '+';
    out += line;
    out += '\n';
  }
  // This marker is added when the last content line has no line feed.
  if (!content.empty() && content.back() != '\n') out += "\\ No newline at end of file\n";
  return out;
}

std::string claude_patch_diff(std::string_view path, const Json& hunks) {
  std::string out = "--- a/";
  out += path;
  out += "\n+++ b/";
  out += path;
  out += '\n';
  if (!hunks.is_array()) return out;
  auto number = [](const Json& hunk, std::string_view key) {
    // A missing or non-integer field prints as 0.
    return std::to_string(agent_json::as_i64(agent_json::member(hunk, key)).value_or(0));
  };
  for (const auto& hunk : hunks) {
    out += "@@ -" + number(hunk, "oldStart") + "," + number(hunk, "oldLines") + " +" + number(hunk, "newStart") +
           "," + number(hunk, "newLines") + " @@\n";
    if (const Json* lines = agent_json::member(hunk, "lines"); lines && lines->is_array()) {
      for (const auto& line : *lines) {
        // Non-string entries are skipped. Strings are copied as they stand, with no "+", "-" or
        // space prefix added.
        if (!line.is_string()) continue;
        out += line.get_ref<const std::string&>();
        out += '\n';
      }
    }
  }
  return out;
}

}  // namespace vorn
