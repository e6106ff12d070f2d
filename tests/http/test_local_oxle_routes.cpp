// The local replay, context and order-event routes over the served
// application. A held stand-in for the replay command shows the gate (checks
// before the body, request models, query validation, the two places in
// flight, the cancel flag of a client that has gone, the update fence's view
// of the work); the end-to-end suite runs every family through real worker
// processes of the worker executable.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../backtest/fixtures.h"
#include "app_fixture.h"
#include "common/json_big_integers.h"
#include "foundation/server/activity_probe.h"
#include "foundation/server/update_fence.h"
#include "http/routes/local_oxle.h"
#include "worker/host/host.h"

namespace vexlo::http::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One minute in milliseconds, and the shortest bar the session routes take: 59999 is refused
// further down.
constexpr std::int64_t TF = 60000;
// In canonical form, meaning lower case with hyphens and no braces. The identity checks compare
// the form as well as the value.
const std::string SESSION = "00000000-0000-4000-9000-000000000001";
const std::string SESSIONS = "/api/oxle/replay/sessions";
const std::string BROKERS = "/api/oxle/replay/brokers";
const std::string ORDERS = "/api/oxle/order-events/sessions";

// A canonical UUID that ends in `n` as twelve lower-case hex digits: uuid(10) ends in
// 00000000000a. The buffer holds those twelve and the closing null. Different numbers give the
// different operation IDs the commands need.
std::string uuid(int n) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012x", n);
  return std::string("00000000-0000-4000-8000-") + tail;
}

