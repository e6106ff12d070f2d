/*
 * Turns live feed updates into committed alert decisions, writing a receipt, a trigger event when
 * one fires, and the alert's new state in one transaction. monitor_price takes updates from a
 * subscribed market and passes them through the store to commit_price, resubscribing after a
 * retryable failure. commit_price serves price rules and script alerts alike; a script alert also
 * brings a calculation that must match the spec, the candle and the retained history. The
 * liveCursor in the alert state carries each accepted sample to the next commit, so samples must
 * arrive in order, and the first under an epoch is a baseline that cannot fire.
 */
#include "research/alerts/alert_json.h"
#include "research/alerts/live.h"

#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <string>

#include "common/canonical.h"
#include "common/errors.h"
#include "market/public_markets.h"
#include "market/receipts/quality_receipt.h"
#include "research/alerts/definitions.h"
#include "research/alerts/evaluation.h"
#include "research/alerts/forming.h"
#include "research/alerts/monitor.h"
#include "research/alerts/store.h"
#include "research/alerts/store_rows.h"
#include "research/records.h"

namespace vexlo::research {
namespace asio = boost::asio;

using namespace alert_rows;
using alert_json::cut_characters;
using alert_json::incomplete;
using alert_json::live_observation;
using alert_json::truthy;

namespace {

constexpr std::string_view STALE = "Live price observation is stale or outside its forming candle.";
constexpr std::string_view BAD_CANDLE = "Live price needs a valid aligned forming exchange candle.";

// Checks only the alphabet, lowercase hex digits and hyphens; the 36-character length in the
// quoted pattern is enforced by the model's length(36, 36), so the two must stay together.
std::optional<std::string> connection_rule(const Json& value) {
  const std::string text = value.get<std::string>();
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) {
      return "String should match pattern '^[0-9a-f-]{36}$'";
    }
  }
  return std::nullopt;
}

// The static model is built once, on first use. It checks market and candle only for being
// mappings; commit_price compares the market with the spec and check_candle validates the candle's
// contents.
const Strict& live_sample_model() {
  static const Strict model{"LivePriceSample",
                            {
                                text("connectionId").require().length(36, 36).rule(connection_rule),
                                integer("sequence").require().range(1, NO_UPPER_BOUND),
                                integer("observedAtMs").require().range(1, NO_UPPER_BOUND),
                                text("source").require().choice({std::string(LIVE_UPDATE_SOURCE)}),
                                mapping("market").require(),
                                mapping("candle").require(),
                            }};
  return model;
}

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// Refuses anything but a well-formed, still open candle whose open time lies on the bar grid. step
// is the bar length in milliseconds and must not be zero, since it is used as a divisor.
void check_candle(const Json& candle, std::int64_t step) {
  const auto time = whole(member(candle, "time"));
  // With a step of 60000, a time of 120000 passes and 130000 is refused because it leaves a
  // remainder of 10000.
  if (!time || *time < 0 || *time % step != 0) refuse(BAD_CANDLE);
  // Presence and finiteness are settled for all five fields first, so the typed reads and
  // comparisons below never meet a missing value or a NaN.
  for (const char* key : {"open", "high", "low", "close", "volume"}) {
    if (!finite_number(member(candle, key))) refuse(BAD_CANDLE);
  }
  const double open = candle["open"].get<double>();
  const double high = candle["high"].get<double>();
  const double low = candle["low"].get<double>();
  const double close = candle["close"].get<double>();
  // Prices must be above zero and low and high must enclose both open and close, while a volume of
  // zero is accepted. final must be exactly false: a closed candle cannot pass as a live
  // observation.
  if (!(low > 0) || low > std::min(open, close) || high < std::max(open, close) || candle["volume"].get<double>() < 0 ||
      member(candle, "final") != Json(false)) {
    refuse(BAD_CANDLE);
  }
}

