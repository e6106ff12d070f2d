/*
 * Fills holes in a market's candle list from saved files and fetched pages, and returns the merged
 * list with what is still missing. One Repair object carries a call: it fixes the range, then goes
 * through the source bars that divide the chart bar, longest first, reading saved rows, walking
 * the remaining gaps backwards and merging the results into a shared index. Fresh source rows are
 * saved page by page, and merged chart rows at the end, where a reservation taken by the call is
 * also released before a failure is rethrown. A blocking wrapper runs the same coroutine on a
 * private loop.
 */
#include "market/repair/history_repair.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <set>

#include "common/errors.h"
#include "market/backfill/planned_market.h"
#include "market/download/backfill_file.h"
#include "market/download/chart_grid.h"
#include "market/snapshots/research_chart.h"

namespace vexlo::market::repair {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using download::CandleIndex;
using download::TimeRange;

namespace {

constexpr const char* RANGE_MESSAGE = "Automatic repair supports up to 10,000 completed chart intervals.";
// The fields a checkpoint file keeps; the Parquet writer holds numbers and flags only.
constexpr const char* STORED_FIELDS[] = {"time",         "open",        "high",  "low",    "close",
                                         "volume",       "providerHigh", "providerLow", "final", "partial"};

bool is_false(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_boolean() && !it->get<bool>();
}
// Anything except null and false counts as set, so even the number 0 does.
bool is_set(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>());
}
bool is_true(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_boolean() && it->get<bool>();
}
// Lenient on purpose of missing flags: a row carrying neither counts as completed. Fetched rows
// meet a stricter test in walk, which wants final to be true.
bool completed(const Json& row) { return !is_false(row, "final") && !is_set(row, "partial"); }

std::optional<std::int64_t> row_time(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("time");
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Keys the row lacks stay absent instead of being written as null.
Json stored(const Json& row) {
  Json out = Json::object();
  for (const char* key : STORED_FIELDS)
    if (auto it = row.find(key); it != row.end()) out[key] = *it;
  return out;
}

Json gap_list(const std::vector<TimeRange>& gaps, std::int64_t step) {
  Json out = Json::array();
  for (const auto& [a, b] : gaps) out.push_back(Json{{"startMs", a}, {"endMs", b}, {"count", (b - a) / step}});
  return out;
}

// One repair call: its working state and budgets.
class Repair {
 public:
  // step_ is computed from the member market_, since the parameter has been moved from; this
  // relies on market_ being declared before step_.
  Repair(Market market, fs::path directory, RepairOptions options, const RepairServices& services)
      : market_(std::move(market)),
        directory_(std::move(directory)),
        options_(std::move(options)),
        services_(services),
        step_(market_.interval()) {}

  asio::awaitable<Json> run(Json candles);

 private:
  void check() {
    // The caller's check runs first, so a cancellation is reported ahead of a stall. The idle time
    // is measured from the last page that brought new rows; pages that bring none do not extend
    // it.
    if (options_.current) options_.current();
    if (services_.clock->monotonic() - last_progress_ > options_.idle_timeout) throw RepairStalled(IDLE_MESSAGE);
  }
  // Blocking work on the workers (the awaiting call resumes only once it is done,
  // so a cancellation never cuts a file write short), or inline.
  template <class F>
  asio::awaitable<void> blocking(F work) {
    if (!services_.workers) {
      work();
      co_return;
    }
    // The work is captured by reference, which holds because this frame stays suspended until the
    // worker has finished.
    co_await asio::co_spawn(
        services_.workers->get_executor(), [&]() -> asio::awaitable<void> {
          work();
          co_return;
        },
        asio::use_awaitable);
  }
  asio::awaitable<void> checkpoint(const Market& market, const CandleIndex& rows);
  asio::awaitable<void> read_saved(const Market& source, CandleIndex& available);
  void merge(const CandleIndex& available, std::int64_t source_interval);
  asio::awaitable<std::optional<Json>> page(const Market& source, long long limit, std::int64_t before,
                                            std::vector<std::int64_t>& rejected);
  asio::awaitable<void> walk(const Market& source, const TimeRange& gap, CandleIndex& available);
  bool spent() const { return requests_ >= options_.max_requests || source_work_ >= options_.max_source; }

  Market market_;
  fs::path directory_;
  RepairOptions options_;
  // Held by reference, so the services must outlive the coroutine.
  const RepairServices& services_;
  std::int64_t step_;
  std::int64_t start_ = 0, end_ = 0;
  // Chart rows by opening time, limited to the range from start_ up to but not including end_.
  CandleIndex indexed_;
  // Times present before the repair; run counts the rows outside this set as repaired.
  std::set<std::int64_t> initial_;
  // Chart-step rows added by merge, kept apart so that the final checkpoint writes them without
  // the caller's own rows.
  CandleIndex downloaded_;
  // source_work_ adds up the rows asked for, not the rows received.
  std::int64_t requests_ = 0, source_work_ = 0;
  std::chrono::steady_clock::time_point last_progress_;
};

asio::awaitable<void> Repair::checkpoint(const Market& market, const CandleIndex& rows) {
  if (rows.empty()) co_return;
  std::map<std::int64_t, Json> kept;
  for (const auto& [time, row] : rows) kept.emplace(time, stored(row));
  download::BudgetCheck budget;
  if (services_.storage)
    budget = [storage = services_.storage](const fs::path& directory, std::uint64_t bytes) {
      storage->check_budget(directory, bytes);
    };
  const Json label = market.description();
  co_await blocking([&] { download::save_download(directory_, label, kept, budget); });
}

asio::awaitable<void> Repair::read_saved(const Market& source, CandleIndex& available) {
  std::vector<Json> rows;
  co_await blocking([&] {
    const download::PlannedMarket planned = planned_market(source);
    std::vector<Json> ignored;  // unreadable files are passed over here
    download::HistoryReadOptions read;
    read.start = start_;
    read.end = end_;
    read.warnings = &ignored;
    auto named = download::read_named_history(directory_.parent_path(), planned, services_.history, read).first;
    rows = download::read_saved_history(directory_, planned, named, services_.history, read);
  });
  // Only completed rows with an integer time enter the index, and for a repeated time the later
  // row wins.
  available.clear();
  for (Json& row : rows)
    if (auto t = row_time(row); t && completed(row)) available[*t] = std::move(row);
}

void Repair::merge(const CandleIndex& available, std::int64_t source_interval) {
  // A finer source is aggregated on a grid shifted by the start's remainder, so bars line up with
  // the range rather than the epoch. With step 3600000 and start 5400000 the shift is 1800000.
  const CandleIndex built = source_interval == step_
                                ? available
                                : download::aggregate_index(available, source_interval, step_,
                                                            download::floor_mod(start_, step_));
  for (const auto& [time, row] : built) {
    // Rows already indexed win. That lets run merge the whole source index again after each gap
    // without replacing bars or recording them twice.
    if (time < start_ || time >= end_ || indexed_.count(time)) continue;
    indexed_[time] = row;
    downloaded_[time] = row;
  }
}

asio::awaitable<std::optional<Json>> Repair::page(const Market& source, long long limit, std::int64_t before,
                                                  std::vector<std::int64_t>& rejected) {
  // The first of the page and its limit to end ends the other: a page that
  // fails does not wait out the limit (an "or" of the two would wait for a
  // success).
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit_timer(executor, PAGE_TIMEOUT);
  auto [order, fetch_error, rows, limit_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, services_.fetch(source, limit, before, &rejected), asio::deferred),
          limit_timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  // order holds the operations in the order they finished: 0 is the fetch and 1 the timer.
  if (order[0] == 0 && !fetch_error) co_return std::move(rows);
  if (order[0] == 1 && !limit_error) co_return std::nullopt;  // timed out
  // A failing page only ends the walk of its gap, unless the call itself is cancelled.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::nullopt;
}

asio::awaitable<void> Repair::walk(const Market& source, const TimeRange& gap, CandleIndex& available) {
  const auto [a, b] = gap;
  const std::int64_t interval = source.interval();
  // The fetch limit is inclusive, so the walk starts one millisecond before the gap's exclusive
  // end.
  std::int64_t cursor = b - 1;
  while (cursor >= a && !spent()) {
    check();
    // Asks for no more bars than the gap can still hold: for a gap from 0 to 3600000 at 60000 per
    // bar, 3599999 / 60000 + 1 gives 60. The last term keeps source_work_ within its budget.
    const long long limit = std::min<std::int64_t>(
        {source.page_limit(), (cursor - a) / interval + 1, options_.max_source - source_work_});
    // Both budgets are charged before the fetch, so a page that fails or times out still costs.
    ++requests_;
    source_work_ += limit;
    std::vector<std::int64_t> rejected;
    std::optional<Json> rows = co_await page(source, limit, cursor, rejected);
    if (!rows) co_return;
    std::vector<std::int64_t> stamps;
    for (const Json& row : *rows)
      if (auto t = row_time(row)) stamps.push_back(*t);
    // Rejected rows still show how far back the page reached. Without their times, a page of
    // nothing but rejected rows would end the walk early.
    for (std::int64_t t : rejected)
      if (t >= 0) stamps.push_back(t);
    // With no usable time there is nothing to move the cursor by.
    if (stamps.empty()) co_return;
    CandleIndex fresh;
    for (const Json& row : *rows) {
      auto t = row_time(row);
      // The whole source bar must lie inside the gap, and it must be marked final.
      if (!t || *t < a || *t >= b || *t + interval > b || !is_true(row, "final") || is_set(row, "partial")) continue;
      // A row already known is neither saved nor counted as progress again, though the fetched
      // copy replaces it in the index.
      if (!available.count(*t)) fresh[*t] = row;
      available[*t] = row;
    }
    if (!fresh.empty()) {
      // Saving comes before the progress report, so reported rows are already written and a later
      // failure does not lose them.
      co_await checkpoint(source, fresh);
      last_progress_ = services_.clock->monotonic();
      if (options_.on_progress) options_.on_progress(fresh.size());
    }
    check();
    const std::int64_t oldest = *std::min_element(stamps.begin(), stamps.end());
    // A page lying wholly after the cursor would move it forward or leave it in place; stopping
    // here makes the cursor fall with every further request.
    if (oldest > cursor) co_return;
    cursor = oldest - 1;
    co_await services_.clock->sleep(PAGE_PAUSE);
  }
}

asio::awaitable<Json> Repair::run(Json candles) {
  // Unfinished rows are dropped, which turns their slots into gaps that can be fetched again.
  // Entries that are not objects are kept for market_chart to judge.
  Json usable = Json::array();
  if (candles.is_array())
    for (const Json& row : candles)
      if (!row.is_object() || completed(row)) usable.push_back(row);
  // This returns before a given range is even looked at, so no candles means no repair.
  if (usable.empty())
    co_return Json{{"candles", Json::array()}, {"repaired", 0}, {"remaining", Json::array()}, {"requests", 0},
                   {"sourceWork", 0}};
  Json rows = snapshots::market_chart(market_.exchange, market_.symbol, market_.bar, usable,
                                      market_.trading_type)["candles"];

  const Json& first = rows.front()["time"];
  const Json start = options_.start.is_null() ? first : options_.start;
  const Json end = options_.end.is_null() ? Json(rows.back()["time"].get<std::int64_t>() + step_) : options_.end;
  if (!start.is_number_integer() || !end.is_number_integer()) throw InvalidInputError(RANGE_MESSAGE);
  start_ = start.get<std::int64_t>();
  end_ = end.get<std::int64_t>();
  // The order and sign tests come before the subtraction, so the difference cannot overflow. The
  // range must also have ended by the wall clock.
  if (end_ <= start_ || start_ < 0 || end_ - start_ > MAX_REPAIR_INTERVALS * step_ ||
      end_ > services_.clock->wall_ms() || (end_ - start_) % step_ != 0)
    throw InvalidInputError(RANGE_MESSAGE);
  for (const Json& row : rows) {
    const std::int64_t t = row["time"].get<std::int64_t>();
    if (t < start_ || t >= end_) continue;
    // Rows outside the range were skipped above and are not held to its alignment.
    if ((t - start_) % step_ != 0) throw InvalidInputError("Incompatible candle alignment");
    indexed_[t] = row;
    initial_.insert(t);
  }
  last_progress_ = services_.clock->monotonic();

  std::optional<Admission> taken;
  if (!options_.admission && services_.storage) {
    AcquireOptions acquire;
    acquire.current = options_.current;
    // The reservation is an estimate from the slot count: 96 slots ask for 96 * 160 + 8192 = 23552
    // bytes.
    const std::int64_t slots = std::min(MAX_REPAIR_INTERVALS, (end_ - start_) / step_);
    taken = co_await services_.storage->acquire_async(
        directory_, static_cast<std::uintmax_t>(slots * ESTIMATED_SLOT_BYTES + ESTIMATED_FILE_BYTES), acquire);
  }

  // C++ does not allow co_await inside a catch handler, so the failure is held here until the
  // final save has been awaited.
  std::exception_ptr failure;
  Json result;
  try {
    std::vector<std::pair<std::int64_t, std::string>> sources;
    for (const std::string& bar : bars(market_.exchange, market_.trading_type)) {
      const std::int64_t interval = market_bar_ms(bar);
      // Keeps the chart's own bar, if listed, and shorter ones that divide it: for an hourly chart
      // 15m qualifies and 2h does not.
      if (step_ % interval == 0) sources.emplace_back(interval, bar);
    }
    // Longer bars go first because they cost less of the source budget: an hour takes four 15m
    // rows but sixty 1m rows.
    std::stable_sort(sources.begin(), sources.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (const auto& [interval, bar] : sources) {
      check();
      if (download::missing_ranges(indexed_, start_, end_, step_).empty()) break;
      const Market source{market_.exchange, market_.symbol, bar, market_.trading_type};
      CandleIndex available;
      co_await read_saved(source, available);
      // Merging the saved rows before the gaps are listed keeps the walk from asking for chart
      // bars the files already supply.
      merge(available, interval);
      for (const TimeRange& gap : download::missing_ranges(indexed_, start_, end_, step_)) {
        if (spent()) break;
        co_await walk(source, gap, available);
        // Runs even when the walk stopped early, so the pages that did arrive are still used.
        merge(available, interval);
      }
      if (spent()) break;
    }
    // A cancellation noticed here still fails the call, although the rows gathered so far are
    // saved below.
    check();
    Json out_rows = Json::array();
    for (const auto& [t, row] : indexed_) out_rows.push_back(row);
    std::size_t repaired = 0;
    for (const auto& [t, row] : indexed_) repaired += initial_.count(t) ? 0 : 1;
    result = Json{{"candles", std::move(out_rows)},
                  {"repaired", repaired},
                  {"remaining", gap_list(download::missing_ranges(indexed_, start_, end_, step_), step_)},
                  {"requests", requests_},
                  {"sourceWork", source_work_}};
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever happened, the candles this call added are saved, then the folder is freed.
  std::exception_ptr save_failure;
  try {
    // Without this reset, a cancellation already received would also interrupt the awaits of the
    // final save.
    co_await asio::this_coro::reset_cancellation_state();
    co_await checkpoint(market_, downloaded_);
  } catch (...) {
    save_failure = std::current_exception();
  }
  // Both failures are held back until here, so the reservation is released on either path. One
  // passed in by the caller is left alone.
  if (taken && services_.storage) services_.storage->release(*taken);
  // The repair's own failure takes precedence over a failure of the final save.
  if (failure) std::rethrow_exception(failure);
  if (save_failure) std::rethrow_exception(save_failure);
  co_return result;
}

}  // namespace

asio::awaitable<Json> repair_history(Market market, Json candles, fs::path directory, RepairOptions options,
                                     const RepairServices& services) {
  // The object lives in this coroutine's frame, so its state lasts until run has ended.
  Repair repair(std::move(market), std::move(directory), std::move(options), services);
  co_return co_await repair.run(std::move(candles));
}

std::vector<Json> repair_chart_rows(const Market& chart, const CandleIndex& rows, const fs::path& directory,
                                    std::int64_t start, std::int64_t end, const std::function<void()>& current,
                                    const RepairServices& services, const Admission* admission) {
  Json candles = Json::array();
  for (const auto& [t, row] : rows) candles.push_back(row);
  RepairOptions options;
  options.start = start;
  options.end = end;
  options.current = current;
  options.admission = admission;
  asio::io_context io;
  auto done = asio::co_spawn(io, repair_history(chart, std::move(candles), directory, options, services),
                             asio::use_future);
  // Blocks the calling thread until the repair has finished; get() then returns its result or
  // rethrows its exception.
  io.run();
  const Json result = done.get();
  std::vector<Json> out;
  for (const Json& row : result["candles"]) {
    const std::int64_t t = row["time"].get<std::int64_t>();
    // Times the caller already held are left out, so the result lists additions only.
    if (!rows.count(t)) out.push_back(row);
  }
  return out;
}

}  // namespace vexlo::market::repair
