/*
 * Watches a live market and evaluates an alert's condition on the candle that is still forming.
 * monitor_oxle runs a FormingAttempt, which subscribes, seeds the confirmed prefix and, for each
 * usable update, extends that prefix, has a worker run compute_forming, checks the result's
 * digests and commits it. An interruption ends the attempt by exception; monitor_oxle then
 * releases the lease and either retries from a new seed or passes the failure on. A heartbeat
 * coroutine shares the update queue, so a lost lease reaches the same loop as market updates.
 */
#include "research/alerts/alert_json.h"
#include "research/alerts/forming.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backtest/candles.h"
#include "common/canonical.h"
#include "common/errors.h"
#include "market/public_markets.h"
#include "oxle/core/coercions.h"
#include "oxle/core/errors.h"
#include "oxle/eval/program/output_records.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/history_requirements.h"
#include "research/alerts/definitions.h"
#include "research/alerts/evaluation.h"
#include "research/alerts/live.h"
#include "research/alerts/monitor.h"
#include "research/alerts/store.h"
#include "research/records.h"

namespace vexlo::research {
namespace asio = boost::asio;

using namespace alert_json;

namespace {

constexpr std::string_view CONTINUITY =
    "Live Oxle needs continuous aligned confirmed history and one complete forming candle.";

// Follows the rule convention used by the model below: no value accepts the text, a message
// refuses it.
std::optional<std::string> hex64(const Json& value) {
  if (is_lower_hex(value.get<std::string>(), 64)) return std::nullopt;
  return "String should match pattern '^[0-9a-f]{64}$'";
}

const Strict& calculation_model() {
  static const Strict model{
      "LiveOxleCalculation",
      {
          integer("version").require().one_of({1}),
          text("profile").require().choice({std::string(FORMING_PROFILE)}),
          flag("value").require().or_null(),
          flag("ready").require(),
          flag("previousConfirmedValue").require().or_null(),
          integer("minimumCandles").require().range(1, NO_UPPER_BOUND),
          integer("confirmedCount").require().range(1, LIVE_OXLE_MAX_ROWS - 1),
          integer("firstConfirmedTimeMs").require().range(0, NO_UPPER_BOUND),
          integer("lastConfirmedTimeMs").require().range(0, NO_UPPER_BOUND),
          text("lastConfirmedSha256").require().rule(hex64),
          text("confirmedPrefixSha256").require().rule(hex64),
          text("candleSha256").require().rule(hex64),
          text("specSha256").require().rule(hex64),
          mapping("indicatorValues").require(),
          integer("omittedIndicatorValues").require().range(0, NO_UPPER_BOUND),
      },
      [](foundation::ValidatedModel& record) {
        const Json& values = record.values;
        // `ready` and a non-null `value` must go together: ready with null is refused, and so is
        // not ready with false.
        if (values["ready"].get<bool>() != !values["value"].is_null()) {
          refuse("Live Oxle readiness must match its known condition value.");
        }
        const Json& indicators = values["indicatorValues"];
        if (indicators.size() > FORMING_INDICATORS) {
          refuse("Live Oxle indicator evidence requires bounded finite scalar values.");
        }
        for (auto it = indicators.begin(); it != indicators.end(); ++it) {
          const Json& v = it.value();
          // Null, booleans and finite numbers pass; text, arrays, objects, NaN and infinities do
          // not.
          const bool scalar = v.is_null() || v.is_boolean() || (v.is_number() && std::isfinite(v.get<double>()));
          std::size_t characters = 0;
          // Counts code points rather than bytes by skipping UTF-8 continuation bytes, so a
          // two-byte letter such as é counts once towards the 128.
          for (unsigned char c : it.key()) characters += (c & 0xC0) != 0x80 ? 1 : 0;
          if (!scalar || characters > 128) refuse("Live Oxle indicator evidence requires bounded finite scalar values.");
        }
      }};
  return model;
}

// `final` has to be true, whereas `complete` disqualifies the row only when it is false.
bool confirmed_ok(const Json& row) {
  return member(row, "final") == Json(true) && !truthy(member(row, "partial")) && member(row, "complete") != Json(false);
}

std::int64_t time_of(const Json& row) { return row["time"].get<std::int64_t>(); }

}  // namespace

Json live_oxle_calculation(const Json& raw) { return calculation_model().complete(raw); }

Json compute_forming(const Json& request) {
  const Json& rows = member(request, "rows");
  const Json& forming = member(request, "forming");
  const Json& step_v = member(request, "timeframeMs");
  if (!step_v.is_number_integer() || step_v.get<std::int64_t>() <= 0) refuse("Live Oxle needs a positive timeframeMs.");
  const std::int64_t step = step_v.get<std::int64_t>();
  // The added one reserves room for the forming candle: 4999 confirmed rows are accepted and 5000
  // are refused.
  if (!rows.is_array() || rows.empty() || static_cast<std::int64_t>(rows.size()) + 1 > LIVE_OXLE_MAX_ROWS) {
    refuse(PREFIX_BOUND_MESSAGE);
  }
  // The forming candle goes last, so validation, continuity checks and evaluation all treat it as
  // the bar after the confirmed history.
  Json all = rows;
  all.push_back(forming);
  backtest::_validate_candles(all);
  for (const Json& row : rows) {
    if (!confirmed_ok(row)) refuse(CONTINUITY);
  }
  // The last candle must say explicitly that it is not final; a final candle here would be
  // evaluated as if it were still open.
  if (member(forming, "final") != Json(false) || incomplete(forming)) refuse(CONTINUITY);
  // Covers the join as well: the forming candle must open exactly one step after the last
  // confirmed one. At 60000 ms, rows at 60000 and 120000 need a forming candle at 180000.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (time_of(all[i]) % step != 0) refuse(CONTINUITY);
    if (i > 0 && time_of(all[i]) != time_of(all[i - 1]) + step) refuse(CONTINUITY);
  }
  const Json& spec = member(request, "spec");
  const oxle::OxleProgram slice = selected_program(spec);
  const std::string condition = spec["condition"].get<std::string>();
  const Json& inputs_json = member(member(spec, "strategy"), "inputs");
  const oxle::Value inputs = inputs_json.is_object() ? oxle::value_from_json(inputs_json) : oxle::Value();
  const oxle::ValueMap input_map = inputs.is_map() ? inputs.as_map() : oxle::ValueMap{};

