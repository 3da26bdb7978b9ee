/*
 * Runs the program under test in a throwaway home with its stdout and stderr piped back, and
 * drives its windows on an X server. Waits never rest on a fixed timeout: they give up only once
 * the program's whole process tree has done no real work for a quiet stretch, measured by Activity
 * from CPU ticks in /proc. A reader thread splits the output into plain text and JSON reports that
 * follow "E2E ", and shares them with the test thread under one mutex and condition variable that
 * wait_report sleeps on. Display finds windows by _NET_WM_PID and title, sends input through
 * XTest, and captures pixels, which are written as PNGs when a shots folder is set.
 */
#include "harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>

#include "platform/process_tree.hpp"

extern char** environ;

namespace vorn::e2e {
namespace {

// A line holding this with JSON after it is a report from the page; any other line is plain
// output.
constexpr std::string_view kReportPrefix = "E2E ";

// Only the test home's variables and these four, when set in the harness's own environment, reach
// the program; everything else from the parent is dropped. GSETTINGS_BACKEND=memory keeps settings
// in memory, so nothing is read from or written to the user's real settings.
std::vector<std::string> base_environment(const TestHome& home) {
  std::vector<std::string> env = home.environment();
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "XAUTHORITY"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("GSETTINGS_BACKEND=memory");
  return env;
}

// The char pointers view the strings in args and env, so both must outlive the exec. execve takes
// argv[0] as a path with no PATH search, and 127 is the exit code when the exec fails. The pipe's
// ends are close-on-exec, but descriptors made by dup2 are not, so only 1 and 2 stay open in the
// new program.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdout_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(stdout_fd, 1);
    ::dup2(stdout_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The child's exit code once it has ended, without waiting.
std::optional<int> collect(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// For a child that was sent SIGKILL: it ends at once unless the kernel holds it.
std::optional<int> wait_killed(pid_t pid, std::chrono::milliseconds limit) {
  // Polls every 20 ms and gives nullopt once the limit passes; collect runs before the deadline
  // check, so an ended child is caught even with a limit of zero.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;; std::this_thread::sleep_for(20ms))
    if (auto code = collect(pid); code || std::chrono::steady_clock::now() >= deadline) return code;
}

// Whether threads of the process still run: its first thread shows as ended
// while the others end too, and only then may the process be collected.
bool threads_left(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  int count = 0;
  // An unreadable task directory counts as no threads, so a vanished process reads as having none
  // left.
  for (; !error && tasks != std::filesystem::directory_iterator(); tasks.increment(error)) ++count;
  return count > 1;
}

// Looked at no more often than this: a look reads every process's stat.
constexpr auto kSampleEvery = 250ms;
// At work: at least this share of a core over the last stretch. An idle
// program with its web processes (timers, a page polling a condition) stays
// well under it; one that starts or draws on a machine loaded five times over
// its cores still gets several times more.
constexpr auto kBusyStretch = 3s;
// With 100 ticks a second, 0.05 × 100 × 3 s gives 15 ticks, that is 150 ms of CPU in three
// seconds.
constexpr double kBusyShare = 0.05;

}  // namespace

// The tick rate turns the CPU tick counts into milliseconds in said() and the busy share into a
// tick count in sample().
Activity::Activity(pid_t root) : root_(root), ticks_per_second_(::sysconf(_SC_CLK_TCK)) {}

void Activity::sample() {
  const auto now = std::chrono::steady_clock::now();
  // Once gone the program stays gone, and a root of zero or below means nothing is watched.
  if (root_ <= 0 || gone_ || now - sampled_ < kSampleEvery) return;
  // On the first look no process is a newcomer and none of the CPU it used before counts: the
  // harness only measures from here on.
  const bool first = sampled_ == std::chrono::steady_clock::time_point{};
  sampled_ = now;
  std::map<pid_t, ProcEntry> table;
  for (const auto& entry : scan_proc()) table.emplace(entry.pid, entry);
  const auto root = table.find(root_);
  // A zombie whose other threads still run is not yet taken as ended.
  if (root == table.end() || ((root->second.state == 'Z' || root->second.state == 'X') && !threads_left(root_))) {
    gone_ = true;
    return;
  }
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, entry] : table) children[entry.ppid].push_back(pid);
  std::map<pid_t, unsigned long long> seen;
  unsigned long long work = 0;
  bool newcomer = false;
  // Walks the whole tree under the root with an explicit stack; every pid reached came from the
  // table, so table[pid] never adds an entry.
  for (std::vector<pid_t> next{root_}; !next.empty();) {
    const pid_t pid = next.back();
    next.pop_back();
    const unsigned long long ticks = table[pid].cpu_ticks;
    seen[pid] = ticks;
    // A process that came since the last look started: that is work too.
    if (auto before = ticks_.find(pid); before != ticks_.end())
      work += ticks > before->second ? ticks - before->second : 0;
    else if (!first)
      newcomer = true, work += ticks;
    if (auto below = children.find(pid); below != children.end()) next.insert(next.end(), below->second.begin(), below->second.end());
  }
  // Only processes seen this time are kept, so one that left is forgotten.
  ticks_ = std::move(seen);
  total_ += work;
  // Each entry pairs the time of a look with the running total of ticks at that moment.
  recent_.emplace_back(now, total_);
  // Keep one look from before the stretch, to count the stretch's work from.
  while (recent_.size() > 2 && now - recent_[1].first >= kBusyStretch) recent_.pop_front();
  const double busy_ticks = kBusyShare * static_cast<double>(ticks_per_second_) *
                            std::chrono::duration<double>(kBusyStretch).count();
  // Taking the 100-tick example: if the total went from 200 at the front entry to 215 now, 15 ≥ 15
  // and the program counts as busy now. A process that appeared since the last look also makes it
  // busy, however few ticks it used.
  if (newcomer || static_cast<double>(total_ - recent_.front().second) >= busy_ticks) busy_ = now;
}

// Both accessors sample first, so callers never need to call sample() themselves.
std::chrono::steady_clock::time_point Activity::last_busy() {
  sample();
  return busy_;
}

bool Activity::gone() {
  sample();
  return gone_;
}

// Does not sample, so it reports the state as of the last look. With 100 ticks a second, 15 recent
// ticks read as 150 ms, and the divisor is never below 1.
std::string Activity::said() const {
  if (root_ <= 0) return "";
  if (gone_) return "the program has ended";
  const auto now = std::chrono::steady_clock::now();
  const auto whole = [](auto duration) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()); };
  const unsigned long long lately = recent_.empty() ? 0 : total_ - recent_.front().second;
  return "the program last worked " + whole(now - busy_) + " s ago and used " +
         std::to_string(lately * 1000 / static_cast<unsigned long long>(std::max(1L, ticks_per_second_))) +
         " ms of CPU in its last " + (recent_.empty() ? "0" : whole(now - recent_.front().first)) + " s";
}