// A value that is not a string gives the fallback instead of an error, which is how a spec without
// a market is treated as futures and one without a frequency as once_per_candle.
std::string spec_text(const Json& spec, std::string_view key, std::string_view fallback) {
  const Json& v = member(spec, key);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

// first and last stay null for an empty history, so they compare unequal to any real time in a
// calculation.
struct HistorySpan {
  std::int64_t count = 0;
  Json first = nullptr;
  Json last = nullptr;
};

HistorySpan history_span(SQLite::Database& db, const std::string& alert, std::int64_t revision) {
  SQLite::Statement q(db, "SELECT count(*), min(opened), max(opened) FROM alert_history WHERE alert = ? AND revision = ?");
  q.bind(1, alert);
  q.bind(2, static_cast<std::int64_t>(revision));
  q.executeStep();
  HistorySpan out;
  out.count = q.getColumn(0).getInt64();
  // Over zero rows SQL min and max yield NULL, which an integer read would turn into 0, a
  // valid-looking open time. The guard keeps the null defaults instead.
  if (out.count > 0) {
    out.first = q.getColumn(1).getInt64();
    out.last = q.getColumn(2).getInt64();
  }
  return out;
}

// nullopt means that no row exists for that open time; commit_price treats this the same way as a
// candle whose identity has changed.
std::optional<Json> retained_candle(SQLite::Database& db, const std::string& alert, std::int64_t revision,
                                    std::int64_t opened) {
  SQLite::Statement q(db, "SELECT document, sha FROM alert_history WHERE alert = ? AND revision = ? AND opened = ?");
  q.bind(1, alert);
  q.bind(2, static_cast<std::int64_t>(revision));
  q.bind(3, static_cast<std::int64_t>(opened));
  if (!q.executeStep()) return std::nullopt;
  return verified_document(q.getColumn(0).getString(), q.getColumn(1).getString());
}

}  // namespace

Json live_price_sample(const Json& raw) { return live_sample_model().complete(raw); }

Json price_value(std::string_view condition, double price, std::optional<double> previous, double level) {
  if (condition == "above") return price > level;
  if (condition == "below") return price < level;
  if (condition == "crossing_above") return previous ? Json(*previous <= level && level < price) : Json(nullptr);
  if (condition == "crossing_below") return previous ? Json(*previous >= level && level > price) : Json(nullptr);
  refuse("Live observation requires its admitted Price or Oxle profile.");
}