  // Index of the forming candle, with the newest confirmed one just before it. Three confirmed
  // rows give last = 3 and a previous index of 2.
  const auto last = static_cast<std::int64_t>(all.size()) - 1;
  oxle::ValueList candles;
  candles.reserve(all.size());
  for (const Json& row : all) candles.push_back(oxle::value_from_json(row));
  std::optional<oxle::Value> current;
  std::optional<oxle::Value> previous;
  oxle::OxleEvalOptions options;
  options.inputs_override = inputs;
  // One pass over the script yields both values, so the forming bar and the bar before it are
  // judged on the same candles and inputs.
  options.alert_observer = [&](const std::string& name, std::int64_t index, const oxle::Value& value) {
    if (name != condition) return;
    if (index == last) current = value;
    if (index == last - 1) previous = value;
  };
  const oxle::OxleEvalResult result = oxle::evaluate_oxle(slice, candles, options);
  if (!current) refuse("The selected live alert declaration was not evaluated.");
  const std::vector<oxle::ExprPtr> roots{oxle::make_expr(oxle::ExprIdent{.name = condition})};
  // Coverage is measured over `all`, so the forming candle counts towards the history that the
  // current value needs.
  const Json coverage =
      oxle::history_coverage(oxle::entry_history_requirements(slice, input_map, std::nullopt, roots), all, step);
  const bool ready = !coverage["insufficient"].get<bool>() && !current->is_null();
  const std::int64_t minimum = coverage["minimumCandles"].get<std::int64_t>();