// Waits up to `seconds` for `ready`.
template <class F>
bool eventually(F&& ready, double seconds = 10.0) {
  // The condition is tested before the deadline, so it is tried at least once. The steady clock
  // keeps the limit independent of changes to the system time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The replay command's stand-in: records every command and, while held,
// keeps its thread until released.
struct HeldRunner {
  // Guards every field below. Commands run on threads other than the test's, so the test also has
  // to hold it to read or change them.
  std::mutex lock;
  std::condition_variable changed;
  // Has to be set before the request is sent, or the command may return before the test has looked
  // at it.
  bool hold = false;
  int running = 0;
  int returned = 0;
  // Set only while a command is held, as the cancel flag is looked at nowhere else. Once set it
  // stays set.
  bool saw_cancel = false;
  std::vector<std::pair<std::string, Json>> calls;

  // Takes the place of the real command on the thread that the application gives it. It notes a
  // cancel but does not leave because of it, so a test can tell a cancelled command from one whose
  // thread has returned.
  Json run(const std::string& operation, const Json& value, const replay::ReplayCommandOptions& options) {
    std::unique_lock guard(lock);
    // Recorded on entry, so a command that is still held already counts as a call.
    calls.emplace_back(operation, value);
    ++running;
    changed.notify_all();
    while (hold) {
      if (options.cancelled->is_set()) saw_cancel = true;
      // Waiting gives up the lock, which lets a second command enter and the test read the
      // counters. The 5 ms limit brings the loop round to look at the cancel flag even when nobody
      // notifies.
      changed.wait_for(guard, 5ms);
    }
    --running;
    ++returned;
    // The answer names the operation, which shows the test which command a route was turned into.
    return Json{{"operation", operation}};
  }
  void release() {
    std::lock_guard guard(lock);
    hold = false;
    changed.notify_all();
  }
  // Runs `read` under the lock and returns its number. The mutex is not recursive, so `read` must
  // not lock it again.
  int count(const std::function<int(HeldRunner&)>& read) {
    std::lock_guard guard(lock);
    return read(*this);
  }
};

// An acquisition that only ends when its job is cancelled.
asio::awaitable<Json> endless_acquisition(Json, contexts::AcquireProgress) {
  // The hour is far longer than any test. A cancel ends the wait with an exception, so the return
  // below is not reached in that case.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return Json::object();
}

// Replaces the replay command and the acquisition while the routes stay real. The runner is shared
// by value, but the fence is a plain pointer, so its owner has to outlive the application.
HarnessOptions held_options(std::shared_ptr<HeldRunner> runner, foundation::RestartFence* fence) {
  HarnessOptions o;
  o.adjust = [runner, fence](ApplicationParts& parts) {
    parts.local_oxle_api = [runner, fence](Application& app) {
      LocalOxleOptions local;
      local.run = [runner](const std::string& op, const Json& value, const replay::ReplayCommandOptions& options) {
        return runner->run(op, value, options);
      };
      local.acquisition.acquire = endless_acquisition;
      local.acquisition.fence = fence;
      return make_local_oxle_api(app, std::move(local));
    };
  };
  return o;
}

// The runner and the fence are declared before the harness, which is built with both. As members
// are destroyed in reverse, the application is gone before the fence it points to.
class LocalOxleGate : public ::testing::Test {
 protected:
  std::shared_ptr<HeldRunner> runner = std::make_shared<HeldRunner>();
  foundation::RestartFence fence;
  AppHarness harness{held_options(runner, &fence)};
  std::unique_ptr<TestClient> client = harness.client();
  HeaderList auth = bearer(harness.sign_in(std::string(MEMBER_TOKEN)));

  // Gives access to the counters that the general interface lacks. The cast is to a reference, so
  // another implementation would throw here and not yield a null pointer.
  LocalOxleAPI& api() { return dynamic_cast<LocalOxleAPI&>(*harness.app().local_oxle_api()); }
  ClientResponse post(const std::string& target, const Json& body) { return client->post_json(target, body, auth); }
  ClientResponse post_text(const std::string& target, const std::string& text) {
    HeaderList headers = auth;
    headers.emplace_back("Content-Type", "application/json");
    return client->send("POST", target, headers, text);
  }
  ClientResponse get(const std::string& target) { return client->get(target, auth); }
  int calls() { return runner->count([](HeldRunner& r) { return static_cast<int>(r.calls.size()); }); }
  // The value the latest command was given, copied under the lock. It is null when no command has
  // run.
  Json last_value() {
    std::lock_guard guard(runner->lock);
    return runner->calls.empty() ? Json() : runner->calls.back().second;
  }
  // A POST on a connection of its own, left waiting for its answer.
  std::unique_ptr<TestClient> open(const std::string& target, const Json& body) {
    auto raw = harness.client();
    const std::string text = body.dump();
    raw->open_raw("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth[0].second +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                  "\r\n\r\n" + text);
    return raw;
  }
  // The fewest fields a visual session can be created with; the tests add to it or spoil one field
  // at a time.
  static Json create(int n = 0) {
    return Json{{"sessionId", SESSION}, {"operationId", uuid(n)}, {"code", "x"}, {"timeframeMs", TF}};
  }
  static Json push(int n = 1) {
    return Json{{"operationId", uuid(n)}, {"expectedRevision", 0}, {"sequence", 0}, {"candle", Json::object()}};
  }
  // The same for a broker session. Each entry in `changes` replaces a whole top-level key, so a
  // changed "strategy" has to bring its own code.
  static Json broker(Json changes = Json::object()) {
    Json b = Json{{"sessionId", SESSION},
                  {"operationId", uuid(0)},
                  {"strategy", {{"code", "x"}}},
                  {"config", Json::object()},
                  {"timeframeMs", TF},
                  {"profile", "closed_bar"}};
    for (const auto& [k, v] : changes.items()) b[k] = v;
    return b;
  }
};

TEST_F(LocalOxleGate, PathIdentitiesAreCheckedBeforeTheBodyIsRead) {
  // A valid UUID but for the capital A, which makes it not canonical.
  const std::string upper = "00000000-0000-4000-9000-00000000000A";
  for (const std::string& target :
       {SESSIONS + "/" + upper + "/events", SESSIONS + "/" + upper + "/contexts", SESSIONS + "/" + upper + "/recover",
        BROKERS + "/" + upper + "/events", BROKERS + "/" + upper + "/finish", BROKERS + "/" + upper + "/recover",
        ORDERS + "/" + upper + "/events", ORDERS + "/" + upper + "/recover", ORDERS + "/{" + SESSION + "}/events"}) {
    // The body is broken on purpose. Had it been read first, the answer would begin with "Invalid
    // local command: "; the UUID message proves that the path was checked before it.
    const ClientResponse r = post_text(target, "{not json");
    EXPECT_EQ(r.status, 422) << target;
    EXPECT_EQ(r.detail(), "A canonical UUID is required.") << target;
  }
  for (const std::string& target : {SESSIONS + "/" + upper, SESSIONS + "/" + upper + "/output", BROKERS + "/" + upper,
                                    BROKERS + "/" + upper + "/trace", ORDERS + "/" + upper, ORDERS + "/" + upper + "/legs"}) {
    EXPECT_EQ(get(target).detail(), "A canonical UUID is required.") << target;
  }
  // The creations read their body first, then check the session id, then the operation id.
  const ClientResponse unread = post_text(ORDERS, R"({"sessionId":"X","operationId":"Y","config":{},"extra":1})");
  EXPECT_EQ(unread.status, 422);
  EXPECT_EQ(unread.detail().rfind("Invalid local command: ", 0), 0U) << unread.detail();
  // With the model in order, the session ID is the next thing to fail.
  EXPECT_EQ(post(ORDERS, Json{{"sessionId", "X"}, {"operationId", uuid(0)}, {"config", Json::object()}}).detail(),
            "A canonical UUID is required.");
  // Braces round an otherwise good UUID are refused too: one spelling per identity.
  EXPECT_EQ(post(SESSIONS, [] {
              Json c = create();
              c["operationId"] = "{" + uuid(0) + "}";
              return c;
            }()).detail(),
            "A canonical UUID is required.");
  EXPECT_EQ(post(SESSIONS + "/" + SESSION + "/events", [] {
              Json p = push();
              p["operationId"] = "nope";
              return p;
            }()).detail(),
            "A canonical UUID is required.");
  // No refusal above reached the replay command.
  EXPECT_EQ(calls(), 0);
}

// Each body differs from an accepted one in a single point, so a 422 can be put down to that
// point.
TEST_F(LocalOxleGate, RequestModelsAreStrict) {
  struct Case {
    std::string target;
    Json body;
    int status;
  };
  const std::string events = SESSIONS + "/" + SESSION + "/events";
  const std::string contexts = SESSIONS + "/" + SESSION + "/contexts";
  Json fractional = create();
  // Equal in value to 60000 but written as a fraction, and the model takes integers only.
  fractional["timeframeMs"] = 60000.0;
  Json undeclared = create();
  undeclared["path"] = "/etc";
  Json short_tf = create();
  short_tf["timeframeMs"] = 59999;
  Json one_bar = create();
  // One bar is enough for a visual session, which answers 200 in the table. A broker session
  // refuses 1 and takes 2.
  one_bar["maxBars"] = 1;
  Json empty_code = create();
  empty_code["code"] = "";
  Json too_many = create();
  too_many["streamContextRefs"] = Json::object();
  // Seventeen references, more than one session may name.
  for (int i = 0; i < 17; ++i) too_many["streamContextRefs"]["c" + std::to_string(i)] = "id";
  Json text_number = push();
  // A number in quotes is not converted, and neither is `true` for a revision below.
  text_number["sequence"] = "0";
  Json boolean = push();
  boolean["expectedRevision"] = true;
  const std::vector<Case> cases = {
      {SESSIONS, fractional, 422},
      {SESSIONS, undeclared, 422},
      {SESSIONS, short_tf, 422},
      {SESSIONS, empty_code, 422},
      {SESSIONS, too_many, 422},
      {SESSIONS, one_bar, 200},
      {events, text_number, 422},
      {events, boolean, 422},
      {contexts, Json{{"operationId", uuid(2)}, {"expectedRevision", 0}, {"sequence", 0}}, 422},
      {contexts, Json{{"operationId", uuid(2)}, {"expectedRevision", 0}, {"sequence", 0}, {"streamContextRefs", {{"a", 1}}}},
       422},
      {BROKERS, broker({{"maxBars", 1}}), 422},
      {BROKERS, broker({{"maxBars", 2}}), 200},
      {BROKERS, broker({{"profile", "live"}}), 422},
      {BROKERS, broker({{"strategy", {{"code", "x"}, {"type", "oxle_v1"}}}}), 422},
      {BROKERS, broker({{"seed", {1, 2}}}), 422},
      {ORDERS, Json{{"sessionId", SESSION}, {"operationId", uuid(0)}}, 422},
      {ORDERS + "/" + SESSION + "/events", Json{{"operationId", uuid(1)}, {"expectedRevision", 0}, {"sequence", -1}, {"event", Json::object()}},
       422},
  };
  for (const Case& c : cases) {
    const ClientResponse r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.dump() << " " << r.body;
    if (c.status == 422) {
      // Only the start of the text is compared, because the rest depends on the field that failed.
      EXPECT_EQ(r.detail().rfind("Invalid local command: ", 0), 0U) << r.detail();
    }
  }
  // An empty body is reported as an invalid command, just like a malformed one.
  EXPECT_EQ(post_text(SESSIONS, "").detail().rfind("Invalid local command: ", 0), 0U);
}

TEST_F(LocalOxleGate, CommandsCarryTheFullFieldSetAndTheirQueries) {
  // Only four fields are sent. The comparison below is with the whole object, so it fixes the
  // defaults that are filled in as well as the fields passed on.
  ASSERT_EQ(post(SESSIONS, create()).status, 200);
  EXPECT_EQ(last_value(), (Json{{"sessionId", SESSION},
                                {"operationId", uuid(0)},
                                {"code", "x"},
                                {"timeframeMs", TF},
                                {"inputs", Json::object()},
                                {"mode", "live_preview"},
                                {"optimization", "reconstruct"},
                                {"maxBars", 100000},
                                {"libraries", Json::object()},
                                {"streamContextRefs", Json::object()}}));
  const ClientResponse pushed = post(SESSIONS + "/" + SESSION + "/events", push());
  EXPECT_EQ(pushed.json(), (Json{{"operation", "visual.push"}}));
  // The session from the path is added to the command as "identity"; the body did not contain it.
  EXPECT_EQ(last_value()["identity"], SESSION);
  EXPECT_EQ(last_value()["candle"], Json::object());
  ASSERT_EQ(post(BROKERS, broker()).status, 200);
  // Defaults are filled in inside the nested strategy too, not just at the top level.
  EXPECT_EQ(last_value()["strategy"], (Json{{"code", "x"}, {"inputs", Json::object()}, {"libraries", Json::object()},
                                           {"streamContextRefs", Json::object()}}));
  EXPECT_TRUE(last_value()["seed"].is_null());
  EXPECT_EQ(last_value()["maxBars"], 100000);

  // Without a query the page is the visible phase from offset 0 with 256 entries.
  ASSERT_EQ(get(SESSIONS + "/" + SESSION + "/output").status, 200);
  EXPECT_EQ(last_value(), (Json{{"identity", SESSION}, {"phase", "visible"}, {"offset", 0}, {"limit", 256}}));
  // 1024 is the largest page: the same query with 1025 is among the refusals below.
  ASSERT_EQ(get(SESSIONS + "/" + SESSION + "/output?phase=committed&offset=7&limit=1024").status, 200);
  EXPECT_EQ(last_value(), (Json{{"identity", SESSION}, {"phase", "committed"}, {"offset", 7}, {"limit", 1024}}));
  ASSERT_EQ(get(BROKERS + "/" + SESSION + "/trace?offset=3").status, 200);
  EXPECT_EQ(last_value(), (Json{{"identity", SESSION}, {"offset", 3}, {"limit", 256}}));
  // One route serves all six channels and passes the name from the path on to the command.
  for (const char* channel : {"trace", "orders", "legs", "signals", "policyDecisions", "alerts"}) {
    ASSERT_EQ(get(ORDERS + "/" + SESSION + "/" + channel + "?limit=1").status, 200) << channel;
    EXPECT_EQ(last_value(), (Json{{"identity", SESSION}, {"channel", channel}, {"offset", 0}, {"limit", 1}}));
  }
  ASSERT_EQ(get(ORDERS + "/" + SESSION).json(), (Json{{"operation", "order.status"}}));
  // Taken after the accepted requests, so that the final comparison shows no refused query became
  // a command.
  const int before = calls();
  for (const std::string& target :
       {SESSIONS + "/" + SESSION + "/output?limit=1025", SESSIONS + "/" + SESSION + "/output?limit=0",
        SESSIONS + "/" + SESSION + "/output?phase=all", SESSIONS + "/" + SESSION + "/output?offset=-1",
        BROKERS + "/" + SESSION + "/trace?limit=abc", ORDERS + "/" + SESSION + "/trace?limit=0",
        ORDERS + "/" + SESSION + "/orders?limit=1025", ORDERS + "/" + SESSION + "/legs?offset=1.5"}) {
    const ClientResponse r = get(target);
    EXPECT_EQ(r.status, 422) << target;
    // The message starts with "query.", so a bad query can be told from a bad body.
    EXPECT_EQ(r.detail().rfind("query.", 0), 0U) << r.detail();
  }
  EXPECT_EQ(calls(), before);
}

TEST_F(LocalOxleGate, AThirdCommandIsRefusedWhileTwoRun) {
  {
    // Set before the first request goes out, so that neither command can finish early.
    std::lock_guard guard(runner->lock);
    runner->hold = true;
  }
  // The commands differ in kind, a visual and a broker session, and the refused third is an order
  // session. All three families therefore share the same two places.
  auto first = open(SESSIONS, create(0));
  auto second = open(BROKERS, broker());
  // open() returns before the server has acted. Without this wait the third request could arrive
  // early and take the second place itself.
  ASSERT_TRUE(eventually([&] { return runner->count([](HeldRunner& r) { return r.running; }) == 2; }));
  EXPECT_EQ(api().active(), 2);
  const ClientResponse third = post(ORDERS, Json{{"sessionId", SESSION}, {"operationId", uuid(3)}, {"config", Json::object()}});
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.detail(), "Local replay evaluator is busy.");
  // The fence sees the work in flight.
  foundation::ServerServices services;
  // Only this source of activity is connected, so whatever the fence reports below comes from the
  // local replay work.
  services.local_oxle = [this] { return api().activity(); };
  fence.set_enabled(true);
  fence.set_activity(foundation::activity_probe(services));
  // With two commands running the fence does not grant the restart, and it names the kind of work
  // that stands in the way.
  const Json refused = fence.acquire("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(refused["ready"], false);
  EXPECT_EQ(refused["kinds"], Json::array({"data-preparation"}));
  runner->release();
  // Reads only as far as the end of the headers, which is enough for the status line. Both held
  // commands still complete normally.
  EXPECT_NE(first->read_until("\r\n\r\n").find("200 OK"), std::string::npos);
  EXPECT_NE(second->read_until("\r\n\r\n").find("200 OK"), std::string::npos);
  // The place is given back on the server's side, which need not have happened when the client has
  // its answer.
  ASSERT_TRUE(eventually([&] { return api().active() == 0; }));
  EXPECT_EQ(fence.acquire("0123456789abcdef0123456789abcdef")["ready"], true);
  // The refused third command was turned away before the runner was called.
  EXPECT_EQ(calls(), 2);
}

TEST_F(LocalOxleGate, AClientThatLeavesCancelsItsCommandWhichKeepsItsPlaceUntilItsThreadReturns) {
  {
    std::lock_guard guard(runner->lock);
    runner->hold = true;
  }
  auto client_gone = open(SESSIONS + "/" + SESSION + "/events", push());
  ASSERT_TRUE(eventually([&] { return runner->count([](HeldRunner& r) { return r.running; }) == 1; }));
  // Destroying the client closes its connection while the answer is still due.
  client_gone.reset();
  ASSERT_TRUE(eventually([&] { return runner->count([](HeldRunner& r) { return r.saw_cancel ? 1 : 0; }) == 1; }));
  // Leaves time for the application to react to the cancel. The place must still be taken
  // afterwards, since the thread is still in use; freeing it at the cancel would let more than two
  // commands run at once.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(api().active(), 1);
  EXPECT_EQ(api().activity().replay_evaluations_in_flight, 1);
  runner->release();
  ASSERT_TRUE(eventually([&] { return api().active() == 0; }));
  // The command was entered once and came back once, and only after release().
  EXPECT_EQ(runner->count([](HeldRunner& r) { return r.returned; }), 1);
}

TEST_F(LocalOxleGate, AcquisitionJobs) {
  const Json body = Json{{"exchange", "okx"},     {"symbol", "BTC-USDT"}, {"market", "spot"},
                         {"bar", "1m"},           {"start", 0},           {"end", 600000},
                         {"staleAfterMs", 60000}, {"gaps", "error"}};
  // The acquisition behind this never ends by itself, so each accepted job keeps its place until
  // it is cancelled.
  const ClientResponse first = post("/api/oxle/contexts/acquire", body);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.json()["id"];
  // 32 characters: the job ID is a UUID without hyphens, unlike the session IDs of the replay
  // routes.
  EXPECT_EQ(id.size(), 32U);
  // The same body starts a second job and does not join the first, and the two together fill the
  // limit that the third request meets.
  EXPECT_EQ(post("/api/oxle/contexts/acquire", body).status, 200);
  const ClientResponse busy = post("/api/oxle/contexts/acquire", body);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.detail(), "Local data acquisition is busy; wait or cancel a running download.");
  EXPECT_TRUE(api().activity().unfinished_acquisition);
  // Downloads are counted apart from commands: two are running and no evaluator place is taken.
  EXPECT_EQ(api().active(), 0);
  EXPECT_EQ(get("/api/oxle/contexts/acquire/" + id).json()["id"], id);
  const ClientResponse unknown = get("/api/oxle/contexts/acquire/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.detail(), "Unknown or expired data acquisition job.");
  // A malformed job ID is simply unknown, so it gets 404 and not the 422 of the session routes.
  EXPECT_EQ(client->send("DELETE", "/api/oxle/contexts/acquire/nope", auth).status, 404);
  const ClientResponse cancelled = client->send("DELETE", "/api/oxle/contexts/acquire/" + id, auth);
  EXPECT_EQ(cancelled.status, 200);
  // The answer confirms the request to cancel; it does not say that the job has already ended.
  EXPECT_EQ(cancelled.json()["cancelRequested"], true);
  Json bad = body;
  // One above the most rows that may be asked for.
  bad["maxRows"] = 100001;
  EXPECT_EQ(post("/api/oxle/contexts/acquire", bad).status, 422);
  bad = body;
  bad["exchange"] = "";
  EXPECT_EQ(post("/api/oxle/contexts/acquire", bad).status, 422);
  EXPECT_EQ(calls(), 0);
}

// Every family end to end, each command in a real worker process.
class LocalOxleEndToEnd : public ::testing::Test {
 protected:
  // Runs once, before the first harness of this suite is made. The settings belong to the whole
  // process, and the short stop times keep a worker that hangs from holding up the suite.
  static void SetUpTestSuite() {
    worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05,
                                   .terminate_seconds = 0.2, .kill_seconds = 0.5, .join_seconds = 1.0});
    worker::resume_workers();
  }
  static HarnessOptions options() {
    HarnessOptions o;
    o.adjust = [](ApplicationParts& parts) {
      // Empty options leave the command and the acquisition at their defaults, in contrast to the
      // held fixture above.
      parts.local_oxle_api = [](Application& app) { return make_local_oxle_api(app, {}); };
    };
    return o;
  }
  AppHarness harness{options()};
  std::unique_ptr<TestClient> client = harness.client();
  HeaderList auth = bearer(harness.sign_in(std::string(MEMBER_TOKEN)));

  ClientResponse post(const std::string& target, const Json& body) { return client->post_json(target, body, auth); }
  ClientResponse post_text(const std::string& target, const std::string& text) {
    HeaderList headers = auth;
    headers.emplace_back("Content-Type", "application/json");
    return client->send("POST", target, headers, text);
  }
  ClientResponse get(const std::string& target) { return client->get(target, auth); }
  // Reports a failure without ending the test and returns null in that case, so an error body is
  // not taken for a result.
  Json ok(const ClientResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json() : Json();
  }
  // A bar that always opens at 100, with high and low one beyond the extremes of open and close. A
  // close of 90 gives high 101 and low 89. The index sets the time, so bar 2 starts at 120000.
  static Json bar(std::int64_t i, double close, bool final = true) {
    return Json{{"time", i * TF}, {"open", 100.0}, {"high", std::max(close, 100.0) + 1}, {"low", std::min(close, 100.0) - 1},
                {"close", close}, {"volume", 10.0},  {"final", final}};
  }
};

