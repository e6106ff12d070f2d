// The alert route set by itself on a router, over a real alert store in a
// temporary folder: literal paths before parameterised ones, the set's own
// token guard on every route, the control word checked before the body is
// read, the capability document's monitor adjustments, the monitor taking up
// a created alert within the request, and a locked database answered 503
// with the retry taking effect once.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "app_fixture.h"
#include "http/errors.h"
#include "http/router.h"
#include "http/routes/alert_routes.h"
#include "http/routes/research_support.h"
#include "research/alerts/definitions.h"

namespace vexlo::http::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Pads n to twelve digits, so uuid(7) gives "00000000-0000-4000-8000-000000000007". The fixed 4
// and 8 are the version and variant digits of a random UUID. The 36 characters and the terminator
// fit in the 40 bytes.
std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The name "up" ties this script to alert_spec, which selects it as its condition, and to the
// conditions test, which expects exactly that name back. Renaming it here means changing both.
const std::string ALERT_ROUTES_SCRIPT =
    "script(name='Alert Test', version=2, overlay=true)\n"
    "param level = float(100, min=0)\n"
    "bar:\n"
    "alert up = close > level\n";

// The update test relies on these values: it replaces the name "Breakout" and then checks that
// "1H" survived, so a changed bar must be changed there too.
Json alert_spec() {
  return Json{{"name", "Breakout"}, {"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1H"},
              {"strategy", Json{{"code", ALERT_ROUTES_SCRIPT}}}, {"condition", "up"}};
}

// A feed service that hands out leases and queues and never delivers.
class QuietFeeds final : public research::AlertFeeds {
 public:
  explicit QuietFeeds(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  // The counter rises before use, so leases run "lease-1", "lease-2" and no two subscriptions of
  // one instance share a name.
  asio::awaitable<std::string> subscribe_service(market::Market) override { co_return "lease-" + std::to_string(++n_); }
  // Each call makes a new queue that nothing here writes to or keeps, so a monitor reading it
  // simply waits.
  research::AlertQueue observe_closed(const std::string&, std::int64_t) override {
    return std::make_shared<market::live::EventQueue>(ex_, 256);
  }
  research::AlertQueue observe_updates(const std::string&, std::int64_t) override {
    return std::make_shared<market::live::EventQueue>(ex_, 256);
  }
  // The same healthy answer for any lease, so a test sees no stale feed.
  Json read(const std::string&) override { return Json{{"status", "live"}, {"stale", false}}; }
  asio::awaitable<void> release(std::string) override { co_return; }

 private:
  asio::any_io_executor ex_;
  int n_ = 0;
};

// One isolated server side per test: its own folder, loop, pool and router. Nothing runs the loop
// in the background; coroutines advance only while drive is running on the test's thread.
struct RouteSet {
  explicit RouteSet(bool live) {
    research::AlertMonitorServices services;
    // Resolution waits, so that a started task stays in the monitor's table.
    services.resolver = [](std::string exchange, std::string symbol, std::string bar,
                           std::string kind) -> asio::awaitable<market::Market> {
      // 60 s is longer than the 30 s for which drive keeps turning the loop, so resolution does
      // not complete during an ordinary short test.
      asio::steady_timer wait(co_await asio::this_coro::executor, 60s);
      co_await wait.async_wait(asio::use_awaitable);
      co_return market::Market{exchange, symbol, bar, kind};
    };
    // Stays null unless live is set; the null pointer is how AlertAPI learns that there is no feed
    // service.
    std::unique_ptr<research::AlertFeeds> feeds;
    if (live) feeds = std::make_unique<QuietFeeds>(io.get_executor());
    api = std::make_unique<AlertAPI>(server_settings(dir.path()), io.get_executor(), pool, std::move(feeds),
                                     std::move(services));
    api->include_routes(router);
  }
  // Closing is a coroutine and needs the loop, so it is driven here, while the loop, pool and
  // folder still exist. Members are destroyed only after this body.
  ~RouteSet() {
    auto closing = asio::co_spawn(io, api->close(), asio::use_future);
    drive(closing);
  }

  // Turns the loop on the calling thread until the future is ready. Calling get straight away
  // would block the one thread that could complete the coroutine.
  template <class T>
  T drive(std::future<T>& f) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (f.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
      // A run that ends for lack of work leaves the context stopped, and later runs would return
      // at once without this restart.
      io.restart();
      // Short slices let the future be checked in between. A plain run would not return while a
      // monitor task, such as one waiting in the resolver, still has a timer pending.
      io.run_for(5ms);
    }
    // Also rethrows whatever the coroutine threw, so a failure surfaces in the test that caused
    // it.
    return f.get();
  }