// Checks done every 50 ms and has no time limit of its own: a program that keeps working holds the
// wait. Done is checked again before each failure, so a condition met just as the program ended or
// fell quiet is still a success. A fresh Activity per wait means CPU used before the call does not
// count.
std::expected<void, std::string> wait_while_working(pid_t root, const std::function<bool()>& done,
                                                    std::chrono::milliseconds quiet, const std::string& what) {
  Activity activity(root);
  for (;; std::this_thread::sleep_for(50ms)) {
    if (done()) return {};
    if (activity.gone()) {
      if (done()) return {};
      return std::unexpected("gave up waiting for " + what + ": the program ended");
    }
    if (std::chrono::steady_clock::now() - activity.last_busy() >= quiet) {
      if (done()) return {};
      return std::unexpected("gave up waiting for " + what + ": " + activity.said());
    }
  }
}

TestHome::TestHome() {
  char pattern[] = "/tmp/vorn-e2e-XXXXXX";
  // mkdtemp makes a directory only the owner can enter and fills in the X's.
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  for (const char* sub : {"data", "cache", "config", "run"}) std::filesystem::create_directories(root_ / sub);
  // XDG_RUNTIME_DIR must be owned by the user with mode 0700.
  std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
}

TestHome::~TestHome() {
  std::error_code ignored;
  // The error code keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> TestHome::environment() const {
  return {"HOME=" + root_.string(), "XDG_DATA_HOME=" + (root_ / "data").string(),
          "XDG_CACHE_HOME=" + (root_ / "cache").string(), "XDG_CONFIG_HOME=" + (root_ / "config").string(),
          "XDG_RUNTIME_DIR=" + (root_ / "run").string()};
}

