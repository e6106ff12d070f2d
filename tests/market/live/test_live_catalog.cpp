/*
 * Drives the registry of market feeds and its brokers through leases, watchers, observers, history
 * loading and reconnects. Most tests take a lease, fetch the harness connection, push frames by
 * hand and then drain the queues or read the lease. Observers are attached before the frames they
 * should report, and the clock is moved by hand so that expiry, bar closes and backoff can be
 * checked exactly. The last test runs the same path over a real WebSocket to a local server.
 */
#include <gtest/gtest.h>

#include "live/broker_harness.h"
#include "net/ws_stub.h"

namespace vexlo::market::live {
namespace {
using namespace testing;

// Limits hold at two levels. The registry counts leases over all markets, so 3 + 3 views use up
// its six although each broker holds three. A broker used directly applies bounds of its own, with
// different messages.
TEST(MarketFeeds, LeaseBoundsPerBrokerAndAcrossTheRegistry) {
  Harness h;
  const Market other{"bybit", "ETHUSDT", "1m", "futures"};
  std::vector<std::string> views;
  for (int i = 0; i < 3; ++i) views.push_back(h.subscribe(BYBIT));
  for (int i = 0; i < 3; ++i) views.push_back(h.subscribe(other));
  EXPECT_EQ(h.feeds->broker_count(), 2u);
  EXPECT_EQ(message_of([&] { h.subscribe(BYBIT); }), "Close another live chart first (six subscriptions maximum).");
  // Service leases do not count against views, and share the one broker.
  for (int i = 0; i < 16; ++i) h.service(BYBIT);
  for (int i = 0; i < 16; ++i) h.service(other);
  // 16 + 16 service leases reach the bound of 32. The refusal comes for a market that has no
  // broker yet, and the count below shows that none is left behind.
  EXPECT_EQ(message_of([&] { h.service(BITGET); }), "Public service subscription bound reached.");
  EXPECT_EQ(h.feeds->broker_count(), 2u);
  h.settle();
  EXPECT_EQ(h.connections.size(), 2u);  // one connection per market

  // Releasing one view frees a place, which a view of another market can then take.
  h.run(h.feeds->release(views[0]));
  EXPECT_NE(h.subscribe(BITGET), "");
  EXPECT_THROW(h.feeds->read("no-such-lease"), NotFoundError);
  EXPECT_THROW(h.feeds->watch("no-such-lease"), NotFoundError);
  h.run(h.feeds->release("no-such-lease"));  // ignored

  // The broker's own bounds.
  MarketBroker broker(h.io.get_executor(), h.clock, BITGET, std::make_shared<BrokerServices>());
  for (int i = 0; i < 6; ++i) broker.subscribe();
  EXPECT_EQ(message_of([&] { broker.subscribe(); }), "Close another live view first (six-view limit).");
  for (int i = 0; i < 32; ++i) broker.subscribe_service();
  EXPECT_EQ(message_of([&] { broker.subscribe_service(); }), "Public service lease bound reached.");
  // The broker is a local object, so its feed is ended before the broker is destroyed.
  h.run(broker.stop());
}

TEST(MarketFeeds, WatchedAndServiceLeasesOutliveIdleTimeAndPolledOnesExpire) {
  Harness h;
  const std::string watched = h.subscribe();
  const std::string polled = h.subscribe();
  const std::string monitor = h.service();
  auto states = h.feeds->watch(watched);
  // Watching queues the current state at once, before a frame has arrived.
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->try_get()->at("exchange"), "bybit");
  // Neither view is read during these 16 s. The watched one survives because it has a watcher, and
  // the monitor because it is a service lease.
  h.clock->advance(std::chrono::seconds(16));
  EXPECT_EQ(message_of([&] { h.feeds->read(polled); }), "Live view expired; reconnect explicitly.");
  EXPECT_NO_THROW(h.feeds->read(watched));
  const Json read = h.feeds->read(monitor);
  EXPECT_EQ(read["historyTarget"], 2000);
  EXPECT_EQ(read["diskRecording"], false);
  EXPECT_EQ(message_of([&] { h.feeds->observe_closed(polled); }), "Public observation lease unavailable.");

