// A sweep of 100 EMA-cross runs (fast 10 values x slow 10 values) over one
// market of 200,000 one-minute candles: each run in its own worker process
// with 1, 2 and 4 workers, beside the same 100 runs in this process, serially
// and without workers. Counters: runs/s; the speed-up is runs/s over the
// in-process figure.
//
// BM_OxleSweep*: the reference Oxle strategy (EMA cross, RSI filter, ATR stop)
// over 100,000 15-minute candles of the peers' recipe, 16 combinations of its
// two lengths, through run_sweep: in process (the worker's own engine called
// here), then each run in a worker process (the shipped vexlo) with 1 and 4 workers. Counters:
// wall seconds, CPU seconds of this process and its children, runs/s.
//
// BM_OxleSweepRunBesideWarm: that sweep with one worker and a job (so every run
// is checkpointed), beside the warm in-process run_oxle_backtest of the same
// runs over one PreparedCandles with lists as text, in one run. Counters, ms a
// run: through_worker_ms (the sweep's wall time over its runs), warm_ms and
// their ratio; the strategy diagnostics every Oxle run of a worker captures
// (diagnostics_ms: the warm run with the worker's capture factory less the
// bare one) and goal_ms = 3 x warm_ms + diagnostics_ms; the C loop's time over
// the same candles (c_ms).
// Phases, each timed alone over the sweep's own request and reply:
// child_start_ms (a child that answers at once), send_ms (the request into a
// pipe as the writer packs it), decode_ms (the child's strict_loads of it),
// run_ms (the child's engine call), result_text_ms (its answer written into a
// pipe), reply_read_ms (the parent's summary reading and freeing).
// From the sweep itself: worker_call_ms (the whole worker call),
// child_ready_ms (spawn to the child's readiness: start, request, decoding),
// child_elapsed_ms (spawn to both pipe threads joined), child_cpu_ms and
// parent_cpu_ms, checkpoint_ms, between_runs_ms (the parent's own work from
// one worker call to the next: rows, checkpoint), admission_ms and
// completion_ms (once per sweep: before the first call and after the last),
// parent_rows_ms (all of the sweep's wall time outside worker calls and
// checkpoints, over its runs). VEXLO_BENCH_WORKER names another build of the
// worker executable to run instead, for comparisons in one sitting.
#include <benchmark/benchmark.h>
#include <linux/limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <array>
#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <random>
#include <string>

#include <fcntl.h>

#include <thread>

#include "backtest/config.h"
#include "backtest/oxle/plain_candles.h"
#include "backtest/oxle/run_oxle_backtest.h"
#include "backtest/result.h"
#include "backtest/signal_backtest.h"
#include "backtest/signals.h"
#include "c_peer.h"
#include "foundation/machine_profile.h"
#include "foundation/settings.h"
#include "random_walk.h"
#include "runner/runner.h"
#include "runner/sweep.h"
#include "stand_in_candles.h"
#include "worker/capture/decision_capture.h"
#include "worker/capture/decision_receipts.h"
#include "worker/capture/strategy_diagnostics.h"
#include "worker/engine/backtest_worker.h"
#include "worker/engine/oxle_engine.h"
#include "worker/entries.h"
#include "worker/host/protocol.h"
#include "worker/host/transport.h"

