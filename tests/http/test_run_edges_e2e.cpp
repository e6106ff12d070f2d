// The run routes at the edges of their inputs, over the served application
// and real worker processes: time ranges at the int64 edges, candle uploads
// whose times no run could read back, and a worker killed under each kind of
// run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "app_fixture.h"
#include "common/proc_stat.h"
#include "headless_server.h"
#include "http/routes/run_routes.h"
#include "http/routes/system_routes.h"
#include "market/candle_store.h"
#include "worker/host/host.h"

namespace vexlo::http::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t EDGES_HOUR_MS = 3'600'000;
constexpr std::int64_t EDGES_FIRST_MS = 1'704'067'200'000;  // 2024-01-01
constexpr std::int64_t EDGES_CANDLES = 300;
constexpr std::int64_t EDGES_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t EDGES_MIN = std::numeric_limits<std::int64_t>::min();
// Ordinary times well outside the saved candles.
constexpr std::int64_t EDGES_FUTURE = 4'102'444'800'000;  // 2100-01-01
constexpr std::int64_t EDGES_PAST = -EDGES_FUTURE;

std::vector<market::Candle> edge_hours(std::int64_t count) {
  std::vector<market::Candle> candles;
  for (std::int64_t i = 0; i < count; ++i) {
    const double mid = 100.0 + 10.0 * std::sin(static_cast<double>(i) / 9.0);
    candles.push_back({.time = EDGES_FIRST_MS + i * EDGES_HOUR_MS, .open = mid - 0.2, .high = mid + 1.0, .low = mid - 1.0,
                       .close = mid + 0.2, .volume = 5.0, .provider_high = std::nullopt, .provider_low = std::nullopt});
  }
  return candles;
}

HarnessOptions run_edges_options() {
  HarnessOptions options;
  options.adjust = [](ApplicationParts& parts) {
    use_start_settings(parts);
    parts.routes[RouteGroup::System].push_back(add_data_routes);
    parts.routes[RouteGroup::BacktestRuns] = {add_backtest_run_routes};
    parts.routes[RouteGroup::Results] = {add_result_routes};
    parts.routes[RouteGroup::Live] = {add_live_routes};
  };
  return options;
}

std::vector<Json> edge_events(const std::string& text) {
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

Json edge_time(std::optional<std::int64_t> ms) { return ms ? Json(*ms) : Json(nullptr); }

class RunEdgesEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                   .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
    worker::resume_workers();
  }

  AppHarness harness{run_edges_options()};
  std::unique_ptr<TestClient> client = harness.client();
  HeaderList auth = bearer(harness.sign_in(std::string(MEMBER_TOKEN)));

  void SetUp() override { market::CandleStore(data()).save_candles("okx", "BTC-USDT", "1H", edge_hours(EDGES_CANDLES)); }

  fs::path data() const { return harness.root() / "data"; }
  ClientResponse post(const std::string& target, const Json& body) { return client->post_json(target, body, auth); }
  ClientResponse get(const std::string& target) { return client->get(target, auth); }

  // The events of a streamed POST, once its answer has ended.
  std::vector<Json> stream(const std::string& target, const Json& body) {
    auto raw = harness.client();
    const std::string text = body.dump();
    raw->open_raw("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth[0].second +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                  "\r\n\r\n" + text);
    return edge_events(raw->read_until("\r\n0\r\n\r\n", 120.0));
  }

  static Json run_body(const std::string& symbol = "BTC-USDT") {
    return Json{{"exchange", "okx"}, {"symbol", symbol}, {"bar", "1H"},
                {"strategy", {{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}}}};
  }
  static Json sweep_body() {
    return Json{{"exchanges", Json::array({"okx"})},
                {"symbols", Json::array({"BTC-USDT"})},
                {"bars", Json::array({"1H"})},
                {"strategy", {{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}}},
                {"paramRanges", {{"fast", Json::array({5})}}}};
  }
};

// What a route answered, in the terms the table compares: the status, the
// refusal's text, and the facts of an answer that depend on the range.
using Summary = std::function<Json(std::optional<std::int64_t>, std::optional<std::int64_t>)>;

Json edge_refusal_or(const ClientResponse& answer, const std::function<Json(const Json&)>& facts) {
  if (answer.status != 200) return Json{{"status", answer.status}, {"detail", answer.detail()}};
  return Json{{"status", 200}, {"facts", facts(answer.json())}};
}