// Decides and records one observation. A null calculation_raw marks a price rule and a non-null
// one a script alert; the definition's profile must agree, so neither kind can be committed
// through the other's entry point. Checks run before the first write, and the returned receipt
// also tells the caller whether the sample triggered.
Json commit_price(AlertStore& store, const Json& owner_v, const Json& alert, const Json& revision_v, const Json& epoch_v,
                  const Json& observation_raw, const Json* calculation_raw) {
  const std::string owner = owner_key(owner_v);
  const std::string id = identifier(alert);
  const Json observation = live_price_sample(observation_raw);
  identifier(observation["connectionId"]);
  bounded(observation, LIVE_OBSERVATION_BYTES, "Live price observation");
  const std::int64_t now = store.clock_ms();
  const std::int64_t observed = observation["observedAtMs"].get<std::int64_t>();
  return in_transaction(store, [&](SQLite::Database& db) {
    AlertRow row = load_alert(db, owner, id);
    Json& state = row.state;
    const Json& status = state["status"];
    // Revision and epoch tie the caller to the claim it started with: an evaluator still running
    // after either has moved on is refused here. The whole checks are also what allows both values
    // to be dereferenced below.
    if (state["revision"] != revision_v || state["epoch"] != epoch_v || !whole(revision_v) || !whole(epoch_v) ||
        member(state, "desiredEnabled") != Json(true) ||
        (status != Json("warming-up") && status != Json("monitoring"))) {
      refuse("Obsolete or paused live alert evaluator; no signal was committed.");
    }
    const std::int64_t revision = *whole(revision_v);
    const std::int64_t epoch = *whole(epoch_v);
    const Json definition = load_revision(db, id, revision);
    const Json& spec = definition["spec"];
    const std::int64_t step = definition["timeframeMs"].get<std::int64_t>();
    if (!same_engine(definition)) refuse("Alert engine changed; review the definition before monitoring.");
    const std::string profile = definition_profile(definition);
    const Json& candle = observation["candle"];
    const bool script = profile == LIVE_OXLE_PROFILE;
    Json calculation = nullptr;
    if (script) {
      if (calculation_raw == nullptr) refuse("Live observation requires its admitted Price or Oxle profile.");
      calculation = live_oxle_calculation(*calculation_raw);
      bounded(calculation, LIVE_CALCULATION_BYTES, "Live Oxle calculation receipt");
      // The calculation was made outside this transaction, so both digests must show that it used
      // this revision's spec and exactly this forming candle.
      if (calculation["specSha256"] != Json(digest(spec)) || calculation["candleSha256"] != Json(candle_identity(candle))) {
        refuse("Live Oxle result differs from its source or forming candle.");
      }
      // Count, first time and last time must all equal what is retained now, and the forming
      // candle must follow directly. With a step of 60000 and a last confirmed candle at 120000,
      // only a forming candle at 180000 is accepted.
      const HistorySpan span = history_span(db, id, revision);
      const auto time = whole(member(candle, "time"));
      if (Json(span.count) != calculation["confirmedCount"] || span.first != calculation["firstConfirmedTimeMs"] ||
          span.last != calculation["lastConfirmedTimeMs"] || !time ||
          calculation["lastConfirmedTimeMs"].get<std::int64_t>() + step != *time) {
        refuse("Live Oxle result differs from the retained confirmed prefix.");
      }
      // Equal counts and times would not reveal a last candle with altered contents, so its
      // identity is compared as well.
      const auto last = retained_candle(db, id, revision, calculation["lastConfirmedTimeMs"].get<std::int64_t>());
      if (!last || Json(candle_identity(*last)) != calculation["lastConfirmedSha256"]) {
        refuse("Live Oxle confirmed candle evidence changed.");
      }
      if (incomplete(candle)) refuse("Live Oxle cannot evaluate an incomplete forming interval.");
    } else if (profile != LIVE_PRICE_PROFILE || !checked_price_rule(spec) || calculation_raw != nullptr) {
      refuse("Live observation requires its admitted Price or Oxle profile.");
    }
    const Json& market = observation["market"];
    // The spec's market falls back to futures here, so an observation for such a spec must name
    // futures explicitly.
    if (member(market, "exchange") != member(spec, "exchange") || member(market, "symbol") != member(spec, "symbol") ||
        member(market, "bar") != member(spec, "bar") ||
        member(market, "tradingType") != Json(spec_text(spec, "market", "futures"))) {
      refuse("Live observation differs from the pinned market.");
    }
    check_candle(candle, step);
    const std::int64_t opened = candle["time"].get<std::int64_t>();
    // The observation must fall inside its candle and be neither from the future nor older than
    // LIVE_OBSERVATION_AGE_MS. For a candle opened at 120000 with a step of 60000, an observation
    // at 179999 fits and one at 180000 belongs to the next candle.
    if (!(opened <= observed && observed < opened + step) || now - observed < 0 || now - observed > LIVE_OBSERVATION_AGE_MS) {
      refuse(STALE);
    }
    // For a script the digest covers the calculation too, so the same sample with a different
    // result does not count as a repeat.
    const std::string core_sha =
        script ? digest(Json{{"sample", observation}, {"calculation", calculation}}) : digest(observation);
    const std::int64_t sequence = observation["sequence"].get<std::int64_t>();
    {
      // A repeated commit must be looked up before the cursor check, which would refuse its
      // sequence as out of order. An identical repeat gets the stored receipt and writes nothing,
      // so it cannot fire twice; the same sequence with other content is refused.
      SQLite::Statement existing(db,
                                 "SELECT core_sha, receipt, sha FROM alert_live_commits WHERE alert = ? AND revision = ?"
                                 " AND epoch = ? AND sequence = ?");
      existing.bind(1, id);
      existing.bind(2, static_cast<std::int64_t>(revision));
      existing.bind(3, static_cast<std::int64_t>(epoch));
      existing.bind(4, static_cast<std::int64_t>(sequence));
      if (existing.executeStep()) {
        if (existing.getColumn(0).getString() != core_sha) {
          refuse("Live observation identity changed; trigger history was preserved.");
        }
        return verified_document(existing.getColumn(1).getString(), existing.getColumn(2).getString());
      }
    }
    const Json cursor = member(state, "liveCursor");
    // The policy is kept across epochs, unlike the cursor's price and value. After a reconnect,
    // once_per_candle and cooldown therefore still remember the last firing.
    Json policy = member(state, "livePolicy").is_object() ? state["livePolicy"] : Json::object();
    const bool new_connection = !cursor.is_object() || cursor["epoch"] != Json(epoch);
    // A baseline sample records state but cannot fire, so a condition that was already true when
    // monitoring began raises no alert. A script stays in baseline until the sample after its
    // first ready result.
    const bool baseline = new_connection || (script && member(cursor, "ready") != Json(true));
    if (!new_connection) {
      // Within one epoch the connection must stay the same, because sequence numbers are compared
      // only under a single connection. A new connection therefore needs a new epoch.
      if (observation["connectionId"] != cursor["connectionId"]) {
        refuse("Live connection changed; establish a new evaluator baseline.");
      }
      // The sequence must strictly increase, but may skip numbers; observation time and candle
      // open time may repeat, since many updates can share one candle.
      if (sequence <= cursor["sequence"].get<std::int64_t>() || observed < cursor["observedAtMs"].get<std::int64_t>() ||
          opened < cursor["candleOpenTimeMs"].get<std::int64_t>()) {
        refuse("Out-of-order live observation; no signal was committed.");
      }
    }
    const double price = candle["close"].get<double>();
    std::optional<double> previous;
    // previous stays empty on a baseline, which makes a crossing null. For level 100 and prices
    // 99, 101, 102, the first sample gives null, the second true (99 to 101) and the third false.
    if (!baseline && finite_number(member(cursor, "price"))) previous = cursor["price"].get<double>();
    const std::string condition = spec["condition"].get<std::string>();
    Json value = nullptr;
    if (script) {
      value = calculation["value"];
    } else {
      const Json& level = member(member(spec["strategy"], "inputs"), "level");
      if (!finite_number(level)) refuse("Live observation requires its admitted Price or Oxle profile.");
      value = price_value(condition, price, previous, level.get<double>());
    }
    const std::string frequency = spec_text(spec, "frequency", "once_per_candle");
    bool fires = false;
    // A null value is not true, so an undecided condition never fires under any frequency.
    if (!baseline && value == Json(true)) {
      if (frequency == "once_per_candle") {
        // Compares open times, so later true samples of the same candle stay silent, even if the
        // condition turned false in between.
        fires = member(policy, "lastFiredBar") != Json(opened);
      } else if (frequency == "each_crossing") {
        // A price crossing is already an edge between two samples, so true is enough. Other
        // conditions are levels and need a change from false.
        if (!script && (condition == "crossing_above" || condition == "crossing_below")) {
          fires = true;
        } else {
          Json before = member(cursor, "value");
          // On the first sample of a newer candle, the cursor still holds a value computed on the
          // earlier candle while it was forming. The value on the last confirmed candle replaces
          // it as the starting point for the edge.
          if (script && !new_connection && opened > cursor["candleOpenTimeMs"].get<std::int64_t>()) {
            before = calculation["previousConfirmedValue"];
          }
          // Only an explicit false counts as the earlier side; a null before true does not fire.
          fires = before == Json(false);
        }
      } else if (frequency == "cooldown") {
        const auto last = whole(member(policy, "lastFiredAtMs"));
        const auto cooldown = whole(member(spec, "cooldownMs"));
        // The first firing needs no wait. After one at 10000 with a cooldown of 5000, a sample at
        // 14999 is silent and one at 15000 fires. Times are those of the observations, not of the
        // commits.
        fires = !last || observed - *last >= cooldown.value_or(0);
      }
    }
    Json event_id = nullptr;
    if (fires) {
      // Checked before the insert, and the refusal leaves before the cursor is written, so the
      // sample is not recorded as handled without its event.
      if (event_count(db, id) >= LIMIT_EVENTS_PER_ALERT) {
        refuse("Alert event retention bound reached; prior triggers were retained.");
      }
      // The identifier is derived only from the commit's own key and the profile, so the same
      // commit always yields the same identifier.
      event_id = digest(Json{{"profile", profile}, {"alert", id}, {"revision", revision}, {"epoch", epoch},
                             {"sequence", sequence}});
      market::ReceiptOptions options;
      options.exchange = spec_text(spec, "exchange", "");
      options.symbol = spec_text(spec, "symbol", "");
      options.bar = spec_text(spec, "bar", "");
      options.trading_type = spec_text(spec, "market", "futures");
      options.now = now;
      Json event{
          {"schemaVersion", 2},
          {"profile", profile},
          {"eventId", event_id},
          {"alertId", id},
          {"revision", revision},
          {"epoch", epoch},
          {"generation", state["generation"]},
          {"kind", "condition"},
          {"condition", spec["condition"]},
          {"name", spec["name"]},
          {"market",
           Json{{"exchange", spec["exchange"]}, {"symbol", spec["symbol"]}, {"market", member(spec, "market")},
                {"bar", spec["bar"]}}},
          {"timing", "live"},
          {"frequency", frequency},
          {"cooldownMs", member(spec, "cooldownMs")},
          {"triggerMode", member(spec, "triggerMode")},
          {"triggeredAtMs", observed},
          {"observedAtMs", observed},
          {"triggerPrice", candle["close"]},
          {"createdAtMs", now},
          {"candleOpenTimeMs", opened},
          {"candleCloseTimeMs", opened + step},
          {"candleSha256", candle_identity(candle)},
          {"signalCandle", candle},
          {"value", true},
          {"final", false},
          {"complete", !incomplete(candle)},
          {"sourceSha256", definition["sourceSha256"]},
          {"definitionSha256", definition["definitionSha256"]},
          {"librariesSha256", definition["librariesSha256"]},
          {"inputsSha256", definition["inputsSha256"]},
          {"inputs", spec["strategy"]["inputs"]},
          {"engineSha256", member(member(definition, "engine"), "engineSha256")},
          {"deliverySettings", spec_delivery(spec)},
          {"observationReceipt",
           Json{{"source", observation["source"]}, {"connectionId", observation["connectionId"]},
                {"sequence", sequence}, {"observedAtMs", observed}, {"market", market}}},
          {"qualityReceipt", market::quality_receipt(Json::array({candle}), options)},
      };
      if (script) event["calculationReceipt"] = calculation;
      insert_event(db, event, state, revision, epoch);
      // Both marks are set whatever the frequency is, and reach the database only through
      // save_state below.
      policy["lastFiredBar"] = opened;
      policy["lastFiredAtMs"] = observed;
    }
    const Json receipt{{"schemaVersion", 2}, {"profile", profile},   {"alertId", id},     {"revision", revision},
                       {"epoch", epoch},     {"sequence", sequence}, {"baseline", baseline}, {"triggered", fires},
                       {"eventId", event_id}};
    const Stored r = stored(receipt);
    SQLite::Statement insert(db,
                             "INSERT INTO alert_live_commits (alert, revision, epoch, sequence, core_sha, receipt, sha)"
                             " VALUES (?,?,?,?,?,?,?)");
    insert.bind(1, id);
    insert.bind(2, static_cast<std::int64_t>(revision));
    insert.bind(3, static_cast<std::int64_t>(epoch));
    insert.bind(4, static_cast<std::int64_t>(sequence));
    insert.bind(5, core_sha);
    insert.bind(6, r.document);
    insert.bind(7, r.sha);
    insert.exec();
    // Keeps the newest LIVE_COMMITS_KEPT rows of this alert, counted across its revisions and
    // epochs. A repeat whose row has been dropped no longer finds its receipt and falls through to
    // the cursor check.
    SQLite::Statement drop(db,
                           "DELETE FROM alert_live_commits WHERE alert = ?1 AND rowid NOT IN (SELECT rowid FROM"
                           " alert_live_commits WHERE alert = ?1 ORDER BY rowid DESC LIMIT ?2)");
    drop.bind(1, id);
    drop.bind(2, static_cast<std::int64_t>(LIVE_COMMITS_KEPT));
    drop.exec();
    const bool ready = script ? calculation["ready"] == Json(true) : true;
    // Written for every accepted new sample, fired or not, so the next comparison starts from this
    // price and value. A false ready here is what makes the next script sample another baseline.
    state["liveCursor"] = Json{{"epoch", epoch},
                               {"connectionId", observation["connectionId"]},
                               {"sequence", sequence},
                               {"observedAtMs", observed},
                               {"candleOpenTimeMs", opened},
                               {"price", candle["close"]},
                               {"value", value},
                               {"ready", ready}};
    state["livePolicy"] = policy;
    state["status"] = ready ? "monitoring" : "warming-up";
    state["connectionVerified"] = true;
    state["error"] = ready ? Json(nullptr) : Json("Waiting for live Oxle condition dependencies.");
    state["updatedAtMs"] = now;
    if (script) state["checkpoint"] = calculation;
    // The state changes above exist only in memory until this call, which must stay inside the
    // transaction with the event and the receipt so that cursor and history agree.
    save_state(db, state);
    return verified_document(r.document, r.sha);  // the form a repeated commit answers
  });
}

