/*
 * Raises the open-file limit, then runs the app, with console output on stdout when built so.
 */
#include "platform/open_files.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
  vorn::raise_open_file_limit();
  vorn::shell::ShellOptions options;
#ifdef VORN_CONSOLE_TO_STDOUT
  options.console_to_stdout = true;
#endif
  return vorn::shell::run_app(argc, argv, options);
}
