// The study and Oxle routes through the served application, with a recording
// stand-in for the worker host: the two-evaluation admission, the budgets
// handed to the host, cancellation by a disconnect, the study store's answers,
// saved contexts and new scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "app_fixture.h"
#include "oxle/core/errors.h"
#include "worker/studies/inline_evaluations.h"
#include "worker/studies/study_jobs.h"

namespace vexlo::http::testing {
namespace {

using namespace std::chrono_literals;

// Sends HTTP requests to a served application whose worker launches end in a FakeHost, so a test
// can inspect what a route asked for and decide when and how the launch answers. A request goes
// from the test client through the route into FakeHost::launch, which stores a LaunchRecord and
// the cancellation flag under a lock, waits if told to hold, then returns or throws what the test
// chose. The StudyRoutes fixture shares one host with the application and opens it before
// teardown. Study jobs go to a StudyJobs store with stubbed script and candle checks. The last two
// tests work without the fixture and check that shutdown cancels running evaluations and waits for
// their threads.
struct LaunchRecord {
  Json body;
  std::string worker;
  double seconds = 0;
  // In bytes: the tests compare it with 16 * 1024 * 1024 for a parse and 64 * 1024 * 1024 for a
  // study.
  std::int64_t output_limit = 0;
  // Empty when the route names no owner, as for a parse or a migration preview.
  std::optional<std::string> owner;
  bool observed = false;
};

// The worker host as the routes see it: records each launch and answers as told.
struct FakeHost {
  // Guards launches, flags, released and release_all, which server threads and the test thread
  // both touch. The hold and answer members are set by a test before it sends the request they
  // apply to.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<LaunchRecord> launches;
  std::set<std::size_t> released;  // launches (by index) that may return
  bool release_all = false;
  bool hold = false;               // wait for a release before answering
  // Replaceable per test; it may also throw, which is how a failing worker is played. It receives
  // the run by reference so that it can call the observer.
  std::function<Json(const Json& body, worker::InlineRun& run)> answer =
      [](const Json&, worker::InlineRun&) { return Json{{"name", "ok"}}; };
  // Same order as launches: both are appended under one lock, so flags[i] belongs to launches[i].
  std::vector<std::shared_ptr<worker::Cancellation>> flags;

  // Runs on the application's thread and blocks it while the launch is held, which is how a test
  // keeps an evaluation slot taken. A held launch does not look at its cancellation flag, so a
  // cancelled run still stays here until it is released.
  Json launch(const Json& body, worker::InlineRun run) {
    std::unique_lock guard(lock);
    launches.push_back(LaunchRecord{body, run.run.worker, run.run.seconds, run.run.output_limit, run.study_owner,
                                    static_cast<bool>(run.run.observer)});
    flags.push_back(run.run.cancelled);
    // Taken under the same lock as the append, so concurrent launches get distinct indexes; these
    // are the numbers release() expects.
    const std::size_t index = launches.size() - 1;
    // Wakes wait_launches before this launch starts to wait, so a test can see a launch that is
    // held.
    changed.notify_all();
    if (hold) changed.wait(guard, [&] { return release_all || released.count(index) > 0; });
    // The answer runs without the lock, so one that loops or throws does not block other launches
    // or the test's own calls on the host.
    guard.unlock();
    return answer(body, run);
  }
  // May be called before the launch exists: the index stays in the set, and the launch that later
  // gets it passes straight through.
  void release(std::size_t index) {
    std::lock_guard guard(lock);
    released.insert(index);
    changed.notify_all();
  }
  // Stays in force: launches that arrive later are not held either, even with hold still true.
  void open_all() {
    std::lock_guard guard(lock);
    release_all = true;
    changed.notify_all();
  }
  // True once at least count launches have arrived since the host was made, finished ones
  // included; false after ten seconds without them.
  bool wait_launches(std::size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 10s, [&] { return launches.size() >= count; });
  }
};

// Member order matters here. The harness is built from options(), which reads host, and client and
// auth are built from the harness, so each must be declared after what it uses.
class StudyRoutes : public ::testing::Test {
 protected:
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  AppHarness harness{options()};
  std::unique_ptr<TestClient> client = harness.client();
  HeaderList auth = bearer(harness.sign_in(std::string(MEMBER_TOKEN)));

