#include "session/allow_rules.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.hpp"
#include "session/adapters/json_read.hpp"
#include "session/agent_command.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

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

// What of a command's shell syntax decides whether a rule can stand for it.
struct Syntax {
  bool substitution = false;  // "$(...)" or backticks, quoted or not
  bool glob = false;          // an unquoted "*", "?" or "["
};

// The end of a "$'...'" word's quoted text that starts at `at` (just after its
// opening quote): backslash escapes are read as the shell reads them, so "\'"
// does not end it. None when it is left open.
std::optional<std::size_t> ansi_quote_end(std::string_view s, std::size_t at) {
  for (std::size_t i = at; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '\'') return i + 1;
  }
  return std::nullopt;
}

// The end of the word that starts at `at`, with its quoting and substitutions;
// none when they are left open.
std::optional<std::size_t> word_end(std::string_view s, std::size_t at, Syntax& syntax) {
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
    if (c == '$' && !in_double && i + 1 < s.size() && s[i + 1] == '\'') {
      auto end = ansi_quote_end(s, i + 2);
      if (!end) return std::nullopt;
      i = *end;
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
      syntax.substitution = true;
      const auto close = s.find('`', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
      continue;
    }
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '(') {
      syntax.substitution = true;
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
    if (!in_double && substitution == 0 && (c == '*' || c == '?' || c == '[')) syntax.glob = true;
    ++i;
  }
  if (in_double || substitution > 0) return std::nullopt;
  return i;
}

// The parts of a one-line command; none for what a rule cannot stand for
// (a subshell, a group, a background command, a here-document, a comment).
std::optional<std::vector<Part>> command_parts(std::string_view s, Syntax& syntax) {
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
          auto end = word_end(s, word_at, syntax);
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
      auto end = word_end(s, target_at, syntax);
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
    auto end = word_end(s, i, syntax);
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

// What OpenCode's matcher reads as a pattern once it has turned "\" into "/".
constexpr std::string_view opencode_pattern_characters = "*?\\";
// In a command a "/" also matches a "\", which the shell reads otherwise.
constexpr std::string_view opencode_command_pattern_characters = "*?\\/";

// An absolute path with no empty, "." or ".." piece and no trailing "/".
bool plain_full_path(std::string_view path) {
  if (!path.starts_with('/') || path.size() < 2 || has_control_char(path)) return false;
  std::size_t at = 1;
  while (true) {
    auto slash = path.find('/', at);
    auto piece = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

// True when `folder` is `inner` or one of the folders above it.
bool holds(const fs::path& folder, const fs::path& inner) {
  return std::mismatch(folder.begin(), folder.end(), inner.begin(), inner.end()).first == folder.end();
}

}  // namespace

std::optional<std::string> claude_command_rule(std::string_view command) {
  command = trim_unicode(command);
  if (command.empty() || !one_line(command)) return std::nullopt;
  Syntax syntax;
  auto parts = command_parts(command, syntax);
  // Refused whatever the rules say: "A nested command in this command can't be checked", and
  // "*, ? and square brackets count as wildcards".
  if (!parts || syntax.substitution || syntax.glob) return std::nullopt;
  const Part& main = parts->front();
  if (!std::all_of(main.file_targets.begin(), main.file_targets.end(), target_inside_folder)) return std::nullopt;
  if (!std::all_of(parts->begin() + 1, parts->end(), read_only_filter)) return std::nullopt;
  return std::string(command.substr(main.begin, main.end - main.begin));
}

std::optional<std::string> opencode_command_rule(std::string_view command) {
  command = trim_unicode(command);
  if (command.empty() || !one_line(command)) return std::nullopt;
  if (opencode_reads_as_pattern(command)) return std::nullopt;
  Syntax syntax;
  auto parts = command_parts(command, syntax);
  if (!parts || parts->size() != 1) return std::nullopt;
  return std::string(command);
}

bool opencode_reads_as_pattern(std::string_view command) {
  return command.find_first_of(opencode_command_pattern_characters) != std::string_view::npos;
}

OutsideFolderOffer opencode_outside_folder_offer(std::string_view path, const RuleScope& scope) {
  constexpr std::string_view no_rule = "No rule allows just this write: ";
  auto refuse = [&](std::string_view why) { return OutsideFolderOffer{{}, {}, std::string(no_rule) + std::string(why)}; };
  if (path.find_first_of(opencode_pattern_characters) != std::string_view::npos)
    return refuse("OpenCode reads *, ? and \\ in a path as patterns.");
  if (!plain_full_path(path)) return refuse("its path is not a plain full path.");
  const fs::path folder = fs::path(path).parent_path();
  if (folder == "/") return refuse("it would allow writing anywhere on this computer.");
  if (scope.home && holds(folder, scope.home->lexically_normal()))
    return refuse("it would allow writing anywhere in your home folder.");
  if (holds(folder, scope.folder.lexically_normal()))
    return refuse("it would allow writing anywhere in " + folder.string() + ", this session's folder included.");
  for (std::string_view shared : {"/tmp", "/var/tmp", "/dev/shm"}) {
    if (folder == shared) return refuse(folder.string() + " is shared by every program on this computer.");
    if (holds(folder, fs::path(shared)))
      return refuse(folder.string() + " holds " + std::string(shared) + ", which every program on this computer shares.");
  }
  std::string rule = "external_directory(" + folder.string() + "/*)";
  if (!check_allow_rule(rule)) return refuse("its path is too long for a rule.");
  return OutsideFolderOffer{std::move(rule), "Allow writing anywhere in " + folder.string(), {}};
}

std::optional<std::string> allow_rule_for(AgentKind agent, std::string_view tool, const std::optional<Json>& input) {
  std::string rule;
  if (tool == "Bash") {
    const std::string* command = input ? agent_json::text(*input, "command") : nullptr;
    if (!command) return std::nullopt;
    auto text = agent == AgentKind::claude ? claude_command_rule(*command) : opencode_command_rule(*command);
    if (!text) return std::nullopt;
    rule = "Bash(" + *text + ")";
  } else if (agent == AgentKind::claude || tool == "WebFetch") {
    // OpenCode takes no other rule.
    rule = std::string(tool);
  }
  if (rule.empty() || !check_allow_rule(rule)) return std::nullopt;
  return rule;
}

std::optional<std::string> session_rule_for(AgentKind agent, std::string_view tool) {
  if (tool == "Bash" && agent != AgentKind::codex) return std::string("Bash");
  return std::nullopt;
}

void offer_rules(AgentKind agent, ev::PermissionDenied& denied, const RuleScope& scope) {
  if (denied.outside_folder && agent == AgentKind::opencode) {
    const std::string* path = denied.input ? agent_json::text(*denied.input, "filePath") : nullptr;
    auto offer = opencode_outside_folder_offer(path ? std::string_view(*path) : std::string_view{}, scope);
    denied.rule = std::move(offer.rule);
    denied.rule_label = std::move(offer.label);
    denied.note = std::move(offer.note);
    return;
  }
  if (!denied.rule) denied.rule = allow_rule_for(agent, denied.tool, denied.input);
  if (!denied.rule) denied.session_rule = session_rule_for(agent, denied.tool);
}

}  // namespace vorn
