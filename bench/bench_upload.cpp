// POST /api/data/upload of 600,000 candles through the served application,
// beside import_candles of the same rows into another folder, in the same
// iterations. The upload adds the body read, the JSON parse and the request
// model to the import; `vs_import` is its time over the import's (the goal:
// at most 2).
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/json.h"
#include "foundation/server/state_db.h"
#include "app_bench.h"
#include "http/application.h"
#include "http/auth_layer.h"
#include "http/routes/system_routes.h"
#include "http/upload_record.h"
#include "market/candle_store.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace vexlo;
using namespace vexlo::http;

using bench::MEMBER;
// Two benchmarks use import_candles on the same rows as their yardstick. The first starts the
// application on its own thread and posts the JSON body to it over loopback, so it times the whole
// request; the second calls read_upload_record on an equal body in this process, without a server.
// Rows and body are built before the loops. Each iteration deletes the stored series with the
// timer paused, then times its two phases one after the other on a steady clock.
constexpr std::int64_t ROWS = 600'000;


// Runs the application on a background thread for as long as the object lives. The io_context is
// declared before the application that uses its executor, so it is destroyed after it.
struct Server {
  std::filesystem::path root;
  asio::io_context io;
  std::unique_ptr<Application> app;
  std::uint16_t port = 0;
  std::thread thread;

  Server() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexlo-bench-upload-XXXXXX").string();
    root = mkdtemp(pattern.data());
    ApplicationParts parts = bench::app_parts(root);
    app = std::make_unique<Application>(io.get_executor(), std::move(parts));
    // A promise cannot be copied, so the callback holds it through a shared pointer. That keeps
    // the lambda copyable and the promise alive for as long as the callback exists.
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto bound = listening->get_future();
    ServeOptions serve;
    serve.on_listening = [listening](std::uint16_t p) { listening->set_value(p); };
    // Spawned before the thread starts, so that io.run() finds work; with none it would return at
    // once.
    asio::co_spawn(io, app->serve(serve), asio::detached);
    thread = std::thread([this] { io.run(); });
    // Blocks until the callback reports the port, so a constructed Server is ready for
    // connections.
    port = bound.get();
  }
  // The order matters: the stop request lets io.run() finish, the join waits for that, and only
  // then is the application destroyed, when no thread can still be using it. The folder goes last.
  ~Server() {
    app->request_stop();
    thread.join();
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Json rows() {
  Json candles = Json::array();
  for (std::int64_t i = 0; i < ROWS; ++i) {
    // Prices repeat every 997 rows. Row 998 opens at 30,000.5 with high 30,003.75, low 29,997.75
    // and close 30,001, so the high and low always enclose the open and close.
    const double price = 30'000.0 + static_cast<double>(i % 997) * 0.5;
    candles.push_back(Json{{"time", 1'600'000'000'000 + i * 60'000},
                           {"open", price},
                           {"high", price + 3.25},
                           {"low", price - 2.75},
                           {"close", price + 0.5},
                           {"volume", 12.5 + static_cast<double>(i % 13)}});
  }
  return candles;
}

// Sends one blocking request on a new connection and returns the HTTP status. The local io_context
// is never run because only synchronous calls are used. Connection and transfer errors are thrown,
// not returned as a status.
int post(std::uint16_t port, const std::string& body) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/api/data/upload", 11};
  request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(bhttp::field::authorization, "Bearer " + std::string(MEMBER));
  request.set(bhttp::field::content_type, "application/json");
  request.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  bhttp::write(socket, request);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A response body over 1 MiB makes the read throw.
  parser.body_limit(1u << 20);
  bhttp::read(socket, buffer, parser);
  return static_cast<int>(parser.get().result_int());
}

void BM_UploadBesideImport(benchmark::State& state) {
  Server server;
  const Json candles = rows();
  const std::string body =
      write_json(Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1m"}, {"candles", candles}});
  market::CandleStore served(server.root / "data");
  market::CandleStore direct(server.root / "direct");
  double upload_seconds = 0;
  double import_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Without the deletes, later iterations would import over rows that are already stored and
    // measure different work from the first.
    served.delete_candles("bybit", "BTCUSDT", "1m");
    direct.delete_candles("bybit", "BTCUSDT", "1m");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (post(server.port, body) != 200) state.SkipWithError("upload refused");
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(direct.import_candles("bybit", "BTCUSDT", "1m", candles));
    const auto t2 = std::chrono::steady_clock::now();
    upload_seconds += std::chrono::duration<double>(t1 - t0).count();
    import_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  // The library's timer covers both phases together, so the ratio comes from the separate sums: 3
  // s of uploads and 2 s of imports give 1.5.
  state.counters["vs_import"] = import_seconds > 0 ? upload_seconds / import_seconds : 0;
  state.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
  state.SetItemsProcessed(state.iterations() * ROWS);
}
// A fixed count keeps the library from calling the function again to calibrate, which would
// rebuild the server and the body each time.
BENCHMARK(BM_UploadBesideImport)->Unit(benchmark::kMillisecond)->Iterations(3);

// The upload's own reading of the same body alone, beside the import: where the
// upload's added time goes once the body has arrived.
void BM_UploadReadBesideImport(benchmark::State& state) {
  const Json candles = rows();
  const std::string body =
      write_json(Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1m"}, {"candles", candles}});
  std::string pattern = (std::filesystem::temp_directory_path() / "vexlo-bench-upload-XXXXXX").string();
  const std::filesystem::path root = mkdtemp(pattern.data());
  market::CandleStore direct(root);
  double read_seconds = 0;
  double import_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    direct.delete_candles("bybit", "BTCUSDT", "1m");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // The record lives until the end of the iteration, so freeing it falls after t2 and counts in
    // neither phase.
    UploadRecord record = read_upload_record(body, 600'000);
    benchmark::DoNotOptimize(record);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(direct.import_candles("bybit", "BTCUSDT", "1m", candles));
    const auto t2 = std::chrono::steady_clock::now();
    read_seconds += std::chrono::duration<double>(t1 - t0).count();
    import_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  // Mean milliseconds per iteration: 1.5 s summed over 3 iterations gives 500.
  state.counters["read_ms"] = read_seconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["import_ms"] = import_seconds * 1e3 / static_cast<double>(state.iterations());
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_UploadReadBesideImport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