TEST_F(LocalOxleEndToEnd, VisualSessions) {
  const std::string code =
      "script(name='v', kind=indicator, version=2)\nbar:\nshown = sma(close, 2)\ndraw(type=line, series=shown)\n";
  const Json created = ok(post(SESSIONS, Json{{"sessionId", SESSION}, {"operationId", uuid(0)}, {"code", code},
                                              {"timeframeMs", TF}, {"mode", "bar_close"}}));
  EXPECT_EQ(created["revision"], 0);
  // No event has been taken yet, and the first one has to carry sequence 0.
  EXPECT_EQ(created["sequence"], -1);
  for (int i = 0; i < 3; ++i) {
    // Each event names the revision it builds on and raises it by one. With i = 2 it expects
    // revision 2 and leaves the session at 3.
    const Json r = ok(post(SESSIONS + "/" + SESSION + "/events",
                           Json{{"operationId", uuid(1 + i)}, {"expectedRevision", i}, {"sequence", i},
                                {"candle", bar(i, 100 + i)}}));
    EXPECT_EQ(r["revision"], i + 1);
  }
  const Json page = ok(get(SESSIONS + "/" + SESSION + "/output?phase=committed&offset=1&limit=5"));
  EXPECT_EQ(page["total"], 3);
  // Three values were committed and the page starts at offset 1, so two remain although the limit
  // allows five.
  EXPECT_EQ(page["values"]["series"]["shown"].size(), 2U);
  const Json status = ok(get(SESSIONS + "/" + SESSION));
  EXPECT_EQ(status["revision"], 3);
  EXPECT_EQ(status["execution"]["committedBars"], 3);
  // Going back to a checkpoint is itself a new step: the revision rises from 3 to 4 while the
  // content returns to what it was after one bar.
  const Json recovered = ok(post(SESSIONS + "/" + SESSION + "/recover",
                                 Json{{"operationId", uuid(9)}, {"expectedRevision", 3}, {"checkpointRevision", 1}}));
  EXPECT_EQ(recovered["revision"], 4);
  EXPECT_EQ(ok(get(SESSIONS + "/" + SESSION))["execution"]["committedBars"], 1);
  // Sequence 1 and its bar would fit the recovered session. Only the revision is out of date,
  // which gives 409 and not 400.
  const ClientResponse stale = post(SESSIONS + "/" + SESSION + "/events",
                                    Json{{"operationId", uuid(10)}, {"expectedRevision", 0}, {"sequence", 1},
                                         {"candle", bar(1, 100)}});
  EXPECT_EQ(stale.status, 409) << stale.body;
  // The UUID is canonical but was never created, so the refusal comes from the session store and
  // not from the identity check.
  const ClientResponse missing = post(SESSIONS + "/" + uuid(77) + "/events",
                                      Json{{"operationId", uuid(11)}, {"expectedRevision", 0}, {"sequence", 0},
                                           {"candle", bar(0, 100)}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.detail(), "Replay session was not found.");
  const ClientResponse contexts =
      post(SESSIONS + "/" + SESSION + "/contexts",
           Json{{"operationId", uuid(12)}, {"expectedRevision", 4}, {"sequence", 1},
                {"streamContextRefs", {{"btc", std::string(64, 'a')}}}});
  EXPECT_EQ(contexts.status, 400);
  EXPECT_EQ(contexts.detail(), "Context snapshot is unavailable; import the original data file again.");
}

TEST_F(LocalOxleEndToEnd, BrokerSessionsOfBothProfiles) {
  // Goes long on a bar that closes above its open and leaves on one that closes below.
  const std::string code =
      "script(name='b', kind=strategy, version=2)\nbar:\ntrade(when=close > open, enter=long)\n"
      "trade(when=close < open, exit=long)\n";
  const Json config = backtest::testing::base_fields();
  const Json closed = ok(post(BROKERS, Json{{"sessionId", SESSION}, {"operationId", uuid(0)}, {"strategy", {{"code", code}}},
                                            {"config", config}, {"timeframeMs", TF}, {"profile", "closed_bar"}}));
  EXPECT_EQ(closed["revision"], 0);
  for (int i = 0; i < 3; ++i) {
    // Closes of 105, 90 and 105 against an open of 100 give an up, a down and an up bar, so both
    // rules of the strategy get their turn.
    ok(post(BROKERS + "/" + SESSION + "/events",
            Json{{"operationId", uuid(1 + i)}, {"expectedRevision", i}, {"sequence", i}, {"event", bar(i, i == 1 ? 90 : 105)}}));
  }
  const Json status = ok(get(BROKERS + "/" + SESSION));
  EXPECT_EQ(status["revision"], 3);
  EXPECT_EQ(status["sequence"], 2);
  EXPECT_EQ(status["finished"], false);
  const Json trace = ok(get(BROKERS + "/" + SESSION + "/trace?offset=1&limit=1"));
  // The total counts the whole trace and not the page, so it agrees with the status although one
  // event at most is returned.
  EXPECT_EQ(trace["total"], status["traceEvents"]);
  EXPECT_LE(trace["events"].size(), 1U);
  EXPECT_FALSE(trace.contains("limit"));
  const Json finished =
      ok(post(BROKERS + "/" + SESSION + "/finish", Json{{"operationId", uuid(4)}, {"expectedRevision", 3}, {"sequence", 3}}));
  EXPECT_EQ(finished["revision"], 4);
  EXPECT_EQ(ok(get(BROKERS + "/" + SESSION))["finished"], true);
  // A finished session can still be taken back to an earlier checkpoint, and this too raises the
  // revision.
  const Json recovered = ok(post(BROKERS + "/" + SESSION + "/recover",
                                 Json{{"operationId", uuid(5)}, {"expectedRevision", 4}, {"checkpointRevision", 2}}));
  EXPECT_EQ(recovered["revision"], 5);

  // Recorded observations after a seed of two closed bars.
  const std::string recorded = uuid(500);
  // The two seed bars cover 0 to 120000 ms, and the recorded coverage starts at 2 * TF, which is
  // 120000. The observations therefore follow the seed with no gap.
  Json seed = Json::array({bar(0, 100), bar(1, 100)});
  const Json provenance = Json{{"kind", "recorded-trades"}, {"exchange", "okx"}, {"symbol", "BTC-USDT"},
                               {"market", "spot"},          {"coverageStartMs", 2 * TF}};
  ok(post(BROKERS, Json{{"sessionId", recorded}, {"operationId", uuid(10)}, {"strategy", {{"code", code}}},
                        {"config", config}, {"timeframeMs", TF}, {"profile", "recorded_observations"},
                        {"seed", seed}, {"provenance", provenance}}));
  // One recorded trade, noted as seen 10 ms after it took place. `final` is false because a single
  // trade does not close a bar.
  const auto print = [](const char* id, std::int64_t time, double price) {
    return Json{{"id", id}, {"time", time}, {"observedAt", time + 10}, {"price", price}, {"volume", 1.0},
                {"final", false}};
  };
  ok(post(BROKERS + "/" + recorded + "/events",
          Json{{"operationId", uuid(11)}, {"expectedRevision", 0}, {"sequence", 0}, {"event", print("a", 2 * TF + 10, 101.0)}}));
  // At 120030, so it falls in the same minute as the first trade and comes 20 ms after it.
  ok(post(BROKERS + "/" + recorded + "/events",
          Json{{"operationId", uuid(12)}, {"expectedRevision", 1}, {"sequence", 1}, {"event", print("b", 2 * TF + 30, 102.0)}}));
  EXPECT_EQ(ok(get(BROKERS + "/" + recorded))["profile"], "oxle-recorded-observation-broker-1");
  ok(get(BROKERS + "/" + recorded + "/trace"));
  // Returns to the state after trade "a" and drops "b", while the revision goes on to 3.
  ok(post(BROKERS + "/" + recorded + "/recover",
          Json{{"operationId", uuid(13)}, {"expectedRevision", 2}, {"checkpointRevision", 1}}));
  const Json done =
      ok(post(BROKERS + "/" + recorded + "/finish", Json{{"operationId", uuid(14)}, {"expectedRevision", 3}, {"sequence", 1}}));
  EXPECT_EQ(done["revision"], 4);
  EXPECT_EQ(ok(get(BROKERS + "/" + recorded))["status"], "finished");
}

TEST_F(LocalOxleEndToEnd, OrderEventSessionsKeepExactAmounts) {
  // Too long for a 64-bit integer, which ends at 20 digits, and for a double, which keeps about
  // 17. Any step that went through either type would change the digits.
  const std::string digits = "12345678901234567890123456789012345678";
  const std::string config =
      R"({"profile":"oxle-order-events-1","positionMode":"hedged-legs",)"
      R"("instrument":{"exchange":"x","symbol":"BTC/USDT","market":"spot","baseUnit":"BTC","quoteUnit":"USDT","pointValue":"1"},)"
      R"("quantityStep":"0.1","minimumQuantity":"0.1","initialCapital":"10000","commissionPct":"0","maintenanceMarginPct":"0"})";
  // The body is put together as text so that the long number further down can be sent in the same
  // way, without a JSON value on the client's side rounding it.
  const ClientResponse created = post_text(
      ORDERS, R"({"sessionId":")" + SESSION + R"(","operationId":")" + uuid(0) + R"(","config":)" + config + "}");
  EXPECT_EQ(ok(created)["sequence"], -1);
  // The observation's price: a 38-digit integer literal, exact all the way.
  const ClientResponse pushed = post_text(
      ORDERS + "/" + SESSION + "/events",
      R"({"operationId":")" + uuid(1) +
          R"(","expectedRevision":0,"sequence":0,"event":{"kind":"observation","id":"o1","time":5,"price":)" + digits + "}}");
  EXPECT_EQ(ok(pushed)["revision"], 1);
  const ClientResponse trace = get(ORDERS + "/" + SESSION + "/trace?limit=10");
  ASSERT_EQ(trace.status, 200) << trace.body;
  // Searches the raw answer. Parsing it first could alter the number and hide whether the server
  // had kept it exact.
  EXPECT_NE(trace.body.find(digits), std::string::npos) << trace.body;
  EXPECT_EQ(trace.json()["total"], 1);
  // An offset beyond the end is no error: the page is empty and the total still says 1.
  const Json past = ok(get(ORDERS + "/" + SESSION + "/trace?offset=5"));
  EXPECT_EQ(past["items"], Json::array());
  EXPECT_EQ(past["total"], 1);
  const Json status = ok(get(ORDERS + "/" + SESSION));
  EXPECT_EQ(status["revision"], 1);
  EXPECT_EQ(status["traceEvents"], 1);
  // Checkpoint 0 is the session as created, so the trace is empty afterwards while the revision
  // moves on from 1 to 2.
  const Json recovered = ok(post(ORDERS + "/" + SESSION + "/recover",
                                 Json{{"operationId", uuid(2)}, {"expectedRevision", 1}, {"checkpointRevision", 0}}));
  EXPECT_EQ(recovered["revision"], 2);
  EXPECT_EQ(ok(get(ORDERS + "/" + SESSION))["traceEvents"], 0);
  EXPECT_EQ(get(ORDERS + "/" + uuid(42)).detail(), "Replay session was not found.");
}

}  // namespace
}  // namespace vexlo::http::testing
