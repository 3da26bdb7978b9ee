// Prints this process's keyed hash of a fixed text, for the keyed-hash test
// to compare the keys of two processes.
#include <cstdio>

#include "core/keyed_hash.hpp"

int main() {
  std::printf("%016llx\n", static_cast<unsigned long long>(vorn::process_keyed_hash("the same text")));
  return 0;
}
