// The run routes end to end over the served application and real worker
// processes: inline backtests over saved candles, sweeps streamed, cancelled
// and resumed through the routes, the job routes, and the saved results.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include "app_fixture.h"
#include "foundation/server/job_manager.h"
#include "http/routes/run_routes.h"
#include "market/candle_store.h"
#include "runner/runner.h"
#include "worker/engine/backtest_worker.h"
#include "worker/host/host.h"
#include "worker/studies/inline_evaluations.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t RUN_ROUTES_E2E_HOUR_MS = 3'600'000;
constexpr std::int64_t RUN_ROUTES_E2E_FIRST_MS = 1'704'067'200'000;  // 2024-01-01

std::vector<market::Candle> wave(std::int64_t count, std::int64_t step_ms, double phase = 0.0) {
  std::vector<market::Candle> candles;
  for (std::int64_t i = 0; i < count; ++i) {
    const double mid = 100.0 + 10.0 * std::sin(static_cast<double>(i) / 12.0 + phase) + 0.01 * static_cast<double>(i);
    candles.push_back({.time = RUN_ROUTES_E2E_FIRST_MS + i * step_ms, .open = mid - 0.2, .high = mid + 1.0, .low = mid - 1.0,
                       .close = mid + 0.2, .volume = 5.0, .provider_high = std::nullopt, .provider_low = std::nullopt});
  }
  return candles;
}

// Stands before the runner's worker runs, so that a test can keep runs from
// starting until it has acted: open by default.
class WorkerGate {
 public:
  // The next `passes` runs go; those after them wait until open().
  void hold_after(int passes) {
    std::lock_guard guard(lock_);
    held_ = true;
    until_cancelled_ = false;
    passes_ = passes;
  }
  // Every run waits until its own cancellation is set.
  void hold_until_cancelled() {
    std::lock_guard guard(lock_);
    held_ = true;
    until_cancelled_ = true;
    passes_ = 0;
  }
  void open() {
    {
      std::lock_guard guard(lock_);
      held_ = false;
    }
    opened_.notify_all();
  }

  Json run(const Json& body, const worker::BacktestWorkerOptions& options) {
    {
      std::unique_lock lock(lock_);
      if (held_ && passes_ > 0) {
        --passes_;
      } else {
        // Bounded, so that a run nothing releases still ends (and its test fails).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const auto released = [&] {
          return !held_ || (until_cancelled_ && options.cancelled && options.cancelled->is_set());
        };
        while (!released() && std::chrono::steady_clock::now() < until) opened_.wait_for(lock, 10ms);
      }
    }
    return worker::run_backtest_worker(body, options);
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool held_ = false;
  bool until_cancelled_ = false;
  int passes_ = 0;
};

HarnessOptions e2e_options(std::shared_ptr<WorkerGate> gate) {
  HarnessOptions options;
  options.adjust = [gate](ApplicationParts& parts) {
    use_start_settings(parts);
    parts.runner = [gate](Application& app) {
      runner::RunnerServices services = runner::default_services(
          {.provider = app.system_services().public_markets, .storage = app.history_storage()});
      services.run_backtest_worker = [gate](const Json& body, const worker::BacktestWorkerOptions& run) {
        return gate->run(body, run);
      };
      return std::make_unique<runner::Runner>(app.settings(), std::move(services));
    };
  };
  return options;
}

// The "data: {...}" events of a stream text, in order.
std::vector<Json> events_of(const std::string& text) {
  std::vector<Json> events;
  std::size_t at = 0;
  while ((at = text.find("data: ", at)) != std::string::npos) {
    const std::size_t end = text.find("\n\n", at);
    if (end == std::string::npos) break;
    events.push_back(parse_json(text.substr(at + 6, end - at - 6)));
    at = end + 2;
  }
  return events;
}

class RunRoutesEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                   .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
    // Another suite's lifespan may have stopped the process's worker host.
    worker::resume_workers();
  }

  std::shared_ptr<WorkerGate> gate = std::make_shared<WorkerGate>();
  AppHarness harness{e2e_options(gate)};
  std::unique_ptr<TestClient> client = harness.client();
  HeaderList auth = bearer(harness.sign_in(std::string(MEMBER_TOKEN)));

  void SetUp() override {
    market::CandleStore(data()).save_candles("okx", "BTC-USDT", "1H", wave(400, RUN_ROUTES_E2E_HOUR_MS));
  }
  // A held run would keep the harness from stopping.
  void TearDown() override { gate->open(); }

  fs::path data() const { return harness.root() / "data"; }
  fs::path results() const { return harness.root() / "results"; }
  ClientResponse post(const std::string& target, const Json& body) { return client->post_json(target, body, auth); }
  ClientResponse get(const std::string& target) { return client->get(target, auth); }

  // A raw POST on a connection of its own, kept open for reading the stream.
  std::unique_ptr<TestClient> open_stream(const std::string& target, const Json& body) {
    auto raw = harness.client();
    const std::string text = body.dump();
    raw->open_raw("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth[0].second +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                  "\r\n\r\n" + text);
    return raw;
  }
  // Every event of the stream, once it has ended (the last chunk of the answer).
  static std::vector<Json> follow_to_end(TestClient& raw, double seconds = 120.0) {
    return events_of(raw.read_until("\r\n0\r\n\r\n", seconds));
  }

  static Json sweep_body(std::optional<std::int64_t> workers = std::nullopt) {
    Json body{{"exchanges", Json::array({"okx"})},
              {"symbols", Json::array({"BTC-USDT"})},
              {"bars", Json::array({"1H"})},
              {"strategy", {{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}}},
              {"paramRanges", {{"fast", Json::array({3, 5, 8})}, {"slow", Json::array({15, 20})}}}};
    if (workers) body["maxWorkers"] = *workers;
    return body;
  }
  static Json run_body(Json strategy) {
    return Json{{"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"bar", "1H"}, {"strategy", std::move(strategy)}};
  }
};

TEST_F(RunRoutesEndToEnd, InlineBacktestsRunInWorkersAndAreSaved) {
  const ClientResponse ema = post("/api/backtest/run", run_body({{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}}));
  ASSERT_EQ(ema.status, 200) << ema.body;
  const Json envelope = ema.json();
  EXPECT_EQ(envelope["ok"], true);
  EXPECT_EQ(envelope["result"]["candleCount"], 400);
  EXPECT_TRUE(envelope["warnings"].is_array());
  EXPECT_TRUE(envelope["provenance"].is_object());
  const std::string file = envelope["result"]["file"];

  const Json strategy = run_body({{"type", "oxle_v1"},
                                  {"code", "script(name='S', kind=strategy)\nbar:\nfast = ema(close, 5)\n"
                                           "trade(when=fast > close, enter=long, size=pct(10))\n"}});
  const ClientResponse oxle = post("/api/backtest/run", strategy);
  EXPECT_EQ(oxle.status, 200) << oxle.body;

  // A strategy run again passes its check again, and a refused script is
  // refused each time, beside it or after it.
  const Json plain = run_body({{"type", "oxle_v1"},
                               {"code", "script(name='Plain', version=1)\nparam len = int(14)\nbar:\ns = sma(close, len)\n"}});
  for (int round = 0; round < 2; ++round) {
    const ClientResponse again = post("/api/backtest/run", strategy);
    EXPECT_EQ(again.status, 200) << again.body.substr(0, 300);
    const ClientResponse indicator = post("/api/backtest/run", plain);
    EXPECT_EQ(indicator.status, 400) << indicator.body;
    EXPECT_EQ(indicator.detail(),
              "Indicators can only be plotted. Use Add to chart; Backtest requires a strategy script.");
  }
  Json unsupported = run_body({{"type", "ema_cross"}});
  unsupported["bar"] = "3m";
  EXPECT_EQ(post("/api/backtest/run", unsupported).detail(), "Unsupported bar: 3m");
  unsupported["bar"] = "1H";
  unsupported["exchange"] = "kraken";
  EXPECT_EQ(post("/api/backtest/run", unsupported).detail(), "Unsupported exchange: kraken");
  Json empty = run_body({{"type", "ema_cross"}});
  empty["symbol"] = "NONE-USDT";
  EXPECT_EQ(post("/api/backtest/run", empty).status, 400);
  EXPECT_EQ(harness.app().inline_evaluations().registered(), 0);

  // The saved run: listed, read, its frozen chart shown, then deleted.
  const Json listing = get("/api/results").json()["results"];
  bool listed = false;
  for (const Json& row : listing) listed = listed || row["file"] == file;
  EXPECT_TRUE(listed) << listing.dump();
  const Json saved = get("/api/results/" + file).json();
  EXPECT_EQ(saved["kind"], "single");
  EXPECT_EQ(saved["result"], envelope["result"]);
  const ClientResponse chart = get("/api/research/results/" + file);
  ASSERT_EQ(chart.status, 200) << chart.body.substr(0, 400);
  EXPECT_EQ(chart.json()["candles"].size(), 400u);
  EXPECT_TRUE(chart.json()["liveBars"].is_array());
  EXPECT_TRUE(fs::exists(results() / "research" / (file + ".gz")));
  EXPECT_EQ(client->send("DELETE", "/api/results/" + file, auth).json(), (Json{{"deleted", file}}));
  EXPECT_FALSE(fs::exists(results() / "research" / (file + ".gz")));
  EXPECT_EQ(get("/api/results/" + file).status, 404);
}

// The run's answer goes out as written even to a client that takes gzip: its
// inspection payload is packed already, and packing the rest costs more than
// it saves a loopback client. The bytes are the saved result's.
TEST_F(RunRoutesEndToEnd, TheInlineRunAnswerIsNotPackedAgain) {
  HeaderList headers = auth;
  headers.emplace_back("Accept-Encoding", "gzip, deflate");
  const std::string code =
      "script(name='Packed', kind=strategy, version=2)\nbar:\nfast = ema(close, 5)\nslow = ema(close, 20)\n"
      "trade(when=cross_over(fast, slow), enter=long)\ntrade(when=cross_under(fast, slow), exit=long)\n";
  const ClientResponse answer =
      client->post_json("/api/backtest/run", run_body({{"type", "oxle_v1"}, {"code", code}}), headers);
  ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 400);
  ASSERT_GT(answer.body.size(), std::size_t{64} << 10);
  EXPECT_EQ(answer.header("content-encoding"), "identity");
  const Json envelope = answer.json();
  EXPECT_EQ(envelope["result"]["oxleInspection"]["status"], "ready");
  const Json saved = get("/api/results/" + envelope["result"]["file"].get<std::string>()).json();
  EXPECT_EQ(write_json(saved["result"]), write_json(envelope["result"]));
}

TEST_F(RunRoutesEndToEnd, ADisconnectCancelsTheInlineBacktest) {
  market::CandleStore(data()).save_candles("okx", "ETH-USDT", "1m", wave(60'000, 60'000));
  Json body = run_body({{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}});
  body["symbol"] = "ETH-USDT";
  body["bar"] = "1m";
  worker::InlineEvaluations& inline_runs = harness.app().inline_evaluations();
  // The run waits for its cancellation: it cannot end before the disconnect.
  gate->hold_until_cancelled();
  {
    auto raw = open_stream("/api/backtest/run", body);
    for (int i = 0; i < 500 && inline_runs.registered() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(inline_runs.registered(), 1);
  }  // the client leaves mid-run
  // The run looks at its flag once its history is read, which takes seconds
  // on a loaded machine; a run the disconnect missed would end and be saved.
  for (int i = 0; i < 3000 && inline_runs.registered() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(inline_runs.registered(), 0);
  // A cancelled run saves nothing.
  const auto saved = [&] {
    std::size_t count = 0;
    if (fs::exists(results()))
      for (const auto& entry : fs::directory_iterator(results())) count += entry.path().extension() == ".json";
    return count;
  };
  EXPECT_EQ(saved(), 0u);
  // The same run left alone completes and is saved.
  gate->open();
  const ClientResponse whole = post("/api/backtest/run", body);
  EXPECT_EQ(whole.status, 200) << whole.body.substr(0, 300);
  EXPECT_EQ(saved(), 1u);
}

TEST_F(RunRoutesEndToEnd, ASweepStreamsItsEventsInOrderToDone) {
  auto raw = open_stream("/api/backtest/sweep", sweep_body());
  const std::vector<Json> events = follow_to_end(*raw);
  ASSERT_GE(events.size(), 3u);
  const std::string job = events[0]["jobId"];
  EXPECT_EQ(events[0], (Json{{"type", "accepted"}, {"jobId", job}, {"kind", "sweep"}, {"status", "queued"}}));
  EXPECT_EQ(events[1], (Json{{"type", "status"}, {"jobId", job}, {"status", "running"}}));
  std::int64_t last_done = -1;
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], "progress") << events[i].dump();
    EXPECT_EQ(events[i]["total"], 6);
    EXPECT_GE(events[i]["done"].get<std::int64_t>(), last_done);
    last_done = events[i]["done"].get<std::int64_t>();
  }
  EXPECT_EQ(last_done, 6);
  const Json& done = events.back();
  ASSERT_EQ(done["type"], "done") << done.dump();
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["result"]["ok"], true);
  const Json& sweep = done["result"]["result"];
  EXPECT_EQ(sweep["results"].size(), 6u) << sweep.dump().substr(0, 400);

  // The finished job through the job routes.
  EXPECT_EQ(get("/api/jobs/" + job).json()["status"], "completed");
  EXPECT_EQ(get("/api/jobs").json()["jobs"][0]["jobId"], job);
  const ClientResponse cancel = post("/api/backtest/sweep/" + job + "/cancel", Json::object());
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.json(), (Json{{"cancelled", false}, {"reason", "Job not running"}}));
  const ClientResponse resume = post("/api/jobs/" + job + "/resume", Json::object());
  EXPECT_EQ(resume.status, 400);
  EXPECT_EQ(resume.detail(), "This job cannot be resumed.");
  const std::vector<Json> again = events_of(get("/api/jobs/" + job + "/stream").body);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["type"], "done");
  // The sweep result is listed with the saved results.
  bool listed = false;
  const Json rows = get("/api/results").json()["results"];
  for (const Json& row : rows) listed = listed || row["file"].get<std::string>().rfind("sweep_", 0) == 0;
  EXPECT_TRUE(listed);
}