  Json indicators = Json::object();
  std::int64_t omitted = 0;
  // Walks the slice's derived names, not the whole script's, so the evidence is limited to what
  // the condition slice kept. A name without a series column is passed over and not counted as
  // omitted.
  for (const oxle::OxleAssignment& assignment : slice.derive) {
    for (const std::string& name : assignment.names) {
      const oxle::SeriesColumn* column = oxle::find_series(result, name);
      if (column == nullptr) continue;
      const oxle::Value v = column->values.at(static_cast<std::size_t>(last));
      Json taken;
      bool scalar = true;
      if (v.is_null()) {
        taken = nullptr;
      } else if (v.is_bool()) {
        taken = v.as_bool();
      } else if (v.is_int()) {
        taken = v.as_int();
      } else if (v.is_double() && std::isfinite(v.as_double())) {
        taken = v.as_double();
      } else {
        scalar = false;
      }
      // Both a value that is not a finite scalar and a scalar arriving after the map is full add
      // to `omitted`, so a reader can tell that the evidence is partial.
      if (!scalar || indicators.size() >= FORMING_INDICATORS) {
        ++omitted;
        continue;
      }
      indicators[name] = taken;
    }
  }
  const oxle::FlagColumn* flags = oxle::find_alert(result, condition);
  // Prefers the evaluated flag column when it has one entry per candle, and otherwise coerces the
  // raw observed value.
  const auto flag_at = [&](std::int64_t index, const oxle::Value& raw) -> Json {
    if (flags != nullptr && flags->values.size() == all.size()) {
      return oxle::_to_bool(flags->values.at(static_cast<std::size_t>(index)));
    }
    return oxle::_to_bool(raw);
  };
  Json previous_value = nullptr;
  // The confirmed rows must reach the minimum without the forming candle: 49 rows against a
  // minimum of 50 leave the previous value null.
  if (static_cast<std::int64_t>(rows.size()) >= minimum && previous && !previous->is_null()) {
    previous_value = flag_at(last - 1, *previous);
  }
  // The digests bind the answer to its exact spec, prefix and forming candle; the watch loop
  // recomputes three of them before it commits.
  return Json{{"version", 1},
              {"profile", FORMING_PROFILE},
              {"value", ready ? flag_at(last, *current) : Json(nullptr)},
              {"ready", ready},
              {"previousConfirmedValue", previous_value},
              {"minimumCandles", minimum},
              {"confirmedCount", rows.size()},
              {"firstConfirmedTimeMs", time_of(rows.front())},
              {"lastConfirmedTimeMs", time_of(rows.back())},
              {"lastConfirmedSha256", candle_identity(rows.back())},
              {"confirmedPrefixSha256", digest(rows)},
              {"candleSha256", candle_identity(forming)},
              {"specSha256", digest(spec)},
              {"indicatorValues", std::move(indicators)},
              {"omittedIndicatorValues", omitted}};
}

void forming_worker(worker::ResultChannel& send, const Json& request, std::int64_t output_limit) {
  answer_evaluation(send, output_limit, [&request] { return compute_forming(request); });
}

Json run_forming_worker(const Json& request, std::shared_ptr<worker::Cancellation> cancelled) {
  return run_evaluation_worker(request, std::move(cancelled), FORMING_ENTRY, FORMING_SECONDS, FORMING_OUTPUT_BYTES,
                               FORMING_INPUT_BYTES);
}

// ---- the forming-bar task ----

