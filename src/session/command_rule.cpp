#include "session/command_rule.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.hpp"

namespace vorn {
namespace {

// One command of a compound command line, as far as a rule looks at it.
struct Part {
  std::size_t begin = std::string_view::npos;  // from its first word to the end of its last
  std::size_t end = 0;
  std::vector<std::string_view> words;
  std::vector<std::string_view> file_targets;  // of its redirections, as written
  bool redirected = false;
  bool after_pipe = false;
};

bool is_space(char c) { return c == ' ' || c == '\t'; }
bool ends_word(char c) {
  return is_space(c) || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the word that starts at `at`, with its quoting and substitutions;
// none when they are left open.
std::optional<std::size_t> word_end(std::string_view s, std::size_t at) {
  std::size_t i = at;
  int substitution = 0;  // depth of "$(" ... ")"
  bool in_double = false;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      i += 2;
      continue;
    }
    if (c == '\'' && !in_double) {
      const auto close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      in_double = !in_double;
      ++i;
      continue;
    }
    if (c == '`') {
      const auto close = s.find('`', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
      continue;
    }
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '(') {
      ++substitution;
      i += 2;
      continue;
    }
    if (substitution > 0 && c == ')') {
      --substitution;
      ++i;
      continue;
    }
    if (substitution > 0 && c == '(') return std::nullopt;  // "$((" and the like: not followed further
    if (!in_double && substitution == 0 && ends_word(c)) break;
    ++i;
  }
  if (in_double || substitution > 0) return std::nullopt;
  return i;
}

// The parts of a one-line command; none for what a rule cannot stand for
// (a subshell, a group, a background command, a here-document, a comment).
std::optional<std::vector<Part>> command_parts(std::string_view s) {
  std::vector<Part> parts(1);
  auto next_part = [&](bool after_pipe) -> bool {
    if (parts.back().words.empty()) return false;  // "a && && b", "| b"
    parts.emplace_back().after_pipe = after_pipe;
    return true;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (is_space(c)) {
      ++i;
      continue;
    }
    if ((c == '&' && next == '&') || (c == '|' && next == '|')) {
      if (!next_part(false)) return std::nullopt;
      i += 2;
      continue;
    }
    if (c == '|' && next != '&') {
      if (!next_part(true)) return std::nullopt;
      ++i;
      continue;
    }
    if (c == ';' && next != ';') {
      if (!next_part(false)) return std::nullopt;
      ++i;
      continue;
    }
    // A redirection: an optional descriptor number, "&>", or the operator itself.
    std::size_t op = i;
    while (op < s.size() && is_digit(s[op])) ++op;
    const bool both = c == '&' && next == '>';
    if (both) op = i + 1;
    if (op < s.size() && (s[op] == '>' || s[op] == '<')) {
      Part& part = parts.back();
      std::size_t after = op + 1;
      bool duplicate = false;
      if (s[op] == '<') {
        if (s.substr(op, 3) == "<<<") {
          // A here-string stays in the command Claude Code matches.
          auto word_at = s.find_first_not_of(" \t", op + 3);
          if (word_at == std::string_view::npos) return std::nullopt;
          auto end = word_end(s, word_at);
          if (!end || *end == word_at || part.redirected || part.words.empty()) return std::nullopt;
          part.words.push_back(s.substr(op, *end - op));
          part.end = *end;
          i = *end;
          continue;
        }
        if (next == '<' || (after < s.size() && (s[after] == '<' || s[after] == '>'))) return std::nullopt;
        if (after < s.size() && s[after] == '&') duplicate = true, ++after;
      } else if (after < s.size() && (s[after] == '>' || s[after] == '|')) {
        ++after;
      } else if (after < s.size() && s[after] == '&' && !both) {
        duplicate = true;
        ++after;
      }
      auto target_at = s.find_first_not_of(" \t", after);
      if (target_at == std::string_view::npos) return std::nullopt;
      auto end = word_end(s, target_at);
      if (!end || *end == target_at) return std::nullopt;
      auto target = s.substr(target_at, *end - target_at);
      const bool descriptor = duplicate && (target == "-" || std::all_of(target.begin(), target.end(), is_digit));
      if (!descriptor) part.file_targets.push_back(target);
      part.redirected = true;
      i = *end;
      continue;
    }
    if (c == '&' || c == '|' || c == ';' || c == '(' || c == ')' || c == '#' || c == '<' || c == '>')
      return std::nullopt;
    auto end = word_end(s, i);
    if (!end || *end == i) return std::nullopt;
    const auto word = s.substr(i, *end - i);
    Part& part = parts.back();
    if ((word == "{" || word == "}") || part.redirected) return std::nullopt;  // a group; words after a redirection
    if (part.words.empty()) part.begin = i;
    part.words.push_back(word);
    part.end = *end;
    i = *end;
  }
  if (parts.back().words.empty()) return std::nullopt;
  return parts;
}

// A redirection's file that Claude Code writes or reads without asking: one in
// the working folder, or the null device.
bool target_inside_folder(std::string_view target) {
  if (target.size() >= 2 && ((target.front() == '\'' && target.back() == '\'') ||
                             (target.front() == '"' && target.back() == '"')))
    target = target.substr(1, target.size() - 2);
  if (target == "/dev/null") return true;
  if (target.empty() || target.front() == '/' || target.front() == '~') return false;
  if (target.find_first_of("$`\\*?[") != std::string_view::npos) return false;
  std::size_t at = 0;
  while (at <= target.size()) {
    auto slash = target.find('/', at);
    auto piece = target.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (piece == "..") return false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return true;
}

// A filter at the end of a pipe that reads only what comes down the pipe and
// that Claude Code runs without a rule.
bool read_only_filter(const Part& part) {
  constexpr std::array<std::string_view, 6> filters = {"head", "tail", "grep", "wc", "sort", "uniq"};
  if (!part.after_pipe || part.redirected) return false;
  if (std::find(filters.begin(), filters.end(), part.words.front()) == filters.end()) return false;
  return std::none_of(part.words.begin(), part.words.end(),
                      [](std::string_view w) { return w.find_first_of("/~$`") != std::string_view::npos; });
}

bool one_line(std::string_view command) { return command.find_first_of("\n\r") == std::string_view::npos; }

}  // namespace

std::optional<std::string> claude_command_rule(std::string_view command) {
  command = trim_unicode(command);
  if (command.empty() || !one_line(command)) return std::nullopt;
  auto parts = command_parts(command);
  if (!parts) return std::nullopt;
  const Part& main = parts->front();
  if (!std::all_of(main.file_targets.begin(), main.file_targets.end(), target_inside_folder)) return std::nullopt;
  if (!std::all_of(parts->begin() + 1, parts->end(), read_only_filter)) return std::nullopt;
  return std::string(command.substr(main.begin, main.end - main.begin));
}

std::optional<std::string> opencode_command_rule(std::string_view command) {
  command = trim_unicode(command);
  if (command.empty() || !one_line(command)) return std::nullopt;
  auto parts = command_parts(command);
  if (!parts || parts->size() != 1) return std::nullopt;
  return std::string(command);
}

}  // namespace vorn