  // Called while harness is being initialised, so it may use host but not the members declared
  // after it.
  HarnessOptions options() {
    HarnessOptions o;
    // Captures a copy of the shared pointer rather than the fixture, so the host lives as long as
    // the application's worker function does.
    o.adjust = [host = host](ApplicationParts& parts) {
      parts.inline_worker = [host](const Json& body, worker::InlineRun run) { return host->launch(body, std::move(run)); };
      worker::StudyJobOptions jobs;
      // Both checks are stubs that accept what they are given, so the job tests see the refusals
      // of the routes and the store, not those of a script compiler or candle validator.
      jobs.check_script = [](const Json&) { return std::string("2"); };
      jobs.validate_candles = [](const Json&) {};
      parts.study_jobs = [jobs](Application&) { return std::make_unique<worker::StudyJobs>(jobs); };
    };
    return o;
  }

  // Runs before the members are destroyed, so a launch still held, for example after a failed
  // assertion, can return before the harness is torn down.
  ~StudyRoutes() override { host->open_all(); }

  // A request made on another thread passes its own client in via; without one the fixture's
  // client is used.
  ClientResponse post(const std::string& target, const Json& body, TestClient* via = nullptr) {
    return (via ? via : client.get())->post_json(target, body, auth);
  }
  ClientResponse send(const std::string& method, const std::string& target,
                      const std::optional<std::string>& body = std::nullopt) {
    HeaderList headers = auth;
    if (body) headers.emplace_back("Content-Type", "application/json");
    return client->send(method, target, headers, body);
  }
  // Counts the evaluation slots in use, which is not the number of launches seen: a launch stays
  // in the host's list after its slot is returned.
  int running() { return harness.app().inline_evaluations().running(); }
  // Polls for exactly this count, 400 times at 10 ms, so it gives up after about four seconds.
  // Tests use it after a response because the slot need not be free at the moment the answer
  // arrives.
  bool wait_running(int count) {
    for (int i = 0; i < 400; ++i) {
      if (running() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Candles one minute apart that start on a whole minute: row 2 has time 1,700,000,160,000. The
// product i * 60,000 is computed as int, so count must stay at or below 35,792; the largest used
// here is 5,001.
Json study_routes_candles(int count) {
  Json rows = Json::array();
  for (int i = 0; i < count; ++i)
    rows.push_back(Json{{"time", 1'700'000'040'000 + i * 60'000}, {"open", 1}, {"high", 2}, {"low", 0.5}, {"close", 1.5},
                        {"volume", 3}});
  return rows;
}

// The timeframe of 60,000 ms matches the spacing of the three candles; change both together.
Json study_body(bool profile = false) {
  return Json{{"code", "//@version=2\nindicator(\"x\")\nplot(close)"},
              {"candles", study_routes_candles(3)},
              {"timeframeMs", 60000},
              {"profile", profile}};
}

TEST_F(StudyRoutes, AThirdEvaluationIsRefusedUntilAWorkerThreadReturns) {
  host->hold = true;
  // Each held request needs its own thread and client, since its post does not return until the
  // host releases it.
  auto first = std::async(std::launch::async, [&] {
    auto c = harness.client();
    return post("/api/oxle/parse", Json{{"code", "a"}}, c.get());
  });
  auto second = std::async(std::launch::async, [&] {
    auto c = harness.client();
    return post("/api/oxle/migration/preview", Json{{"code", "b"}}, c.get());
  });
  ASSERT_TRUE(host->wait_launches(2));
  EXPECT_EQ(running(), 2);
  // A study and a parse are both refused while a parse and a migration preview are held, so the
  // routes share one pair of slots instead of having two each.
  for (const auto& [target, body] : std::vector<std::pair<std::string, Json>>{
           {"/api/oxle/study", study_body()}, {"/api/oxle/parse", Json{{"code", "c"}}}}) {
    const ClientResponse busy = post(target, body);
    EXPECT_EQ(busy.status, 429) << target << busy.body;
    EXPECT_EQ(busy.detail(), "Local evaluator is busy; try again shortly.");
  }
  // The two requests race, so either may be launch 0; the code in the recorded body tells which
  // index belongs to the first future.
  const std::size_t first_launch = host->launches[0].body["code"] == "a" ? 0 : 1;
  host->release(first_launch);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(wait_running(1));
  // The next parse will be launch 2, and hold is still on. Releasing it beforehand keeps the post
  // below, made on this thread, from blocking.
  host->release(2);
  const ClientResponse admitted = post("/api/oxle/parse", Json{{"code", "d"}});
  EXPECT_EQ(admitted.status, 200) << admitted.body;
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);  // still held
  // Has to come before second.get(), which would otherwise wait for a launch that nobody releases.
  host->open_all();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_TRUE(wait_running(0));
  // The two held launches and the admitted one; the two requests answered with 429 did not reach
  // the host.
  EXPECT_EQ(host->launches.size(), 3u);
}

TEST_F(StudyRoutes, EachEvaluationGetsItsWorkerAndBudgets) {
  ASSERT_EQ(post("/api/oxle/parse", Json{{"code", "x = 1"}, {"includeInspection", true}}).status, 200);
  ASSERT_EQ(post("/api/oxle/migration/preview", Json{{"code", "y"}, {"candles", Json::array()}}).status, 200);
  ASSERT_EQ(post("/api/oxle/study", study_body()).status, 200);
  ASSERT_EQ(host->launches.size(), 3u);
  // The requests ran one after another, so the indexes follow their order. These references into
  // the vector hold because no further launch is made in this test.
  const LaunchRecord& parse = host->launches[0];
  EXPECT_EQ(parse.worker, "compile");
  EXPECT_EQ(parse.seconds, 30.0);
  EXPECT_EQ(parse.output_limit, 16 * 1024 * 1024);
  EXPECT_FALSE(parse.owner);
  EXPECT_EQ(parse.body["code"], "x = 1");
  EXPECT_EQ(parse.body["includeInspection"], true);
  // The request sent no libraries: the route adds an empty object for the worker.
  EXPECT_EQ(parse.body["libraries"], Json::object());
  const LaunchRecord& migration = host->launches[1];
  EXPECT_EQ(migration.worker, "migration");
  EXPECT_EQ(migration.seconds, 30.0);
  EXPECT_EQ(migration.output_limit, 64 * 1024 * 1024);
  EXPECT_FALSE(migration.owner);
  // Also added by the route, as the request held only code and candles.
  EXPECT_TRUE(migration.body.contains("runSettings")) << migration.body.dump();
  const LaunchRecord& study = host->launches[2];
  EXPECT_EQ(study.worker, "study");
  EXPECT_EQ(study.seconds, 60.0);
  EXPECT_EQ(study.output_limit, 64 * 1024 * 1024);
  ASSERT_TRUE(study.owner);  // a plain study goes through the owner's append cache
  EXPECT_FALSE(study.owner->empty());
  EXPECT_FALSE(study.observed);
}

TEST_F(StudyRoutes, WorkerFailuresAnswerTheOxleErrorResponse) {
  // The answer is replaced only between requests, because launch() reads it without the lock.
  host->answer = [](const Json&, worker::InlineRun&) -> Json {
    throw oxle::OxleError("Study output exceeds the render transport budget.");
  };
  const ClientResponse over = post("/api/oxle/study", study_body());
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.detail(), "Study output exceeds the render transport budget.");
  ASSERT_TRUE(over.json().contains("diagnostics"));
  // An error thrown without a line or other fields still gives one diagnostic.
  EXPECT_EQ(over.json()["diagnostics"].size(), 1u);
  host->answer = [](const Json&, worker::InlineRun&) -> Json {
    oxle::OxleErrorFields fields;
    fields.line = 3;
    throw oxle::OxleError("Unknown name: foo", fields);
  };
  const ClientResponse script = post("/api/oxle/parse", Json{{"code", "foo"}});
  EXPECT_EQ(script.status, 400);
  EXPECT_EQ(script.json()["diagnostics"][0]["line"], 3) << script.body;
  // A worker that throws gives its slot back just as one that returns does.
  EXPECT_TRUE(wait_running(0));
}

TEST_F(StudyRoutes, ParseRefusesBlankCodeWithoutAWorker) {
  // White space passes the request model and is refused by the route with 400, while an empty or
  // absent code already fails the model with 422.
  const ClientResponse blank = post("/api/oxle/parse", Json{{"code", " \n\t "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.detail(), "code is required");
  EXPECT_EQ(post("/api/oxle/parse", Json{{"code", ""}}).status, 422);
  EXPECT_EQ(post("/api/oxle/parse", Json::object()).status, 422);
  EXPECT_TRUE(host->launches.empty());
}

TEST_F(StudyRoutes, ADisconnectCancelsTheParseButTheSlotWaitsForTheThread) {
  host->hold = true;
  {
    auto raw = harness.client();
    const std::string body = Json{{"code", "slow"}}.dump();
    std::string request = "POST /api/oxle/parse HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth[0].second +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    // Sent raw so that the test can drop the connection without reading an answer. Content-Length
    // is taken from the serialised body, so the server has the complete request.
    raw->open_raw(request);
    // Waits inside the block: the connection must not close before the launch is under way, or
    // there would be no running worker to cancel.
    ASSERT_TRUE(host->wait_launches(1));
  }  // the client goes away
  std::shared_ptr<worker::Cancellation> flag;
  {
    std::lock_guard guard(host->lock);
    // Copying the shared pointer under the lock lets the loop below watch the flag without holding
    // up the host.
    flag = host->flags.at(0);
  }
  // The held worker has not returned and nothing else here stops it, so a set
  // flag is the disconnect's doing.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!flag->is_set() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(flag->is_set());
  // The worker thread has not returned: its slot is still taken.
  std::this_thread::sleep_for(100ms);
  // Cancelling only sets the flag. The slot is counted until the worker function returns, so two
  // cancelled but unfinished workers would still fill both places.
  EXPECT_EQ(running(), 1);
  host->open_all();
  EXPECT_TRUE(wait_running(0));
}

TEST_F(StudyRoutes, ProfiledStudiesCarryTheWorkerMeasurement) {
  host->answer = [](const Json&, worker::InlineRun& run) {
    // The same answer also serves the unprofiled request below, which brings no observer, hence
    // the check.
    if (run.run.observer) run.run.observer(Json{{"pid", 42}, {"peakRssBytes", 1024}});
    return Json{{"renderPlan", Json::array()}, {"performance", {{"calculation", "chart"}}}};
  };
  const ClientResponse profiled = post("/api/oxle/study", study_body(true));
  ASSERT_EQ(profiled.status, 200) << profiled.body;
  // The measurement does not come from the returned JSON: the route takes what the observer was
  // given and puts it under performance.worker, leaving the worker's own calculation entry in
  // place.
  EXPECT_EQ(profiled.json()["performance"]["worker"], (Json{{"pid", 42}, {"peakRssBytes", 1024}}));
  EXPECT_EQ(profiled.json()["performance"]["calculation"], "chart");
  EXPECT_TRUE(host->launches.back().observed);
  // No observer was handed over: nothing was measured.
  const ClientResponse plain = post("/api/oxle/study", study_body(false));
  EXPECT_EQ(plain.json()["performance"]["worker"], (Json{{"status", "unknown"}}));
  EXPECT_FALSE(host->launches.back().observed);
  // The inline form is bounded to 5,000 candles.
  Json large = study_body();
  large["candles"] = study_routes_candles(5001);
  EXPECT_EQ(post("/api/oxle/study", large).status, 422);
}

TEST_F(StudyRoutes, StudyJobsAnswerTheStoreAndItsAdmission) {
  // Two candles are declared, so the single chunk below covers the whole range.
  const Json start{{"code", "//@version=2\nindicator(\"x\")\nplot(close)"}, {"timeframeMs", 60000}, {"candleCount", 2}};
  const ClientResponse first = post("/api/oxle/study/jobs", start);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.json()["id"];
  EXPECT_EQ(first.json()["chunkSize"], 2048);
  // Takes the second of the two retained places, so the third request is the one refused.
  ASSERT_EQ(post("/api/oxle/study/jobs", start).status, 200);
  const ClientResponse busy = post("/api/oxle/study/jobs", start);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.json(), (Json{{"detail", "Waiting for another local study; two retained jobs maximum."},
                               {"code", "study_busy"}}));
  EXPECT_EQ(busy.header("retry-after"), "1");

  const Json chunk{{"offset", 0}, {"candles", study_routes_candles(2)}};
  const ClientResponse received = send("PUT", "/api/oxle/study/jobs/" + id + "/candles", chunk.dump());
  ASSERT_EQ(received.status, 200) << received.body;
  EXPECT_EQ(received.json(), (Json{{"received", 2}}));
  // Repeating an identical chunk is accepted as a retry and the count stays 2 rather than rising
  // to 4.
  EXPECT_EQ(send("PUT", "/api/oxle/study/jobs/" + id + "/candles", chunk.dump()).json(), (Json{{"received", 2}}));
  Json changed = chunk;
  // The same offset with one changed value, close 9 instead of 1.5, is a conflict and not a retry.
  changed["candles"][0]["close"] = 9;
  const ClientResponse conflict = send("PUT", "/api/oxle/study/jobs/" + id + "/candles", changed.dump());
  EXPECT_EQ(conflict.status, 400);
  EXPECT_EQ(conflict.detail(), "Conflicting candle upload retry.");

  const ClientResponse unknown = send("GET", "/api/oxle/study/jobs/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.detail(), "Study job is unavailable or expired.");
  EXPECT_EQ(send("GET", "/api/oxle/study/jobs/" + id).json()["status"], "uploading");
  // All declared candles have arrived, yet the job still reports uploading and has no result to
  // read.
  EXPECT_EQ(send("GET", "/api/oxle/study/jobs/" + id + "/result").detail(), "Study result is not ready.");
  EXPECT_EQ(send("GET", "/api/oxle/study/jobs/" + id + "/result?offset=x").status, 422);
  EXPECT_EQ(send("DELETE", "/api/oxle/study/jobs/" + id).json(), (Json{{"cancelled", true}}));
  // After the delete the ID answers exactly as one that was never issued.
  EXPECT_EQ(send("GET", "/api/oxle/study/jobs/" + id).detail(), "Study job is unavailable or expired.");
  // Without a token there is no owner.
  EXPECT_EQ(client->post_json("/api/oxle/study/jobs", start).status, 401);
}

// A body that fails its request model is request validation's 422 with the
// model's reason; the store's own rules keep their 400, and a refused body
// leaves no job behind.
TEST_F(StudyRoutes, StudyJobBodiesAreCheckedAsTheirModels) {
  const Json start{{"code", "//@version=2\nindicator(\"x\")\nplot(close)"}, {"timeframeMs", 60000}, {"candleCount", 2}};
  // Works on a copy, so start and chunk stay valid for the next case. A null value removes the
  // key, which means this helper cannot build a body with an explicit null.
  const auto with = [](Json body, const char* key, Json value) {
    if (value.is_null()) {
      body.erase(key);
    } else {
      body[key] = std::move(value);
    }
    return body;
  };
  struct Case {
    const char* what;
    Json body;
    std::string reason;
  };
  // Each case breaks one thing in a valid body, so the expected reason can come only from that
  // change.
  const Case starts[] = {
      {"one candle", with(start, "candleCount", 1), "candleCount must be from 2 to 500,000."},
      {"no count", with(start, "candleCount", nullptr), "candleCount must be an integer."},
      {"count as text", with(start, "candleCount", "2"), "candleCount must be an integer."},
      {"candles inline", with(start, "candles", study_routes_candles(2)), "Unknown study request field: candles"},
      {"no timeframe", with(start, "timeframeMs", nullptr), "timeframeMs must be an integer."},
      {"undeclared field", with(start, "colour", "red"), "Unknown study request field: colour"},
  };
  for (const Case& c : starts) {
    const ClientResponse refused = post("/api/oxle/study/jobs", c.body);
    EXPECT_EQ(refused.status, 422) << c.what << " " << refused.body;
    EXPECT_EQ(refused.detail(), c.reason) << c.what;
  }
  // None of them took one of the two job places.
  const ClientResponse first = post("/api/oxle/study/jobs", start);
  ASSERT_EQ(first.status, 200) << first.body;
  // With two places in all, this second success shows that the refused bodies above hold none.
  ASSERT_EQ(post("/api/oxle/study/jobs", start).status, 200);
  const std::string chunks = "/api/oxle/study/jobs/" + first.json()["id"].get<std::string>() + "/candles";

  const Json chunk{{"offset", 0}, {"candles", study_routes_candles(2)}};
  const Case uploads[] = {
      {"negative offset", with(chunk, "offset", -1), "offset must be an integer from 0 to 500,000."},
      {"no candles", with(chunk, "candles", Json::array()), "candles must hold 1 to 2,048 candle objects."},
      {"a candle that is no object", with(chunk, "candles", Json::array({1, 2})),
       "candles must hold 1 to 2,048 candle objects."},
      {"undeclared field", with(chunk, "extra", true), "Unknown study chunk field: extra"},
  };
  for (const Case& c : uploads) {
    const ClientResponse refused = send("PUT", chunks, c.body.dump());
    EXPECT_EQ(refused.status, 422) << c.what << " " << refused.body;
    EXPECT_EQ(refused.detail(), c.reason) << c.what;
  }
  // A chunk the model takes but the declared range does not is the store's.
  const ClientResponse beyond = send("PUT", chunks, with(chunk, "candles", study_routes_candles(3)).dump());
  EXPECT_EQ(beyond.status, 400) << beyond.body;
  EXPECT_EQ(beyond.detail(),
            "Study exceeds its declared range or the 64 MiB input budget; choose a smaller history range.");
  // The correct chunk is still taken in full at offset 0, so the refused uploads left nothing
  // behind that conflicts with it.
  EXPECT_EQ(send("PUT", chunks, chunk.dump()).json(), (Json{{"received", 2}}));
}

TEST_F(StudyRoutes, ContextImportsAreBoundedAndIdsChecked) {
  // 67,108,864 bytes.
  constexpr std::size_t limit = 64u << 20;
  // Exactly the budget is read whole (and refused by the store as no
  // envelope); one byte more is refused before the store sees anything.
  const std::string whole = "\"" + std::string(limit - 2, 'a') + "\"";
  const ClientResponse read = send("POST", "/api/oxle/contexts", whole);
  EXPECT_EQ(read.status, 400) << read.body.substr(0, 200);
  // One byte more: refused from what arrived, with the rest never sent.
  auto raw = harness.client();
  raw->open_raw("POST /api/oxle/contexts HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth[0].second +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n" +
                whole.substr(0, 1024));
  // Reads up to the end of the JSON error body, for at most ten seconds. The client sends no more
  // of the body, so a server that waited for the declared length would not answer.
  const std::string over = raw->read_until("budget\"}", 10.0);
  EXPECT_NE(over.find(" 413 "), std::string::npos) << over;
  EXPECT_NE(over.find("Context snapshot exceeds the 64 MiB import budget"), std::string::npos) << over;
  EXPECT_EQ(send("POST", "/api/oxle/contexts", "{not json").status, 400);

  const ClientResponse short_id = send("GET", "/api/oxle/contexts/" + std::string(63, 'a'));
  EXPECT_EQ(short_id.status, 400);
  EXPECT_EQ(short_id.detail(), "Context ID must be exactly 64 lowercase hexadecimal characters.");
  // With 64 characters, all of them hexadecimal, the ID passes the format check and reaches the
  // lookup, which gives 404 instead of 400.
  const ClientResponse missing = send("GET", "/api/oxle/contexts/" + std::string(64, 'a'));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "Context snapshot is unavailable; import the original data file again.");
}

TEST_F(StudyRoutes, NewScriptsComeFromTheTemplates) {
  const ClientResponse indicator = post("/api/oxle/new", Json::object());
  ASSERT_EQ(indicator.status, 200) << indicator.body;
  EXPECT_EQ(indicator.json()["languageVersion"], "2");
  EXPECT_FALSE(indicator.json()["code"].get<std::string>().empty());
  const ClientResponse strategy = post("/api/oxle/new", Json{{"mode", "strategy"}});
  // Guards against the mode being ignored, which would return the same template twice.
  EXPECT_NE(strategy.json()["code"], indicator.json()["code"]);
  // An undeclared field fails the request model with 422, whereas an unsupported mode gets past it
  // and is refused with 400.
  EXPECT_EQ(post("/api/oxle/new", Json{{"mode", "indicator"}, {"extra", 1}}).status, 422);
  const ClientResponse library = post("/api/oxle/new", Json{{"mode", "library"}});
  EXPECT_EQ(library.status, 400);
  EXPECT_EQ(library.detail(), "New script mode must be indicator or strategy.");
}

TEST(InlineEvaluations, ShutdownCancelsEveryRegisteredRunAndWaitsBounded) {
  std::promise<void> release;
  // A shared future can be copied into the launch function, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  // The launch notices its cancellation but then waits for the test's release, so it plays a
  // worker that is slow to end after being told to stop.
  worker::InlineEvaluations evaluations({.launch = [released](const Json&, worker::InlineRun run) {
                                           while (!run.run.cancelled->is_set()) std::this_thread::sleep_for(1ms);
                                           released.wait();
                                           return Json::object();
                                         },
                                         .merge_context_refs = {}});
  // Admission alone takes the slot: the count below is 1 although the task has not been started.
  auto task = evaluations.admit(Json::object());
  auto backtest_flag = std::make_shared<worker::Cancellation>();
  // Tracking registers a run made elsewhere, so that stop() cancels it too, without using an
  // evaluation slot.
  auto tracked = evaluations.track(backtest_flag);
  EXPECT_EQ(evaluations.running(), 1);  // the tracked run does not count
  EXPECT_EQ(evaluations.registered(), 2);
  std::thread runner([task] { task->run(); });
  try {
    evaluations.stop(0.1);
    // Records the failure and goes on. Returning from the test here would destroy a thread not yet
    // joined, which ends the whole process.
    ADD_FAILURE() << "stop returned while a run was still going";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "Inline worker shutdown did not complete within three seconds.");
  }
  EXPECT_TRUE(task->cancel()->is_set());
  EXPECT_TRUE(backtest_flag->is_set());
  // Both the tracked run and the launch have to end before the second stop() can succeed within
  // its 0.1 seconds.
  tracked->finish();
  release.set_value();
  runner.join();
  EXPECT_NO_THROW(evaluations.stop(0.1));
  EXPECT_EQ(evaluations.running(), 0);
  // A task dropped before it ran gives its slot back.
  { auto dropped = evaluations.admit(Json::object()); }
  // The task left its scope without run() being called, and its destruction returned the slot.
  EXPECT_EQ(evaluations.running(), 0);
}

}  // namespace
}  // namespace vexlo::http::testing

namespace vexlo::http::testing {
namespace {

// The application's own shutdown step cancels a running evaluation and waits
// for its thread before the stop sequence ends.
TEST(InlineShutdown, TheStopSequenceCancelsRunningEvaluations) {
  // Carries the cancellation flag from the worker thread to the test. A promise takes one value,
  // so this application must launch only one evaluation.
  auto launched = std::make_shared<std::promise<std::shared_ptr<worker::Cancellation>>>();
  HarnessOptions options;
  options.adjust = [launched](ApplicationParts& parts) {
    parts.stop_inline_evaluations = {};  // the application's default step
    parts.inline_worker = [launched](const Json&, worker::InlineRun run) -> Json {
      launched->set_value(run.run.cancelled);
      while (!run.run.cancelled->is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Ends the worker once it is cancelled, which lets the stop sequence finish waiting for its
      // thread.
      throw oxle::OxleError("Study evaluation cancelled.");
    };
  };
  AppHarness harness(options);
  const HeaderList auth = bearer(harness.sign_in(std::string(MEMBER_TOKEN)));
  auto parse = std::async(std::launch::async, [&] {
    auto c = harness.client();
    try {
      return c->post_json("/api/oxle/parse", Json{{"code", "x"}}, auth).status;
    } catch (const std::exception&) {
      return 0;  // the server may close the connection first
    }
  });
  std::future<std::shared_ptr<worker::Cancellation>> flag = launched->get_future();
  // The evaluation must be running before the stop, otherwise there would be nothing to cancel.
  ASSERT_EQ(flag.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(harness.stop());
  EXPECT_TRUE(flag.get()->is_set());
  // Checked after stop() has returned: the slot is already free, with no polling needed.
  EXPECT_EQ(harness.app().inline_evaluations().running(), 0);
  // The status is not checked, since an error answer and a closed connection are both acceptable
  // here.
  parse.wait();
}

}  // namespace
}  // namespace vexlo::http::testing