namespace {

// Matched against the failure text, so rewording a message that contains one of these also changes
// whether the task retries.
constexpr std::array<std::string_view, 3> FORMING_MARKERS = {"corrected", "resource bound", "5000"};

// Reads the lease once a second; a lease that is gone becomes a gap event in
// the update queue, so the task notices it between updates.
struct Heartbeat {
  explicit Heartbeat(asio::any_io_executor ex) : ended(std::move(ex)) {
    // The timer serves as a signal, not a deadline: it is set never to expire, and cancelling it
    // wakes the waiter.
    ended.expires_at(asio::steady_timer::time_point::max());
  }
  asio::cancellation_signal cancel;
  asio::steady_timer ended;
  bool done = false;
};

// The queue and the heart are held by shared handles and the lease by value. The monitor is a
// plain reference, which is why run() waits for `done` before it returns.
asio::awaitable<void> beat(AlertMonitor& monitor, std::string lease, AlertQueue updates,
                           std::shared_ptr<Heartbeat> heart) {
  try {
    for (;;) {
      co_await monitor.clock().sleep(std::chrono::seconds(1));
      bool gone = false;
      try {
        monitor.feeds().read(lease);
      } catch (const NotFoundError&) {
        gone = true;
      } catch (const InvalidInputError&) {
        gone = true;
      }
      if (gone) {
        if (!updates->full()) updates->put(Json{{"kind", "gap"}, {"reason", "expired-service-lease"}});
        break;
      }
    }
  } catch (...) {
  }
  // Reached on both normal and exceptional exits from the loop. `done` is set before the wake-up,
  // so the waiter finds it true when it checks again.
  heart->done = true;
  heart->ended.cancel();
}

// Compares these four members alone, so differences elsewhere in the market descriptions are
// ignored.
bool same_pinned(const Json& description, const Json& other) {
  for (const char* key : {"exchange", "symbol", "bar", "tradingType"}) {
    if (member(description, key) != member(other, key)) return false;
  }
  return true;
}

// State of a single attempt. monitor_oxle builds a new one for each retry, so no prefix, spec or
// queued update carries over. The references must outlive run().
struct FormingAttempt {
  FormingAttempt(AlertMonitor& m, AlertTask& t, const market::Market& k) : monitor(m), task(t), market(k) {}
  AlertMonitor& monitor;
  AlertTask& task;
  const market::Market& market;

  asio::awaitable<void> run() {
    const std::int64_t interval = market.interval();
    const Json description = market.description();
    // Taken before subscribing and given to both queues, so updates and closed candles are
    // observed from the same instant, including those that arrive while the prefix is being
    // seeded.
    const std::int64_t boundary = monitor.now_ms();
    // The lease is stored on the task, not in a local, so that monitor_oxle can release it after
    // this coroutine has failed.
    task.lease = co_await monitor.feeds().subscribe_service(market);
    AlertQueue updates = monitor.feeds().observe_updates(task.lease, boundary);
    AlertQueue closed = monitor.feeds().observe_closed(task.lease, boundary);
    auto heart = std::make_shared<Heartbeat>(co_await asio::this_coro::executor);
    asio::co_spawn(co_await asio::this_coro::executor, beat(monitor, task.lease, updates, heart),
                   asio::bind_cancellation_slot(heart->cancel.slot(), asio::detached));
    std::exception_ptr failure;
    try {
      co_await watch(boundary, interval, description, *updates, *closed);
    } catch (...) {
      // The failure is saved because co_await is not allowed inside a catch handler and the
      // heartbeat has to be stopped first.
      failure = std::current_exception();
    }
    // After a cancellation the waits below would throw at once. Clearing the state and turning the
    // throw off lets the heartbeat finish before this frame goes away.
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!heart->done) heart->cancel.emit(asio::cancellation_type::terminal);
    // Tests `done` before each wait, so a heartbeat that ended earlier does not leave this waiting
    // on a timer that never expires.
    while (!heart->done) {
      boost::system::error_code ec;
      heart->ended.expires_at(asio::steady_timer::time_point::max());
      co_await heart->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await asio::this_coro::throw_if_cancelled(true);
    if (failure) std::rethrow_exception(failure);
  }

  // Replaces the spec together with the rows, so the digest checks in watch() compare against the
  // spec that came with the current prefix.
  asio::awaitable<Json> seed_prefix(std::int64_t at) {
    AlertMonitor::Seeded seeded = co_await monitor.seed(task, market, at, true, LIVE_OXLE_MAX_ROWS);
    spec = seeded.spec;
    co_return std::move(seeded.rows);
  }

