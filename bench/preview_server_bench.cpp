// Requests per second of the preview server over keep-alive connections, one
// per client thread: a small page-sized file and a large asset. Then the
// server under load from others: a GET while another process holds 2,000 idle
// connections (threads and memory of this process before and during, and the
// GET's time against the same GET with none held), and three GETs at once of
// a 2 GB sparse file (the peak memory above the start).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "process_usage.hpp"
#include "workspace/preview_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
constexpr off_t kSparseSize = 2'000'000'000;

// A site with the two files, served for the whole run.
struct Site {
  fs::path root;
  std::shared_ptr<vorn::RunningPreview> server;
  Site() {
    std::string templ = (fs::temp_directory_path() / "vorn-preview-bench-XXXXXX").string();
    root = fs::canonical(::mkdtemp(templ.data()));
    std::ofstream(root / "small.js") << std::string(10 * 1024, 'a');
    std::ofstream(root / "large.js") << std::string(5 * 1024 * 1024, 'b');
    std::ofstream(root / "index.html") << "<h1>home</h1>";
    const int sparse = ::open((root / "sparse.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (sparse < 0 || ::ftruncate(sparse, kSparseSize) != 0) std::abort();
    ::close(sparse);
    server = *vorn::start_preview_server(root);
  }
  ~Site() {
    server->unblock();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Site& site() {
  static Site s;
  return s;
}

std::string host_of(const Site& s) { return s.server->origin().substr(std::string("http://").size()); }
unsigned short port_of(const Site& s) {
  const std::string host = host_of(s);
  return static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1)));
}

void fetch_over_one_connection(benchmark::State& state, const std::string& path, std::size_t size) {
  Site& s = site();
  const std::string host = host_of(s);
  const auto port = port_of(s);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  http::request<http::empty_body> request{http::verb::get, path, 11};
  request.set(http::field::host, host);
  request.keep_alive(true);
  boost::beast::flat_buffer buffer;
  for (auto _ : state) {
    http::write(socket, request);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket, buffer, parser);
    if (parser.get().result_int() != 200 || parser.get().body().size() != size) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));  // items/s: requests per second
}

void BM_Preview10KiB(benchmark::State& state) { fetch_over_one_connection(state, "/small.js", 10 * 1024); }
void BM_Preview5MiB(benchmark::State& state) { fetch_over_one_connection(state, "/large.js", 5 * 1024 * 1024); }

BENCHMARK(BM_Preview10KiB)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_Preview5MiB)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();


int connect_idle(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return fd;
}

// Another local process holding `count` connections that never send a byte;
// with `reopen`, each one the server drops is opened again at once.
class IdleHolder {
 public:
  IdleHolder(unsigned short port, std::size_t count, bool reopen) {
    std::vector<pollfd> fds(count);  // allocated before the fork
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      for (auto& p : fds) p = pollfd{connect_idle(port), POLLIN, 0};
      (void)::write(ready[1], "x", 1);
      for (;;) {
        if (!reopen) ::pause();
        else if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (auto& p : fds) {
          if (!p.revents) continue;
          char c;
          if (::recv(p.fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) continue;
          ::close(p.fd);
          p.fd = connect_idle(port);
        }
      }
    }
    ::close(ready[1]);
    char c;
    (void)::read(ready[0], &c, 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server takes them in
  }
  ~IdleHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// One GET on a new connection, as a browser's first request does; the body's size.
std::size_t get_once(unsigned short port, const std::string& host, const std::string& path) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  http::request<http::empty_body> request{http::verb::get, path, 11};
  request.set(http::field::host, host);
  request.keep_alive(false);
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  http::read(socket, buffer, parser);
  return parser.get().result_int() == 200 ? parser.get().body().size() : 0;
}

double baseline_get_us = 0;

// Arguments: idle connections held by another process, and whether it opens
// again each one that is dropped.
void BM_PreviewGetWhileOthersHoldIdleConnections(benchmark::State& state) {
  Site& s = site();
  const auto port = port_of(s);
  const std::string host = host_of(s);
  get_once(port, host, "/");  // the server's threads and buffers as in use
  const long threads_before = bench_usage::threads(), rss_before = bench_usage::rss_kib();
  long threads_during = 0, rss_during = 0;
  double total_us = 0;
  {
    IdleHolder holder(port, static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
      const auto start = Clock::now();
      if (get_once(port, host, "/") != 13) {
        state.SkipWithError("unexpected answer");
        break;
      }
      total_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    threads_during = bench_usage::threads();
    rss_during = bench_usage::rss_kib();
  }
  const double per_get_us = state.iterations() ? total_us / static_cast<double>(state.iterations()) : 0;
  if (state.range(0) == 0) baseline_get_us = per_get_us;
  state.counters["get_us"] = per_get_us;
  state.counters["vs_none_held"] = baseline_get_us > 0 ? per_get_us / baseline_get_us : 0;
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_during"] = static_cast<double>(threads_during);
  state.counters["rss_before_mib"] = static_cast<double>(rss_before) / 1024;
  state.counters["rss_during_mib"] = static_cast<double>(rss_during) / 1024;
}

// Three clients at once fetch the whole 2 GB sparse file, reading into small
// buffers of their own, so the peak is the server's.
void BM_PreviewThreeGetsOfA2GBFile(benchmark::State& state) {
  Site& s = site();
  const auto port = port_of(s);
  const std::string host = host_of(s);
  get_once(port, host, "/");
  const long rss_start = bench_usage::rss_kib();
  bench_usage::reset_peak_rss();
  for (auto _ : state) {
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back([&] {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
        const std::string request = "GET /sparse.bin HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(request));
        std::vector<char> chunk(64 * 1024);
        std::uint64_t received = 0;
        boost::system::error_code ec;
        while (std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec)) received += n;
        if (received > static_cast<std::uint64_t>(kSparseSize)) ++whole;  // the head and the whole body
      });
    }
    for (auto& c : clients) c.join();
    if (whole != 3) state.SkipWithError("a client did not get the whole file");
  }
  state.counters["peak_rss_above_start_mib"] = static_cast<double>(bench_usage::peak_rss_kib() - rss_start) / 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * kSparseSize);
}

BENCHMARK(BM_PreviewGetWhileOthersHoldIdleConnections)
    ->Args({0, 0})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_PreviewThreeGetsOfA2GBFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
