#pragma once
// An X server of the test's own (Xvfb): its screen, pointer and keyboard focus
// belong to one test, so window tests can run side by side. The server ends
// with the object, or with the test process if that dies first.
#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>

namespace vorn::e2e {

class PrivateDisplay {
 public:
  // A server on the first free display number, ready for clients.
  static std::expected<PrivateDisplay, std::string> start();

  PrivateDisplay(PrivateDisplay&& other) noexcept;
  PrivateDisplay& operator=(PrivateDisplay&&) = delete;
  ~PrivateDisplay();

  // What DISPLAY names it by (":3").
  const std::string& name() const { return name_; }

 private:
  PrivateDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_ = -1;
  std::string name_;
};

// Sets DISPLAY to a server of the process's own for as long as the process
// runs; again, it does nothing. A test program linked with private_display.cpp
// calls it before its first test; one that opens a display before that (GTK
// in its main) calls it first.
std::expected<void, std::string> use_private_display();

}  // namespace vorn::e2e