  asio::awaitable<void> watch(std::int64_t boundary, std::int64_t interval, const Json& description,
                              market::live::EventQueue& updates, market::live::EventQueue& closed) {
    Json prefix = co_await seed_prefix(boundary);
    // Read after seeding, which can take time. Updates observed before this moment are counted and
    // skipped, not evaluated late.
    const std::int64_t watch_after = monitor.now_ms();
    std::deque<Json> pending;
    std::map<std::int64_t, Json> confirmed;
    std::int64_t skipped = 0;
    bool have_sample = false;
    bool partial_noted = false;
    const std::string owner = task.owner;
    const std::string alert = task.alert;
    while (!task.stop->is_set()) {
      Json update;
      // Updates moved aside during the last evaluation are older than those still in the queue, so
      // they go first to keep arrival order.
      if (!pending.empty()) {
        update = std::move(pending.front());
        pending.pop_front();
      } else {
        const std::int64_t before = monitor.now_ms();
        std::optional<Json> next = co_await monitor.next_event(updates, EVENT_WAIT);
        const std::int64_t after = monitor.now_ms();
        // The wall clock is compared across the wait in both directions, so a suspended host or a
        // clock set backwards ends the attempt as well.
        if (after - before > CLOCK_GAP_MS || before - after > CLOCK_GAP_MS) {
          refuse("Host clock gap interrupted live Oxle monitoring.");
        }
        if (!next) continue;
        update = std::move(*next);
      }
      // This is also where the heartbeat's gap event lands: a lost lease ends the attempt here.
      if (member(update, "kind") != Json("live-update")) {
        refuse("Live Oxle observation stream interrupted; reconstruct without backlog alerts.");
      }
      const Json& observed_at = member(update, "observedAt");
      if (!observed_at.is_number_integer() || observed_at.get<std::int64_t>() < watch_after) {
        ++skipped;
        continue;
      }
      // The skipped updates are reported once, with their count, when the first usable update
      // arrives; the count then restarts at zero.
      if (skipped > 0) {
        const Json monitor_event_1 = Json{{"kind", "warmup-observations-skipped"},
                                     {"count", skipped},
                                     {"notificationsReplayed", false}};
        co_await monitor.report(task, "warming-up", nullptr, false,
                                monitor_event_1);
        skipped = 0;
      }
      const Json observation = live_price_sample(live_observation(update));
      if (!same_pinned(description, observation["market"])) {
        refuse("Live Oxle observation differs from its pinned market.");
      }
      const std::int64_t age = monitor.now_ms() - observation["observedAtMs"].get<std::int64_t>();
      // Ages from 0 to 30000 ms are accepted. An observation from the future, such as -1, is
      // refused just like one at 30001.
      if (age < 0 || age > LIVE_OBSERVATION_WINDOW) refuse("Live Oxle observation expired before evaluation.");
      const Json& forming = observation["candle"];
      if (incomplete(forming)) {
        // Once a ready sample exists, an incomplete candle breaks the series and ends the attempt.
        // Before that it merely means waiting, reported once until the next commit resets the
        // flag.
        if (have_sample) {
          refuse("Incomplete forming interval interrupted live Oxle observations; establish a new baseline.");
        }
        if (!partial_noted) {
          const Json monitor_event_2 = Json{{"kind", "forming-interval-incomplete"}, {"notificationsReplayed", false}};
          const Json waiting = "Waiting for a complete forming exchange interval.";
          co_await monitor.report(task, "warming-up", waiting, true,
                                  monitor_event_2);
          partial_noted = true;
        }
        continue;
      }
      // Drains closed candles without waiting, before the prefix is extended, so a correction or
      // rollover that has already arrived counts for this update.
      while (auto event = closed.try_get()) {
        if (member(*event, "kind") == Json("gap")) {
          refuse("Confirmed history observation interrupted during live Oxle monitoring.");
        }
        const Json& source = member(*event, "source");
        if ((source != Json("public-websocket-candle-final") &&
             source != Json("public-observed-interval-rest-confirmed")) ||
            !same_pinned(description, member(*event, "market"))) {
          refuse("Live Oxle confirmed observation has a different source.");
        }
        const Json& candle = (*event)["candle"];
        const std::int64_t time = time_of(candle);
        const std::int64_t newest = time_of(prefix.back());
        if (time <= newest) {
          // Searches from the newest end, where a repeat is most likely to be. An identical repeat
          // is ignored, as is a time the prefix does not hold; a changed candle is refused, and
          // the word "corrected" in that message rules out a retry.
          for (auto it = prefix.rbegin(); it != prefix.rend(); ++it) {
            if (time_of(*it) != time) continue;
            if (candle_identity(*it) != candle_identity(candle)) {
              refuse("A committed live Oxle candle was corrected; review required.");
            }
            break;
          }
          continue;
        }
        // Candles beyond the prefix wait here by open time; a second event for the same time
        // replaces the first.
        confirmed[time] = candle;
      }
      const std::int64_t forming_time = time_of(forming);
      // Moves the prefix forward one bar at a time up to the forming candle. At 60000 ms, a prefix
      // ending at 60000 and a forming candle at 240000 need 120000 and then 180000; the first one
      // missing stops the loop.
      while (time_of(prefix.back()) + interval < forming_time) {
        const auto it = confirmed.find(time_of(prefix.back()) + interval);
        if (it == confirmed.end()) break;
        Json candle = std::move(it->second);
        confirmed.erase(it);
        if (!(member(candle, "final") == Json(true) && !truthy(member(candle, "partial")) &&
              member(candle, "complete") != Json(false))) {
          refuse("Live Oxle rollover needs a confirmed complete candle.");
        }
        backtest::_validate_candles(Json::array({candle}));
        if (!candle["time"].is_number_integer() || time_of(candle) % interval != 0) {
          refuse("Live Oxle confirmed rollover is not aligned.");
        }
        const Json revision = task.claim["revision"];
        const Json epoch = task.claim["epoch"];
        AlertStore& store = monitor.store();
        // Owner, claim and candle are captured by copy, so the stored call does not depend on
        // later changes to the task or on the move below.
        std::function<Json()> retain_call = [&store, owner, alert, revision, epoch, candle] {
          store.retain_history(owner, alert, revision, epoch, Json::array({candle}));
          return Json();
        };
        // The candle is retained before it joins the prefix, so a failed write never leaves the
        // prefix ahead of the store.
        co_await monitor.blocking(retain_call);
        prefix.push_back(std::move(candle));
      }
      // Still not adjacent means that a confirmed candle was missing or the forming time does not
      // follow the prefix, so the history is seeded again up to the forming candle.
      if (time_of(prefix.back()) + interval != forming_time) prefix = co_await seed_prefix(forming_time);
      const Json evaluation_request = Json{{"spec", spec}, {"rows", prefix}, {"forming", forming}, {"timeframeMs", interval}};
      const Json result = co_await monitor.calculate(
          evaluation_request, task, true);
      // The result must describe exactly the spec, prefix and candle sent, or it is refused before
      // anything is committed.
      if (member(result, "specSha256") != Json(digest(spec)) ||
          member(result, "confirmedPrefixSha256") != Json(digest(prefix)) ||
          member(result, "candleSha256") != Json(candle_identity(forming))) {
        refuse("Live Oxle calculation does not match the observed source and candle.");
      }
      // Checked before the queue is emptied into `pending`, so the bound covers both together and
      // `pending` cannot grow past it.
      if (pending.size() + updates.size() > FORMING_QUEUE_BOUND) {
        refuse("Live Oxle work queue overflow; reconstruct without backlog alerts.");
      }
      while (auto queued = updates.try_get()) pending.push_back(std::move(*queued));
      // An interruption that arrived during the calculation discards the result now; otherwise it
      // would be committed before the loop reached that event.
      for (const Json& p : pending) {
        if (member(p, "kind") != Json("live-update")) {
          refuse("Live Oxle connection interrupted during evaluation; result discarded.");
        }
      }
      // A stop requested during the calculation leaves without committing its result.
      if (task.stop->is_set()) break;
      const Json revision = task.claim["revision"];
      const Json epoch = task.claim["epoch"];
      AlertStore& store = monitor.store();
      std::function<Json()> commit_call = [&store, owner, alert, revision, epoch, observation, result] {
        return store.commit_live_oxle(owner, alert, revision, epoch, observation, result);
      };
      co_await monitor.blocking(commit_call);
      // Advanced only after the commit has succeeded, so a failed commit leaves the task at its
      // earlier candle.
      task.after_candle = forming_time;
      // A committed result that is not ready sets no baseline, so a later incomplete candle is
      // waited out instead of ending the attempt.
      have_sample = result["ready"] == Json(true);
      partial_noted = false;
      if (confirmed.size() > FORMING_QUEUE_BOUND) refuse("Live Oxle finality queue exceeded its resource bound.");
    }
  }