Program::Program(const TestHome& home, std::vector<std::string> args, std::vector<std::string> extra_env,
                 std::string program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // An empty program name means the build's VORN_E2E_PROGRAM.
  args.insert(args.begin(), program.empty() ? std::string(VORN_E2E_PROGRAM) : std::move(program));
  auto env = base_environment(home);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // The extra variables come after the base ones.
  pid_ = spawn(args, env, fds[1]);
  // Closing the write end here means the reader sees end of file once the program and every
  // process that inherited its output have closed it. The reader starts last, after every member
  // it uses is set.
  activity_ = Activity(pid_);
  ::close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
}

Program::~Program() {
  // A zero wait only collects an ended program; a running one is killed and given ten seconds.
  // Joining then waits for the output pipe to close.
  if (!wait_exit(0ms)) {
    ::kill(pid_, SIGKILL);
    exit_code_ = wait_killed(pid_, 10s);
  }
  if (reader_.joinable()) reader_.join();
}

// Runs on the reader thread until end of file or a read error, retrying reads cut short by a
// signal. A partial line waits in pending for the rest, and whatever is left at the end goes to
// the output unparsed.
void Program::read_output(int fd) {
  char buffer[4096];
  std::string pending;
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      // WebKit prefixes console lines with their source and position.
      auto at = line.find(kReportPrefix);
      std::optional<Json> report;
      if (at != std::string::npos)
        if (auto parsed = parse_json(std::string_view(line).substr(at + kReportPrefix.size()))) report = std::move(*parsed);
      // No prefix, or text after it that is not valid JSON, makes it plain output.
      if (!report) {
        output_ += line;
        continue;
      }
      heard_ = std::chrono::steady_clock::now();
      // A report clears stalled_, so a page found quiet that speaks again can be waited on again.
      stalled_ = false;
      // Progress is told by stopped_at(), not kept line by line in the output.
      if (report->is_object() && report->contains("progress")) {
        place_ = report->value("progress", "");
      } else {
        output_ += line;
        reports_.push_back(std::move(*report));
      }
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  output_ += pending;
  closed_ = true;
  changed_.notify_all();
}

// Scans from the first report each time, so a match that came before the call is found too. Gives
// nullopt when the output has closed, when the page was found quiet, or when quiet has passed
// since the last of: the call's start, the last report, and the program's last work, capped at
// four quiet stretches after the page last spoke.
std::optional<Json> Program::wait_report(const std::function<bool(const Json&)>& match,
                                         std::chrono::milliseconds quiet) {
  std::unique_lock lock(mutex_);
  std::size_t seen = 0;
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    for (; seen < reports_.size(); ++seen)
      if (match(reports_[seen])) return reports_[seen];
    // Nothing more can come once the program and its web processes have all
    // closed their output; nor, until it speaks, from a page found quiet.
    if (closed_ || stalled_) return std::nullopt;
    const auto heard = heard_;
    // The lock is dropped while sampling, which reads all of /proc, so the reader thread can keep
    // adding lines.
    lock.unlock();
    // Only this thread looks at the program's activity. Work alone holds the
    // wait a few quiet stretches at most: a page animating while its script
    // is stuck keeps its program busy, and the failure should say so before
    // the test's time limit cuts it short.
    const auto spoke = std::max(start, heard);
    // For example, quiet 5 s, the page last spoke at 10 s and the program worked until 40 s: last
    // is max(10, min(40, 30)) = 30, so the wait ends at 35 s.
    const auto last = std::max(spoke, std::min(activity_.last_busy(), spoke + 4 * quiet));
    lock.lock();
    // A report came while unlocked: look at the new reports before judging quiet.
    if (heard_ != heard) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= last + quiet) {
      stalled_ = true;
      return std::nullopt;
    }
    // Woken by the page, or in a while to look at the program again.
    changed_.wait_until(lock, std::min(last + quiet, now + kSampleEvery));
  }
}

std::string Program::stopped_at() const {
  std::lock_guard lock(mutex_);
  // The summary for failure messages; a long last report is cut to 300 characters.
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - heard_);
  std::string last = reports_.empty() ? "no report" : "last report " + reports_.back().dump();
  if (closed_) last += "; the program's output has ended";
  if (last.size() > 300) last = last.substr(0, 300) + "...";
  return "the page's last word came " + std::to_string(ago.count()) + " s ago; " + last + "; last progress: " +
         (place_.empty() ? "none" : place_) + "; " + activity_.said();
}

