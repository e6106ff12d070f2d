// POST /api/backtest/run through the whole application beside the bare engine
// over the same candles, in the same run: the HTTP server with its layers, a
// signed-in session ticket, the real worker child (the shipped vexlo, as the
// served application starts it) and a stored 15-minute dataset of the peers' recipe, for the
// reference strategy (EMA 12/26, RSI 14 < 70, 2 x ATR stop, next-open fills,
// 0.06 % fee). Argument: the candle count (2,000, 10,000, 50,000, 200,000).
// BM_ReplayPushThroughRoute (below): a visual replay push through its route
// at 1,000 and 10,000 committed bars. BM_SnapshotGzipLevel (below): the research
// snapshot's packing at each zlib level.
//
// Each iteration makes one route call (the client asks for gzip, as a
// browser does) and one cold run_oxle_backtest over the stored rows as the
// store gives them. Counters (best of the iterations, ms):
//   route_ms       the route call, request to the last byte of the answer
//   cold_ms        run_oxle_backtest cold, in process
//   pack_ms        the inspection payload's level-6 zlib stream, timed alone
//                  over the payload the route's answer carries
//   over_floor     route_ms / (cold_ms + pack_ms)  (the goal: at most 3)
//   over_cold_ms   route_ms - cold_ms  (the goal at 2,000: at most 100)
// and the route's phases, from the iteration with the best route time:
//   p_load_ms      the stored history read (the runner's load service)
//   p_prepare_ms   native-timeframe preparation
//   p_child_start_ms  the child's start and its request's crossing (to readiness)
//   p_child_run_ms    the rest of the child's life: the run, its capture and records
//   p_reply_ms     the reply's reading after the child's end
//   p_snapshot_ms  the research snapshot (digests and its gzip file)
// and, timed alone here over the same records after the call:
//   t_checks_ms    the request model and the strategy check (the route skips
//                  the check's compile for a strategy that passed it before)
//   t_receipt_ms   the quality receipt over the run candles
//   t_file_ms      the result file's write (the runner's atomic writer)
//   t_text_ms      the answer's text
//   t_gzip_ms      the answer's gzip (the route sends it unpacked)
//   x_tree_digest_ms  the run candles' data digest from their tree, which the
//                  receipt, the snapshot and the inspection each wrote before;
//                  x_fresh_digest_ms the one digest a run now writes from the
//                  typed candles, x_kept_digest_ms that of candles seen before
//   x_chart_ms     the stored history's check as the chart with its digest,
//                  beside x_checked_rows_ms, the check alone that loading now makes
//   p_other_ms     route_ms less every phase above that the route pays
//                  (the check's compile and the gzip excepted)
//   p_cpu_server_ms, p_cpu_child_ms  CPU time of the server (this process,
//                  the in-process cold run excluded) and of the worker child
//                  for the call; p_load_cpu_ms, p_snapshot_cpu_ms likewise
//                  for those phases (thread CPU), figures a loaded machine
//                  moves less than wall time
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app_bench.h"
#include "auth/auth.h"
#include "backtest/oxle/run_oxle_backtest.h"
#include "common/canonical.h"
#include "foundation/request_models.h"
#include "foundation/server/base64.h"
#include "foundation/server/session_tickets.h"
#include "foundation/server/state_db.h"
#include "http/application.h"
#include "http/auth_layer.h"
#include "http/layers.h"
#include "http/routes/local_oxle.h"
#include "market/candle_store.h"
#include "market/receipts/quality_receipt.h"
#include "market/snapshots/research_chart.h"
#include "oxle/placeholder_services.h"
#include "oxle_reference.h"
#include "replay/replay_store.h"
#include "replay/visual_replay.h"
#include "runner/candle_digests.h"
#include "runner/runner.h"
#include "stand_in_candles.h"
#include "worker/engine/backtest_worker.h"
#include "worker/engine/compile_worker.h"
#include "worker/host/host.h"
#include "replay_bench.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace vexlo;
using Clock = std::chrono::steady_clock;