  // The answer of the route set, failures answered as the application would.
  Response call(const std::string& method, const std::string& target, const std::optional<Json>& body = std::nullopt,
                bool token = true, const std::string& raw = {}) {
    RequestHead head;
    head.method = method;
    head.target = target;
    const std::size_t q = target.find('?');
    // Without a '?' q is npos and substr takes the whole target. "/api/alerts/feed?after=-1"
    // splits into the path "/api/alerts/feed" and the query "after=-1". Splitting comes before
    // decoding, so an encoded '?' in the path is not taken for the separator.
    head.path = decode_path(target.substr(0, q));
    if (q != std::string::npos) head.query_text = target.substr(q + 1);
    if (token) head.headers.emplace_back("Authorization", "Bearer alert-test-token");
    // A JSON body wins over raw; raw exists to send text that is not JSON. With neither, the body
    // is empty.
    Request request = Request::with_body(head, body ? body->dump() : raw);
    // The coroutine holds request by reference, which works because drive collects the result
    // before this function returns.
    auto answered = asio::co_spawn(
        io,
        [this, &request]() -> asio::awaitable<Response> {
          try {
            co_return co_await router.dispatch(request);
          } catch (...) {
            co_return errors.answer(std::current_exception());
          }
        },
        asio::use_future);
    return drive(answered);
  }

  static Json json(const Response& r) { return parse_json(r.body); }
  // An answer without a "detail" member gives an empty string instead of throwing.
  static std::string detail(const Response& r) { return json(r).value("detail", std::string()); }

  // Declaration order matters: router takes pool, and api is built over dir, io and pool.
  // Destruction runs in reverse, so api goes first and the folder last.
  TempDir dir;
  asio::io_context io;
  asio::thread_pool pool{4};
  Router router{pool};
  ErrorAnswers errors;
  std::unique_ptr<AlertAPI> api;
};

TEST(AlertRoutes, LiteralPathsReachTheirOwnRoutes) {
  RouteSet set(false);
  // The single-alert read would refuse each of these words as an identifier.
  const Response feed = set.call("GET", "/api/alerts/feed");
  EXPECT_EQ(feed.status, 200);
  EXPECT_TRUE(RouteSet::json(feed).contains("nextCursor"));
  const Response open = set.call("GET", "/api/alerts/open-requests");
  EXPECT_EQ(open.status, 200) << open.body;
  const Response events = set.call("GET", "/api/alerts/events?limit=5");
  EXPECT_EQ(events.status, 200);
  EXPECT_TRUE(RouteSet::json(events).contains("items"));
  const Response capabilities = set.call("GET", "/api/alerts/capabilities");
  EXPECT_EQ(capabilities.status, 200);
  EXPECT_TRUE(RouteSet::json(capabilities).contains("monitorHealthError"));
  // A well-formed identifier that was never created still reaches the single-alert read, so the
  // literal routes have not hidden it.
  EXPECT_EQ(set.detail(set.call("GET", "/api/alerts/" + uuid(9))), "Alert unavailable.");

  // A body the control route would take: edit and update want their own
  // records, test-delivery its own store call; none answers with the control words.
  const Json control{{"operationId", uuid(2)}, {"expectedRevision", 1}};
  const Response edit = set.call("POST", "/api/alerts/" + uuid(1) + "/edit", control);
  EXPECT_EQ(edit.status, 422);
  EXPECT_NE(RouteSet::detail(edit).find("definition"), std::string::npos);
  const Response update = set.call("POST", "/api/alerts/" + uuid(1) + "/update", control);
  EXPECT_EQ(update.status, 422);
  EXPECT_NE(RouteSet::detail(update).find("patch"), std::string::npos);
  // No alert exists in this set, so the refusal is expected; what matters is which route gave it.
  const Response test = set.call("POST", "/api/alerts/" + uuid(1) + "/test-delivery", Json{{"operationId", uuid(2)}});
  EXPECT_EQ(test.status, 400);
  EXPECT_NE(RouteSet::detail(test), ALERT_CONTROL_WORDS);
  // Integer queries only.
  EXPECT_EQ(set.call("GET", "/api/alerts?limit=ten").status, 422);
}

