// The research routes: the action words checked before any lookup, Finder
// preparation refusals answered 400, recovery after a close in the same
// process, and, over the served application with real worker processes, an
// experiment prepared from saved candles, created, started, read and one of
// its tasks verified.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "app_fixture.h"
#include "http/errors.h"
#include "http/router.h"
#include "http/routes/research_routes.h"
#include "market/candle_store.h"
#include "research/experiments/finder.h"
#include "worker/host/host.h"

namespace vexlo::http::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::int64_t HOUR_MS = 3'600'000;
constexpr std::int64_t FIRST_MS = 1'704'067'200'000;  // 2024-01-01

// Pads n to twelve digits, so uuid(1) ends in 000000000001 and different small numbers give
// different ids. The 4 and the 8 fill the version and variant positions of a random UUID. The text
// is 36 characters and a terminator, which fits the buffer.
std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// finder_body sweeps n, while the entries and exits depend on close and len. The two candidates
// therefore differ in their parameters but follow the same trading rule.
const std::string SCRIPT =
    "script(name='Experiment Test', kind=strategy, version=2)\n"
    "param n = int(1, min=0)\n"
    "param len = int(2, min=1)\n"
    "bar:\n"
    "avg = sma(close, len)\n"
    "trade(when=close > avg, enter=long, size=pct(10))\n"
    "trade(when=close < avg, exit=long)\n";

// Makes a valid preparation request for one market; a test passes only the finder keys it wants to
// differ.
Json finder_body(Json finder_changes = Json::object()) {
  Json finder{{"exchanges", Json::array({"bybit"})},
              {"symbols", Json::array({"BTCUSDT"})},
              {"bars", Json::array({"1H"})},
              {"strategy", Json{{"type", "oxle_v1"}, {"code", SCRIPT}}},
              {"paramRanges", Json{{"n", Json::array({1, 2})}}}};
  // Replaces whole top-level keys of the finder and does not merge: a new "symbols" list takes the
  // place of BTCUSDT. Keys outside the finder, such as the chronology, cannot be changed this way.
  for (auto it = finder_changes.begin(); it != finder_changes.end(); ++it) finder[it.key()] = *it;
  // The split needs 20 + 10 + 10 = 40 bars, which the 60 candles of the end-to-end test cover.
  return Json{{"name", "Finder study"},
              {"finder", finder},
              {"chronology", Json{{"mode", "split"}, {"trainBars", 20}, {"validationBars", 10}, {"testBars", 10}}},
              {"bootstrapSamples", 16}};
}

// Final hourly candles of a wave.
Json hourly(int count) {
  Json rows = Json::array();
  for (int i = 0; i < count; ++i) {
    // The sine repeats about every 31 bars, so 60 bars rise and fall more than once and the close
    // passes its average in both directions. For i = 0 the row is open 99.7, high 101, low 99 and
    // close 100.3, so high and low enclose the other two prices.
    const double mid = 100.0 + 10.0 * std::sin(i / 5.0) + 0.05 * i;
    rows.push_back(Json{{"time", FIRST_MS + i * HOUR_MS}, {"open", mid - 0.3}, {"high", mid + 1.0},
                        {"low", mid - 1.0}, {"close", mid + 0.3}, {"volume", 5.0}, {"final", true}});
  }
  return rows;
}

// The research services by themselves, without live feeds, on a router.
struct ResearchSet {
  // Built in the body, when the folder, io context, pool and router below already exist.
  ResearchSet() {
    api = std::make_unique<ResearchAPI>(server_settings(dir.path()), io.get_executor(), pool, nullptr);
    api->include_routes(router);
  }

  template <class T>
  T drive(std::future<T>& f) {
    // No other thread runs the io context, so a spawned coroutine advances only while this loop
    // runs it. Anything awaited on the context has to go through here; a plain get() on the future
    // would wait for work that nobody does.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (f.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
      // run_for leaves the context stopped once it runs out of work, and a stopped context returns
      // at once. Restarting before each short slice lets it pick up completions posted later from
      // the pool threads.
      io.restart();
      io.run_for(5ms);
    }
    return f.get();
  }
  void close() {
    // close() is a coroutine and needs the same driving as a request. The tests call it last,
    // while the members it works with are still alive.
    auto closing = asio::co_spawn(io, api->close(), asio::use_future);
    drive(closing);
  }

  Response call(const std::string& method, const std::string& target, const std::optional<Json>& body = std::nullopt,
                bool token = true) {
    RequestHead head;
    head.method = method;
    head.target = target;
    head.path = decode_path(target);
    // Leaving the header out is how a test acts as a caller without an owner.
    if (token) head.headers.emplace_back("Authorization", "Bearer research-test-token");
    Request request = Request::with_body(head, body ? body->dump() : std::string());
    // The coroutine holds the request by reference, which is valid because drive() waits for the
    // answer before this function returns.
    auto answered = asio::co_spawn(
        io,
        [this, &request]() -> asio::awaitable<Response> {
          try {
            co_return co_await router.dispatch(request);
          } catch (...) {
            // Handlers refuse by throwing. Turning the exception into a response here lets the
            // tests check status and detail; current_exception() has to be called inside the catch
            // block.
            co_return errors.answer(std::current_exception());
          }
        },
        asio::use_future);
    return drive(answered);
  }
  // Gives an empty string when the body is an object without "detail", so a comparison with an
  // expected message fails instead of throwing.
  static std::string detail(const Response& r) { return parse_json(r.body).value("detail", std::string()); }

  TempDir dir;
  asio::io_context io;
  asio::thread_pool pool{4};
  Router router{pool};
  ErrorAnswers errors;
  // Declared last and so destroyed first, while the pool and io context handed to it still exist.
  std::unique_ptr<ResearchAPI> api;
};