// "Up to the end of time" as 2^63-1, or "from the beginning" as -2^63, was
// signed overflow in the range arithmetic: the sanitizer build aborted, the
// release build refused ranges that run. Each edge answers as an ordinary
// time on the same side of the saved candles does.
TEST_F(RunEdgesEndToEnd, TimeRangesAtTheInt64EdgesAnswerAsOrdinaryTimes) {
  struct Row {
    std::optional<std::int64_t> start, end;
    std::optional<std::int64_t> like_start, like_end;
  };
  const Row rows[] = {
      {std::nullopt, EDGES_MAX, std::nullopt, EDGES_FUTURE},      {std::nullopt, EDGES_MAX - 1, std::nullopt, EDGES_FUTURE},
      {EDGES_MIN, std::nullopt, EDGES_PAST, std::nullopt},        {EDGES_MIN + 1, std::nullopt, EDGES_PAST, std::nullopt},
      {-1, std::nullopt, EDGES_PAST, std::nullopt},         {EDGES_MIN, EDGES_MAX, EDGES_PAST, EDGES_FUTURE},
      {0, EDGES_MAX, 0, EDGES_FUTURE},                            {EDGES_MAX, std::nullopt, EDGES_FUTURE, std::nullopt},
      {std::nullopt, EDGES_MIN, std::nullopt, EDGES_PAST},        {std::nullopt, -1, std::nullopt, EDGES_PAST},
      {std::nullopt, 0, std::nullopt, EDGES_PAST},          {EDGES_MIN + 1, EDGES_MAX - 1, EDGES_PAST, EDGES_FUTURE},
  };
  const auto ranged = [](Json body, std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
    body["start"] = edge_time(start);
    body["end"] = edge_time(end);
    return body;
  };
  const std::vector<std::pair<std::string, Summary>> routes = {
      {"backtest run",
       [&](std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
         return edge_refusal_or(post("/api/backtest/run", ranged(run_body(), start, end)),
                           [](const Json& a) { return a["result"]["candleCount"]; });
       }},
      {"sweep preview",
       [&](std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
         return edge_refusal_or(post("/api/backtest/sweep/preview", ranged(sweep_body(), start, end)), [](const Json& a) {
           return Json{{"decision", a["result"]["decision"]["status"]}, {"ready", a["result"]["marketsReady"].size()}};
         });
       }},
      {"chart run",
       [&](std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
         Json body = ranged(run_body(), start, end);
         Json candles = Json::array();
         for (const market::Candle& c : edge_hours(EDGES_CANDLES)) candles.push_back(c.to_json());
         body["candles"] = std::move(candles);
         const ClientResponse answer = post("/api/backtest/chart", body);
         // The job itself is not the question here: only the range it was given.
         if (answer.status == 200) post("/api/backtest/chart/" + answer.json()["jobId"].get<std::string>() + "/cancel", Json::object());
         return edge_refusal_or(answer, [](const Json&) { return Json("accepted"); });
       }},
      {"research market",
       [&](std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
         std::string target = "/api/research/market?exchange=okx&symbol=BTC-USDT&bar=1H";
         if (start) target += "&startMs=" + std::to_string(*start);
         if (end) target += "&endMs=" + std::to_string(*end);
         return edge_refusal_or(get(target), [](const Json& a) { return a["candles"].size(); });
       }},
      {"backfill plan",
       [&](std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
         const Json body{{"exchange", "okx"},        {"symbol", "BTC-USDT"},
                         {"bar", "1H"},              {"startMs", start ? *start : EDGES_FIRST_MS},
                         {"endMs", end ? *end : EDGES_FIRST_MS + 10 * EDGES_HOUR_MS}};
         // Its refusals name the first check a range fails; the status is the comparison.
         return Json{{"status", post("/api/live/backfill/plan", body).status}};
       }},
  };
  for (const auto& [route, summary] : routes) {
    for (const Row& row : rows) {
      SCOPED_TRACE(route + " start " + edge_time(row.start).dump() + " end " + edge_time(row.end).dump());
      const Json edge = summary(row.start, row.end);
      ASSERT_NE(edge["status"], 500) << edge.dump();
      EXPECT_EQ(edge, summary(row.like_start, row.like_end));
    }
  }
  // The ranges that hold the saved candles still run them all.
  EXPECT_EQ(post("/api/backtest/run", ranged(run_body(), EDGES_MIN, EDGES_MAX)).json()["result"]["candleCount"], EDGES_CANDLES);

  // A sweep over (-2^63, 2^63-1) runs as one over no range at all.
  const auto swept = [&](std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
    const std::vector<Json> events = stream("/api/backtest/sweep", ranged(sweep_body(), start, end));
    if (events.empty()) return Json("no events");
    const Json& done = events.back();
    return Json{{"type", done["type"]}, {"status", done["status"]}, {"results", done["result"]["result"]["results"].size()}};
  };
  const Json whole = swept(std::nullopt, std::nullopt);
  EXPECT_EQ(whole["status"], "completed") << whole.dump();
  EXPECT_EQ(swept(EDGES_MIN, EDGES_MAX), whole);
  EXPECT_EQ(swept(EDGES_MIN + 1, EDGES_MAX - 1), whole);
}