namespace {

using vexlo::Json;
namespace fs = std::filesystem;
namespace runner = vexlo::runner;

constexpr std::int64_t CANDLES = 200'000;
constexpr std::int64_t MINUTE_MS = 60'000;
constexpr std::int64_t FIRST_MS = 1'600'000'000'000 / MINUTE_MS * MINUTE_MS;
constexpr int RUNS = 100;

const Json& candles() {
  static const Json rows = [] {
    const vexlo::bench::RandomWalk walk = vexlo::bench::random_walk(CANDLES);
    Json out = Json::array();
    for (std::int64_t i = 0; i < CANDLES; ++i) {
      out.push_back({{"time", FIRST_MS + i * MINUTE_MS}, {"open", walk.open[i]}, {"high", walk.high[i]},
                     {"low", walk.low[i]}, {"close", walk.close[i]}, {"volume", walk.volume[i]}});
    }
    return out;
  }();
  return rows;
}

class Root {
 public:
  Root() {
    std::random_device seed;
    path_ = fs::temp_directory_path() / ("vexlo-bench-sweep-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(seed()));
    fs::create_directories(path_);
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

vexlo::foundation::RuntimeSettings settings_for(const fs::path& root) {
  const std::map<std::string, std::string> env = {{"DATA_DIR", (root / "data").string()},
                                                  {"RESULTS_DIR", (root / "results").string()},
                                                  {"STATE_DIR", (root / "state").string()},
                                                  {"VEXLO_MAX_WORKERS", "4"}};
  return vexlo::foundation::settings_from(
      [env](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      vexlo::foundation::detect_machine_profile());
}

// The worker's own backtest, called in this process.
Json in_process_backtest(const Json& body, const vexlo::worker::BacktestWorkerOptions& options) {
  const vexlo::backtest::BacktestConfig cfg = vexlo::backtest::BacktestConfig::from_mapping(body.at("cfg"));
  const Json& rows = options.candles != nullptr ? *options.candles : body.at("candles");
  vexlo::backtest::Signals signals = vexlo::backtest::build_signals(rows, body.at("strategy"));
  Json answer = Json::object();
  answer["result"] =
      vexlo::backtest::to_json(vexlo::backtest::run_backtest(rows, cfg, signals.long_signals, signals.short_signals));
  answer["meta"] = std::move(signals.meta);
  return answer;
}

runner::SweepRequest hundred_runs(std::int64_t workers) {
  runner::SweepRequest request;
  request.space.exchanges = {"okx"};
  request.space.symbols = {"BTC-USDT"};
  request.space.bars = {"1m"};
  request.space.strategy = Json{{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}};
  request.space.config = Json{{"initialCapital", 10000}};
  Json fast = Json::array(), slow = Json::array();
  for (int i = 0; i < 10; ++i) {
    fast.push_back(3 + i);
    slow.push_back(30 + 5 * i);
  }
  request.space.param_ranges = Json{{"fast", fast}, {"slow", slow}};
  request.max_workers = workers;
  return request;
}

void run(benchmark::State& state, bool in_process) {
  const std::int64_t workers = state.range(0);
  Root root;
  runner::RunnerServices services = runner::default_services();
  services.load_history = [](const runner::HistoryRequest&) { return candles(); };
  services.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  if (in_process) services.run_backtest_worker = in_process_backtest;
  const runner::Runner r(settings_for(root.path()), services);
  std::int64_t completed = 0;
  std::int64_t used_workers = 0;
  for (auto _ : state) {
    const Json out = runner::run_sweep(r, hundred_runs(workers));
    completed += out["summary"]["completed"].get<std::int64_t>();
    used_workers = out["summary"]["workers"].get<std::int64_t>();
  }
  if (completed != RUNS * static_cast<std::int64_t>(state.iterations())) state.SkipWithError("runs failed");
  state.counters["runs_per_s"] = benchmark::Counter(static_cast<double>(completed), benchmark::Counter::kIsRate);
  state.counters["workers"] = static_cast<double>(used_workers);
}

void BM_SweepInProcess(benchmark::State& state) { run(state, true); }
void BM_SweepWorkers(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_SweepInProcess)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SweepWorkers)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr std::int64_t OXLE_CANDLES = 100'000;
constexpr std::int64_t QUARTER_MS = 900'000;

const char* const REFERENCE = R"(script(name='Reference', kind=strategy, version=2)
param fast_len = int(12, min=1)
param slow_len = int(26, min=2)
bar:
fast = ema(close, fast_len)
slow = ema(close, slow_len)
strength = rsi(close, 14)
range = atr(14)
trade(when=fast > slow and strength < 70, enter=long, stoploss=close - 2 * range)
trade(when=fast < slow, exit=long)
)";

const Json& peer_rows() {
  static const Json rows = [] {
    std::vector<double> cols[5];
    stand_in_candles(cols, static_cast<std::size_t>(OXLE_CANDLES));
    Json out = Json::array();
    for (std::size_t i = 0; i < cols[0].size(); ++i) {
      out.push_back({{"time", 1577836800000 + static_cast<std::int64_t>(i) * QUARTER_MS}, {"open", cols[0][i]},
                     {"high", cols[1][i]}, {"low", cols[2][i]}, {"close", cols[3][i]}, {"volume", cols[4][i]}});
    }
    return out;
  }();
  return rows;
}

// The child's Oxle engine, called in this process on the run's candles.
Json in_process_oxle(const Json& body, const vexlo::worker::BacktestWorkerOptions& options) {
  static const vexlo::worker::OxleEngines engines = vexlo::worker::oxle_driver_engines();
  const vexlo::backtest::BacktestConfig cfg = vexlo::backtest::BacktestConfig::from_mapping(body.at("cfg"));
  const Json& rows = options.candles != nullptr ? *options.candles : body.at("candles");
  vexlo::worker::OxleBacktestOutput out = engines.run_oxle_backtest(
      {.candles = rows, .cfg = cfg, .strategy = body.at("strategy"), .decision_start_index = 0, .finalize = true,
       .capture_visuals = false, .capture_inspection = false});
  Json answer = Json::object();
  answer["result"] = std::move(out.result);
  answer["meta"] = std::move(out.meta);
  return answer;
}

runner::SweepRequest sixteen_oxle_runs(std::int64_t workers) {
  runner::SweepRequest request;
  request.space.exchanges = {"okx"};
  request.space.symbols = {"BTC-USDT"};
  request.space.bars = {"15m"};
  request.space.strategy = Json{{"type", "oxle_v1"}, {"code", REFERENCE}};
  request.space.config = Json{{"initialCapital", 10000}, {"commissionPct", 0.06}};
  request.space.param_ranges = Json{{"fast_len", {9, 11, 12, 14}}, {"slow_len", {22, 26, 30, 34}}};
  request.max_workers = workers;
  return request;
}

double cpu_seconds(std::initializer_list<int> whose = {RUSAGE_SELF, RUSAGE_CHILDREN}) {
  double total = 0.0;
  for (const int who : whose) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  }
  return total;
}

void oxle_sweep(benchmark::State& state, bool in_process) {
  const std::int64_t workers = state.range(0);
  peer_rows();  // made before the clock starts, whichever benchmark runs first
  Root root;
  runner::RunnerServices services = runner::default_services();
  services.load_history = [](const runner::HistoryRequest&) { return peer_rows(); };
  services.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  services.prepare = [](const Json& strategy, const Json&, std::int64_t, const Json&, const fs::path&,
                        const std::shared_ptr<vexlo::worker::Cancellation>&, const runner::NativeProgress&) {
    return runner::PreparedStrategy{.strategy = strategy};
  };
  if (in_process) services.run_backtest_worker = in_process_oxle;
  const runner::Runner r(settings_for(root.path()), services);
  std::int64_t completed = 0;
  double wall = 0.0;
  double cpu = 0.0;
  std::string error;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const Json out = runner::run_sweep(r, sixteen_oxle_runs(workers));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += cpu_seconds() - cpu_before;
    completed += out["summary"]["completed"].get<std::int64_t>();
    if (!out["errors"].empty()) error = vexlo::write_json(out["errors"][0]);
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
  const auto n = static_cast<double>(state.iterations());
  state.counters["wall_s"] = wall / n;
  state.counters["cpu_s"] = cpu / n;
  state.counters["runs_per_s"] = static_cast<double>(completed) / wall;
}

void BM_OxleSweepInProcess(benchmark::State& state) { oxle_sweep(state, true); }
void BM_OxleSweepWorkers(benchmark::State& state) { oxle_sweep(state, false); }

BENCHMARK(BM_OxleSweepInProcess)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_OxleSweepWorkers)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A pipe whose reading end a thread drains until its end of file.
class DrainedPipe {
 public:
  DrainedPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_ = fds[0];
    write_ = fds[1];
    drain_ = std::thread([this] {
      std::vector<char> buffer(1 << 16);
      while (::read(read_, buffer.data(), buffer.size()) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    close_writing();
    drain_.join();
    ::close(read_);
  }
  DrainedPipe(const DrainedPipe&) = delete;
  DrainedPipe& operator=(const DrainedPipe&) = delete;
  int write_end() const { return write_; }
  // Hands the writing end over (to a channel that closes it).
  int release() {
    const int fd = write_;
    write_ = -1;
    return fd;
  }
  void close_writing() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::thread drain_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the sweep handed its worker for one run.
struct HandedRun {
  Json body;
  std::shared_ptr<const vexlo::worker::EncodedMember> encoded;
  std::string digest;
};

void BM_OxleSweepRunBesideWarm(benchmark::State& state) {
  namespace driver = vexlo::backtest::oxle_driver;
  namespace worker = vexlo::worker;
  static const worker::OxleEngines engines = worker::oxle_driver_engines();
  const Json& rows = peer_rows();
  Root root;
  std::vector<HandedRun> handed;
  double worker_calls = 0.0;
  double child_elapsed = 0.0;
  double child_ready = 0.0;
  double checkpoints = 0.0;
  // When each worker call began and ended, for the parent's own share.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> calls;
  runner::RunnerServices services = runner::default_services();
  services.load_history = [](const runner::HistoryRequest&) { return peer_rows(); };
  services.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  services.prepare = [](const Json& strategy, const Json&, std::int64_t, const Json&, const fs::path&,
                        const std::shared_ptr<worker::Cancellation>&, const runner::NativeProgress&) {
    return runner::PreparedStrategy{.strategy = strategy};
  };
  services.run_backtest_worker = [&](const Json& body, const worker::BacktestWorkerOptions& options) {
    handed.push_back({body, options.encoded_candles, options.candles_digest});
    worker::BacktestWorkerOptions observed = options;
    observed.observer = [&](const Json& metrics) {
      child_elapsed += metrics.value("elapsedSeconds", 0.0);
      child_ready += metrics.value("startupInputSeconds", 0.0);
    };
    const auto start = std::chrono::steady_clock::now();
    Json reply = worker::run_backtest_worker(body, observed);
    worker_calls += seconds_since(start);
    calls.emplace_back(start, std::chrono::steady_clock::now());
    return reply;
  };
  const auto record = services.record_sweep_checkpoint;
  services.record_sweep_checkpoint = [&](vexlo::foundation::StateDB& db, const std::string& job_id,
                                         const std::string& run_key, const std::string& status,
                                         std::optional<double> score, const Json& result, const Json& error) {
    const auto start = std::chrono::steady_clock::now();
    record(db, job_id, run_key, status, score, result, error);
    checkpoints += seconds_since(start);
  };
  const runner::Runner r(settings_for(root.path()), services);

  double sweep_wall = 0.0;
  double admission = 0.0;
  double between = 0.0;
  double completion = 0.0;
  double parent_cpu = 0.0;
  double children_cpu = 0.0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    runner::SweepRequest request = sixteen_oxle_runs(1);
    request.job_id = "bench-sweep-job";
    calls.clear();
    const double self_before = cpu_seconds({RUSAGE_SELF});
    const double children_before = cpu_seconds({RUSAGE_CHILDREN});
    const auto start = std::chrono::steady_clock::now();
    const Json out = runner::run_sweep(r, request);
    const auto end = std::chrono::steady_clock::now();
    parent_cpu += cpu_seconds({RUSAGE_SELF}) - self_before;
    children_cpu += cpu_seconds({RUSAGE_CHILDREN}) - children_before;
    sweep_wall += std::chrono::duration<double>(end - start).count();
    if (!calls.empty()) {
      admission += std::chrono::duration<double>(calls.front().first - start).count();
      completion += std::chrono::duration<double>(end - calls.back().second).count();
      for (std::size_t i = 1; i < calls.size(); ++i) {
        between += std::chrono::duration<double>(calls[i].first - calls[i - 1].second).count();
      }
    }
    if (!out["errors"].empty()) {
      state.SkipWithError(vexlo::write_json(out["errors"][0]).c_str());
      return;
    }
    runs += out["summary"]["completed"].get<std::int64_t>();
  }
  if (runs == 0 || handed.empty() || !handed.front().encoded) {
    state.SkipWithError("the sweep handed no encoded candles to its worker");
    return;
  }
  const auto per_run = [&](double total) { return total * 1e3 / static_cast<double>(runs); };

  // The same runs warm in process: one PreparedCandles, lists as text, bare
  // and with the worker's capture factory.
  const driver::PreparedCandles prepared(std::shared_ptr<const Json>(std::shared_ptr<void>(), &rows));
  const driver::OxleRunServices bare{};
  const driver::OxleRunServices captured{
      .captures = std::make_shared<const worker::RunCaptureFactory>(&worker::compiled_manifest)};
  const auto warm = [&](const driver::OxleRunServices& with) {
    double total = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
      total = 0.0;
      for (const HandedRun& run : handed) {
        const vexlo::backtest::BacktestConfig cfg = vexlo::backtest::BacktestConfig::from_mapping(run.body.at("cfg"));
        driver::OxleBacktestArgs args{.cfg = cfg, .strategy = run.body.at("strategy")};
        args.lists_as_text = true;
        const auto start = std::chrono::steady_clock::now();
        driver::OxleBacktestOutcome outcome = driver::run_oxle_backtest(prepared, args, with);
        benchmark::DoNotOptimize(outcome.result);
        total += seconds_since(start);
      }
    }
    return total * 1e3 / static_cast<double>(handed.size());
  };
  const double warm_ms = warm(bare);
  const double captured_ms = warm(captured);
  const double diagnostics_ms = std::max(0.0, captured_ms - warm_ms);

  // The phases alone, over the first run's request and reply.
  const HandedRun& first = handed.front();
  std::string request_text;
  auto append = [&request_text](std::string_view piece) { request_text.append(piece); };
  worker::json_parts_with(first.body, *first.encoded, append);
  const int repeats = 8;
  double send = 0.0, decode = 0.0, run_call = 0.0, result_text = 0.0, reply_read = 0.0, child_start = 0.0;
  std::string reply_text;
  for (int k = 0; k < repeats; ++k) {
    {
      DrainedPipe pipe;
      const auto start = std::chrono::steady_clock::now();
      std::string pending;
      pending.reserve(worker::PACKET_BYTES);
      auto piece = [&](std::string_view bytes) {
        if (pending.size() + bytes.size() > worker::PACKET_BYTES) {
          worker::write_frame(pipe.write_end(), worker::FRAME_DATA, pending);
          pending.clear();
        }
        pending.append(bytes);
      };
      worker::json_parts_with(first.body, *first.encoded, piece);
      if (!pending.empty()) worker::write_frame(pipe.write_end(), worker::FRAME_DATA, pending);
      worker::write_frame(pipe.write_end(), worker::FRAME_END, {});
      pipe.close_writing();
      send += seconds_since(start);
    }
    auto start = std::chrono::steady_clock::now();
    Json request = worker::strict_loads(request_text);
    decode += seconds_since(start);
    const vexlo::backtest::BacktestConfig cfg = vexlo::backtest::BacktestConfig::from_mapping(request.at("cfg"));
    start = std::chrono::steady_clock::now();
    worker::OxleBacktestOutput out = engines.run_oxle_backtest({.candles = request.at("candles"),
                                                                .cfg = cfg,
                                                                .strategy = request.at("strategy"),
                                                                .lists_as_text = true,
                                                                .candles_digest = &first.digest});
    run_call += seconds_since(start);
    {
      DrainedPipe pipe;
      start = std::chrono::steady_clock::now();
      Json answer = Json::object();
      answer["result"] = std::move(out.result);
      answer["meta"] = std::move(out.meta);
      answer = worker::fit_inspection_transport(std::move(answer), worker::BACKTEST_OUTPUT_BYTES);
      worker::ResultChannel channel(pipe.release());
      worker::send_worker_result(channel, answer, worker::BACKTEST_OUTPUT_BYTES);
      channel.close();
      result_text += seconds_since(start);
      if (reply_text.empty()) reply_text = vexlo::write_json(answer, vexlo::JsonWriteOptions{.ensure_ascii = true});
    }
    constexpr std::array<std::string_view, 3> LISTS = {"trades", "equity", "panels"};
    start = std::chrono::steady_clock::now();
    std::optional<Json> summary = worker::reply_summary_loads(reply_text, LISTS);
    if (summary) worker::free_flat_lists(std::move(*summary));
    reply_read += seconds_since(start);
    if (!summary) state.SkipWithError("the reply was left to the general reader");
    start = std::chrono::steady_clock::now();
    try {
      worker::BacktestWorkerOptions quick;
      quick.worker = "no-such-entry";
      worker::run_backtest_worker(Json::object(), quick);
    } catch (const std::exception&) {
      // The child's answer at once: an unknown entry.
    }
    child_start += seconds_since(start);
  }
  const auto phase = [&](double total) { return total * 1e3 / repeats; };

  std::vector<vexlo::bench::PeerCandle> peer;
  for (const Json& row : rows) {
    peer.push_back({row["time"].get<std::int64_t>(), row["open"].get<double>(), row["high"].get<double>(),
                    row["low"].get<double>(), row["close"].get<double>(), row["volume"].get<double>()});
  }
  const double c_seconds = vexlo::bench::peer_seconds(peer, "C strategy loop:");

  const double through = per_run(sweep_wall);
  state.counters["through_worker_ms"] = through;
  state.counters["warm_ms"] = warm_ms;
  state.counters["ratio"] = through / warm_ms;
  state.counters["diagnostics_ms"] = diagnostics_ms;
  state.counters["goal_ms"] = 3.0 * warm_ms + diagnostics_ms;
  if (c_seconds > 0.0) state.counters["c_ms"] = c_seconds * 1e3;
  state.counters["worker_call_ms"] = per_run(worker_calls);
  state.counters["child_elapsed_ms"] = per_run(child_elapsed);
  state.counters["child_ready_ms"] = per_run(child_ready);
  state.counters["child_cpu_ms"] = per_run(children_cpu);
  state.counters["parent_cpu_ms"] = per_run(parent_cpu);
  state.counters["checkpoint_ms"] = per_run(checkpoints);
  state.counters["parent_rows_ms"] = per_run(sweep_wall - worker_calls - checkpoints);
  const auto n = static_cast<double>(state.iterations());
  state.counters["admission_ms"] = admission * 1e3 / n;
  state.counters["between_runs_ms"] = between * 1e3 / static_cast<double>(std::max<std::int64_t>(1, runs - 1));
  state.counters["completion_ms"] = completion * 1e3 / n;
  state.counters["child_start_ms"] = phase(child_start);
  state.counters["send_ms"] = phase(send);
  state.counters["decode_ms"] = phase(decode);
  state.counters["run_ms"] = phase(run_call);
  state.counters["result_text_ms"] = phase(result_text);
  state.counters["reply_read_ms"] = phase(reply_read);
  state.counters["request_mib"] = static_cast<double>(request_text.size()) / (1 << 20);
  state.counters["reply_mib"] = static_cast<double>(reply_text.size()) / (1 << 20);
}
BENCHMARK(BM_OxleSweepRunBesideWarm)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What each worker child of that sweep does first: the decoding of its request
// text (the 100,000 candle rows as the parent writes them, and the rest of the
// body). Items: candle rows per second.
void BM_OxleRequestDecode(benchmark::State& state) {
  Json body = Json::object();
  body["candles"] = peer_rows();
  body["cfg"] = Json{{"initial_capital", 10000.0}, {"commission_pct", 0.06}};
  body["strategy"] = Json{{"type", "oxle_v1"}, {"code", REFERENCE}};
  body["captureVisuals"] = false;
  body["decisionStartIndex"] = 0;
  std::string text;
  auto append = [&text](std::string_view piece) { text.append(piece); };
  vexlo::worker::json_parts(body, append);
  for (auto _ : state) {
    Json request = vexlo::worker::strict_loads(text);
    benchmark::DoNotOptimize(request);
    // A child keeps its request to the end of the process: no freeing is counted.
    state.PauseTiming();
    request = Json();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * OXLE_CANDLES);
  state.counters["text_mib"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_OxleRequestDecode)->Unit(benchmark::kMillisecond);

// What the sweep's parent does with each run's reply: the text of one run of
// that sweep read with its trades, equity and panels kept as their lengths.
// Items: replies per second.
void BM_OxleReplySummary(benchmark::State& state) {
  static const std::string text = [] {
    const Json cfg = {{"initial_capital", 10000.0}, {"commission_pct", 0.06}, {"slippage_pct", 0.0},
                      {"max_leverage", nullptr}, {"maintenance_margin_pct", nullptr},
                      {"size_type", "percent_equity"}, {"size_value", 100.0}, {"tp_pct", nullptr},
                      {"sl_pct", nullptr}, {"long_tp_pct", nullptr}, {"long_sl_pct", nullptr},
                      {"short_tp_pct", nullptr}, {"short_sl_pct", nullptr}, {"stop_tp_policy", "sl_first"},
                      {"tp_gap_policy", "limit"}, {"pyramiding_enabled", false}, {"pyramiding_max_entries", 1},
                      {"reverse_enabled", false}, {"hedging_enabled", false}, {"fee_discount_pct", 0.0},
                      {"execution_model", "next_open"}};
    const Json body = Json{{"cfg", cfg}, {"strategy", Json{{"type", "oxle_v1"}, {"code", REFERENCE}}}};
    vexlo::worker::BacktestWorkerOptions options;
    options.candles = &peer_rows();
    return vexlo::write_json(in_process_oxle(body, options), vexlo::JsonWriteOptions{.ensure_ascii = true});
  }();
  constexpr std::array<std::string_view, 3> LISTS = {"trades", "equity", "panels"};
  for (auto _ : state) {
    std::optional<Json> reply = vexlo::worker::reply_summary_loads(text, LISTS);
    if (!reply) state.SkipWithError("the reply was left to the general reader");
    benchmark::DoNotOptimize(reply);
    // Freed as the sweep frees a run's result.
    if (reply) vexlo::worker::free_flat_lists(std::move(*reply));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["text_mib"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_OxleReplySummary)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (vexlo::worker::is_worker_invocation(argc, argv)) {
    return vexlo::worker::worker_main(argc, argv, vexlo::worker::standard_entries(vexlo::worker::OxleEngines{}));
  }
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  // The shipped executable as the child, as the served application runs it (or
  // VEXLO_BENCH_WORKER, another build to compare with, vexlo_worker say); this
  // program's own worker mode (no Oxle driver) where neither exists.
  fs::path child = VEXLO_EXECUTABLE;
  if (const char* other = std::getenv("VEXLO_BENCH_WORKER")) child = other;
  vexlo::worker::configure_worker_host({.executable = fs::exists(child) ? child.string() : std::string(self)});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