TEST(ResearchRoutes, ActionWordsAreRefusedBeforeAnyLookup) {
  ResearchSet set;
  // No token either: the word is tested before the owner is resolved.
  const Response launch = set.call("POST", "/api/research/experiments/" + uuid(1) + "/launch", std::nullopt, false);
  // A 401 here would mean that the owner was resolved before the word was tested.
  EXPECT_EQ(launch.status, 400);
  EXPECT_EQ(ResearchSet::detail(launch), EXPERIMENT_ACTION_WORDS);
  const Response stop = set.call("POST", "/api/research/paper/" + uuid(1) + "/stop", std::nullopt, false);
  EXPECT_EQ(stop.status, 400);
  EXPECT_EQ(ResearchSet::detail(stop), PAPER_ACTION_WORDS);
  // A known word goes on to the owner and the store.
  EXPECT_EQ(set.call("POST", "/api/research/experiments/" + uuid(1) + "/start", std::nullopt, false).status, 401);
  // The same request as above but with a token: it passes the owner check and is refused because
  // this id was never created.
  const Response missing = set.call("POST", "/api/research/experiments/" + uuid(1) + "/start");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(ResearchSet::detail(missing), research::EXPERIMENT_UNAVAILABLE);
  const Response paper = set.call("POST", "/api/research/paper/" + uuid(1) + "/resume");
  EXPECT_EQ(paper.status, 400);
  EXPECT_EQ(ResearchSet::detail(paper), research::PAPER_UNAVAILABLE);
  // An owner without sessions gets a normal listing, not the refusal that a single unknown id
  // gets.
  EXPECT_EQ(set.call("GET", "/api/research/paper").status, 200);
  set.close();
}

TEST(ResearchRoutes, PaperSessionsThroughTheRoutes) {
  ResearchSet set;
  const Json definition{{"name", "Forward"}, {"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1H"},
                        {"strategy", Json{{"code", SCRIPT}}}};
  // The id names the session and the operationId names the act of creating it; the request further
  // down reuses the second with a new id.
  const Json create{{"id", uuid(1)}, {"operationId", uuid(2)}, {"definition", definition}};
  const Response created = set.call("POST", "/api/research/paper", create);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(parse_json(created.body)["status"], "ready");
  // The operation id is the owner's across experiments and paper sessions.
  EXPECT_EQ(set.call("POST", "/api/research/paper", Json{{"id", uuid(3)}, {"operationId", uuid(2)},
                                                         {"definition", definition}})
                .status,
            400);
  const Response read = set.call("GET", "/api/research/paper/" + uuid(1));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(parse_json(read.body)["status"], "ready");
  const Response listing = set.call("GET", "/api/research/paper");
  // One entry, so the refused second create left no session behind.
  ASSERT_EQ(parse_json(listing.body).size(), 1u) << listing.body;
  const Response paused = set.call("POST", "/api/research/paper/" + uuid(1) + "/pause");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(parse_json(paused.body)["status"], "paused");
  // No owner, no session.
  EXPECT_EQ(set.call("GET", "/api/research/paper/" + uuid(1), std::nullopt, false).status, 401);
  // A body that is not a CreatePaper is refused before the owner is needed.
  EXPECT_EQ(set.call("POST", "/api/research/paper", Json{{"id", uuid(4)}}, false).status, 422);
  set.close();
}

TEST(ResearchRoutes, FinderPreparationRefusalsAnswer400) {
  ResearchSet set;
  // The rest of the body is valid, so the range over a config value is the reason for the refusal.
  const Response ranges = set.call("POST", "/api/research/prepare",
                                   finder_body(Json{{"configRanges", Json{{"slippagePct", Json::array({0.1, 0.2})}}}}));
  EXPECT_EQ(ranges.status, 400);
  EXPECT_EQ(ResearchSet::detail(ranges), research::FINDER_CONFIG_RANGES);
  // Three exchanges by three symbols on one bar ask for nine markets, where the default body asks
  // for one.
  const Response markets =
      set.call("POST", "/api/research/prepare",
               finder_body(Json{{"exchanges", Json::array({"bybit", "okx", "bitget"})},
                                {"symbols", Json::array({"BTCUSDT", "ETHUSDT", "SOLUSDT"})}}));
  EXPECT_EQ(markets.status, 400);
  EXPECT_EQ(ResearchSet::detail(markets), research::FINDER_MARKETS);
  // A body that is not the request record is the body reader's 422.
  Json extra = finder_body();
  // The stray key sits at the top level beside "finder". The answer is 422, while the refusals
  // above got past the body reader and were answered 400.
  extra["unexpected"] = true;
  EXPECT_EQ(set.call("POST", "/api/research/prepare", extra).status, 422);
  set.close();
}

