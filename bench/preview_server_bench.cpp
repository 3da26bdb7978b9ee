// Requests per second of the preview server over keep-alive connections, one
// per client thread: a small page-sized file and a large asset.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "workspace/preview_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// A site with the two files, served for the whole run.
struct Site {
  fs::path root;
  std::shared_ptr<vorn::RunningPreview> server;
  Site() {
    std::string templ = (fs::temp_directory_path() / "vorn-preview-bench-XXXXXX").string();
    root = fs::canonical(::mkdtemp(templ.data()));
    std::ofstream(root / "small.js") << std::string(10 * 1024, 'a');
    std::ofstream(root / "large.js") << std::string(5 * 1024 * 1024, 'b');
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

void fetch_over_one_connection(benchmark::State& state, const std::string& path, std::size_t size) {
  Site& s = site();
  const std::string origin = s.server->origin();
  const std::string host = origin.substr(std::string("http://").size());
  const auto port = static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1)));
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

}  // namespace

BENCHMARK_MAIN();