TEST_F(RunRoutesEndToEnd, ACancelledSweepResumesToTheEndAndChangedCandlesAreRefused) {
  const auto cancelled_sweep = [&]() {
    // The runs after the first wait until the cancel is answered, so the sweep
    // is still under way when it lands.
    gate->hold_after(1);
    auto raw = open_stream("/api/backtest/sweep", sweep_body(1));
    // Admission reports once before any run; cancel after the first collected one.
    const std::string text = raw->read_until("\"completed\": 1", 60.0);
    const std::string job = events_of(text).at(0)["jobId"];
    const ClientResponse cancel = post("/api/backtest/sweep/" + job + "/cancel", Json::object());
    gate->open();
    EXPECT_EQ(cancel.json(), (Json{{"cancelled", true}, {"jobId", job}}));
    const std::vector<Json> rest = follow_to_end(*raw);
    EXPECT_EQ(rest.back()["type"], "done");
    EXPECT_EQ(rest.back()["status"], "cancelled") << rest.back().dump().substr(0, 300);
    return job;
  };
  const std::string first = cancelled_sweep();
  auto resumed = open_stream("/api/jobs/" + first + "/resume", Json::object());
  const std::vector<Json> events = follow_to_end(*resumed);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events[0]["jobId"], first);
  EXPECT_EQ(events.back()["status"], "completed") << events.back().dump().substr(0, 300);
  EXPECT_EQ(events.back()["result"]["result"]["results"].size(), 6u);
  std::int64_t done = 0;
  for (const Json& event : events)
    if (event["type"] == "progress") done = event["done"];
  EXPECT_EQ(done, 6);

  // The candles change after the preview the sweep was admitted with.
  const std::string second = cancelled_sweep();
  market::CandleStore(data()).save_candles("okx", "BTC-USDT", "1H", wave(400, RUN_ROUTES_E2E_HOUR_MS, 1.0));
  auto refused = open_stream("/api/jobs/" + second + "/resume", Json::object());
  const std::vector<Json> failed = follow_to_end(*refused, 60.0);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back()["type"], "error") << failed.back().dump();
  EXPECT_EQ(failed.back()["error"], "Sweep data changed after preview. Preview again; no combinations were started.");
  EXPECT_EQ(failed.back()["status"], "failed");
}