  // The returned queue is dropped here, yet the lease still counts as observed, so the second call
  // is refused.
  h.feeds->observe_updates(monitor);
  EXPECT_EQ(message_of([&] { h.feeds->observe_updates(monitor); }), "This lease already has a live-update observer.");
  // Releasing the views leaves the feed running for the monitor.
  h.run(h.feeds->release(watched));
  // This lease has already expired; releasing it is still accepted.
  h.run(h.feeds->release(polled));
  // The last release stops the broker but leaves it in the registry, so this pointer is still used
  // after it.
  MarketBroker* broker = h.feeds->broker_of(BYBIT);
  ASSERT_NE(broker, nullptr);
  EXPECT_TRUE(broker->running());
  h.run(h.feeds->release(monitor));
  EXPECT_FALSE(broker->running());
  EXPECT_EQ(broker->status(), "stopped");
}

// Every watcher of a market gets the one published view; a watcher that takes
// it as a value gets its own copy, so a change there reaches no other chart.
TEST(MarketBroker, WatchersShareOnePublishedViewAndAValueTakenIsACopy) {
  Harness h;
  const std::string first = h.subscribe();
  const std::string second = h.subscribe();
  auto a = h.feeds->watch(first);
  auto b = h.feeds->watch(second);
  FedConnection& c = h.connection();
  h.settle();
  h.push(c, frame_of({candle(h.clock->wall - MINUTE, false)}));
  // Empties the queue and returns the last entry, or null if there was none. Checking empty()
  // first keeps get_shared() from waiting for an event that will not come.
  const auto take_newest = [&](EventQueue& q) {
    std::shared_ptr<const Json> last;
    while (!q.empty()) last = h.run(q.get_shared());
    return last;
  };
  const std::shared_ptr<const Json> seen_a = take_newest(*a);
  const std::shared_ptr<const Json> seen_b = take_newest(*b);
  ASSERT_TRUE(seen_a && seen_b);
  // Equal addresses prove that one JSON object serves both watchers, not two equal copies.
  EXPECT_EQ(seen_a.get(), seen_b.get());
  EXPECT_EQ((*seen_a)["candles"].size(), 1u);

  // The same bar with another volume changes the window, so both watchers get a new view.
  h.push(c, frame_of({candle(h.clock->wall - MINUTE, false, "provider", 12)}));
  // try_get() hands out a value, so clearing its candles must leave the view in the other queue
  // with its one candle.
  std::optional<Json> mine = a->try_get();
  ASSERT_TRUE(mine);
  (*mine)["candles"] = Json::array();
  const std::shared_ptr<const Json> theirs = take_newest(*b);
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)["candles"].size(), 1u);
}

TEST(MarketBroker, ClosedBarsFromTheVenueFlagAndAnOverflowGap) {
  Harness h;
  const std::string lease = h.service();
  const std::int64_t now = h.clock->wall;
  // The not-before time is ten minutes back: it admits the bar at minus 2 minutes and shuts out
  // the one at minus 20.
  auto closed = h.feeds->observe_closed(lease, now - 10 * MINUTE);
  FedConnection& c = h.connection();
  h.settle();
  EXPECT_EQ(h.sent.at(0), R"({"op":"subscribe"})");
  // A bar final by the venue's flag is published; one final only by the clock, or
  // closed before the not-before time, is not.
  h.push(c, frame_of({candle(now - 2 * MINUTE, true), candle(now - 3 * MINUTE, true, "interval-clock"),
                      candle(now - 20 * MINUTE, true)}));
  std::vector<Json> events = drain(*closed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "closed-bar");
  EXPECT_EQ(events[0]["source"], "public-websocket-candle-final");
  EXPECT_EQ(events[0]["candle"]["time"], now - 2 * MINUTE);
  EXPECT_EQ(events[0]["market"]["symbol"], "BTCUSDT");
  EXPECT_EQ(h.feeds->read(lease)["status"], "live");

  // 256 unread events fill the queue; the next frame empties it for one gap.
  Json rows = Json::array();
  // Distinct minutes, from 600 to 345 minutes back, so each row is a bar of its own and gives its
  // own event.
  for (int i = 0; i < 256; ++i) rows.push_back(candle(now - 600 * MINUTE + i * MINUTE, true));
  // A second closed-bar observer on a lease is accepted, unlike a second live-update observer,
  // which is refused. The not-before time of 0 lets the old rows through.
  h.feeds->observe_closed(lease, 0);  // replaces the queue
  auto fresh = h.feeds->observe_closed(lease, 0);
  h.push(c, frame_of(rows));
  EXPECT_EQ(fresh->size(), 256u);
  h.push(c, frame_of({candle(now - MINUTE, true)}));
  events = drain(*fresh);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "gap");
  EXPECT_EQ(events[0]["reason"], "public-observer-overflow");
  // A gap does not block a closed-bar observer.
  h.push(c, frame_of({candle(now - MINUTE, true, "provider", 11)}));
  // The bar was already final, but a final row with a new volume is published again.
  EXPECT_EQ(drain(*fresh).size(), 1u);
}