constexpr std::string_view MEMBER = "bench-route-member-token";
constexpr std::int64_t FIRST_MS = 1'577'836'800'000;  // 2020-01-01
constexpr std::int64_t BAR_MS = 900'000;
constexpr const char* EXCHANGE = "okx";
constexpr const char* BAR = "15m";

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double cpu_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds of the children this process has reaped.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The phases the runner's services see, for the call under way.
struct Phases {
  std::mutex lock;
  std::map<std::string, double> seconds;
  void add(const std::string& name, double value) {
    std::lock_guard guard(lock);
    seconds[name] += value;
  }
  std::map<std::string, double> take() {
    std::lock_guard guard(lock);
    return std::exchange(seconds, {});
  }
};
Phases& phases() {
  static Phases instance;
  return instance;
}

// The runner's default services, each that a run calls timed.
runner::RunnerServices timed_services() {
  runner::RunnerServices services = runner::default_services();
  services.load_history = [load = services.load_history](const runner::HistoryRequest& request) {
    const auto start = Clock::now();
    const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    runner::StoredHistory history = load(request);
    phases().add("load", since(start));
    phases().add("load_cpu", cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu);
    return history;
  };
  services.prepare = [prepare = services.prepare](const Json& strategy, const Json& candles, std::int64_t bar_ms,
                                                  const Json& identity, const fs::path& store,
                                                  const std::shared_ptr<worker::Cancellation>& cancel,
                                                  const runner::NativeProgress& progress) {
    const auto start = Clock::now();
    runner::PreparedStrategy prepared = prepare(strategy, candles, bar_ms, identity, store, cancel, progress);
    phases().add("prepare", since(start));
    return prepared;
  };
  services.run_backtest_worker = [run = services.run_backtest_worker](const Json& body,
                                                                      const worker::BacktestWorkerOptions& options) {
    worker::BacktestWorkerOptions timed = options;
    double child_total = 0;
    timed.observer = [&child_total, outer = options.observer](const Json& metrics) {
      const double startup = metrics.value("startupInputSeconds", 0.0);
      const double elapsed = metrics.value("elapsedSeconds", 0.0);
      phases().add("child_start", startup);
      phases().add("child_run", elapsed - startup);
      child_total = metrics.value("totalSeconds", elapsed);
      if (outer) outer(metrics);
    };
    const auto start = Clock::now();
    Json reply = run(body, timed);
    phases().add("reply", since(start) - child_total);
    return reply;
  };
  services.save_snapshot = [save = services.save_snapshot](const fs::path& results, const std::string& filename,
                                                          const Json& result, const Json& candles,
                                                          const std::string& candles_digest) {
    const auto start = Clock::now();
    const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    Json reference = save(results, filename, result, candles, candles_digest);
    phases().add("snapshot", since(start));
    phases().add("snapshot_cpu", cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu);
    return reference;
  };
  return services;
}

std::vector<market::Candle> peer_candles(std::int64_t count) {
  std::vector<double> cols[5];
  stand_in_candles(cols, static_cast<std::size_t>(count));
  std::vector<market::Candle> out;
  out.reserve(cols[0].size());
  for (std::size_t i = 0; i < cols[0].size(); ++i) {
    out.push_back({.time = FIRST_MS + static_cast<std::int64_t>(i) * BAR_MS, .open = cols[0][i], .high = cols[1][i],
                   .low = cols[2][i], .close = cols[3][i], .volume = cols[4][i], .provider_high = std::nullopt,
                   .provider_low = std::nullopt});
  }
  return out;
}

std::string symbol_for(std::int64_t candles) { return "B" + std::to_string(candles / 1000) + "K-USDT"; }

// The application on one loop thread, with a dataset per candle count.
struct Server {
  fs::path root;
  asio::io_context io;
  std::unique_ptr<http::Application> app;
  std::uint16_t port = 0;
  std::string ticket;
  std::thread thread;