// A time no run could read back is refused at the upload, naming its row and
// field, and nothing is saved; an accepted upload always runs.
TEST_F(RunEdgesEndToEnd, UploadsRefuseTimesNoRunCouldUse) {
  const std::int64_t next = EDGES_FIRST_MS + EDGES_CANDLES * EDGES_HOUR_MS;
  const std::string prefix = "Invalid imported candles; no data saved: Candle at index 300 is invalid: time ";
  struct Case {
    const char* name;
    Json time;
    std::optional<std::string> refusal;  // nullopt: accepted
  };
  const Case cases[] = {
      {"the next hour", next, std::nullopt},
      {"a fraction of a number, cut", static_cast<double>(next) + 0.5, std::nullopt},
      {"before the epoch", -EDGES_HOUR_MS, prefix + "before the epoch."},
      {"-2^63", EDGES_MIN, prefix + "before the epoch."},
      {"-2^63 + 1", EDGES_MIN + 1, prefix + "before the epoch."},
      {"2^63 - 1", EDGES_MAX, prefix + "off the whole minute."},
      {"off the minute", next + 30'000, prefix + "off the whole minute."},
      {"the last whole minute of int64", EDGES_MAX - EDGES_MAX % 60'000, prefix + "of a bar not yet closed."},
      {"a bar not yet closed", EDGES_FUTURE, prefix + "of a bar not yet closed."},
      {"a fraction as text", std::to_string(next) + ".5", "Invalid imported candle at index 300; no data saved"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string symbol = "EDGE" + std::to_string(++n) + "-USDT";
    Json candles = Json::array();
    for (const market::Candle& candle : edge_hours(EDGES_CANDLES)) candles.push_back(candle.to_json());
    Json last = candles.back();
    last["time"] = c.time;
    candles.push_back(std::move(last));
    const ClientResponse upload = post(
        "/api/data/upload", Json{{"exchange", "okx"}, {"symbol", symbol}, {"bar", "1H"}, {"candles", std::move(candles)}});
    if (c.refusal) {
      EXPECT_EQ(upload.status, 400) << upload.body;
      EXPECT_EQ(upload.detail(), *c.refusal);
      EXPECT_EQ(get("/api/data/coverage?exchange=okx&symbol=" + symbol + "&bar=1H").json()["count"], 0);
      continue;
    }
    ASSERT_EQ(upload.status, 200) << upload.body;
    EXPECT_EQ(upload.json()["result"]["stored"], EDGES_CANDLES + 1);
    const ClientResponse run = post("/api/backtest/run", run_body(symbol));
    EXPECT_EQ(run.status, 200) << run.body.substr(0, 400);
    EXPECT_EQ(run.json()["result"]["candleCount"], EDGES_CANDLES + 1);
  }
}

// The worker children of this process running `entry`.
std::vector<pid_t> edge_worker_children(const std::string& entry) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const auto fields = vexlo::proc_stat_fields("/proc/" + std::to_string(pid) + "/stat");
    if (!fields || fields->size() < 2 || std::atoi((*fields)[1].c_str()) != ::getpid()) continue;
    // read_text copies through the stream's buffer: a child that ends
    // mid-read gives no text, where a character iterator would throw.
    const std::string args = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    if (args.find(std::string(1, '\0') + entry + std::string(1, '\0')) != std::string::npos) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// What a run gave once its worker was killed: the status and text of its
// answer (a study job's own error, read from its status), or that it finished
// before the kill.
struct KilledRun {
  int status = 0;
  std::string detail;
  bool finished = false;
};

Json killed_candles(int count) {
  Json rows = Json::array();
  for (const market::Candle& c : edge_hours(count)) rows.push_back(c.to_json());
  return rows;
}

// A worker killed under a run is the server's fault, and the answer says
// which kind of run it was: not a 400 naming a study. A study job records it
// as its error.
TEST_F(RunEdgesEndToEnd, AWorkerKilledUnderARunAnswersAsAServerFault) {
  const std::string strategy_v1 = "script(name='Cross', kind=strategy, version=1)\nbar:\nfast = ema(close, 8)\n"
                                  "slow = ema(close, 21)\ntrade(when=fast > slow, enter=long, size=pct(10))\n"
                                  "trade(when=fast < slow, exit=long)\ndraw(type=line, series=fast)\n";
  const std::string indicator = "script(name='Two', version=2)\nbar:\ns = sma(close, 3)\ndraw(type=line, series=s)\n";
  const auto answered = [](const ClientResponse& answer) {
    return KilledRun{answer.status, answer.status == 200 ? std::string() : answer.detail(), answer.status == 200};
  };
  struct Row {
    std::string route;
    std::vector<std::string> entries;  // the worker entries that serve it
    int status;
    std::string kind;  // the first word or words of the text
    std::function<KilledRun(TestClient&)> run;
  };
  const Row rows[] = {
      {"backtest run", {"backtest"}, 503, "Backtest",
       [&](TestClient& own) { return answered(own.post_json("/api/backtest/run", run_body(), auth)); }},
      {"parse", {"compile"}, 503, "Compile",
       [&](TestClient& own) {
         return answered(own.post_json("/api/oxle/parse", Json{{"code", strategy_v1}, {"includeInspection", true}}, auth));
       }},
      {"migration preview", {"migration"}, 503, "Migration",
       [&](TestClient& own) {
         return answered(own.post_json("/api/oxle/migration/preview",
                                       Json{{"code", strategy_v1}, {"candles", killed_candles(EDGES_CANDLES)}}, auth));
       }},
      {"inline study", {"study", "append-study"}, 503, "Study",
       [&](TestClient& own) {
         return answered(own.post_json(
             "/api/oxle/study",
             Json{{"code", indicator}, {"candles", killed_candles(EDGES_CANDLES)}, {"timeframeMs", EDGES_HOUR_MS}},
             auth));
       }},
      // The job's routes answer 200 throughout; its status carries the text.
      {"study job", {"study", "append-study"}, 200, "Study",
       [&](TestClient& own) {
         const ClientResponse created = own.post_json(
             "/api/oxle/study/jobs",
             Json{{"code", indicator}, {"timeframeMs", EDGES_HOUR_MS}, {"candleCount", EDGES_CANDLES}}, auth);
         if (created.status != 200) return answered(created);
         const std::string job = "/api/oxle/study/jobs/" + created.json()["id"].get<std::string>();
         HeaderList headers = auth;
         headers.emplace_back("Content-Type", "application/json");
         own.send("PUT", job + "/candles", headers,
                  Json{{"offset", 0}, {"candles", killed_candles(EDGES_CANDLES)}}.dump());
         own.post_json(job + "/start", Json::object(), auth);
         Json state;
         for (int poll = 0; poll < 6000; ++poll) {
           state = own.get(job, auth).json();
           if (state["status"] != "queued" && state["status"] != "running") break;
           std::this_thread::sleep_for(10ms);
         }
         own.send("DELETE", job, auth);  // an owner keeps two jobs at most
         return KilledRun{200, state.value("error", std::string()), state["status"] == "complete"};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.route);
    std::optional<KilledRun> outcome;
    for (int attempt = 0; attempt < 8 && !outcome; ++attempt) {
      std::future<KilledRun> run = std::async(std::launch::async, [&] {
        auto own = harness.client();
        return row.run(*own);
      });
      bool killed = false;
      while (!killed && run.wait_for(1ms) != std::future_status::ready) {
        for (const std::string& entry : row.entries)
          for (const pid_t pid : edge_worker_children(entry)) killed = ::kill(pid, SIGKILL) == 0 || killed;
      }
      KilledRun result = run.get();
      ASSERT_TRUE(killed || result.finished) << result.status << " " << result.detail;
      // Else the run finished first: try again.
      if (killed && !result.finished) outcome = std::move(result);
    }
    ASSERT_TRUE(outcome) << "no worker was seen running";
    EXPECT_EQ(outcome->status, row.status) << outcome->detail;
    // The kill lands wherever the run is: a worker killed while its input is
    // still being written ends the transfer instead.
    EXPECT_TRUE(outcome->detail.starts_with(row.kind + " worker stopped before returning a complete result (code ") ||
                outcome->detail.starts_with(row.kind + " worker exited unexpectedly (code ") ||
                outcome->detail == "Worker input transfer failed (pipe error).")
        << outcome->detail;
    // The host takes the next run as before.
    auto next = harness.client();
    const KilledRun after = row.run(*next);
    EXPECT_TRUE(after.finished) << after.status << " " << after.detail;
  }
}

}  // namespace
}  // namespace vexlo::http::testing