// An integer query the store cannot hold is the store's refusal, with its
// text; only a query that is no integer at all is the route's 422.
TEST(AlertRoutes, IntegersPast64BitsReachTheStoresRefusal) {
  RouteSet set(false);
  const std::string cursor = "Invalid alert feed cursor.";
  const std::string paging = "Invalid alert pagination; use limit 1–100 and a bounded nonnegative offset.";
  // The rows sit on the edges of a signed 64-bit integer: 9223372036854775807 is the largest value
  // and passes, one more is refused. 18446744073709551616 is 2^64, which would wrap to a valid
  // offset of 0 if high bits were dropped. %2B is an encoded plus sign, since a bare one in a
  // query commonly means a space.
  struct Case {
    std::string target;
    int status;
    std::string detail;
  } cases[] = {
      {"/api/alerts/feed?after=9223372036854775808", 400, cursor},
      {"/api/alerts/feed?after=%2B9223372036854775808", 400, cursor},
      {"/api/alerts/feed?after=-9223372036854775809", 400, cursor},
      {"/api/alerts/feed?after=123456789012345678901234567890", 400, cursor},
      {"/api/alerts/feed?after=-1", 400, cursor},
      {"/api/alerts/feed?after=9223372036854775807", 200, ""},
      {"/api/alerts/feed?limit=9223372036854775808", 400, paging},
      {"/api/alerts?offset=18446744073709551616", 400, paging},
      {"/api/alerts/events?before=9223372036854775808", 400, "Use a positive history cursor without an offset."},
      {"/api/alerts/" + uuid(1) + "?revision=9223372036854775808", 400, "Alert revision unavailable."},
      {"/api/alerts/feed?after=1e3", 422, "query.after: Input should be a valid integer"},
      {"/api/alerts/feed?after=", 422, "query.after: Input should be a valid integer"},
      {"/api/alerts/feed?after=-", 422, "query.after: Input should be a valid integer"},
  };
  for (const Case& c : cases) {
    const Response answer = set.call("GET", c.target);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << answer.body;
    // An empty detail marks the row that succeeds, which has no refusal text to compare.
    if (!c.detail.empty()) {
      EXPECT_EQ(RouteSet::detail(answer), c.detail) << c.target;
    }
  }
}

TEST(AlertRoutes, ControlWordIsCheckedBeforeTheBodyIsRead) {
  RouteSet set(false);
  // Had the body been parsed first, this malformed text would give 422, as it does for pause
  // below.
  const Response archive = set.call("POST", "/api/alerts/" + uuid(1) + "/archive", std::nullopt, true, "{not json");
  EXPECT_EQ(archive.status, 400);
  EXPECT_EQ(RouteSet::detail(archive), ALERT_CONTROL_WORDS);
  // A control word reads the body.
  EXPECT_EQ(set.call("POST", "/api/alerts/" + uuid(1) + "/pause", std::nullopt, true, "{not json").status, 422);
}

TEST(AlertRoutes, EveryRouteRefusesARequestWithoutAToken) {
  RouteSet set(false);
  // The list comes from the router itself, so a route added later is tested without being named
  // here; only the count below needs updating.
  const std::vector<RouteInfo> routes = set.router.routes();
  ASSERT_EQ(routes.size(), 18u);
  for (const RouteInfo& route : routes) {
    std::string target = route.pattern;
    // Replaces each {placeholder} with an identifier. In "a/{id}/b" the brace is at 2 and its
    // partner at 5, so 5 - 2 + 1 = 4 characters go. The identifier holds no brace, so the loop
    // ends.
    for (std::size_t at; (at = target.find('{')) != std::string::npos;) {
      target.replace(at, target.find('}', at) - at + 1, uuid(1));
    }
    // The empty object would not satisfy routes that need fields, so a 401 also shows the guard
    // answering ahead of body validation.
    const Response answer = set.call(route.methods.front(), target, Json::object(), false);
    EXPECT_EQ(answer.status, 401) << route.pattern;
    EXPECT_EQ(RouteSet::detail(answer), ALERT_AUTH_REQUIRED) << route.pattern;
  }
  // An empty bearer token is no token.
  EXPECT_EQ(set.call("GET", "/api/alerts/feed", std::nullopt, false).status, 401);
}

TEST(AlertRoutes, CapabilitiesSayStorageOnlyWithoutAFeedService) {
  RouteSet stored(false);
  const Json offline = RouteSet::json(stored.call("GET", "/api/alerts/capabilities"));
  EXPECT_EQ(offline["availability"], STORAGE_ONLY_AVAILABILITY);
  EXPECT_EQ(offline["liveMonitoring"], false);
  EXPECT_TRUE(offline["monitorHealthError"].is_null());

  RouteSet live(true);
  const Json online = RouteSet::json(live.call("GET", "/api/alerts/capabilities"));
  const Json contract = research::capability_contract();
  EXPECT_EQ(online["availability"], contract["availability"]);
  EXPECT_EQ(online["liveMonitoring"], contract["liveMonitoring"]);
  // Switched off on a running monitor, and the next answer changes: availability is worked out per
  // request, not fixed at construction.
  live.api->monitor().allow_public = false;
  EXPECT_EQ(RouteSet::json(live.call("GET", "/api/alerts/capabilities"))["availability"], STORAGE_ONLY_AVAILABILITY);
}

