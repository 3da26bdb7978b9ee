// The program as the window tests run it: the real shell with the test page,
// console lines on standard output.
#include "shell/app.hpp"

int main(int argc, char** argv) {
  vorn::shell::ShellOptions options;
  options.console_to_stdout = true;
  return vorn::shell::run_app(argc, argv, options);
}
