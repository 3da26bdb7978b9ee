// Publishing a site at the limits (2000 files, 200 MiB): the walk that hashes
// every file against `sha256sum` over the same files, and the peak memory of
// a whole publish to a local server that reads and drops the body.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "app/app_state.hpp"
#include "auth/credential_store.hpp"
#include "auth/server_tokens.hpp"
#include "net/http_client.hpp"
#include "publish/deploy_upload.hpp"
#include "publish/site_manifest.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Integer division drops the remainder, so the site holds 2000 × 104857 = 209,714,000 bytes, which
// is 1,200 bytes short of 209,715,200.
constexpr int kFiles = 2000;
constexpr std::size_t kFileBytes = 209715200 / kFiles;  // 104857: just under 200 MiB in all

// A temporary tree of kFiles files, built once through site() and deleted with everything under it
// when the process exits.
struct Site {
  fs::path root;
  Site() {
    std::string templ = (fs::temp_directory_path() / "vorn-publish-bench-XXXXXX").string();
    root = fs::canonical(::mkdtemp(templ.data()));
    std::string bytes(kFileBytes, '\0');
    // The generator's state carries over from file to file, so each file gets the next stretch of
    // the sequence rather than a copy of the previous file's bytes.
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < kFiles; ++i) {
      for (auto& c : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      // Apart from index.html, files are grouped a hundred to a folder by i / 100: for example, i
      // = 257 gives assets/2/f257.bin, and folder 0 holds only the 99 files from 1 to 99.
      const std::string name = i == 0 ? "index.html" : "assets/" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin";
      // The parent folder has to exist before the stream opens, or the write goes nowhere.
      fs::create_directories((root / name).parent_path());
      std::ofstream(root / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  ~Site() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// A function-local static, so the tree is built on first use and both benchmarks share it.
Site& site() {
  static Site s;
  return s;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The walk with its hashing, then `sha256sum` over the same files; the
// ratio is the walk's time over the tool's.
void WalkAndHashAgainstSha256sum(benchmark::State& state) {
  Site& s = site();
  // The null-separated file list keeps odd names intact, and the hashes go to /dev/null so only
  // the reading and hashing are timed.
  std::string command = "cd '" + s.root.string() + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
  double walk = 0, tool = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto files = vorn::collect_site_files(s.root);
    const double walk_once = seconds_since(start);
    // The count has to be exactly kFiles: index.html plus 1999 assets.
    if (!files || files->files.size() != kFiles) {
      state.SkipWithError("the walk failed");
      return;
    }
    start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
    const double tool_once = seconds_since(start);
    // With UseManualTime, the reported time is the walk alone; the tool's time only goes into the
    // counters.
    state.SetIterationTime(walk_once);
    walk += walk_once;
    tool += tool_once;
  }
  state.counters["walk_s"] = walk / static_cast<double>(state.iterations());
  state.counters["sha256sum_s"] = tool / static_cast<double>(state.iterations());
  // Taken from the totals: a 0.6 s walk against 1.2 s for sha256sum gives 0.5, and anything below
  // 1 means the walk is faster.
  state.counters["ratio"] = walk / tool;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(WalkAndHashAgainstSha256sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// load gives the same tokens for any key, expiring 3600 s from now; save and clear do nothing.
class OneTokenStore final : public vorn::TokenStore {
 public:
  std::optional<vorn::Tokens> load(std::string_view) override {
    return vorn::Tokens{"tok", "ref", "dev", static_cast<std::uint64_t>(vorn::unix_now() + 3600)};
  }
  vorn::Result<void> save(std::string_view, const vorn::Tokens&) override { return {}; }
  void clear(std::string_view) override {}
};

// Reads each request's body in small pieces and drops it, so the server's
// side adds nothing to the measured memory; answers 201.
class DroppingServer {
 public:
  // Port 0 lets the system choose a free port, which base_url reads back from the acceptor.
  DroppingServer() : acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      while (true) {
        boost::asio::ip::tcp::socket socket(io_);
        // An error here, such as the one the destructor's shutdown causes, ends the thread.
        acceptor_.accept(socket, ec);
        if (ec) return;
        boost::asio::streambuf in;
        // read_until can read past the head into the body, and those extra bytes stay in `in`.
        boost::asio::read_until(socket, in, "\r\n\r\n", ec);
        std::string head(boost::asio::buffers_begin(in.data()), boost::asio::buffers_end(in.data()));
        const auto at = head.find("\r\n\r\n");
        if (ec || at == std::string::npos) continue;
        std::size_t length = 0;
        // Each header line is lowercased before matching; 15 is the length of "content-length:",
        // and stoull skips the space after it.
        for (std::size_t p = 0; p < at;) {
          const auto end = head.find("\r\n", p);
          std::string line = head.substr(p, end - p);
          for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (line.starts_with("content-length:")) length = std::stoull(line.substr(15));
          p = end + 2;
        }
        // Subtracts the body bytes already read: with the head ending at 200 and 4,300 bytes
        // buffered, 4,096 bytes of body are already in hand.
        std::size_t left = length - (in.size() - (at + 4));
        char sink[65536];
        while (left > 0 && !ec) left -= socket.read_some(boost::asio::buffer(sink, std::min(left, sizeof sink)), ec);
        const std::string body = R"({"app":"bench","url":"https://bench.example"})";
        // Every reply closes the connection, so the loop goes straight back to accepting the next
        // request.
        boost::asio::write(socket, boost::asio::buffer("HTTP/1.1 201 Created\r\ncontent-type: application/json\r\ncontent-length: " +
                                                       std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body),
                           ec);
      }
    });
  }
  // The thread has to leave accept before join can return.
  ~DroppingServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The key includes the colon, as in "VmRSS:"; stol skips the padding and stops at " kB". Returns
// -1 if no line matches.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// The process's peak resident memory during one publish of the whole site,
// above what it held before (the peak is reset first).
void PeakMemoryOfAPublish(benchmark::State& state) {
  Site& s = site();
  DroppingServer server;
  vorn::AppState st;
  st.client = std::make_shared<vorn::HttpClient>();
  st.token_store = std::make_shared<OneTokenStore>();
  vorn::PublishArgs args;
  args.folder_id = "f";
  args.app = "bench";
  long before = 0, peak = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    before = status_kib("VmRSS:");
    auto files = vorn::collect_site_files(s.root);
    // A failed walk is turned into the publish result, so a single check below covers both.
    auto published = files ? vorn::send_deployment(st, server.base_url(), args, *files)
                            : vorn::Result<vorn::Json>(std::unexpected(files.error()));
    peak = status_kib("VmHWM:");
    if (!published) {
      state.SkipWithError(published.error().c_str());
      return;
    }
  }
  state.counters["rss_before_mib"] = static_cast<double>(before) / 1024;
  state.counters["peak_mib"] = static_cast<double>(peak) / 1024;
  state.counters["growth_mib"] = static_cast<double>(peak - before) / 1024;
}
// A single iteration, because the peak is meant to cover exactly one publish.
BENCHMARK(PeakMemoryOfAPublish)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
