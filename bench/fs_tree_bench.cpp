// Listing a huge folder must cost about what listing a folder at the cap does:
// the listing stops reading once it has its entries.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "workspace/files.hpp"

namespace {

namespace fs = std::filesystem;

// Folders of a given number of empty files, made once per run and removed at exit.
class Folders {
 public:
  Folders() {
    std::string templ = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
    fill("huge", 100'000);
    fill("capped", 2'000);
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  void fill(const std::string& name, int count) {
    fs::create_directories(root_ / name);
    for (int i = 0; i < count; ++i) {
      auto path = root_ / name / ("entry-" + std::to_string(i) + ".txt");
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  fs::path root_;
};

Folders& folders() {
  static Folders made;
  return made;
}

void BM_FsTree(benchmark::State& state, const char* name) {
  const fs::path root = folders().root();
  for (auto _ : state) {
    auto entries = vorn::list_folder(root, name);
    if (!entries || entries->size() != vorn::kListingCap) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(entries->data());
  }
}

BENCHMARK_CAPTURE(BM_FsTree, folder_of_100000, "huge")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FsTree, folder_of_2000, "capped")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