TEST(AlertRoutes, AnEnabledCreateIsMonitoredWithinTheRequest) {
  RouteSet set(true);
  const Json create{{"id", uuid(1)}, {"operationId", uuid(2)}, {"definition", alert_spec()}, {"enabled", true}};
  const Response created = set.call("POST", "/api/alerts", create);
  ASSERT_EQ(created.status, 200) << created.body;
  // The task can still be found here because the resolver is waiting; one that resolved at once
  // could have moved on.
  EXPECT_NE(set.api->monitor().task_of(uuid(1)), nullptr);
  EXPECT_EQ(RouteSet::json(created)["desiredEnabled"], true);
  // A disabled one gets no task; pausing the first ends its task in the same request.
  const Json quiet{{"id", uuid(3)}, {"operationId", uuid(4)}, {"definition", alert_spec()}};
  ASSERT_EQ(set.call("POST", "/api/alerts", quiet).status, 200);
  EXPECT_EQ(set.api->monitor().task_of(uuid(3)), nullptr);
  // Pausing must name the current revision, so it is read back rather than assumed.
  const Json read = RouteSet::json(set.call("GET", "/api/alerts/" + uuid(1)));
  const Response paused = set.call("POST", "/api/alerts/" + uuid(1) + "/pause",
                                   Json{{"operationId", uuid(5)}, {"expectedRevision", read["revision"]}});
  ASSERT_EQ(paused.status, 200) << paused.body;
  // Ending may still be under way when the answer arrives, so either a removed task or one told to
  // stop is accepted.
  const auto task = set.api->monitor().task_of(uuid(1));
  EXPECT_TRUE(task == nullptr || task->stop->is_set());
  // An update changes only the supplied field.
  const Response updated = set.call("POST", "/api/alerts/" + uuid(3) + "/update",
                                    Json{{"operationId", uuid(6)}, {"expectedRevision", 1}, {"patch", {{"name", "New"}}}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  const Json revision = RouteSet::json(set.call("GET", "/api/alerts/" + uuid(3) + "?revision=2"));
  EXPECT_EQ(revision["definition"]["spec"]["name"], "New");
  EXPECT_EQ(revision["definition"]["spec"]["bar"], "1H");
  EXPECT_EQ(revision["requestedRevision"], 2);
}

TEST(AlertRoutes, ConditionsInspectTheScript) {
  RouteSet set(false);
  const Response answer = set.call("POST", "/api/alerts/conditions", Json{{"strategy", Json{{"code", ALERT_ROUTES_SCRIPT}}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(RouteSet::json(answer)["conditions"], Json::parse(R"([{"name":"up","requiresAccountHistory":false}])"));
  // The unclosed parenthesis is a fault in the script, hence 400; the unknown key "x" below is a
  // fault in the request's shape, hence 422.
  const Response broken = set.call("POST", "/api/alerts/conditions", Json{{"strategy", Json{{"code", "bar:\nx = (\n"}}}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(set.call("POST", "/api/alerts/conditions", Json{{"strategy", Json{{"code", ALERT_ROUTES_SCRIPT}}}, {"x", 1}}).status,
            422);
}

TEST(AlertRoutes, ALockedDatabaseAnswers503AndTheRetryTakesEffectOnce) {
  RouteSet set(false);
  // All three sends share this operationId, which is what lets the store recognise a repeat.
  const Json create{{"id", uuid(1)}, {"operationId", uuid(2)}, {"definition", alert_spec()}};
  {
    // A second connection to the store's own file. Without the create flag, opening fails if the
    // file is missing instead of making an empty one.
    SQLite::Database db(set.api->store().database().string(), SQLite::OPEN_READWRITE);
    // Takes the write lock at once, without needing a statement that writes, and holds it until
    // the rollback.
    db.exec("BEGIN EXCLUSIVE");
    const Response locked = set.call("POST", "/api/alerts", create);
    EXPECT_EQ(locked.status, 503);
    EXPECT_EQ(RouteSet::detail(locked), ALERT_STORAGE_UNAVAILABLE);
    db.exec("ROLLBACK");
  }
  const Response first = set.call("POST", "/api/alerts", create);
  ASSERT_EQ(first.status, 200) << first.body;
  // Repeats an operation that already succeeded: the revision must match the first answer, and the
  // listing must still count one alert.
  const Response again = set.call("POST", "/api/alerts", create);
  EXPECT_EQ(RouteSet::json(again)["revision"], RouteSet::json(first)["revision"]);
  const Json listing = RouteSet::json(set.call("GET", "/api/alerts"));
  EXPECT_EQ(listing["total"], 1);
}

}  // namespace
}  // namespace vexlo::http::testing