  Server() {
    std::string pattern = (fs::temp_directory_path() / "vexlo-bench-route-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    http::ApplicationParts parts = bench::app_parts(root);
    const foundation::RuntimeSettings settings = *parts.settings;
    // The link over the state database, so the ticket is checked as a signed-in one is.
    bench::use_signed_in_link(parts);
    // The local replay routes, as the server child has them (no public market side).
    parts.local_oxle_api = [](http::Application& a) { return http::make_local_oxle_api(a, {}); };
    parts.runner = [](http::Application& a) {
      return std::make_unique<runner::Runner>(a.settings(), timed_services());
    };
    for (const std::int64_t count : {2'000, 10'000, 50'000, 200'000}) {
      const std::vector<market::Candle> candles = peer_candles(count);
      market::CandleStore(settings.data_dir).save_candles(EXCHANGE, symbol_for(count), BAR, candles);
    }
    app = std::make_unique<http::Application>(io.get_executor(), std::move(parts));
    ticket = bench::sign_in(*app, MEMBER);
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto bound = listening->get_future();
    http::ServeOptions serve;
    serve.on_listening = [listening](std::uint16_t p) { listening->set_value(p); };
    asio::co_spawn(io, app->serve(serve), asio::detached);
    thread = std::thread([this] { io.run(); });
    port = bound.get();
  }
  ~Server() {
    app->request_stop();
    thread.join();
    app.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Server& server() {
  static Server instance;
  return instance;
}

Json request_body(std::int64_t candles) {
  return Json{{"exchange", EXCHANGE},
              {"symbol", symbol_for(candles)},
              {"bar", BAR},
              {"strategy", {{"type", "oxle_v1"}, {"code", bench::REFERENCE_STRATEGY}}},
              {"initialCapital", 10000.0},
              {"commissionPct", 0.06},
              {"slippagePct", 0.0},
              {"reverseEnabled", false},
              {"size", {{"type", "percent_equity"}, {"value", 100.0}}},
              {"executionModel", "next_open"}};
}

struct Answer {
  unsigned status = 0;
  std::string body;  // as sent
  bool gzipped = false;
};

Answer post(std::uint16_t port, const std::string& target, const std::string& token, const std::string& body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.socket().set_option(tcp::no_delay(true));
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, target, 11};
  request.set(bhttp::field::host, "127.0.0.1");
  request.set(bhttp::field::authorization, "Bearer " + token);
  request.set(bhttp::field::content_type, "application/json");
  request.set(bhttp::field::accept_encoding, "gzip, deflate");
  request.body() = body;
  request.prepare_payload();
  bhttp::write(stream, request);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  bhttp::read(stream, buffer, parser);
  Answer answer;
  answer.status = parser.get().result_int();
  answer.gzipped = parser.get()[bhttp::field::content_encoding] == "gzip";
  answer.body = std::move(parser.get().body());
  return answer;
}

// zlib or gzip data inflated whole.
std::string inflate_all(std::string_view packed, int window_bits) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) throw std::runtime_error("inflate unavailable");
  std::string out;
  std::string chunk(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("inflate failed");
    }
    out.append(chunk.data(), chunk.size() - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// The inspection payload's level-6 zlib stream over its raw text, timed alone.
double pack_seconds(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  const auto start = Clock::now();
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  return since(start);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_BacktestRouteBesideEngine(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  Server& s = server();
  http::Application& app = *s.app;
  const runner::Runner& runs = app.runner();
  const Json body = request_body(count);
  const std::string body_text = write_json(body);

  // The stored rows as the store gives them, for the in-process run.
  const Json params = foundation::BacktestRunRequest::from_json(body).to_runner_params("next_open");
  const runner::LoadedCandles loaded = runs.load_run_candles(EXCHANGE, symbol_for(count), BAR);
  if (loaded.error) {
    state.SkipWithError(loaded.error->c_str());
    return;
  }
  phases().take();
  const Json& rows = loaded.candles;
  const backtest::BacktestConfig cfg = runs.build_cfg(params["config"]);
  bench::install_pass_through_rules();
  const Json strategy{{"type", "oxle_v1"}, {"code", bench::REFERENCE_STRATEGY}};
  const backtest::oxle_driver::OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};

  double best_route = 1e300;
  double best_cold = 1e300;
  std::map<std::string, double> best_phases;
  Answer last;
  for (auto _ : state) {
    phases().take();
    auto start = Clock::now();
    const double server_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double child_cpu = children_cpu_seconds();
    Answer answer = post(s.port, "/api/backtest/run", s.ticket, body_text);
    const double route = since(start);
    std::map<std::string, double> seen = phases().take();
    // The answer's record is freed on the pool after it is sent; that is the server's work too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen["cpu_server"] = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - server_cpu;
    seen["cpu_child"] = children_cpu_seconds() - child_cpu;
    if (answer.status != 200) {
      state.SkipWithError(("the route answered " + std::to_string(answer.status) + ": " +
                           (answer.gzipped ? inflate_all(answer.body, 15 + 32) : answer.body).substr(0, 300))
                              .c_str());
      return;
    }
    if (route < best_route) {
      best_route = route;
      best_phases = std::move(seen);
    }
    last = std::move(answer);
    start = Clock::now();
    {
      const auto out = backtest::oxle_driver::run_oxle_backtest(rows, args);
      benchmark::DoNotOptimize(out.result["metrics"]["finalEquity"]);
    }
    best_cold = std::min(best_cold, since(start));
  }

  // The pieces timed alone over what the last call made.
  const std::string text = last.gzipped ? inflate_all(last.body, 15 + 32) : last.body;
  const Json answer = parse_json(text);
  const Json& result = answer.at("result");
  double pack = 0.0;
  if (result.contains("oxleInspection") && result["oxleInspection"].value("status", "") == "ready") {
    const std::optional<std::string> packed = foundation::base64_decode(result["oxleInspection"]["payload"].get<std::string>());
    if (packed) {
      const std::string raw = inflate_all(*packed, 15);
      pack = pack_seconds(raw);
      state.counters["inspection_raw_mb"] = static_cast<double>(raw.size()) / 1e6;
      state.counters["inspection_packed_mb"] = static_cast<double>(packed->size()) / 1e6;
      // 1 where the executed-condition trace stayed in the payload, 0 where its omission stands there.
      const Json payload = parse_json(raw);
      state.counters["trace_kept"] =
          payload.contains("conditionTrace") && payload["conditionTrace"].value("status", "") != "unavailable" ? 1 : 0;
    }
  }
  auto start = Clock::now();
  {
    const foundation::BacktestRunRequest checked = foundation::BacktestRunRequest::from_json(body);
    benchmark::DoNotOptimize(worker::require_backtest_strategy(checked.strategy()));
  }
  const double checks = since(start);
  market::ReceiptOptions receipt;
  receipt.exchange = EXCHANGE;
  receipt.symbol = symbol_for(count);
  receipt.bar = BAR;
  start = Clock::now();
  benchmark::DoNotOptimize(market::quality_receipt(rows, receipt));
  const double receipt_seconds = since(start);
  // What a run no longer does, timed beside what it does now, on the same rows:
  // the candles' data digest written from their tree (once each by the receipt,
  // the snapshot and the inspection, before), and the stored history's check
  // with its chart, digest and copies beside the check alone.
  start = Clock::now();
  benchmark::DoNotOptimize(digest(rows));
  const double tree_digest = since(start);
  start = Clock::now();
  {
    runner::CandleDigests digests;
    benchmark::DoNotOptimize(digests.begin(rows).take());
  }
  const double fresh_digest = since(start);
  runner::CandleDigests kept;
  kept.begin(rows).take();
  start = Clock::now();
  benchmark::DoNotOptimize(kept.begin(rows).take());
  const double kept_digest = since(start);
  start = Clock::now();
  benchmark::DoNotOptimize(market::snapshots::market_chart(EXCHANGE, symbol_for(count), BAR, rows));
  const double chart_seconds = since(start);
  Json copied = rows;
  start = Clock::now();
  benchmark::DoNotOptimize(market::snapshots::checked_market_rows(EXCHANGE, symbol_for(count), BAR, std::move(copied)));
  const double checked_seconds = since(start);
  const std::string file = result.at("file").get<std::string>();
  const Json document = parse_json(read_text(runs.results_dir() / file));
  start = Clock::now();
  runs.write_json_atomic(s.root / "scratch" / file, document);
  const double file_seconds = since(start);
  start = Clock::now();
  const std::string again = write_json(answer);
  const double text_seconds = since(start);
  start = Clock::now();
  benchmark::DoNotOptimize(http::gzip_compress(again));
  const double gzip_seconds = since(start);

  auto& c = state.counters;
  c["route_ms"] = best_route * 1e3;
  c["cold_ms"] = best_cold * 1e3;
  c["pack_ms"] = pack * 1e3;
  c["over_floor"] = best_route / (best_cold + pack);
  c["over_cold_ms"] = (best_route - best_cold) * 1e3;
  c["answer_mb"] = static_cast<double>(text.size()) / 1e6;
  c["sent_mb"] = static_cast<double>(last.body.size()) / 1e6;
  double named = 0;
  for (const auto& [name, seconds] : best_phases) {
    c["p_" + name + "_ms"] = seconds * 1e3;
    if (!name.ends_with("cpu") && !name.starts_with("cpu")) named += seconds;
  }
  c["t_checks_ms"] = checks * 1e3;
  c["t_receipt_ms"] = receipt_seconds * 1e3;
  c["x_tree_digest_ms"] = tree_digest * 1e3;
  c["x_fresh_digest_ms"] = fresh_digest * 1e3;
  c["x_kept_digest_ms"] = kept_digest * 1e3;
  c["x_chart_ms"] = chart_seconds * 1e3;
  c["x_checked_rows_ms"] = checked_seconds * 1e3;
  c["t_file_ms"] = file_seconds * 1e3;
  c["t_text_ms"] = text_seconds * 1e3;
  c["t_gzip_ms"] = gzip_seconds * 1e3;
  named += receipt_seconds + file_seconds + text_seconds;
  c["p_other_ms"] = (best_route - named) * 1e3;
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_BacktestRouteBesideEngine)
    ->Arg(2'000)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// A visual replay push through its route (POST
// /api/oxle/replay/sessions/{id}/events, one worker child per command) into a
// session whose store already holds 10,000 committed one-minute bars: the
// stored revision written as that many durable pushes leave it, without
// paying for them. Counters: push_ms (best and median of the pushes).
constexpr std::int64_t MINUTE_MS = 60'000;
constexpr std::int64_t REPLAY_BARS = 10'000;
constexpr const char* REPLAY_SCRIPT = R"(script(name='Route Replay', overlay=true, version=2)
param fast = int(12)
param slow = int(26)
bar:
f = ema(close, fast)
s = ema(close, slow)
r = rsi(close, 14)
basis = sma(close, 20)
range = atr(14)
draw(type=line, series=f)
draw(type=line, series=s)
draw(type=line, series=basis)
)";

std::string replay_uuid(std::uint64_t n, char group = '8') {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012llx", static_cast<unsigned long long>(n & 0xffffffffffffULL));
  return std::string("00000000-0000-4000-") + group + "000-" + tail;
}

std::vector<Json> replay_walk(std::int64_t n) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> step(0.0, 0.5);
  double price = 100.0;
  std::vector<Json> out;
  for (std::int64_t i = 0; i < n; ++i) {
    const double open = price;
    price = std::max(1.0, price + step(rng));
    out.push_back(Json{{"time", i * MINUTE_MS}, {"open", open}, {"high", std::max(open, price) + 0.25},
                       {"low", std::min(open, price) - 0.25}, {"close", price},
                       {"volume", 100.0 + static_cast<double>(i % 17)}, {"final", true}});
  }
  return out;
}

void BM_ReplayPushThroughRoute(benchmark::State& state) {
  Server& s = server();
  oxle::install_placeholder_services();
  const fs::path root = s.app->settings().state_dir / "oxle-replay";
  // One session per bar count: a seeded session's revision starts at 0.
  const std::int64_t bars = state.range(0);
  const std::string session_id = replay_uuid(static_cast<std::uint64_t>(bars), '9');
  const std::vector<Json> candles = replay_walk(bars + 1000);
  bench::seed_committed_session(root, session_id, replay_uuid(0), REPLAY_SCRIPT, MINUTE_MS, candles, bars);
  std::int64_t revision = 0;
  std::vector<double> pushes;
  for (auto _ : state) {
    const std::int64_t bar = bars + revision;
    const Json body{{"operationId", replay_uuid(static_cast<std::uint64_t>(revision + 1))},
                    {"expectedRevision", revision},
                    {"sequence", bar},
                    {"candle", candles[static_cast<std::size_t>(bar)]}};
    const auto start = Clock::now();
    const Answer answer =
        post(s.port, "/api/oxle/replay/sessions/" + session_id + "/events", s.ticket, write_json(body));
    pushes.push_back(since(start));
    if (answer.status != 200) {
      state.SkipWithError(("the push answered " + std::to_string(answer.status) + ": " +
                           (answer.gzipped ? inflate_all(answer.body, 15 + 32) : answer.body).substr(0, 300))
                              .c_str());
      return;
    }
    ++revision;
  }
  std::sort(pushes.begin(), pushes.end());
  state.counters["push_best_ms"] = pushes.front() * 1e3;
  state.counters["push_median_ms"] = pushes[pushes.size() / 2] * 1e3;
  state.counters["committed_bars"] = static_cast<double>(bars);
}
BENCHMARK(BM_ReplayPushThroughRoute)->Arg(1'000)->Arg(REPLAY_BARS)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

// The research snapshot's packing at zlib levels 1 to 6 over the snapshot text
// of the 50,000-candle dataset. Counters: best pack_ms, text_mb, packed_mb.
void BM_SnapshotGzipLevel(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  Json candles = Json::array();
  for (const market::Candle& c : peer_candles(50'000)) {
    candles.push_back(Json{{"time", c.time}, {"open", c.open}, {"high", c.high}, {"low", c.low}, {"close", c.close},
                           {"volume", c.volume}});
  }
  const Json reference = {{"version", 1}, {"candlesSha256", std::string(64, 'c')}, {"resultSha256", std::string(64, 'r')}};
  const std::string text = write_json(Json{{"reference", reference}, {"candles", std::move(candles)}});
  double best = 1e300;
  std::size_t packed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string bytes = market::snapshots::gzip_text(text, level);
    best = std::min(best, since(start));
    packed = bytes.size();
  }
  state.counters["pack_ms"] = best * 1e3;
  state.counters["text_mb"] = static_cast<double>(text.size()) / 1e6;
  state.counters["packed_mb"] = static_cast<double>(packed) / 1e6;
}
BENCHMARK(BM_SnapshotGzipLevel)->DenseRange(1, 6)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The shipped executable as the worker child, as the served application runs
  // it (VEXLO_BENCH_WORKER: another executable in its place, such as
  // vexlo_worker or a wrapper that records the child's pipes).
  const char* other = std::getenv("VEXLO_BENCH_WORKER");
  const fs::path child = other ? fs::path(other) : fs::path(VEXLO_EXECUTABLE);
  if (!fs::exists(child)) {
    std::fprintf(stderr, "the worker child %s is not built\n", child.c_str());
    return 1;
  }
  worker::configure_worker_host({.executable = child.string()});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