  static constexpr std::int64_t LIVE_OBSERVATION_WINDOW = 30000;
  Json spec;
};

bool forming_final(const std::string& text) {
  for (std::string_view m : FORMING_MARKERS) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Attempt 0 is the first run and, with MAX_REPAIR_ROUNDS at 2, attempts 1 and 2 are the retries. A
// failure of attempt 2 is passed on.
asio::awaitable<void> monitor_oxle(AlertMonitor& monitor, AlertTask& task, const market::Market& market) {
  for (int attempt = 0;; ++attempt) {
    std::exception_ptr failure;
    try {
      if (attempt > 0) {
        // Inside the try, so a failed reclaim is handled like a failed run and uses up the
        // attempt.
        co_await monitor.reclaim(task);
        const Json monitor_event_4 = Json{{"kind", "live-oxle-recovery"}, {"notificationsReplayed", false}};
        co_await monitor.report(task, "warming-up", nullptr, false,
                                monitor_event_4);
      }
      FormingAttempt run(monitor, task, market);
      co_await run.run();
    } catch (...) {
      failure = std::current_exception();
    }
    // Runs after success and failure alike, and before the pause, so no lease is held while
    // waiting to retry.
    co_await monitor.release_lease(task);
    // Once a stop is requested, a failure is dropped and the task ends normally.
    if (!failure || task.stop->is_set()) co_return;
    const std::string text = failure_text(failure);
    if (attempt >= MAX_REPAIR_ROUNDS || !retryable_failure(failure) || forming_final(text)) {
      std::rethrow_exception(failure);
    }
    bool finality = false;
    try {
      // Rethrown locally just to learn its type, since the exception pointer cannot be inspected
      // directly; the pause below depends on it.
      std::rethrow_exception(failure);
    } catch (const AlertFinalityPending&) {
      finality = true;
    } catch (...) {
    }
    const Json monitor_event_5 = Json{{"kind", "live-oxle-interruption"},
                                 {"reason", cut_characters(text, REASON_CHARACTERS)},
                                 {"notificationsReplayed", false}};
    co_await monitor.report(task, "reconnecting", text, false,
                            monitor_event_5);
    // Pending finality waits the 15-second publication grace. Other failures wait 1 << attempt
    // seconds, capped at 4: 1 second after attempt 0 and 2 seconds after attempt 1.
    const auto pause = finality ? std::chrono::milliseconds(static_cast<std::int64_t>(PUBLICATION_GRACE_SECONDS * 1000))
                                : std::chrono::milliseconds(std::min(1 << attempt, 4) * 1000);
    co_await monitor.clock().sleep(pause);
  }
}

}  // namespace vexlo::research