// Two leases observe the same updates. One queue is drained after each frame and the other is left
// to fill, which shows that an overflow affects only the slow observer.
TEST(MarketBroker, LiveUpdatesSkipRefusedAndRepeatedRowsAndBlockOnOverflow) {
  Harness h;
  const std::string reader_lease = h.service();
  const std::string idle_lease = h.service();
  auto reader = h.feeds->observe_updates(reader_lease);
  auto idle = h.feeds->observe_updates(idle_lease);
  FedConnection& c = h.connection();
  const std::int64_t open = h.clock->wall;  // the bar open now
  h.push(c, frame_of({candle(open, false, "interval-clock", 10)}));
  h.push(c, frame_of({candle(open, false, "interval-clock", 10)}));  // the same row again
  h.push(c, frame_of({candle(open, false, "interval-clock", 9)}));   // refused by the merge
  std::vector<Json> events = drain(*reader);
  // Three frames give one event, since a repeated row and a row with lower volume leave the window
  // unchanged.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "live-update");
  EXPECT_EQ(events[0]["sequence"], 1);
  EXPECT_EQ(events[0]["connectionId"].get<std::string>().size(), 36u);
  EXPECT_EQ(events[0]["candle"]["volume"], 10);

  // Volumes 11 to 265 each raise the bar's volume, so every frame is an update. With the first
  // event that makes 256, exactly what the unread queue holds.
  for (int i = 0; i < 255; ++i) {
    h.push(c, frame_of({candle(open, false, "interval-clock", 11 + i)}));
    drain(*reader);
  }
  EXPECT_EQ(idle->size(), 256u);
  h.push(c, frame_of({candle(open, false, "interval-clock", 1000)}));
  // The frame before this one is event 257 and turns the idle queue into a single gap. This one
  // adds nothing there: after an overflow a live-update observer stays blocked, while a closed-bar
  // observer goes on.
  h.push(c, frame_of({candle(open, false, "interval-clock", 1001)}));
  events = drain(*idle);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "public-live-update-overflow");
  events = drain(*reader);
  ASSERT_EQ(events.size(), 2u);  // the other observer keeps receiving
  // 1 + 255 + 2 events give 258, so the repeated and refused rows used up no sequence number.
  EXPECT_EQ(events[1]["sequence"], 258);
  EXPECT_EQ(h.feeds->read(reader_lease)["candles"].size(), 1u);
}