// Both accessors copy under the lock, so the caller shares nothing with the reader thread.
std::vector<Json> Program::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::string Program::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds quiet) {
  // The code is kept, since collect can succeed only once per child. With a positive quiet it
  // waits while the program works; the final collect catches an end that came after that wait gave
  // up, and a zero quiet only checks once.
  if (!exit_code_ && quiet > 0ms) (void)wait_for([&] { return (exit_code_ = collect(pid_)).has_value(); }, "the program's end", quiet);
  if (!exit_code_) exit_code_ = collect(pid_);
  return exit_code_;
}

std::expected<void, std::string> Program::wait_for(const std::function<bool()>& done, const std::string& what,
                                                   std::chrono::milliseconds quiet) {
  return wait_while_working(pid_, done, quiet, what);
}

// Gives every process under root, not root itself, whose comm matches name in pid order; comm is
// cut to 15 characters by the kernel. A process gone before its comm is read gives an empty name
// and no match.
std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
  const auto entries = scan_proc();
  std::set<pid_t> below{root};
  // Parents may come after their children in /proc: repeat until nothing is added.
  for (std::size_t before = 0; before != below.size();) {
    before = below.size();
    for (const ProcEntry& entry : entries)
      if (below.contains(entry.ppid)) below.insert(entry.pid);
  }
  std::vector<pid_t> out;
  for (pid_t pid : below) {
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    if (pid != root && comm == name) out.push_back(pid);
  }
  return out;
}

Exit run_to_end(const TestHome& home, std::vector<std::string> args, std::chrono::milliseconds quiet) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  args.insert(args.begin(), VORN_E2E_PROGRAM);
  pid_t pid = spawn(args, base_environment(home), fds[1]);
  ::close(fds[1]);
  Exit result;
  std::optional<int> code;
  // The output is read only after the launch has ended or been killed.
  auto ended = wait_while_working(pid, [&] { return (code = collect(pid)).has_value(); }, quiet, "the second launch's end");
  if (!code) {
    ::kill(pid, SIGKILL);
    wait_killed(pid, 10s);
  }
  // -1 when the launch was never collected, even after the kill.
  result.code = code.value_or(-1);
  char buffer[4096];
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The reason the wait failed is appended to the output for the test's message.
  if (!ended) result.output += "\n" + ended.error() + "\n";
  return result;
}

// XOpenDisplay with no name uses DISPLAY. The handler is process-wide, so every X error is then
// ignored and calls are judged by their return values.
Display::Display() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("no X display");
  // Windows of programs that are ending vanish while we look at them: such
  // errors are not failures (Xlib's default handler would end the test).
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
}

Display::~Display() { XCloseDisplay(display_); }

// Looks only at direct children of the root window, comparing the exact WM_NAME. If no client has
// made _NET_WM_PID yet, the atom is None and nothing is found. Xlib hands back 32-bit properties
// as longs, hence the unsigned long read.
std::vector<Window> Display::windows_of(pid_t pid, const std::string& title) const {
  std::vector<Window> out;
  Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return out;
  Atom wm_pid = XInternAtom(display_, "_NET_WM_PID", True);
  for (unsigned i = 0; i < count && wm_pid != None; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success && data && items == 1) {
      if (static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        XTextProperty name;
        if (XGetWMName(display_, children[i], &name) && name.value) {
          if (std::string(reinterpret_cast<char*>(name.value)) == title) out.push_back(children[i]);
          XFree(name.value);
        }
      }
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return out;
}

std::expected<Window, std::string> Display::wait_window(pid_t pid, std::chrono::milliseconds quiet,
                                                        const std::string& title) const {
  Window found = 0;
  // A window counts only once it is mapped and viewable, not just created.
  auto shown = wait_while_working(pid, [&] {
    for (Window w : windows_of(pid, title))
      if (viewable(w)) return found = w, true;
    return false;
  }, quiet, "a window titled \"" + title + "\"");
  if (!shown) return std::unexpected(shown.error());
  return found;
}

// On failure the zeroed attributes give 0 by 0.
std::pair<int, int> Display::size(Window window) const {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, window, &attributes);
  return {attributes.width, attributes.height};
}

bool Display::viewable(Window window) const {
  XWindowAttributes attributes{};
  // XSync makes the server handle earlier requests, such as a map or unmap, before the state is
  // read.
  XSync(display_, False);
  return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
}

unsigned long Display::pixel(Window window, int x, int y) const {
  XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
  // No masked colour can equal ~0UL, so it marks a failed read.
  if (!image) return ~0UL;
  unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return value;
}