TEST_F(RunRoutesEndToEnd, JobRoutesAnswerForUnknownAndFullQueues) {
  const std::vector<Json> unknown = events_of(get("/api/jobs/nope/stream").body);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0], (Json{{"type", "error"}, {"error", "Job not found"}, {"jobId", "nope"}}));
  EXPECT_EQ(get("/api/jobs/nope").status, 404);
  EXPECT_EQ(post("/api/jobs/nope/resume", Json::object()).detail(), "Job not found");

  // Six unfinished jobs fill the queue (two running, four waiting).
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(harness.app()
                       .jobs()
                       .submit("chart-backtest", Json::object(),
                               [released](foundation::JobRecord&, const Json&) {
                                 released.wait();
                                 return Json{{"ok", true}, {"result", Json::object()}};
                               })
                       ->id);
  }
  const ClientResponse full = client->post_json("/api/backtest/sweep", sweep_body(), auth);
  EXPECT_EQ(full.status, 429) << full.body;
  EXPECT_EQ(full.detail(), "Job queue is full. Wait for current jobs to finish.");
  const ClientResponse chart = post("/api/jobs/" + held[0] + "/resume", Json::object());
  EXPECT_EQ(chart.status, 400);
  EXPECT_EQ(chart.detail(), "Only sweep jobs can be resumed.");
  // The chart cancel takes chart jobs only; the sweep cancel takes any job.
  EXPECT_EQ(post("/api/backtest/chart/" + held[5] + "/cancel", Json::object()).json(),
            (Json{{"cancelled", true}, {"jobId", held[5]}}));
  const ClientResponse none = post("/api/backtest/chart/nope/cancel", Json::object());
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.detail(), "Chart backtest not found");
  EXPECT_EQ(post("/api/backtest/sweep/" + held[4] + "/cancel", Json::object()).json(),
            (Json{{"cancelled", true}, {"jobId", held[4]}}));
  release.set_value();
}