// This feed's rows are final only by the clock, which is not enough to publish a close. The broker
// remembers that it saw the bar open and asks the recent REST page after the close for
// confirmation.
TEST(MarketBroker, AnOpenBarIsConfirmedByTheRecentRestPageAfterItCloses) {
  Harness h;
  const std::int64_t open = h.clock->wall;
  // The initial load gets an empty page. The two final bars appear only in a refresh-sized request
  // made once the open bar's minute is over.
  h.pages = [&](const Fetch& f, std::vector<std::int64_t>*) {
    if (f.limit == HISTORY_REFRESH_ROWS && h.clock->wall >= open + MINUTE)
      return Json::array({candle(open - MINUTE, true, "interval-clock"), candle(open, true, "interval-clock")});
    return Json::array();
  };
  const std::string lease = h.service(BITGET);
  auto closed = h.feeds->observe_closed(lease, open - 1);
  FedConnection& c = h.connection();
  h.push(c, frame_of({candle(open, false, "interval-clock")}));
  h.clock->advance(milliseconds(30'000));
  h.push(c, frame_of({candle(open, false, "interval-clock", 12)}));
  EXPECT_TRUE(drain(*closed).empty());
  h.clock->advance(milliseconds(26'000));
  // A push without data stands for a quiet wait of 5 s: 30 + 26 + 5 = 61 s, and the next one
  // reaches 66 s.
  h.push(c, std::nullopt);  // the quiet wait ends 1 s after the close: too early
  EXPECT_EQ(h.fetches.size(), 1u);  // only the initial load so far
  h.push(c, std::nullopt);          // 6 s after the close
  ASSERT_EQ(h.fetches.size(), 2u);
  EXPECT_EQ(h.fetches[1].limit, HISTORY_REFRESH_ROWS);
  std::vector<Json> events = drain(*closed);
  // The page also holds the bar before, but that one was not observed live here and gives no
  // event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["source"], "public-observed-interval-rest-confirmed");
  EXPECT_EQ(events[0]["confirmation"], "same-exchange-recent-rest-after-live-observation");
  // The two times are the clock readings at the first and second frame, 30 s apart.
  EXPECT_EQ(events[0]["liveObservation"], (Json{{"firstObservedAt", open}, {"lastObservedAt", open + 30'000}}));
  EXPECT_EQ(events[0]["candle"]["final"], true);
}

TEST(MarketBroker, AConnectionLossGivesGapsForgetsObservationsAndBacksOff) {
  Harness h;
  // Holding the sleep keeps the feed inside its first backoff, so the state between two
  // connections can be read.
  h.clock->hold_sleeps = true;
  const std::int64_t open = h.clock->wall;
  const std::string lease = h.service(BITGET);
  auto closed = h.feeds->observe_closed(lease, 0);
  auto updates = h.feeds->observe_updates(lease, 0);
  FedConnection& c = h.connection();
  h.push(c, frame_of({candle(open, false, "interval-clock")}));
  // Draining the update now means that the gap alone should be in this queue after the loss.
  EXPECT_EQ(drain(*updates).size(), 1u);
  // The second value ends the connection; the first says that no data came with it.
  c.push({std::nullopt, true});
  h.settle();
  const Json read = h.feeds->read(lease);
  EXPECT_EQ(read["status"], "reconnecting");
  EXPECT_EQ(read["error"], "ConnectionError: public feed unavailable");
  EXPECT_EQ(read["candles"].size(), 1u);  // the window survives
  // The first retry waits one second, and no second wait has begun.
  EXPECT_EQ(h.clock->sleeps, std::vector<milliseconds>{milliseconds(1000)});
  for (EventQueue* q : {closed.get(), updates.get()}) {
    std::vector<Json> events = drain(*q);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "gap");
    EXPECT_EQ(events[0]["reason"], "public-connection-interruption");
  }
  EXPECT_EQ(h.closes, 1);
}

// A break in the stream makes earlier observations worthless as proof of a close, because updates
// may have been missed. The reconnect may still fill the window, but it must not publish the bar
// as confirmed.
TEST(MarketBroker, BarsObservedBeforeAConnectionLossAreNotConfirmedAfterIt) {
  Harness h;
  const std::int64_t open = h.clock->wall;
  h.pages = [&](const Fetch& f, std::vector<std::int64_t>*) {
    return f.limit == HISTORY_REFRESH_ROWS ? Json::array({candle(open, true, "interval-clock")}) : Json::array();
  };
  const std::string lease = h.service(BITGET);
  auto closed = h.feeds->observe_closed(lease, open - 1);
  FedConnection& c = h.connection();
  h.push(c, frame_of({candle(open, false, "interval-clock")}));
  // One second past the end of the bar, so the refresh after the reconnect can show it as final.
  h.clock->advance(milliseconds(61'000));
  c.push({std::nullopt, true});
  h.settle();
  // The reconnect's refresh page shows the bar final, but its observation is gone.
  ASSERT_EQ(h.connections.size(), 2u);
  EXPECT_EQ(h.fetches.back().limit, HISTORY_REFRESH_ROWS);
  std::vector<Json> events = drain(*closed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "public-connection-interruption");
  // The window does take the final row from the refresh page; only the closed-bar event is
  // withheld.
  EXPECT_EQ(h.feeds->read(lease)["candles"][0]["final"], true);
}

TEST(MarketBroker, ARefusedSubscriptionAndAStalledStreamAreNamedFailures) {
  // Both failures end in the same backoff and differ in the error name: silence gives
  // TimeoutError, a refusal by the venue gives ValueError.
  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall);
    Harness h;
    h.clock->hold_sleeps = true;
    const std::string lease = h.subscribe();
    auto states = h.feeds->watch(lease);
    FedConnection& c = h.connection();
    if (stall) {
      for (int i = 0; i < 9; ++i) c.push({std::nullopt});  // 45 s without data
    } else {
      c.push({std::string(R"({"event":"error","code":"10001"})")});
    }
    h.settle();
    EXPECT_EQ(h.feeds->read(lease)["error"], stall ? "TimeoutError: public feed unavailable"
                                                   : "ValueError: public feed unavailable");
    if (stall) {  // keep-alives went out every 20 s of the quiet
      // In 45 s of quiet the pings fall at 20 s and 40 s.
      EXPECT_EQ(std::count(h.sent.begin(), h.sent.end(), R"({"op":"ping"})"), 2);
    }
    // The state queue holds only the newest state.
    ASSERT_EQ(states->size(), 1u);
    EXPECT_EQ(states->try_get()->at("status"), "reconnecting");
  }
}

// Pages of a venue holding `available` bars that end at `newest`, newest first.
Json history_rows(std::int64_t newest, long long available, const Fetch& f) {
  Json rows = Json::array();
  // The cursor is rounded down to a whole minute. A cursor 1 ms before a bar's time therefore
  // starts the page at the bar before it, and no bar is served twice.
  std::int64_t top = f.before ? std::min(*f.before / MINUTE * MINUTE, newest) : newest;
  // Counting down to 0 puts the oldest bar of the page first and `top` last.
  for (long long i = f.limit - 1; i >= 0; --i) {
    std::int64_t t = top - i * MINUTE;
    // The lower bound is exclusive, which leaves exactly `available` bars. With 1500 the oldest is
    // 1499 minutes before the newest, and a page beyond that comes back empty.
    if (t > newest - available * MINUTE) rows.push_back(candle(t, true, "interval-clock"));
  }
  return rows;
}

TEST(MarketBroker, HistoryLoadsOlderPagesUpToTheTarget) {
  struct Case {
    long long available;
    const char* status;
    std::size_t loaded;
    std::size_t fetches;
  };
  // With 5000 bars, two pages of 1000 reach the target of 2000. With 1500, the pages bring 1000,
  // 500 and none, and the empty third one marks the end. With none, the first page already settles
  // it.
  for (const Case& c : std::vector<Case>{{5000, "complete", 2000, 2}, {1500, "exhausted", 1500, 3}, {0, "exhausted", 0, 1}}) {
    SCOPED_TRACE(c.available);
    Harness h;
    const std::int64_t newest = h.clock->wall - MINUTE;
    h.pages = [&](const Fetch& f, std::vector<std::int64_t>*) { return history_rows(newest, c.available, f); };
    const std::string lease = h.subscribe();
    h.connection();
    h.settle();
    const Json read = h.feeds->read(lease);
    EXPECT_EQ(read["historyStatus"], c.status);
    EXPECT_EQ(read["historyLoaded"], c.loaded);
    EXPECT_EQ(read["candles"].size(), c.loaded);
    EXPECT_EQ(read["historyReady"], c.loaded > 0);
    ASSERT_EQ(h.fetches.size(), c.fetches);
    EXPECT_EQ(h.fetches[0].limit, 1000);
    if (c.fetches > 1) {
      EXPECT_EQ(h.fetches[1].limit, 1000);
      // The first page reaches back to 999 minutes before the newest bar, and the next cursor lies
      // 1 ms before that oldest bar.
      EXPECT_EQ(h.fetches[1].before, newest - 999 * MINUTE - 1);
    }
  }
}

TEST(MarketBroker, AStuckCursorIsRetriedTwiceThenOlderHistoryGivesUp) {
  Harness h;
  const std::int64_t newest = h.clock->wall - MINUTE;
  h.pages = [&](const Fetch& f, std::vector<std::int64_t>* rejected) {
    if (!f.before) {
      // Reports a refused row one minute older than the oldest bar of the page.
      rejected->push_back(newest - 1000 * MINUTE);
      return history_rows(newest, 5000, f);
    }
    // Each older page answers with a bar newer than the cursor, so paging makes no progress.
    return Json::array({candle(newest, true, "interval-clock")});  // after the cursor
  };
  const std::string lease = h.subscribe();
  h.connection();
  h.settle();
  const Json read = h.feeds->read(lease);
  EXPECT_EQ(read["historyWarning"], "Older history unavailable; recent candles and live stream retained.");
  EXPECT_EQ(read["historyStatus"], "partial");
  EXPECT_EQ(read["candles"].size(), 1000u);
  // One recent page, one older page and two retries make four requests, with waits of 100 ms and
  // 200 ms before the retries. The 1000 recent bars stay.
  EXPECT_EQ(h.fetches.size(), 4u);
  EXPECT_EQ(h.clock->sleeps, (std::vector<milliseconds>{milliseconds(100), milliseconds(200)}));
}

TEST(MarketBroker, AFailedRecentLoadWarnsAndTheStreamGoesOn) {
  Harness h;
  // Every request fails, the first one included. The warning names this failure ConnectionError,
  // and the frame pushed afterwards still brings the feed to "live".
  h.pages = [](const Fetch&, std::vector<std::int64_t>*) -> Json { throw RuntimeFailure("offline"); };
  const std::string lease = h.subscribe();
  FedConnection& c = h.connection();
  h.push(c, frame_of({candle(h.clock->wall, false, "interval-clock")}));
  const Json read = h.feeds->read(lease);
  EXPECT_EQ(read["historyStatus"], "partial");
  EXPECT_EQ(read["historyWarning"], "Recent history unavailable (ConnectionError); trying the live stream.");
  EXPECT_EQ(read["status"], "live");
}

// The broker over a real WebSocket to a loopback server.
TEST(MarketFeeds, ViewsAndAMonitorShareOneConnectionOverTheLoopbackServer) {
  using net::testing::Pem;
  using net::testing::TempDir;
  using net::testing::TestAuthority;
  using net::testing::WsAnswer;
  using net::testing::WsStub;
  TempDir dir;
  TestAuthority authority{"broker-authority"};
  const Pem identity = authority.issue("DNS:localhost,IP:127.0.0.1");
  const std::string trust = authority.write_certificate(dir.path());
  // This test uses the system clock, so the bar must be the minute that is open now.
  const std::int64_t bar = wall_clock_ms() / MINUTE * MINUTE;
  // Candles are sent in answer to the subscribe message alone; other messages, such as
  // keep-alives, get an empty answer.
  WsStub server(identity, [&](const std::string& message, int) {
    if (message != R"({"op":"subscribe"})") return WsAnswer{};
    return WsAnswer{{{frame_of({candle(bar, false, "interval-clock")})}}, false};
  });

  asio::io_context io;
  BrokerServices services;
  // History is always empty, so the one candle seen later can come only from the stream.
  services.fetch = [](Market, long long, std::optional<std::int64_t>, std::vector<std::int64_t>*)
      -> asio::awaitable<Json> { co_return Json::array(); };
  const std::string url = server.url("/stream");
  services.stream_spec = [url](Market) -> asio::awaitable<StreamSpec> {
    co_return StreamSpec{url, Json{{"op", "subscribe"}}, std::make_shared<RowsParser>()};
  };
  services.connect = net::websocket_connect({trust});
  MarketFeeds feeds(io.get_executor(), system_feed_clock(), services);
  // Runs the context in 5 ms slices, because the feed's own work would keep a plain run() from
  // returning. The restart before each slice lets a context that ran dry go on.
  auto run = [&](auto task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (f.wait_for(milliseconds(0)) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
      io.restart();
      io.run_for(milliseconds(5));
    }
    return f.get();
  };
  // Waits for a condition and not for a task. It tests once more at the end, so the caller gets
  // false if ten seconds were not enough.
  auto run_until = [&](auto done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io.restart();
      io.run_for(milliseconds(5));
    }
    return done();
  };
  const std::string a = run(feeds.subscribe(BYBIT));
  const std::string b = run(feeds.subscribe(BYBIT));
  const std::string monitor = run(feeds.subscribe_service(BYBIT));
  ASSERT_TRUE(run_until([&] { return feeds.read(monitor)["status"] == "live"; })) << feeds.read(monitor).dump();
  run(feeds.release(a));
  run(feeds.release(b));
  // With both views gone the monitor's lease still holds the feed and its candle.
  EXPECT_EQ(feeds.read(monitor)["candles"].size(), 1u);
  // Three leases on one market led to a single session at the server.
  EXPECT_EQ(server.sessions(), 1);
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/stream"});
  run(feeds.stop());
  EXPECT_EQ(feeds.broker_count(), 0u);
  // The server learns of the end through the network, so the count may lag behind stop() and is
  // polled.
  EXPECT_TRUE(run_until([&] { return server.ended() == 1; }));
}

}  // namespace
}  // namespace vexlo::market::live
