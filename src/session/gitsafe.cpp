/*
 * Runs git in a working folder under hardening options and a scrubbed environment to read
 * committed files and build unified diffs. `gitsafe_batch_task` drives the work. For each file
 * without a diff and with a path that passes `gitsafe_path_ok`, it reads the working copy through
 * `resolve_in_folder` and `read_regular_file`. It reads HEAD's version with `committed_text`,
 * which refuses partial clones via `gitsafe_run`. Both texts then go to `gitsafe_unified_diff`.
 * Texts with a NUL among their first 8000 bytes, or above the 20 MiB cap, get no diff.
 */
#include "session/gitsafe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/text.hpp"
#include "session/agent_search.hpp"
#include "workspace/inside_folder.hpp"

namespace vorn {
namespace {

// Serves as the hooks path, the attributes file and the global configuration, so none of them is
// read.
constexpr std::string_view kNullDevice = "/dev/null";

// Only the first `kGitsafeBinaryProbe` bytes are looked at; a NUL later on goes unnoticed.
bool has_binary_probe(std::string_view bytes) {
  return bytes.substr(0, std::min(bytes.size(), kGitsafeBinaryProbe)).find('\0') != std::string_view::npos;
}

// An empty text counts as blank, so an exit 0 with no output is a "no" in `gitsafe_run`.
bool all_ascii_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

// Reads a piped output to its end or to `cap` bytes; false on a read failure.
// With `drain`, the bytes past the cap are read and dropped, so that a child
// with more to say can still end and be waited for.
bool read_output(Process& child, std::string& out, std::size_t cap, bool drain = false) {
  std::array<char, 8192> buffer;
  while (drain || out.size() < cap) {
    auto n = child.read(StdStream::out, buffer);
    if (!n) return false;
    if (*n == 0) break;
    // Appends only what still fits. With cap 10, 8 bytes held and 5 read, 2 are kept; once full,
    // nothing more is kept. `min(cap, size)` keeps the subtraction from wrapping.
    out.append(buffer.data(), std::min(*n, cap - std::min(cap, out.size())));
  }
  return true;
}

// Splits on "\n" and drops one "\r" before it. A final newline adds no empty line: "a\n\nb\n"
// gives "a", "", "b". Empty text gives no lines.
std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// HEAD's version of `path` as text, or none for any failure, non-blob, truncated answer or binary
// content.
std::optional<std::string> committed_text(const std::filesystem::path& folder, const std::string& path) {
  if (!gitsafe_path_ok(path)) return std::nullopt;
  // A partial clone could fetch missing objects from its remote: not read at all.
  if (gitsafe_run(folder, "config", "--get", "extensions.partialClone")) return std::nullopt;
  // Promisor remotes or partial-clone filters on any remote also mean objects could be fetched.
  if (gitsafe_run(folder, "config", "--get-regexp", "^remote\\..*\\.(promisor|partialclonefilter)$"))
    return std::nullopt;

  ProcessCommand command = gitsafe_command(folder);
  command.args.push_back("cat-file");
  command.args.push_back("--batch");
  command.stdin_mode = StdioMode::pipe;
  command.stdout_mode = StdioMode::pipe;
  auto git = Process::spawn(command);
  if (!git) return std::nullopt;
  // One "HEAD:<path>" request line for `--batch`, with backslashes turned into slashes.
  std::string request = "HEAD:" + path;
  std::replace(request.begin(), request.end(), '\\', '/');
  request += '\n';
  if (!git->write_stdin(request)) return std::nullopt;
  // Closing standard input ends the batch, so git answers this one request and exits.
  git->close_stdin();
  std::string answer;
  if (!read_output(*git, answer, kGitsafeBlobCap)) return std::nullopt;
  // Past the cap git may still be writing; dropping the handle ends it.
  if (answer.size() < kGitsafeBlobCap) git->wait();

  // The header reads "<name> <type> <size>". A missing object answers with type "missing" and is
  // refused below.
  const auto header_end = answer.find('\n');
  if (header_end == std::string::npos) return std::nullopt;
  std::istringstream header(answer.substr(0, header_end));
  std::string name, type, size_text;
  if (!(header >> name >> type >> size_text) || type != "blob") return std::nullopt;
  if (size_text.empty() || !std::all_of(size_text.begin(), size_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t size = 0;
  for (char c : size_text) {
    // Rejects a size that would overflow before the next digit is added.
    if (size > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // A declared size larger than what was read, as when the cap cut the answer, gives none.
  if (size > answer.size() - header_end - 1) return std::nullopt;
  std::string_view blob = std::string_view(answer).substr(header_end + 1, size);
  if (has_binary_probe(blob)) return std::nullopt;
  return utf8_lossy(blob);
}

// The whole file when it is a regular file of at most `cap` bytes.
std::optional<std::string> read_regular_file(const InsidePath& inside, std::size_t cap) {
  // O_NONBLOCK keeps a FIFO from blocking the open; the fstat check below then rejects it.
  auto fd = open_inside(inside, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string bytes;
  std::array<char, 65536> buffer;
  while (true) {
    ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // A file past the cap is refused whole, not truncated.
    if (bytes.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

enum class Op : std::uint8_t { keep, remove, add };
struct DiffLine {
  Op op;
  std::string_view text;
  // Old lines emitted before this one; `new_before` counts new lines. Both give hunk start
  // numbers.
  std::size_t old_before;
  std::size_t new_before;
};

}  // namespace

ProcessCommand gitsafe_command(const std::filesystem::path& folder) {
  ProcessCommand command;
  command.program = "git";
  command.working_dir = folder;
  const std::string null_device(kNullDevice);
  // Empty `diff.external` and `credential.helper` values clear any set in the repository's
  // configuration.
  command.args = {"-c", "core.fsmonitor=false",
                  "-c", "core.hooksPath=" + null_device,
                  "-c", "core.attributesFile=" + null_device,
                  "-c", "diff.external=",
                  "-c", "core.pager=cat",
                  "-c", "core.sshCommand=false",
                  "-c", "protocol.allow=never",
                  "-c", "protocol.ext.allow=never",
                  "-c", "protocol.file.allow=never",
                  "-c", "credential.helper=",
                  "--no-pager"};
  Environment env = current_environment();
  // GIT_DIR, GIT_CONFIG_PARAMETERS, GIT_EXEC_PATH and the like would change
  // what git reads or runs: none survives from outside.
  std::erase_if(env, [](const auto& entry) { return entry.first.starts_with("GIT_"); });
  // PATH is replaced outright by the agent search path.
  env["PATH"] = agent_search_path();
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_CONFIG_GLOBAL"] = null_device;
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GIT_PAGER"] = "cat";
  env["GIT_OPTIONAL_LOCKS"] = "0";
  env["GIT_NO_LAZY_FETCH"] = "1";
  // A protocol name no transport has, so no transport is allowed.
  env["GIT_ALLOW_PROTOCOL"] = "vorn-none";
  command.env = std::move(env);
  // Callers that feed git, like `committed_text`, switch this to a pipe.
  command.stdin_mode = StdioMode::null;
  command.stderr_mode = StdioMode::null;
  return command;
}

bool gitsafe_run(const std::filesystem::path& folder, std::string_view a, std::string_view b, std::string_view c) {
  ProcessCommand command = gitsafe_command(folder);
  command.args.insert(command.args.end(), {std::string(a), std::string(b), std::string(c)});
  command.stdout_mode = StdioMode::pipe;
  auto git = Process::spawn(command);
  // Every failure below also answers yes, so callers treat an unreadable setting as present.
  if (!git) return true;
  std::string output;
  // A failed read is a git that cannot be waited for; dropping the handle ends it.
  if (!read_output(*git, output, 1 << 20, /*drain=*/true)) return true;
  auto code = git->wait();
  if (!code) return true;
  return *code == 0 && !all_ascii_blank(output);
}

bool has_own_repository(const std::filesystem::path& folder) {
  const std::filesystem::path dot_git = folder / ".git";
  std::error_code ec;
  const auto type = std::filesystem::status(dot_git, ec).type();
  // A ".git" folder counts only when HEAD inside is a regular file.
  if (type == std::filesystem::file_type::directory)
    return std::filesystem::is_regular_file(dot_git / "HEAD", ec);
  // `status` follows links, so a link to a folder or file is judged by its target.
  if (type != std::filesystem::file_type::regular) return false;
  std::ifstream file(dot_git, std::ios::binary);
  std::array<char, 7> start{};
  file.read(start.data(), start.size());
  // A file shorter than 7 bytes, or not starting exactly with "gitdir:", is no repository.
  return file.gcount() == static_cast<std::streamsize>(start.size()) &&
         std::string_view(start.data(), start.size()) == "gitdir:";
}

bool gitsafe_path_ok(std::string_view path) {
  // A leading "-" could be taken by git as an option.
  if (path.empty() || path.front() == '/' || path.front() == '\\' || path.front() == '-') return false;
  // A drive ("C:") or any other prefix.
  if (path.size() >= 2 && path[1] == ':') return false;
  // Length 3 so the NUL is included; a newline would also break the batch request line.
  if (path.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  std::string_view rest = path;
  while (true) {
    auto sep = rest.find_first_of("/\\");
    // Checks each component: "a/../b" and "a/.." are refused, "..." and "a..b" pass.
    if (rest.substr(0, sep) == "..") return false;
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return true;
}

std::vector<FileChange> gitsafe_batch_task(const std::filesystem::path& folder, std::vector<FileChange> files) {
  for (auto& file : files) {
    // Files that already carry a diff are left as they are.
    if (file.diff || !gitsafe_path_ok(file.path)) continue;
    std::string new_text;
    // When the path does not resolve, `new_text` stays empty, so a deleted file diffs to all
    // removals.
    if (auto inside = resolve_in_folder(folder, file.path)) {
      // Opened below the checked folder, never through a link swapped in since,
      // and never waiting on a FIFO or reading without end.
      auto bytes = read_regular_file(*inside, kGitsafeBlobCap);
      // Unreadable, binary or oversized files get no diff at all.
      if (!bytes || has_binary_probe(*bytes)) continue;
      new_text = utf8_lossy(*bytes);
    }
    std::optional<std::string> old_text;
    // Added files skip HEAD and get the new-file header.
    if (file.change != ChangeKind::add) old_text = committed_text(folder, file.path);
    if (!old_text) {
      // No old text and an empty new one produce no diff.
      if (!new_text.empty()) file.diff = gitsafe_unified_diff(file.path, std::nullopt, new_text);
    } else if (*old_text != new_text) {
      file.diff = gitsafe_unified_diff(file.path, old_text, new_text);
    }
  }
  return files;
}

std::optional<std::string> gitsafe_unified_diff(std::string_view path, const std::optional<std::string>& old_text,
                                                std::string_view new_text) {
  const auto old_lines = split_diff_lines(old_text ? std::string_view(*old_text) : std::string_view());
  const auto new_lines = split_diff_lines(new_text);
  std::size_t prefix = 0;
  while (prefix < old_lines.size() && prefix < new_lines.size() && old_lines[prefix] == new_lines[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < old_lines.size() - prefix && suffix < new_lines.size() - prefix &&
         old_lines[old_lines.size() - 1 - suffix] == new_lines[new_lines.size() - 1 - suffix])
    ++suffix;
  const std::size_t m = old_lines.size() - prefix - suffix;
  const std::size_t n = new_lines.size() - prefix - suffix;

  std::vector<DiffLine> ops;
  ops.reserve(old_lines.size() + new_lines.size());
  std::size_t olds = 0, news = 0;
  auto push = [&](Op op, std::string_view text) {
    ops.push_back({op, text, olds, news});
    if (op != Op::add) ++olds;
    if (op != Op::remove) ++news;
  };
  for (std::size_t i = 0; i < prefix; ++i) push(Op::keep, old_lines[i]);
  // Tests m*n > cells by division, so the product cannot overflow. With m=2000, n=2001 it is too
  // big, and the middle becomes all removals followed by all additions.
  const bool too_big = m != 0 && n > kGitsafeDiffCells / m;
  if (too_big) {
    for (std::size_t i = 0; i < m; ++i) push(Op::remove, old_lines[prefix + i]);
    for (std::size_t j = 0; j < n; ++j) push(Op::add, new_lines[prefix + j]);
  } else {
    const std::size_t width = n + 1;
    // `cell(i, j)` holds the longest common subsequence length of the middles from i and j. Row m
    // and column n stay 0.
    std::vector<std::uint32_t> table((m + 1) * width, 0);
    auto cell = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * width + j]; };
    for (std::size_t i = m; i-- > 0;)
      for (std::size_t j = n; j-- > 0;)
        cell(i, j) = old_lines[prefix + i] == new_lines[prefix + j] ? cell(i + 1, j + 1) + 1
                                                                     : std::max(cell(i + 1, j), cell(i, j + 1));
    std::size_t i = 0, j = 0;
    while (i < m || j < n) {
      if (i < m && j < n && old_lines[prefix + i] == new_lines[prefix + j]) {
        push(Op::keep, old_lines[prefix + i]);
        ++i, ++j;
      } else if ((j < n && i < m && cell(i + 1, j) < cell(i, j + 1)) || i >= m) {
        push(Op::add, new_lines[prefix + j]);
        ++j;
      } else {
        push(Op::remove, old_lines[prefix + i]);
        ++i;
      }
    }
  }
  for (std::size_t k = 0; k < suffix; ++k) push(Op::keep, old_lines[old_lines.size() - suffix + k]);

  struct Hunk {
    std::size_t begin, end;
  };
  std::vector<Hunk> hunks;
  for (std::size_t c = 0; c < ops.size(); ++c) {
    if (ops[c].op == Op::keep) continue;
    // Each change pulls in 3 ops either side. Ranges that overlap or touch merge: changes at 5 and
    // 12 give [2,9) and [9,16), joined into [2,16).
    const std::size_t begin = c >= 3 ? c - 3 : 0;
    const std::size_t end = std::min(c + 4, ops.size());
    if (!hunks.empty() && begin <= hunks.back().end) hunks.back().end = std::max(hunks.back().end, end);
    else hunks.push_back({begin, end});
  }
  if (hunks.empty()) return std::nullopt;

  std::string text;
  if (old_text) text += "--- a/" + std::string(path) + "\n";
  else text += "--- /dev/null\n";
  text += "+++ b/" + std::string(path) + "\n";
  for (const auto& hunk : hunks) {
    std::size_t old_count = 0, new_count = 0;
    for (std::size_t k = hunk.begin; k < hunk.end; ++k) {
      if (ops[k].op != Op::add) ++old_count;
      if (ops[k].op != Op::remove) ++new_count;
    }
    // A range with lines starts one past the lines before it; an empty range names the line before
    // it. A new file gives "-0,0".
    const std::size_t old_start = ops[hunk.begin].old_before + (old_count ? 1 : 0);
    const std::size_t new_start = ops[hunk.begin].new_before + (new_count ? 1 : 0);
    text += "@@ -" + std::to_string(old_start) + "," + std::to_string(old_count) + " +" +
            std::to_string(new_start) + "," + std::to_string(new_count) + " @@\n";
    for (std::size_t k = hunk.begin; k < hunk.end; ++k) {
      text += ops[k].op == Op::keep ? ' ' : ops[k].op == Op::remove ? '-' : '+';
      text += ops[k].text;
      text += '\n';
    }
  }
  if (text.size() > kGitsafeDiffCap) {
    // The note is appended after the cut, so the result runs slightly past `kGitsafeDiffCap`.
    text = std::string(utf8_cut(text, kGitsafeDiffCap));
    text += "\n\u2026 (diff cut short)\n";
  }
  return text;
}

}  // namespace vorn
