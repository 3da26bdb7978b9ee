#pragma once
// Runs the program under test in its own folders and reads what its test page
// reports; finds, inspects and drives its window through X.
#include <sys/types.h>

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace vorn::e2e {

using namespace std::chrono_literals;

// Fresh HOME, XDG folders and runtime folder for one test.
class TestHome {
 public:
  TestHome();
  ~TestHome();
  const std::filesystem::path& root() const { return root_; }
  std::vector<std::string> environment() const;

 private:
  std::filesystem::path root_;
};

// Whether a process and those below it (a program and its web processes) are
// at work. On a busy machine a program that starts or draws gets a small share
// of a core, but a share; one that is stuck, or waits for what never comes,
// uses next to none. A wait that should not fail a slow program but must fail
// a stuck one lasts while this says the program works.
class Activity {
 public:
  explicit Activity(pid_t root = -1);
  // Looks at the processes again (at most a few times a second) and answers
  // the last time they were seen at work; the start counts as such.
  std::chrono::steady_clock::time_point last_busy();
  // The root has ended (or is left for its parent to collect).
  bool gone();
  // What was seen, for the reader of a wait that ended: CPU time lately, how long idle.
  std::string said() const;

 private:
  void sample();
  pid_t root_;
  long ticks_per_second_;
  std::map<pid_t, unsigned long long> ticks_;  // each process's CPU time when last seen
  std::deque<std::pair<std::chrono::steady_clock::time_point, unsigned long long>> recent_;  // work done, by sample
  unsigned long long total_ = 0;
  std::chrono::steady_clock::time_point sampled_{}, busy_ = std::chrono::steady_clock::now();
  bool gone_ = false;
};

// Waits until `done` holds while `root` keeps working (see Activity): ends
// with why not, naming `what`, once the program has ended or done next to
// nothing for `quiet`. The ctest time limit bounds a program that works forever.
std::expected<void, std::string> wait_while_working(pid_t root, const std::function<bool()>& done,
                                                    std::chrono::milliseconds quiet, const std::string& what);

struct Exit {
  int code = -1;
  std::string output;
};

class Program {
 public:
  // `program` empty: the window tests' program.
  Program(const TestHome& home, std::vector<std::string> args = {}, std::vector<std::string> extra_env = {},
          std::string program = {});
  ~Program();  // kills the program if it still runs

  pid_t pid() const { return pid_; }
  // The next report of the test page ("E2E <json>") that `match` accepts.
  // Between its reports the page tells where it is ("E2E {"progress": ...}"):
  // the wait lasts while the page tells progress or the program works (see
  // Activity), however slow the machine, and ends once `quiet` passes with
  // neither (see stopped_at); work without a word from the page holds it for
  // five quiet stretches at most. After a wait that ended so, the next ends at
  // once unless the page has spoken since: its script is stuck.
  std::optional<Json> wait_report(const std::function<bool(const Json&)>& match, std::chrono::milliseconds quiet = 90s);
  std::vector<Json> reports() const;
  // Where the page last said it was and how long ago, and what the program
  // was doing, for the reader of a wait that ended empty.
  std::string stopped_at() const;
  // Waits for the program to end, as long as it works on it (0: only looks).
  std::optional<int> wait_exit(std::chrono::milliseconds quiet);
  // Waits until `done` holds while the program works (see wait_while_working).
  std::expected<void, std::string> wait_for(const std::function<bool()>& done, const std::string& what,
                                            std::chrono::milliseconds quiet = 60s);
  std::string output() const;

 private:
  void read_output(int fd);
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::vector<Json> reports_;
  std::string place_;  // the page's last progress
  std::chrono::steady_clock::time_point heard_ = std::chrono::steady_clock::now();  // its last report or progress
  bool stalled_ = false;  // a wait ended on a quiet page, which has said nothing since
  bool closed_ = false;   // the program's output reached its end
  Activity activity_;     // looked at by the waiting thread only
  std::optional<int> exit_code_;
};

// The processes below `root` (children, their children, ...) whose name
// (/proc/<pid>/comm, at most 15 characters) is `name`.
std::vector<pid_t> descendants_named(pid_t root, const std::string& name);

// Runs a second launch to its end, as long as it works on it (see
// wait_while_working); one stopped short has code -1 and says why in its output.
Exit run_to_end(const TestHome& home, std::vector<std::string> args, std::chrono::milliseconds quiet = 60s);

class Display {
 public:
  Display();
  ~Display();
  ::Display* get() const { return display_; }

  // Top-level windows whose _NET_WM_PID is `pid`, titled `title`.
  std::vector<Window> windows_of(pid_t pid, const std::string& title = "Vorn") const;
  // The viewable window, waiting as long as the program works towards it (see
  // wait_while_working); else why there is none.
  std::expected<Window, std::string> wait_window(pid_t pid, std::chrono::milliseconds quiet = 60s,
                                                 const std::string& title = "Vorn") const;
  std::pair<int, int> size(Window window) const;
  bool viewable(Window window) const;
  // The colour (0xRRGGBB) of one pixel of the window's contents.
  unsigned long pixel(Window window, int x, int y) const;
  // Asks the window to close as a window manager does.
  void close(Window window) const;
  void unmap(Window window) const;
  // Clicks the first button at a point of the window through XTest.
  void click(Window window, int x, int y) const;
  // Presses a key chord on the window through XTest ("Control_L", "3").
  void press(Window window, const std::vector<std::string>& keys) const;
  // The window's pixels (0xRRGGBB, row by row) as the screen shows them now.
  struct Capture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    // Nothing drawn yet: below the menu bar, the window is one colour.
    bool blank() const;
    // How many pixels differ from `other`'s (all of them when the sizes differ).
    std::size_t differences(const Capture& other) const;
  };
  std::optional<Capture> capture(Window window) const;
  // The window once its page is drawn and at rest: not blank, and two captures
  // in a row alike but for a blinking caret or a pulsing mark. Nothing when
  // that does not come within `limit`.
  std::optional<Capture> wait_painted(Window window, std::chrono::milliseconds limit = 60s) const;
  // With VORN_E2E_SHOTS set to a folder, the painted window (see
  // wait_painted) as <folder>/<name>.png, for a person to look at; nothing
  // reads it. A window that never paints is still written, and said so.
  void screenshot(Window window, const std::string& name) const;

 private:
  ::Display* display_ = nullptr;
};

}  // namespace vorn::e2e