// Sends the WM_DELETE_WINDOW message a window manager would send, so the program closes the window
// as if the user did.
void Display::close(Window window) const {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

void Display::unmap(Window window) const {
  XUnmapWindow(display_, window);
  XSync(display_, False);
}

void Display::click(Window window, int x, int y) const {
  // The button press and release land wherever the pointer is, so it is moved to x, y inside the
  // window first.
  XWarpPointer(display_, None, window, 0, 0, 0, 0, x, y);
  XSync(display_, False);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

void Display::press(Window window, const std::vector<std::string>& keys) const {
  // Keyboard focus follows the pointer on a bare X server: put it on the window.
  XWarpPointer(display_, None, window, 0, 0, 0, 0, 200, 300);
  XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
  std::vector<KeyCode> codes;
  for (const auto& key : keys) codes.push_back(XKeysymToKeycode(display_, XStringToKeysym(key.c_str())));
  // Keys are held as a chord: {"Control_L", "q"} presses Control, then q, then releases q, then
  // Control.
  for (KeyCode code : codes) XTestFakeKeyEvent(display_, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
  XSync(display_, False);
}

bool Display::Capture::blank() const {
  // The top quarter holds the menu bar, drawn before the page is.
  const std::size_t from = static_cast<std::size_t>(width) * static_cast<std::size_t>(height / 4);
  if (from >= pixels.size()) return true;
  return std::all_of(pixels.begin() + static_cast<std::ptrdiff_t>(from), pixels.end(),
                     [first = pixels[from]](std::uint32_t p) { return p == first; });
}

std::size_t Display::Capture::differences(const Capture& other) const {
  // Captures of different sizes count as wholly different.
  if (width != other.width || height != other.height) return pixels.size();
  std::size_t count = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) count += pixels[i] != other.pixels[i];
  return count;
}

std::optional<Display::Capture> Display::capture(Window window) const {
  XSync(display_, False);
  XWindowAttributes attributes{};
  // Only a viewable window is captured; pixels are stored row by row as 0xRRGGBB.
  if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Capture shot{attributes.width, attributes.height, {}};
  shot.pixels.reserve(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height));
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) shot.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
  XDestroyImage(image);
  return shot;
}

std::optional<Display::Capture> Display::wait_painted(Window window, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<Capture> last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = capture(window);
    // Needs two captures in a row, not blank and nearly the same: at most the larger of 64 and a
    // thousandth of the pixels may differ, 480 for 800 by 600. A failed capture also becomes last,
    // so the next one cannot match against it.
    if (now && !now->blank() && last && now->differences(*last) <= std::max<std::size_t>(64, now->pixels.size() / 1000))
      return now;
    last = std::move(now);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

namespace {

// ImageMagick turns the raw pixels into a PNG.
bool write_png(const Display::Capture& shot, const std::string& path) {
  // The raw input is 8-bit RGB, three bytes a pixel, read from the pipe.
  const std::string command = "/usr/bin/convert -size " + std::to_string(shot.width) + "x" + std::to_string(shot.height) +
                              " -depth 8 rgb:- '" + path + "'";
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "w"), ::pclose);
  if (!pipe) return false;
  std::vector<unsigned char> row(static_cast<std::size_t>(shot.width) * 3);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const std::uint32_t p = shot.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) + static_cast<std::size_t>(x)];
      // 0xRRGGBB splits into red, green and blue bytes in that order.
      row[static_cast<std::size_t>(x) * 3] = static_cast<unsigned char>(p >> 16);
      row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<unsigned char>(p >> 8);
      row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<unsigned char>(p);
    }
    if (std::fwrite(row.data(), 1, row.size(), pipe.get()) != row.size()) return false;
  }
  // On an early return the unique_ptr still closes the pipe; here the converter's exit status
  // decides success.
  return ::pclose(pipe.release()) == 0;
}

}  // namespace

// Does nothing unless VORN_E2E_SHOTS names a folder. Failures are only printed, so a screenshot
// never fails a test.
void Display::screenshot(Window window, const std::string& name) const {
  const char* folder = std::getenv("VORN_E2E_SHOTS");
  if (!folder || !*folder) return;
  auto shot = wait_painted(window);
  if (!shot) {
    std::fprintf(stderr, "screenshot %s: the window never showed a drawn page at rest; written as it is\n", name.c_str());
    shot = capture(window);
  }
  const std::string path = std::string(folder) + "/" + name + ".png";
  if (!shot || !write_png(*shot, path)) std::fprintf(stderr, "screenshot %s failed\n", name.c_str());
}

}  // namespace vorn::e2e
