/*
 * Downloads the candles for a pending market selection, stores the finished chart document on its
 * effect record, and later moves that document into the session's chart context. load_selection()
 * claims the selection under the service lock, races fetch_selection() against a time limit, and
 * records either the document or a failure. fetch_selection() pages backwards through history,
 * repairs gaps and builds the document. apply_context() runs through the market acknowledger and
 * needs the loaded document first. The lock is not held across a wait, so state is looked up again
 * afterwards.
 */
#include "agent/state/agent_market.h"

// GCC 12 takes the coroutine frames' own operator new and delete (Asio's frame
// allocator) for a mismatched pair once they are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "agent/errors.h"
#include "agent/state/state.h"
#include "agent/store/records.h"
#include "market/continuous_history.h"
#include "market/download/market_services.h"
#include "market/live/live_broker.h"
#include "market/market_facade.h"
#include "market/net/public_reader.h"
#include "market/receipts/quality_receipt.h"
#include "market/snapshots/research_chart.h"

namespace vexlo::agent {
namespace {

namespace asio = boost::asio;

constexpr const char* NO_CANDLES = "No valid continuous research data is available for this market.";
constexpr const char* NO_RANGE = "No continuous range of at least two completed candles is available.";
constexpr const char* BAD_TIMES = "Market history has invalid candle timestamps";
constexpr const char* NOT_LOADED = "Real market data has not been loaded";
constexpr const char* DISPLAY_MISMATCH = "The displayed chart does not match the requested market";
constexpr const char* CONTEXT_CHANGED = "Chart context changed before market selection completed";
constexpr const char* TIMED_OUT = "The exchange history request timed out after bounded retries.";
// public_failure() matches this against the start of an exception's text, so it has to agree with
// the wording used where the storage wait is thrown.
constexpr const char* STORAGE_WAIT_TIMED_OUT = "History storage wait timed out.";
constexpr std::int64_t DEFAULT_CANDLES = 500;
// The candle keys a selection keeps of a venue row.
constexpr const char* KEPT_KEYS[] = {"time", "open", "high", "low", "close", "volume", "providerHigh", "providerLow"};

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Rounds towards minus infinity, where plain division rounds towards zero: floor_div(-1, 60000) is
// 0 - 1 = -1, and floor_div(150000, 60000) is 2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Effect* find_selection(ActionService& service, const std::string& eid) {
  const auto it = service.effects.find(eid);
  return it == service.effects.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> whole(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return std::nullopt;
}

Json kept_row(const Json& row) {
  Json out = Json::object();
  for (const char* key : KEPT_KEYS)
    if (row.contains(key)) out[key] = row[key];
  return out;
}

// Takes a row only when it opens in [start, before), its whole interval ends by `end`, and it is
// marked final. A missing or non-boolean final refuses the row, while a missing partial does not.
bool accepted(const Json& row, std::int64_t time, std::int64_t start, std::int64_t before, std::int64_t end,
              std::int64_t interval) {
  if (time < start || time >= before || time > end - interval) return false;
  const Json& final_flag = member(row, "final");
  if (!final_flag.is_boolean() || !final_flag.get<bool>()) return false;
  const Json& partial = member(row, "partial");
  return !(partial.is_boolean() && partial.get<bool>());
}

// An unreadable time becomes 0, so the result keeps one entry per candle.
std::vector<std::int64_t> times_of(const Json& candles) {
  std::vector<std::int64_t> times;
  times.reserve(candles.size());
  for (const Json& candle : candles) times.push_back(whole(member(candle, "time")).value_or(0));
  return times;
}

// Expects ascending times. Any step other than one interval counts, so with 60000 the times 0,
// 60000, 180000 have a gap. Fewer than two times have none.
bool has_gap(const std::vector<std::int64_t>& times, std::int64_t interval) {
  for (std::size_t i = 1; i < times.size(); ++i)
    if (times[i] - times[i - 1] != interval) return true;
  return false;
}

bool cancelled_by_caller(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace

// The callbacks hold a pointer to `markets`, which must outlive the returned services. Members not
// set here keep their defaults; fetch_selection() supplies a clock and repair services where they
// are empty.
SelectionServices public_selection_services(market::PublicMarkets& markets) {
  SelectionServices services;
  market::PublicMarkets* m = &markets;
  services.resolve = [m](std::string exchange, std::string symbol, std::string bar,
                         std::string trading_type) -> asio::awaitable<market::Market> {
    co_return co_await m->resolve(std::move(exchange), std::move(symbol), std::move(bar), std::move(trading_type));
  };
  services.fetch = [m](market::Market market, long long limit, std::optional<std::int64_t> before,
                       std::vector<std::int64_t>* invalid_rows) -> asio::awaitable<Json> {
    co_return co_await m->fetch(std::move(market), limit, before, invalid_rows);
  };
  return services;
}

// The reference arguments are used after suspension, so the caller has to keep them alive until
// this coroutine ends. probe.current throws once the selection is no longer wanted, which stops
// the download between pages.
asio::awaitable<Json> fetch_selection(const Json& selection, const SelectionProbe& probe,
                                      const SelectionServices& services) {
  const Json& request = member(selection, "market");
  const std::int64_t count = whole(member(request, "candleCount")).value_or(DEFAULT_CANDLES);
  const market::Market market =
      co_await services.resolve(text_of(member(request, "exchange")), text_of(member(request, "symbol")),
                                text_of(member(request, "bar")), text_of(member(request, "tradingType")));
  probe.current();

  const std::int64_t interval = market.interval();
  const std::int64_t page_limit = market.page_limit();
  const std::int64_t now = services.now_ms ? services.now_ms() : market::wall_clock_ms();
  // With an interval of 60000 and now at 150000 this is 120000, so the newest completed candle
  // opened at 60000.
  const std::int64_t latest = floor_div(now, interval) * interval;  // the forming candle's open
  std::int64_t end = latest;
  if (const Json& given = member(request, "endTime"); !given.is_null()) {
    const std::optional<std::int64_t> time = whole(given);
    // endTime names the open of the last wanted candle: it must lie on the interval grid and be
    // completed already. `end` is exclusive, hence one interval later.
    if (!time || *time % interval != 0 || *time > latest - interval) throw ActionError(END_TIME_REFUSED);
    end = *time + interval;
  }
  const std::int64_t start = end - count * interval;

  // Newest first; a later page's row of the same time replaces the earlier one.
  std::map<std::int64_t, Json> collected;
  std::int64_t before = end;
  // Each page is counted as page_limit - 1 new candles, since a request asks for one row more than
  // is missing. For 500 candles and a limit of 300 that is (500 + 298) / 299 = 2 pages, plus the
  // spare ones. page_limit has to be above 1.
  const std::int64_t max_pages = (count + page_limit - 2) / (page_limit - 1) + SELECTION_SPARE_PAGES;
  for (std::int64_t page = 0; page < max_pages; ++page) {
    std::vector<std::int64_t> invalid;
    const long long want = std::min<std::int64_t>(page_limit, count - static_cast<std::int64_t>(collected.size()) + 1);
    const Json rows = co_await services.fetch(market, want, before, &invalid);
    probe.current();

    std::vector<std::int64_t> times;
    for (const Json& row : rows) {
      const std::optional<std::int64_t> time = whole(member(row, "time"));
      if (!time) continue;
      // Refused rows still count here, as do the invalid ones added below, because the oldest time
      // moves the cursor back; a page of unusable rows must not end the search.
      times.push_back(*time);
      if (accepted(row, *time, start, before, end, interval)) collected[*time] = kept_row(row);
    }
    for (const std::int64_t time : invalid)
      if (time >= 0) times.push_back(time);
    if (times.empty()) break;

    const std::int64_t loaded = std::min<std::int64_t>(static_cast<std::int64_t>(collected.size()), count);
    if (probe.progress) probe.progress(Json{{"loaded", loaded}, {"requested", count}});
    const std::int64_t oldest = *std::min_element(times.begin(), times.end());
    // Stops when enough is collected, when the range's start is reached, or when the page brought
    // nothing older than the cursor, which would otherwise request the same page again.
    if (static_cast<std::int64_t>(collected.size()) >= count || oldest <= start || oldest >= before) break;
    before = oldest;
  }

  Json candles = Json::array();
  {
    // The map is ordered by time, so skipping from the front drops the oldest surplus and leaves
    // the newest `count` candles.
    auto it = collected.begin();
    if (static_cast<std::int64_t>(collected.size()) > count)
      std::advance(it, static_cast<std::ptrdiff_t>(collected.size()) - static_cast<std::ptrdiff_t>(count));
    for (; it != collected.end(); ++it) candles.push_back(std::move(it->second));
  }

  // Repair runs only on a non-empty result that is short or has a gap; an empty one goes straight
  // to NO_CANDLES.
  if (!candles.empty() &&
      (static_cast<std::int64_t>(candles.size()) < count || has_gap(times_of(candles), interval))) {
    // A copy, so filling in defaults leaves the caller's services unchanged.
    market::repair::RepairServices repair = services.repair;
    if (!repair.fetch) repair.fetch = services.fetch;
    if (!repair.clock) repair.clock = market::live::system_feed_clock();
    if (!repair.history.clean_rows) repair.history = market::download::history_read_services();
    market::repair::RepairOptions options;
    options.start = start;
    options.end = end;
    options.current = [&probe] { probe.current(); };
    const Json repaired = co_await market::repair::repair_history(market, candles, services.backfills, options, repair);
    std::map<std::int64_t, Json> rows;
    for (const Json& row : member(repaired, "candles")) {
      const std::optional<std::int64_t> time = whole(member(row, "time"));
      if (time && *time >= start && *time < end) rows[*time] = kept_row(row);
    }
    candles = Json::array();
    auto it = rows.begin();
    if (static_cast<std::int64_t>(rows.size()) > count)
      std::advance(it, static_cast<std::ptrdiff_t>(rows.size()) - static_cast<std::ptrdiff_t>(count));
    for (; it != rows.end(); ++it) candles.push_back(std::move(it->second));
  }

  if (candles.size() < 2) throw ActionError(NO_CANDLES);
  const std::vector<std::int64_t> times = times_of(candles);
  const market::HistoryCoverage coverage = market::coverage(times, interval);
  if (!coverage.recommended) throw ActionError(NO_RANGE);
  for (const std::int64_t time : times)
    if (time % SELECTION_TIME_GRID_MS != 0) throw ActionError(BAD_TIMES);

  // requestedEndTime is the open of the last candle, while `end` is the exclusive bound: with
  // `end` at 120000 and an interval of 60000 it is 60000.
  Json history = coverage.to_json();
  history["requestedCandles"] = count;
  history["requestedStartTime"] = start;
  history["requestedEndTime"] = end - interval;
  history["partial"] = static_cast<std::int64_t>(candles.size()) < count || coverage.missing_intervals > 0;

  Json document = market::snapshots::market_chart(market.exchange, market.symbol, market.bar, candles,
                                                  market.trading_type);
  market::ReceiptOptions receipt;
  receipt.exchange = market.exchange;
  receipt.symbol = market.symbol;
  receipt.bar = market.bar;
  receipt.trading_type = market.trading_type;
  receipt.start = start;
  receipt.end = end;
  receipt.now = now;
  receipt.candle_hash = document["verification"]["candlesSha256"].get<std::string>();
  document["qualityReceipt"] = market::quality_receipt(document["candles"], receipt);
  document["tradingType"] = market.trading_type;
  document["public"] = true;
  document["liveBars"] = market::bars(market.exchange, market.trading_type);
  document["timeframeMs"] = interval;
  document["dataSource"] = "public-exchange";
  document["historyCoverage"] = std::move(history);
  co_return document;
}

// Sorts the exception by type through a rethrow and returns a fixed sentence for it, followed by
// NO_DATA_APPLIED in every case. The exception's own text is not passed on; a status error
// contributes just its HTTP code.
std::string public_failure(const std::exception_ptr& error) {
  std::string text = "The public history service failed.";  // anything not named below
  try {
    std::rethrow_exception(error);
  } catch (const market::net::HttpTransportError& e) {
    text = e.timed_out() ? TIMED_OUT : "The public exchange connection failed; check connectivity and try again.";
  } catch (const market::net::HttpStatusError& e) {
    const int code = e.response().status;
    if (code == 429) {
      text = "The exchange is rate limiting public history requests; try again shortly.";
    } else if (code == 401 || code == 403 || code == 451) {
      text = "The exchange denied public history access from this connection.";
    } else {
      text = "The exchange history service returned HTTP " + std::to_string(code) + ".";
    }
  } catch (const SelectionTimedOut&) {
    text = TIMED_OUT;
  } catch (const market::repair::RepairStalled&) {
    text = TIMED_OUT;
  } catch (const UnavailableError& e) {
    // The history storage's admission wait has no type of its own.
    if (std::string_view(e.what()).starts_with(STORAGE_WAIT_TIMED_OUT)) text = TIMED_OUT;
  } catch (const InvalidInputError&) {
    text = "The exchange catalogue or candle response was unavailable or invalid for this market.";
  } catch (...) {
  }
  return text + NO_DATA_APPLIED;
}

asio::awaitable<Json> load_selection(ActionService& service, const std::string& sid, const std::string& owner,
                                     const std::string& eid, const SelectionServices& services) {
  // Checks that the effect still exists, belongs to this session, is a pending market selection,
  // and that the chart target still matches; then returns its record. It takes the lock itself and
  // is also called with the lock held, so service.lock() must be re-entrant.
  const auto current = [&]() -> Json {
    std::lock_guard guard(service.lock());
    Session& session = service.require(sid, owner, std::nullopt);
    const Effect* selection = find_selection(service, eid);
    if (!selection || selection->session_id != sid || selection->kind != "market" || !selection->pending())
      throw ActionError(NO_LONGER_PENDING);
    if (member(session.chart_context, "target") != selection->target()) throw ActionError(CHART_CHANGED_WHILE_LOADING);
    return effect_record(*selection);
  };

  Json effect;
  {
    std::lock_guard guard(service.lock());
    effect = current();
    const Json& loaded = member(effect, "marketData");
    if (!loaded.is_null()) co_return loaded;
    if (member(effect, "loading") == true) throw ActionError(ALREADY_LOADING);
    // Set under the same lock as the test above, so two callers cannot both start a download.
    find_selection(service, eid)->record["loading"] = true;
  }
  const auto clear_loading = [&] {
    std::lock_guard guard(service.lock());
    // The effect may have been removed during a wait, so it is looked up by id again instead of
    // keeping a pointer.
    if (Effect* selection = find_selection(service, eid)) selection->record["loading"] = false;
  };

  SelectionProbe probe;
  probe.current = current;
  probe.progress = [&](const Json& progress) {
    std::lock_guard guard(service.lock());
    if (Effect* selection = find_selection(service, eid)) selection->record["progress"] = progress;
  };

  std::exception_ptr failure;
  try {
    // The first to finish ends the other: a failed download does not wait out the limit.
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer limit(executor, services.time_limit);
    // Index 0 is the download and index 1 the timer. wait_for_one cancels the loser, and the group
    // resumes here only after both have ended, so the references passed to fetch_selection() into
    // this frame stay valid.
    auto [order, download_error, document, limit_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, fetch_selection(effect, probe, services), asio::deferred),
            limit.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1) {
      // A timer that ends with an error was cancelled rather than expired, so it is reported as an
      // abort and not as a timeout.
      if (limit_error) throw boost::system::system_error(asio::error::operation_aborted);
      throw SelectionTimedOut("The market selection download ran out of time");
    }
    if (download_error) std::rethrow_exception(download_error);
    std::lock_guard guard(service.lock());
    // Checked again under the lock that covers the writes, so a selection cancelled during the
    // download gets no data, and find_selection() below cannot return null.
    current();
    Effect* selection = find_selection(service, eid);
    selection->record["marketData"] = document;
    selection->record["loading"] = false;
    co_return document;
  } catch (...) {
    failure = std::current_exception();
  }

  clear_loading();
  // A cancelled wait leaves the selection's status as it was with loading cleared, so a later call
  // can start over if it is still pending.
  if (cancelled_by_caller(failure)) std::rethrow_exception(failure);
  std::string message = SELECTION_CANCELLED;
  {
    std::lock_guard guard(service.lock());
    if (Effect* selection = find_selection(service, eid)) {
      // Only a pending selection is marked failed; a status set elsewhere in the meantime stays.
      // An ActionError keeps its text, and other exceptions go through public_failure().
      if (selection->pending()) {
        std::string reason;
        try {
          std::rethrow_exception(failure);
        } catch (const ActionError& e) {
          reason = e.what();
        } catch (...) {
          reason = public_failure(failure);
        }
        selection->status = "failed";
        selection->record["error"] = reason;
        service.workflows().effect_finished(selection->session_id, *selection);
      }
      if (const Json& error = member(selection->record, "error"); error.is_string()) message = error.get<std::string>();
    }
  }
  throw ActionError(message);
}

// Every check comes before the first write, so a refusal leaves the chart context unchanged.
// `target` describes the displayed chart; effect.target() is the one recorded with the selection.
void apply_context(Session& session, const Effect& effect, const Json& target) {
  const Json& document = member(effect.record, "marketData");
  if (!document.is_object()) throw ActionError(NOT_LOADED);
  const std::optional<Json> shown = chart_target(target);
  bool matches = shown.has_value();
  if (matches) {
    const char* keys[] = {"exchange", "symbol", "bar", "tradingType"};
    // Elements 2 to 5 of the parsed target are exchange, symbol, bar and trading type, compared
    // with the loaded document.
    for (std::size_t i = 0; i < 4 && matches; ++i) matches = (*shown)[i + 2] == member(document, keys[i]);
  }
  const Json& requested = effect.target();
  // The first two elements must equal those of the selection's own target; a selection with a null
  // target skips this comparison.
  if (matches && !requested.is_null()) {
    const std::optional<Json> own = chart_target(requested);
    matches = own && (*own)[0] == (*shown)[0] && (*own)[1] == (*shown)[1];
  }
  if (!matches) throw ActionError(DISPLAY_MISMATCH);
  if (member(session.chart_context, "target") != requested) throw ActionError(CONTEXT_CHANGED);
  if (!session.chart_context.is_object()) session.chart_context = Json::object();
  session.chart_context["target"] = target;
  session.chart_context["candles"] = member(document, "candles");
  session.chart_context["timeframeMs"] = member(document, "timeframeMs");
  session.chart_context["historyCoverage"] = member(document, "historyCoverage");
}

void install_market_acknowledger(ActionService& service) {
  service.acknowledgers.market = [](ActionService&, Session& session, Effect& effect, const Json& target) {
    apply_context(session, effect, target);
  };
}

}  // namespace vexlo::agent