TEST_F(RunRoutesEndToEnd, PreviewsDecideAndBlockedSweepsStartNoJob) {
  const ClientResponse preview = post("/api/backtest/sweep/preview", sweep_body());
  ASSERT_EQ(preview.status, 200) << preview.body;
  const Json result = preview.json()["result"];
  EXPECT_EQ(result["decision"]["status"], "allow");
  EXPECT_EQ(result["breakdown"]["total"], 6);
  EXPECT_EQ(result["marketsReady"][0]["key"], "okx/BTC-USDT/1H");
  Json blocked = sweep_body();
  blocked["symbols"] = Json::array({"NONE-USDT"});
  const ClientResponse refused = post("/api/backtest/sweep", blocked);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail(), "No ready local datasets were found. Download data first.");
  Json indicator = sweep_body();
  indicator["strategy"] = {{"type", "oxle_v1"}, {"code", "script(name='Plain', version=1)\nparam len = int(14)\nbar:\ns = sma(close, len)\n"}};
  EXPECT_EQ(post("/api/backtest/sweep/preview", indicator).status, 400);
  Json same_close = sweep_body();
  same_close["executionModel"] = "same_close";
  EXPECT_EQ(post("/api/backtest/sweep/preview", same_close).status, 422);
  // A range value that is no finite number (numbers given as text are read)
  // is refused up front, by the field it sits in, not by the job that would
  // fail on it later.
  struct NonFinite {
    const char* ranges;
    const char* name;
    Json value;
    std::string field;
  };
  const NonFinite non_finite[] = {
      {"configRanges", "slippagePct", Json::array({0.1, "NaN"}), "configRanges.slippagePct.values.1"},
      {"configRanges", "slippagePct", Json{{"from", "nan"}, {"to", 1}}, "configRanges.slippagePct.from"},
      {"configRanges", "slippagePct", Json{{"from", 0}, {"to", "Infinity"}}, "configRanges.slippagePct.to"},
      {"configRanges", "slippagePct", Json{{"from", 0}, {"to", 1}, {"step", "inf"}}, "configRanges.slippagePct.step"},
      {"paramRanges", "fast", Json::array({"-inf"}), "paramRanges.fast.values.0"},
  };
  for (const NonFinite& c : non_finite) {
    Json body = sweep_body();
    body[c.ranges] = Json{{c.name, c.value}};
    for (const std::string target : {"/api/backtest/sweep/preview", "/api/backtest/sweep"}) {
      const ClientResponse refused_value = post(target, body);
      EXPECT_EQ(refused_value.status, 422) << target << " " << c.value.dump() << ": " << refused_value.body;
      EXPECT_NE(refused_value.body.find(c.field), std::string::npos) << target << ": " << refused_value.body;
      EXPECT_NE(refused_value.body.find("finite"), std::string::npos) << target << ": " << refused_value.body;
    }
  }
  EXPECT_TRUE(get("/api/jobs").json()["jobs"].empty());
}

}  // namespace
}  // namespace vexlo::http::testing
