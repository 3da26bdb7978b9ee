// Serves a folder with the preview server until the process is ended, for a
// load generator outside the process (bench/preview_vs_nginx.sh,
// bench/preview_flood.sh): prints the address on its first line.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/open_files.hpp"
#include "platform/process.hpp"
#include "workspace/preview_server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  // As the program does: a client that leaves mid-file must not end the
  // server, and the descriptors may run to the hard limit.
  vorn::ignore_sigpipe();
  vorn::raise_open_file_limit();
  std::error_code ec;
  const auto root = std::filesystem::canonical(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  auto server = vorn::start_preview_server(root);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->address().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
