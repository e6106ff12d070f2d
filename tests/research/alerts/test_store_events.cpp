// Events and the two outboxes: the owner's views, test deliveries, the lease
// protocol of the macOS outbox with its fences, retries and cancellations,
// event charts and opened notifications.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "alert_fixtures.h"
#include "common/canonical.h"
#include "research/alerts/store_rows.h"

namespace vexlo::research::alert_testing {
namespace {

using vexlo::testing::refusal;

// Fires events on alerts and follows their delivery records through the lease protocol: a lease
// grants a token, the token admits one native submission, and finishing with it records success or
// an error. The tests move the shared clock to the exact millisecond at which a lease ends or a
// retry falls due, then ask both the due selection and the lease itself. Those two differ on
// purpose: selection looks at status and time, while the lease also checks the revision and
// generation. Owner views, charts and opened notifications are read from the same events, which
// remain when their deliveries are cancelled.
class AlertEvents : public ::testing::Test, public StoreFixture {
 protected:
  // Dereferences the loaded record unchecked, so ask only for an event and channel that have one.
  // An alert made without native delivery has no macOS record.
  Json delivery(const std::string& event, std::string_view channel = "macos") {
    Json out;
    store->connection([&](SQLite::Database& db) { out = *alert_rows::load_delivery(db, event, channel); });
    return out;
  }
  // Gives null when the delivery cannot be leased now, and throws when the event has no record for
  // the channel.
  Json lease(int n, const std::string& event) { return store->lease_delivery(OWNER, uuid(n), event, "macos"); }
  // The selection spans all alerts, so an expected list also shows that no delivery of another
  // alert in the test is still due.
  std::vector<std::string> due() {
    std::vector<std::string> out;
    for (const DeliveryTarget& t : store->pending_deliveries()) out.push_back(t.event);
    return out;
  }
};

TEST_F(AlertEvents, FeedStartsAtTheHead) {
  make(1);
  const std::string first = fire(1);
  // Without a cursor the feed returns no items, just the current head, so a new reader is not
  // flooded with events from before it connected.
  const Json start = store->feed(OWNER);
  EXPECT_TRUE(start["items"].empty());
  EXPECT_FALSE(start["more"].get<bool>());
  const std::int64_t head = start["nextCursor"].get<std::int64_t>();
  EXPECT_GT(head, 0);
  const std::string second = fire(1);
  const std::string third = fire(1);
  // Two events follow the head and the limit is one, so the page holds the older of them and
  // reports more. Reading on from its cursor gives the other.
  Json page = store->feed(OWNER, head, 1);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["eventId"], second);
  EXPECT_FALSE(page["items"][0].contains("delivery"));
  EXPECT_TRUE(page["more"].get<bool>());
  page = store->feed(OWNER, page["nextCursor"], 16);
  EXPECT_EQ(page["items"][0]["eventId"], third);
  EXPECT_FALSE(page["more"].get<bool>());
  const Json empty = store->feed(OWNER, page["nextCursor"]);
  EXPECT_EQ(empty["nextCursor"], page["nextCursor"]);
  // A cursor beyond the last event comes back unchanged; pulling it back to the head could deliver
  // events twice.
  EXPECT_EQ(store->feed(OWNER, 1000000)["nextCursor"], 1000000);
  EXPECT_EQ(store->feed(OTHER)["nextCursor"], 0);
  // Negative, above the signed 64-bit range, text, floating point and boolean. The type has to be
  // checked first, since a plain numeric conversion would turn 1.0 or true into cursor 1.
  for (const Json& bad : {Json(-1), Json(std::uint64_t{1} << 63), Json("5"), Json(1.0), Json(true)}) {
    EXPECT_EQ(refusal([&] { store->feed(OWNER, bad); }), "Invalid alert feed cursor.") << bad.dump();
  }
  EXPECT_EQ(store->feed(OWNER, (std::int64_t{1} << 62))["items"].size(), 0u);
  (void)first;
}

TEST_F(AlertEvents, HistoryPagesByCursorOrOffset) {
  make(1);
  make(2);
  std::vector<std::string> ids;
  // The alerts alternate, so even indexes belong to alert 1 and odd ones to alert 2, and ids[5] is
  // the newest of all.
  for (int i = 0; i < 3; ++i) {
    ids.push_back(fire(1));
    ids.push_back(fire(2));
  }
  Json page = store->event_history(OWNER, 4);
  EXPECT_EQ(page["total"], 6);
  ASSERT_EQ(page["items"].size(), 4u);
  EXPECT_EQ(page["items"][0]["eventId"], ids[5]);
  EXPECT_EQ(page["nextOffset"], 4);
  // The internal sequence and, below, the lease token are kept out of the owner's view. The token
  // is what entitles its holder to finish a delivery.
  EXPECT_FALSE(page["items"][0].contains("sequence"));
  EXPECT_EQ(page["items"][0]["delivery"]["status"], "queued");
  EXPECT_FALSE(page["items"][0]["delivery"].contains("leaseToken"));
  EXPECT_EQ(page["items"][0]["nativeDelivery"]["channel"], "macos");
  // The first page held ids[5] down to ids[2], so continuing before its last entry leaves ids[1]
  // and ids[0]. Unlike an offset, this position does not shift when new events arrive.
  Json next = store->event_history(OWNER, 4, 0, page["nextBefore"]);
  ASSERT_EQ(next["items"].size(), 2u);
  EXPECT_EQ(next["items"][0]["eventId"], ids[1]);
  EXPECT_TRUE(next["nextOffset"].is_null());
  EXPECT_TRUE(next["nextBefore"].is_null());
  const char* cursor = "Use a positive history cursor without an offset.";
  // Cursor and offset are two ways to name a position and may not be combined. Zero and values
  // beyond the signed range are refused with the same message.
  EXPECT_EQ(refusal([&] { store->event_history(OWNER, 4, 1, 5); }), cursor);
  EXPECT_EQ(refusal([&] { store->event_history(OWNER, 4, 0, 0); }), cursor);
  EXPECT_EQ(refusal([&] { store->event_history(OWNER, 4, 0, Json(std::uint64_t{1} << 63)); }), cursor);
  const Json one = store->events(OWNER, uuid(2), 2);
  EXPECT_EQ(one["total"], 3);
  EXPECT_EQ(one["items"][0]["eventId"], ids[5]);
  EXPECT_EQ(one["nextOffset"], 2);
  EXPECT_EQ(store->event(OWNER, uuid(2), ids[5])["delivery"]["channel"], "in_app");
  // The event exists but belongs to alert 2. Asking under the wrong alert gives the same answer as
  // for a missing event.
  EXPECT_EQ(refusal([&] { store->event(OWNER, uuid(1), ids[5]); }), "Alert event unavailable.");
}

TEST_F(AlertEvents, TestDeliveries) {
  make(1);
  const Json receipt = store->test_delivery(OWNER, uuid(1), uuid(50));
  EXPECT_EQ(receipt["kind"], "delivery-test");
  // Repeating the operation id returns the first receipt and adds no second event, so a client may
  // retry.
  EXPECT_EQ(digest(store->test_delivery(OWNER, uuid(1), uuid(50))), digest(receipt));
  EXPECT_EQ(store->events(OWNER, uuid(1))["total"], 1);
  const Json event = store->event(OWNER, uuid(1), receipt["eventId"]);
  EXPECT_EQ(event["test"], true);
  // The id is derived from alert, operation and kind, which makes a repeated request arrive at the
  // same event.
  EXPECT_EQ(event["eventId"], digest(Json{{"alert", uuid(1)}, {"operation", uuid(50)}, {"kind", "delivery-test"}}));
  // Paused alerts may test; a test lease ignores the pause.
  store->control(OWNER, uuid(1), uuid(51), "pause", 1);
  const Json paused = store->test_delivery(OWNER, uuid(1), uuid(52));
  EXPECT_FALSE(lease(1, paused["eventId"]).is_null());
  EXPECT_EQ(refusal([&] { store->event_chart(OWNER, uuid(1), paused["eventId"]); }),
            "Test notifications do not point to a market candle.");
  store->control(OWNER, uuid(1), uuid(53), "delete", 1);
  EXPECT_EQ(refusal([&] { store->test_delivery(OWNER, uuid(1), uuid(54)); }),
            "Deleted alerts retain history but cannot send test notifications.");
  // Without native delivery there is no macOS record.
  make(2, false);
  const Json in_app_only = store->test_delivery(OWNER, uuid(2), uuid(55));
  // This throws where a refused lease would give null, because there is no macOS record to lease
  // at all.
  EXPECT_EQ(refusal([&] { lease(2, in_app_only["eventId"]); }), "Alert event unavailable.");
  EXPECT_EQ(store->acknowledge_in_app(OWNER, uuid(2), in_app_only["eventId"])["status"], "recorded");
  // Acknowledging twice gives the same status, so a repeated call from the client does no harm.
  EXPECT_EQ(store->acknowledge_in_app(OWNER, uuid(2), in_app_only["eventId"])["status"], "recorded");
}

TEST_F(AlertEvents, LeaseSubmitFinish) {
  make(1);
  const std::string event = fire(1);
  EXPECT_EQ(due(), std::vector<std::string>{event});
  const Json granted = lease(1, event);
  ASSERT_FALSE(granted.is_null());
  // A lease lasts 30 seconds from the moment it is granted.
  EXPECT_EQ(granted["expiresAtMs"], *clock + 30000);
  EXPECT_TRUE(lease(1, event).is_null());  // held
  EXPECT_TRUE(due().empty());
  int sent = 0;
  // Counts its calls, so the test can tell a refused submission from one that was sent and then
  // reported as failed.
  const auto sender = [&](const Json& e) {
    ++sent;
    return Json{{"pending", e["eventId"]}};
  };
  // A wrong token must be turned away before the sender runs; the count of one below includes only
  // the valid call.
  EXPECT_FALSE(store->request_native_submission(OWNER, uuid(1), event, "wrong", sender));
  EXPECT_EQ(store->request_native_submission(OWNER, uuid(1), event, granted["token"], sender),
            (Json{{"pending", event}}));
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(store->finish_delivery(OWNER, uuid(1), event, "wrong", nullptr, "macos"));
  // A null error means success.
  EXPECT_TRUE(store->finish_delivery(OWNER, uuid(1), event, granted["token"], nullptr, "macos"));
  const Json d = delivery(event);
  EXPECT_EQ(d["status"], "submitted");
  EXPECT_EQ(d["submittedAtMs"], *clock);
  EXPECT_TRUE(d["leaseToken"].is_null());
  EXPECT_TRUE(lease(1, event).is_null());
  // Finishing gave up the token, so a second report with it changes nothing.
  EXPECT_FALSE(store->finish_delivery(OWNER, uuid(1), event, granted["token"], nullptr, "macos"));
}

TEST_F(AlertEvents, SenderFailureRollsBackTheRequest) {
  make(1);
  const std::string event = fire(1);
  const Json granted = lease(1, event);
  // The sender's exception passes through to the caller and takes the request mark with it.
  EXPECT_THROW(store->request_native_submission(OWNER, uuid(1), event, granted["token"],
                                                [](const Json&) -> Json { throw RuntimeFailure("no center"); }),
               RuntimeFailure);
  // Were the mark left behind, a later pause would treat this delivery as possibly sent although
  // the sender failed.
  EXPECT_FALSE(delivery(event).contains("submissionRequestedAtMs"));
  // The lease outlives the rolled back request, so the same token can still record the failure,
  // which then shows on the alert.
  EXPECT_TRUE(store->finish_delivery(OWNER, uuid(1), event, granted["token"], "no center", "macos"));
  EXPECT_EQ(store->read(OWNER, uuid(1))["nativeDeliveryError"], "no center");
}

TEST_F(AlertEvents, PauseCancelsOrMarksUncertain) {
  make(1);
  const std::string queued = fire(1);
  const std::string requested = fire(1);
  const Json granted = lease(1, requested);
  // From here the notification may already be on screen, so this delivery can no longer simply be
  // cancelled.
  ASSERT_TRUE(store->request_native_submission(OWNER, uuid(1), requested, granted["token"],
                                               [](const Json&) { return Json(true); }));
  const Json state = store->read(OWNER, uuid(1));
  store->control(OWNER, uuid(1), uuid(60), "pause", state["revision"]);
  EXPECT_EQ(delivery(queued)["status"], "cancelled");
  EXPECT_EQ(delivery(queued, "in_app")["status"], "cancelled");
  const Json uncertain = delivery(requested);
  EXPECT_EQ(uncertain["status"], "submission-uncertain");
  // The token is kept, unlike that of a cancelled delivery, because the sender still needs it to
  // report the outcome.
  EXPECT_EQ(uncertain["leaseToken"], granted["token"]);
  // The outcome of a requested submission is still recorded, even after the lease ended.
  *clock += 60000;
  // 60 seconds is well past the 30 second lease. Refusing the late report would leave the delivery
  // uncertain although its outcome is known.
  EXPECT_TRUE(store->finish_delivery(OWNER, uuid(1), requested, granted["token"], nullptr, "macos"));
  EXPECT_EQ(delivery(requested)["status"], "submitted");
  EXPECT_TRUE(lease(1, queued).is_null());
  // Enabling again does not revive the old generation's deliveries.
  store->control(OWNER, uuid(1), uuid(61), "enable", state["revision"]);
  EXPECT_TRUE(lease(1, queued).is_null());
  EXPECT_EQ(store->events(OWNER, uuid(1))["total"], 2);
}

// An edit or an update ends the alert's old deliveries as a pause does: the
// queued and the leased ones are cancelled in both outboxes, a requested
// submission becomes uncertain, and nothing of them is due or leased again.
TEST_F(AlertEvents, EditsCancelPendingDeliveriesAsAPauseDoes) {
  struct Case {
    const char* what;
    // The alert number also selects the operation id, 80 + n, so the two cases do not share one.
    std::function<void(int n, const Json& revision)> change;
  } cases[] = {
      {"edit", [&](int n, const Json& revision) {
         store->edit(OWNER, uuid(n), uuid(80 + n), spec(Json{{"name", "Edited"}}), revision);
       }},
      {"update", [&](int n, const Json& revision) {
         store->update(OWNER, uuid(n), uuid(80 + n), Json{{"name", "Renamed"}}, revision);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    make(++n);
    const std::string queued = fire(n);
    const std::string leased = fire(n);
    const std::string requested = fire(n);
    const Json held = lease(n, leased);
    ASSERT_FALSE(held.is_null()) << c.what;
    const Json granted = lease(n, requested);
    ASSERT_TRUE(store->request_native_submission(OWNER, uuid(n), requested, granted["token"],
                                                 [](const Json&) { return Json(true); }))
        << c.what;
    // The leased and the requested delivery are both held, which leaves the queued one. In the
    // second pass this also shows that the first alert left nothing due.
    ASSERT_EQ(due(), std::vector<std::string>{queued}) << c.what;

    c.change(n, store->read(OWNER, uuid(n))["revision"]);
    for (const std::string& event : {queued, leased}) {
      const Json native = delivery(event);
      EXPECT_EQ(native["status"], "cancelled") << c.what;
      EXPECT_TRUE(native["leaseToken"].is_null()) << c.what;
      EXPECT_EQ(delivery(event, "in_app")["status"], "cancelled") << c.what;
    }
    EXPECT_EQ(delivery(requested)["status"], "submission-uncertain") << c.what;
    EXPECT_TRUE(due().empty()) << c.what;
    EXPECT_TRUE(lease(n, queued).is_null()) << c.what;
    // The clock has not moved, so this lease has not run out. It is the cancellation that makes
    // its token useless.
    EXPECT_FALSE(store->finish_delivery(OWNER, uuid(n), leased, held["token"], nullptr, "macos")) << c.what;
    EXPECT_EQ(store->events(OWNER, uuid(n))["total"], 3) << c.what;
  }
}

TEST_F(AlertEvents, LapsedLeaseTakenOverFencesTheOldToken) {
  make(1);
  const std::string event = fire(1);
  const Json old = lease(1, event);
  *clock += 30000;  // the lease ends at now
  // A lease that ends exactly now already counts as ended, both for the selection and for the
  // lease that follows.
  EXPECT_EQ(due(), std::vector<std::string>{event});
  const Json fresh = lease(1, event);
  ASSERT_FALSE(fresh.is_null());
  EXPECT_NE(fresh["token"], old["token"]);
  // The old holder may still be running and unaware of the takeover. Letting it submit or finish
  // would notify twice or settle the new holder's delivery.
  EXPECT_FALSE(store->request_native_submission(OWNER, uuid(1), event, old["token"], [](const Json&) { return Json(1); }));
  EXPECT_FALSE(store->finish_delivery(OWNER, uuid(1), event, old["token"], nullptr, "macos"));
  // Attempts count leases granted, so the holder that never reported has used one up.
  EXPECT_EQ(delivery(event)["attempts"], 2);
  EXPECT_EQ(delivery(event)["leaseToken"], fresh["token"]);
  // An unrequested lease that ended cannot be finished either.
  *clock += 30000;
  // The pause test accepts a late report because its submission had been requested. Here nothing
  // was sent, so the delivery is left for the next lease.
  EXPECT_FALSE(store->finish_delivery(OWNER, uuid(1), event, fresh["token"], nullptr, "macos"));
}

TEST_F(AlertEvents, FailuresBackOffAndEndAfterFiveAttempts) {
  make(1);
  const std::string event = fire(1);
  // The wait doubles from two seconds after each failure. Five attempts have four waits between
  // them, so the loop leaves before it would read a fifth.
  const std::int64_t waits[] = {2000, 4000, 8000, 16000};
  for (int attempt = 1; attempt <= 5; ++attempt) {
    const Json granted = lease(1, event);
    ASSERT_FALSE(granted.is_null()) << attempt;
    ASSERT_TRUE(store->finish_delivery(OWNER, uuid(1), event, granted["token"], "refused " + std::to_string(attempt),
                                       "macos"));
    if (attempt == 5) break;
    const std::int64_t wait = waits[attempt - 1];
    *clock += wait - 1;
    // One millisecond early neither the selection nor a direct lease may offer the delivery; one
    // millisecond later both must.
    EXPECT_TRUE(due().empty()) << attempt;
    EXPECT_TRUE(lease(1, event).is_null()) << attempt;
    *clock += 1;
    EXPECT_EQ(due(), std::vector<std::string>{event}) << attempt;
  }
  const Json d = delivery(event);
  EXPECT_EQ(d["status"], "failed");
  EXPECT_EQ(d["attempts"], 5);
  EXPECT_EQ(d["lastError"], "refused 5");
  *clock += 3600000;
  // An hour is far longer than any wait above, so the delivery has ended and is not merely
  // waiting.
  EXPECT_TRUE(due().empty());
  EXPECT_TRUE(lease(1, event).is_null());
  // The failed delivery is counted for the owner, who would otherwise not learn that a
  // notification never arrived.
  EXPECT_EQ(store->listing(OWNER)["attentionCount"], 1);
}

TEST_F(AlertEvents, OlderRevisionsAndGenerationsAreNeverLeased) {
  make(1);
  const std::string before_edit = fire(1);
  Json state = store->read(OWNER, uuid(1));
  store->edit(OWNER, uuid(1), uuid(70), [] {
    Json raw = spec(Json{{"name", "Edited"}});
    raw["delivery"] = Json{{"native", true}, {"sound", true}};
    return raw;
  }(), state["revision"]);
  // A queued record of the old revision stays visible, and it is never leased.
  store->connection([&](SQLite::Database& db) {
    // The edit cancelled this record, so it is put back to queued by hand. Otherwise the cancelled
    // status would stop the lease and the revision check would go untested.
    Json d = *alert_rows::load_delivery(db, before_edit, "macos");
    d["status"] = "queued";
    alert_rows::save_delivery(db, before_edit, "macos", d);
  });
  EXPECT_EQ(due(), std::vector<std::string>{before_edit});  // selection leaves fences to the lease
  EXPECT_TRUE(lease(1, before_edit).is_null());
  EXPECT_EQ(store->events(OWNER, uuid(1))["items"][0]["nativeDelivery"]["status"], "queued");
  // An event fired under the new revision can be leased, so the refusal concerns the old event and
  // not the alert as a whole.
  const std::string after_edit = fire(1);
  EXPECT_FALSE(lease(1, after_edit).is_null());

  // The same revision in a later generation (pause, then enable).
  make(2);
  const std::string old_generation = fire(2);
  store->control(OWNER, uuid(2), uuid(71), "pause", 1);
  store->control(OWNER, uuid(2), uuid(72), "enable", 1);
  // Queued by hand again, this time with an unchanged revision, so the generation is what has to
  // stop the lease.
  store->connection([&](SQLite::Database& db) {
    Json d = *alert_rows::load_delivery(db, old_generation, "macos");
    d["status"] = "queued";
    alert_rows::save_delivery(db, old_generation, "macos", d);
  });
  EXPECT_TRUE(lease(2, old_generation).is_null());
  EXPECT_FALSE(lease(2, fire(2)).is_null());
}

TEST_F(AlertEvents, EventCharts) {
  make(1);
  const std::string event = fire(1);  // candles at 0 and 1 h retained
  const Json chart = store->event_chart(OWNER, uuid(1), event);
  EXPECT_EQ(chart["mode"], "market");
  EXPECT_EQ(chart["candles"].size(), 2u);
  EXPECT_EQ(chart["dataSource"], "alert-ledger");
  EXPECT_EQ(chart["alertTime"], HOUR);
  EXPECT_EQ(chart["alertEventId"], event);

  // An alert whose candles were not retained.
  make(2);
  const Json claim = store->claim_evaluator(OWNER, uuid(2));
  // No history is passed with these commits, so the event exists without candles to draw. The
  // chart is then refused instead of being filled from another source.
  store->commit_sample(OWNER, uuid(2), 1, claim["epoch"], sample_at(0, false), true);
  const Json fired = store->commit_sample(OWNER, uuid(2), 1, claim["epoch"], sample_at(HOUR, true));
  EXPECT_EQ(refusal([&] { store->event_chart(OWNER, uuid(2), fired["eventId"]); }),
            "Retained candle evidence is unavailable for this older alert. Open Market data to obtain the requested "
            "range; no other chart was substituted.");

  // A live event with no retained candles charts its signal candle alone.
  const Json signal = candle(5 * HOUR, 150);
  const Json state = store->read(OWNER, uuid(2));
  // Written straight into the table, because the closed-bar commits used here do not produce live
  // events. The hash must be the identity of the signal candle for the chart to be drawn.
  Json live{{"schemaVersion", 2}, {"profile", LIVE_PRICE_PROFILE}, {"eventId", std::string(64, 'e')},
            {"alertId", uuid(2)}, {"revision", 1}, {"epoch", state["epoch"]}, {"generation", 0},
            {"kind", "condition"}, {"name", "Breakout"}, {"condition", "up"}, {"timing", "live"},
            {"deliverySettings", Json{{"native", false}, {"sound", false}}}, {"createdAtMs", *clock},
            {"candleOpenTimeMs", 5 * HOUR}, {"candleSha256", candle_identity(signal)}, {"signalCandle", signal},
            {"triggeredAtMs", 5 * HOUR + 10}, {"triggerPrice", 150.0}};
  store->connection([&](SQLite::Database& db) { alert_rows::insert_event(db, live, state, 1, 0); });
  Json live_chart = store->event_chart(OWNER, uuid(2), live["eventId"]);
  ASSERT_EQ(live_chart["candles"].size(), 1u);
  EXPECT_EQ(live_chart["alertTiming"], "live");
  EXPECT_EQ(live_chart["alertTriggerPrice"], 150.0);
  // A new id makes this a second event. Its candle is unchanged but the recorded hash no longer
  // matches it, so the chart must be refused.
  live["eventId"] = std::string(64, 'f');
  live["candleSha256"] = std::string(64, '0');
  store->connection([&](SQLite::Database& db) { alert_rows::insert_event(db, live, state, 1, 0); });
  EXPECT_EQ(refusal([&] { store->event_chart(OWNER, uuid(2), live["eventId"]); }),
            "Live alert candle evidence differs from its committed trigger.");
}

TEST_F(AlertEvents, DueSelectionUsesTheDueIndex) {
  std::string plan;
  store->connection([&](SQLite::Database& db) {
    // Asks SQLite how it would run the real query, so a change that loses the index fails here and
    // not as a slow scan on a large table. Column 3 of the plan holds its readable text, which is
    // printed on failure.
    SQLite::Statement q(db, "EXPLAIN QUERY PLAN " + pending_deliveries_query("macos"));
    q.bind(1, *clock);
    q.bind(2, LIMIT_DELIVERY_ATTEMPTS);
    q.bind(3, std::int64_t{8});
    while (q.executeStep()) plan += q.getColumn(3).getString() + "\n";
  });
  EXPECT_NE(plan.find("alert_native_due"), std::string::npos) << plan;
  EXPECT_EQ(refusal([&] { store->pending_deliveries("macos", 0); }),
            "Invalid alert pagination; use limit 1–100 and a bounded nonnegative offset.");
}

TEST_F(AlertEvents, OpenedNotifications) {
  make(1);
  const std::string event = fire(1);
  store->mark_native_opened(OWNER, uuid(1), event);
  *clock += 10;
  store->acknowledge_open(OWNER, uuid(1), event);
  EXPECT_TRUE(store->open_requests(OWNER).empty());
  // The clock reads the same as at the acknowledgement, yet this opening must appear as a new
  // request. The earlier acknowledgement may not swallow it.
  store->mark_native_opened(OWNER, uuid(1), event);
  const Json requests = store->open_requests(OWNER);
  ASSERT_EQ(requests.size(), 1u);
  // The time is that of the second opening, not of the first one ten milliseconds before.
  EXPECT_EQ(requests[0], (Json{{"eventId", event}, {"alertId", uuid(1)}, {"createdAtMs", *clock}}));
  EXPECT_EQ(delivery(event)["status"], "opened");
  EXPECT_TRUE(store->open_requests(OTHER).empty());
  EXPECT_EQ(store->acknowledge_open(OWNER, uuid(1), event), (Json{{"eventId", event}, {"acknowledged", true}}));
  EXPECT_EQ(refusal([&] { store->lease_delivery(OWNER, uuid(1), event, "pager"); }),
            "Unsupported local alert delivery channel.");
}

}  // namespace
}  // namespace vexlo::research::alert_testing