TEST(ResearchRoutes, RecoverAfterCloseWorksOnAFreshExperimentPool) {
  ResearchSet set;
  // First recovery on a newly built API; the pool must be up before the close can be shown to shut
  // it down.
  set.api->recover();
  EXPECT_FALSE(set.api->experiments().pool_shut_down());
  set.close();
  EXPECT_TRUE(set.api->experiments().pool_shut_down());
  // The second recovery has to replace the pool, since the one that close() shut down takes no
  // more work. Starting and closing once more shows that the full cycle can be repeated.
  set.api->recover();
  EXPECT_FALSE(set.api->experiments().pool_shut_down());
  auto started = asio::co_spawn(set.io, set.api->start(), asio::use_future);
  set.drive(started);
  set.close();
}

// Over the served application: real settings, stores and worker processes.
class ResearchEndToEnd : public ::testing::Test {
 protected:
  // Runs once, before the first fixture and its harness are built, because the worker host
  // settings belong to the process. The limits are a second or less, to keep stopping a worker
  // short.
  static void SetUpTestSuite() {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                   .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
    worker::resume_workers();
  }
  static HarnessOptions options() {
    HarnessOptions o;
    // Puts the real research API factory into the parts that the harness builds the application
    // from.
    o.adjust = [](ApplicationParts& parts) { parts.research_api = research_api_factory(); };
    return o;
  }

  // The order matters: the client and the sign-in below both use the harness, and the client is
  // destroyed before it.
  AppHarness harness{options()};
  std::unique_ptr<TestClient> client = harness.client();
  HeaderList auth = bearer(harness.sign_in(std::string(MEMBER_TOKEN)));
};

TEST_F(ResearchEndToEnd, AnExperimentPreparedFromSavedCandlesRunsAndVerifies) {
  ASSERT_TRUE(harness.serving());
  // Saved under the harness's data folder before the preparation, which reads it. Exchange, symbol
  // and bar must match those in finder_body.
  market::CandleStore(harness.root() / "data").import_candles("bybit", "BTCUSDT", "1H", hourly(60));

  const ClientResponse prepared = client->post_json("/api/research/prepare", finder_body(), auth);
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  const Json preparation = prepared.json();
  // The range [1, 2] for n expands to one candidate per value.
  EXPECT_EQ(preparation["definition"]["candidates"], Json::parse(R"([{"n":1},{"n":2}])"));
  ASSERT_EQ(preparation["markets"].size(), 1u);

  const std::string id = uuid(1);
  // The prepared definition is passed on unchanged, so this also checks that the output of prepare
  // is accepted by create.
  const Json create{{"id", id}, {"operationId", uuid(2)}, {"definition", preparation["definition"]}};
  const ClientResponse created = client->post_json("/api/research/experiments", create, auth);
  ASSERT_EQ(created.status, 200) << created.body;
  // The same create again answers the first receipt.
  EXPECT_EQ(nlohmann::json::parse(client->post_json("/api/research/experiments", create, auth).body),
            nlohmann::json::parse(created.body));

  const ClientResponse started = client->send("POST", "/api/research/experiments/" + id + "/start", auth);
  ASSERT_EQ(started.status, 200) << started.body;
  Json record;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  // Reads the record at least once and polls while the status is "running" or "cancelling".
  // Another status or the 120 second limit ends the loop, and the assertion below then prints the
  // recorded error if the run is not complete.
  do {
    std::this_thread::sleep_for(50ms);
    record = client->get("/api/research/experiments/" + id, auth).json();
  } while ((record["status"] == "running" || record["status"] == "cancelling") &&
           std::chrono::steady_clock::now() < give_up);
  ASSERT_EQ(record["status"], "complete") << record["error"].dump();
  EXPECT_EQ(record["completedTasks"], record["plannedTasks"]);
  ASSERT_FALSE(record["runs"].empty());

  // The list was asserted not to be empty, which makes the index valid. The task id comes from the
  // finished record, so a task that really ran is verified.
  const std::string task = record["runs"][0]["taskId"].get<std::string>();
  const ClientResponse verified =
      client->send("POST", "/api/research/experiments/" + id + "/verify/" + task, auth);
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.json()["verified"], true);
  EXPECT_EQ(verified.json()["taskId"], task);

  const Json listing = client->get("/api/research/experiments", auth).json();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["id"], id);
  // The application's authentication answers a request without a token first.
  EXPECT_EQ(client->get("/api/research/experiments").status, 401);
}

}  // namespace
}  // namespace vexlo::http::testing
