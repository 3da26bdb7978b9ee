#include "session/adapters/line_helpers.hpp"

#include <cstdint>

#include "session/adapters/json_read.hpp"
#include "session/adapters/record_parser.hpp"

namespace vorn {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character that starts at `i`; `len` gets its byte length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + n > s.size() || n == 1) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

// Start of the character that ends just before `end`.
std::size_t char_start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = char_start_before(text, end);
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, start, len)) || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string shorten_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

std::optional<Json> claude_parse_line(std::string_view line) {
  auto trimmed = trim_white_space(line);
  // Only an object can be a record: anything else is settled without parsing.
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  return parse_record(trimmed);
}

std::optional<SessionEvent> claude_plain_line_notice(std::string_view line) {
  auto trimmed = trim_white_space(line);
  if (trimmed.empty() || trimmed.front() == '{') return std::nullopt;
  return ev::Notice{shorten_text(trimmed, 500)};
}

std::string claude_relative_path(const std::vector<std::string>& roots, std::string_view path) {
  for (const auto& root : roots) {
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
    if (!text) continue;
    PlanItemStatus status = PlanItemStatus::pending;
    const std::string* word = agent_json::text(todo, "status");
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
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string claude_new_file_diff(std::string_view path, std::string_view content) {
  auto lines = split_diff_lines(content);
  std::string out;
  out.reserve(content.size() + lines.size() + path.size() + 64);
  out += "--- /dev/null\n+++ b/";
  out += path;
  out += "\n@@ -0,0 +1,";
  out += std::to_string(lines.size());
  out += " @@\n";
  for (auto line : lines) {
    out += '+';
    out += line;
    out += '\n';
  }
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
    return std::to_string(agent_json::as_i64(agent_json::member(hunk, key)).value_or(0));
  };
  for (const auto& hunk : hunks) {
    out += "@@ -" + number(hunk, "oldStart") + "," + number(hunk, "oldLines") + " +" + number(hunk, "newStart") +
           "," + number(hunk, "newLines") + " @@\n";
    if (const Json* lines = agent_json::member(hunk, "lines"); lines && lines->is_array()) {
      for (const auto& line : *lines) {
        if (!line.is_string()) continue;
        out += line.get_ref<const std::string&>();
        out += '\n';
      }
    }
  }
  return out;
}

}  // namespace vorn