Json AlertStore::commit_live_price(const Json& owner, const Json& alert, const Json& revision, const Json& epoch,
                                   const Json& sample) {
  return commit_price(*this, owner, alert, revision, epoch, sample);
}

Json AlertStore::commit_live_oxle(const Json& owner, const Json& alert, const Json& revision, const Json& epoch,
                                  const Json& sample, const Json& calculation) {
  return commit_price(*this, owner, alert, revision, epoch, sample, &calculation);
}

// ---- the live price task ----

namespace {

}  // namespace

// Runs until the stop event is set, or rethrows once a failure is not retryable or the repair
// rounds are used up. Each pass of the outer loop holds one lease and one update queue.
asio::awaitable<void> monitor_price(AlertMonitor& monitor, AlertTask& task, const market::Market& market) {
  for (int attempt = 0;; ++attempt) {
    std::exception_ptr failure;
    try {
      if (attempt > 0) {
        // The reclaim must come before the new subscription: commit_price refuses a changed
        // connection under an unchanged epoch, and the commits below read revision and epoch from
        // task.claim.
        co_await monitor.reclaim(task);
        const Json monitor_event_1 = Json{{"kind", "live-price-recovery"}, {"notificationsReplayed", false}};
        co_await monitor.report(task, "warming-up", nullptr, false,
                                monitor_event_1);
      }
      // Read before the subscription is awaited, so the boundary is not moved later by the time
      // the lease takes.
      const std::int64_t boundary = monitor.now_ms();
      task.lease = co_await monitor.feeds().subscribe_service(market);
      AlertQueue updates = monitor.feeds().observe_updates(task.lease, boundary);
      auto deadline = monitor.clock().monotonic() + FEED_DEADLINE;
      auto lease_checked = monitor.clock().monotonic();
      while (!task.stop->is_set()) {
        const std::int64_t before = monitor.now_ms();
        const std::optional<Json> update = co_await monitor.next_event(*updates, EVENT_WAIT);
        const std::int64_t after = monitor.now_ms();
        // Wall time is compared around the wait in both directions, which catches a suspended host
        // as well as a clock set forward or back. The deadlines use the monotonic clock and would
        // not show a clock change.
        if (after - before > CLOCK_GAP_MS || before - after > CLOCK_GAP_MS) {
          refuse("Host clock gap interrupted live price monitoring.");
        }
        // A quiet market is not a failure: while the feed reports itself live and not stale, the
        // deadline moves on. Otherwise the feed has until the deadline to recover.
        if (!update) {
          const Json feed = monitor.feeds().read(task.lease);
          if (member(feed, "status") != Json("live") || member(feed, "stale") == Json(true)) {
            if (monitor.clock().monotonic() >= deadline) {
              refuse("Live price feed is not fresh; rebuilding without backlog alerts.");
            }
          } else {
            deadline = monitor.clock().monotonic() + FEED_DEADLINE;
          }
          continue;
        }
        if (member(*update, "kind") != Json("live-update")) {
          refuse("Live price feed interrupted or overflowed; establish a new baseline.");
        }
        // Under a steady stream the idle branch above is never reached, so the lease is read here
        // at most once a second. The result is not used; only an exception from the call affects
        // this loop.
        if (monitor.clock().monotonic() - lease_checked >= std::chrono::seconds(1)) {
          monitor.feeds().read(task.lease);
          lease_checked = monitor.clock().monotonic();
        }
        deadline = monitor.clock().monotonic() + FEED_DEADLINE;
        const Json observation = live_observation(*update);
        AlertStore& store = monitor.store();
        const std::string owner = task.owner;
        const std::string alert = task.alert;
        const Json revision = task.claim["revision"];
        const Json epoch = task.claim["epoch"];
        // The closure owns copies of all its arguments but only borrows the store, which must
        // outlive the call. Awaiting each commit before taking the next update keeps sequences in
        // order.
        std::function<Json()> commit_call = [&store, owner, alert, revision, epoch, observation] {
          return store.commit_live_price(owner, alert, revision, epoch, observation);
        };
        co_await monitor.blocking(commit_call);
      }
    } catch (...) {
      // C++ does not allow co_await inside a catch handler, so the exception is kept and the
      // release, report and sleep happen after it.
      failure = std::current_exception();
    }
    // Reached on a normal stop and on failure alike, so the lease is given up before the coroutine
    // returns, rethrows or retries.
    co_await monitor.release_lease(task);
    // A failure that arrives once stop is set is dropped, since the task is ending anyway.
    if (!failure || task.stop->is_set()) co_return;
    // attempt is not reset by a successful stretch, so MAX_REPAIR_ROUNDS limits the retries over
    // the whole life of this coroutine.
    if (attempt >= MAX_REPAIR_ROUNDS || !retryable_failure(failure)) std::rethrow_exception(failure);
    const std::string text = failure_text(failure);
    const Json monitor_event_2 = Json{{"kind", "live-price-interruption"},
                                 {"reason", cut_characters(text, REASON_CHARACTERS)},
                                 {"notificationsReplayed", false}};
    co_await monitor.report(task, "reconnecting", text, false,
                            monitor_event_2);
    // Attempts 0, 1 and 2 wait 1, 2 and 4 seconds, and later ones stay at 4.
    co_await monitor.clock().sleep(std::chrono::milliseconds(std::min(1 << attempt, 4) * 1000));
  }
}

}  // namespace vexlo::research
