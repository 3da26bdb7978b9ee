// Opens the address in argv[1] through the program's opener, as the program
// would: started with a soft open-file limit of 256, which it raises first.
#include <sys/resource.h>

#include <cstdio>

#include "platform/open_files.hpp"
#include "platform/opener_gio.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  rlimit given{};
  if (::getrlimit(RLIMIT_NOFILE, &given) != 0) return 2;
  given.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &given) != 0) return 2;
  vorn::raise_open_file_limit();
  auto opened = vorn::GioOpener().open_url(argv[1]);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  return 0;
}
