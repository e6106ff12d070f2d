/*
 * Plans a history range, downloads it page by page from the newest candle back to the oldest, and
 * writes the kept candles to a Parquet table. start() validates and registers a job, then spawns
 * run(), which passes through admission, fetch_pages() and save() and leaves the outcome in the
 * shared Job that read() copies out. cancel() signals that coroutine and waits on the job's timer
 * until it has ended. The job maps have no lock, so the methods must be called on the executor's
 * single event loop.
 */
#include "market/backfill/backfills.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>

#include "common/errors.h"
#include "common/request_times.h"
#include "market/backfill/planned_market.h"
#include "market/download/backfill_file.h"
#include "market/download/journal.h"
#include "market/storage/history_storage.h"
#include "parquet/table.h"

namespace vexlo::market::backfill {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

// The step that was active when an exception arrived selects one of these texts; the exception's
// own message is not passed on. This one is for an UnavailableError during admission.
constexpr const char* ADMISSION_TIMED_OUT =
    "Another history task is still running. Open Market data to view or pause downloads, then retry. Existing saved "
    "candles are retained.";
constexpr const char* ADMISSION_FAILED =
    "History download could not start. Check free space and the history storage budget; existing files are intact.";
constexpr const char* FETCH_FAILED = "Public history could not be downloaded. Try again; existing files are intact.";
constexpr const char* SAVE_FAILED =
    "History could not be saved. Check available storage and retry; existing files are intact.";

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Floating-point values are refused even when they have no fraction, so 900000.0 does not pass as
// a time.
bool whole(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

std::optional<std::int64_t> row_time(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("time");
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// A missing key or a value that is not a boolean counts as false. A row without "final" is
// therefore dropped by fetch_pages, while a row without "partial" can be kept.
bool flag(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

// Letters, digits, "_" and "-" stay; anything else becomes "_".
std::string file_part(const std::string& text) {
  // Each refused byte is replaced by one underscore, so the length stays the same: "BTC/USDT"
  // becomes "BTC_USDT", while "BTC-USDT" is unchanged.
  std::string out = text;
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

// The saved columns: time, the prices and volume, Bitunix futures' venue bounds,
// and the final flag. The record's texts (finality, source, unit) are not columns:
// the Parquet writer writes numbers and flags only, and the label names the market.
parquet::Table table_of(const std::map<std::int64_t, Json>& rows, bool bounds) {
  using parquet::ColumnType;
  parquet::Table table;
  std::vector<std::string> doubles = {"open", "high", "low", "close", "volume"};
  if (bounds) doubles.insert(doubles.end(), {"providerHigh", "providerLow"});
  // Column order matters because the loop below addresses columns by position: time is 0, the
  // value at doubles[i] is i + 1, and final is last. With bounds there are 9 columns, and "high"
  // (i = 1) goes to column 2.
  table.columns.emplace_back("time", ColumnType::Int64);
  for (const std::string& name : doubles) table.columns.emplace_back(name, ColumnType::Double);
  table.columns.emplace_back("final", ColumnType::Boolean);
  for (auto& c : table.columns) c.reserve(rows.size());
  for (const auto& [time, row] : rows) {
    table.columns[0].push_int(time);
    for (std::size_t i = 0; i < doubles.size(); ++i) {
      auto it = row.find(doubles[i]);
      // A missing or non-numeric value is pushed as null rather than skipped, which keeps all
      // columns at the same length and each value on its own row.
      if (it != row.end() && it->is_number())
        table.columns[i + 1].push_double(it->get<double>());
      else
        table.columns[i + 1].push_null();
    }
    table.columns.back().push_bool(flag(row, "final"));
  }
  return table;
}

}  // namespace

Json plan_range(const Json& start, const Json& end, std::int64_t now_ms) {
  using live::BAR_MS;
  if (!whole(start) || !whole(end) || start.get<std::int64_t>() % BAR_MS != 0 || end.get<std::int64_t>() % BAR_MS != 0)
    throw InvalidInputError("Use UTC quarter-hour boundaries.");
  const std::int64_t s = clamp_request_time(start.get<std::int64_t>()), e = clamp_request_time(end.get<std::int64_t>());
  const std::int64_t candles = (e - s) / BAR_MS;
  // The end is exclusive, so it may equal the open of the current quarter. At 10:07 the latest
  // allowed end is 10:00, and the last candle of the range is the one that opened at 09:45.
  const std::int64_t current_quarter = bar_open(now_ms, BAR_MS);
  if (s < 0 || candles < 1 || candles > live::HISTORY_MAX_CANDLES || e > current_quarter)
    throw InvalidInputError(
        "Select 1–100,000 completed 15m intervals per download. Larger date ranges require separate requests.");
  Json plan = Json::object();
  plan["startMs"] = s;
  plan["endMs"] = e;
  plan["candles"] = candles;
  // Page count rounded up, plus one spare request. With 1440 rows a page, 1440 candles allow 2
  // requests and 1441 allow 3.
  plan["maximumRequests"] = (candles + RESEARCH_PAGE_ROWS - 1) / RESEARCH_PAGE_ROWS + 1;
  // 100 candles are estimated at 100 * 128 + 8192 = 20992 bytes. run() asks the storage for this
  // amount before the first page is fetched.
  plan["estimatedBytes"] = candles * ESTIMATED_RESEARCH_CANDLE_BYTES + ESTIMATED_RESEARCH_FILE_BYTES;
  plan["estimateNote"] = "Conservative Parquet estimate; actual compression varies.";
  plan["retention"] = "Availability unknown until requested; older or unlisted history may be unavailable.";
  plan["destination"] = "New separate backfill Parquet file; existing datasets are never overwritten.";
  return plan;
}

// State of one download, shared by the job map, its coroutine and any cancel() that waits for it.
// The shared pointer keeps it alive when the map entry goes first.
struct Backfills::Job {
  Job(asio::any_io_executor ex) : ended(ex) { ended.expires_at(asio::steady_timer::time_point::max()); }
  std::string id;
  Json plan;
  std::string status = "running";
  std::string phase = "starting";
  std::size_t fetched = 0;
  std::int64_t requests = 0;
  // Accepted candles by open time. The map removes duplicates and puts pages that arrive newest
  // first into ascending order.
  std::map<std::int64_t, Json> kept;
  // What read() shows: empty until save() fills it from the kept candles, and emptied again when
  // the job fails or is cancelled.
  Json rows = Json::array();
  std::optional<fs::path> path;
  std::string error;
  std::vector<std::string> warnings;
  std::int64_t omitted = 0;
  // Held from admission until the coroutine ends, then given back to the storage whatever the
  // outcome.
  std::optional<Admission> admission;
  std::chrono::steady_clock::time_point created;
  std::optional<Market> market;
  asio::cancellation_signal cancel;
  // Used as an event, not as a clock: it expires at the maximum time point, so waiters wake when
  // it is cancelled at the end of the job.
  asio::steady_timer ended;
  bool done = false;
};

Backfills::Backfills(asio::any_io_executor executor, fs::path directory, BackfillServices services)
    : executor_(std::move(executor)), directory_(std::move(directory)), services_(std::move(services)) {
  if (!services_.fetch && services_.transport)
    services_.fetch = live::research_page_fetch(*services_.transport, services_.research_origin);
}

// Signals unfinished jobs but cannot wait for them here; stop() is the call that waits.
Backfills::~Backfills() {
  for (auto& [id, job] : jobs_)
    if (!job->done) job->cancel.emit(asio::cancellation_type::all);
}

bool Backfills::running(const std::string& id) const {
  auto it = jobs_.find(download::job_key(id));
  return it != jobs_.end() && !it->second->done;
}

void Backfills::drop(const std::string& id) {
  auto it = jobs_.find(download::job_key(id));
  if (it != jobs_.end() && it->second->done) jobs_.erase(it);
}

std::string Backfills::start(const Json& start_ms, const Json& end_ms, const std::string& request_id,
                             std::optional<Market> market) {
  const std::string id = download::job_key(request_id);
  const std::int64_t now = services_.clock->wall_ms();
  Json plan;
  if (market) {
    if (!whole(start_ms) || !whole(end_ms))
      throw InvalidInputError("Use whole source-candle boundaries and an exact interval range.");
    plan = download::plan_market_range(planned_market(*market), start_ms.get<std::int64_t>(), end_ms.get<std::int64_t>(),
                                       now);
  } else {
    plan = plan_range(start_ms, end_ms, now);
  }
  const auto mono = services_.clock->monotonic();
  // Expired early cancels are removed before the lookup. One that is still within its window is
  // not used up by the refusal, so a retry with the same id is refused too until the window has
  // passed.
  for (auto it = cancelled_.begin(); it != cancelled_.end();)
    it = mono - it->second > EARLY_CANCEL_WINDOW ? cancelled_.erase(it) : std::next(it);
  if (cancelled_.count(id)) throw ConflictError("Download cancelled before it started.");
  // Checked before old jobs are pruned and before the busy test, so repeating a request returns
  // its id even while that job runs or the session is full.
  if (auto it = jobs_.find(id); it != jobs_.end()) {
    if (it->second->plan == plan) return id;
    throw ConflictError("Download ID already belongs to a different range.");
  }
  // Age counts from creation, not from completion: a job that ran for 1790 seconds can be
  // forgotten about ten seconds after it ends. Finished jobs younger than the limit still count
  // towards MAX_SESSION_JOBS.
  for (auto it = jobs_.begin(); it != jobs_.end();)
    it = it->second->done && mono - it->second->created > FINISHED_JOB_RETENTION ? jobs_.erase(it) : std::next(it);
  const bool busy = std::any_of(jobs_.begin(), jobs_.end(), [](const auto& entry) { return !entry.second->done; });
  if (jobs_.size() >= MAX_SESSION_JOBS || busy)
    throw BusyError("A backfill is running or this session's job limit is reached.");

  auto job = std::make_shared<Job>(executor_);
  job->id = id;
  job->plan = std::move(plan);
  job->created = mono;
  job->market = std::move(market);
  jobs_[id] = job;
  asio::co_spawn(
      executor_,
      [this, job]() -> asio::awaitable<void> {
        try {
          co_await run(job);
        } catch (...) {
          // Only a cancellation leaves `run`.
        }
        // The admission is released before the job is marked done, so a start() that sees the job
        // finished no longer finds its reservation held.
        if (job->admission && services_.storage) services_.storage->release(*job->admission);
        job->admission.reset();
        // The status is still "running" here when an exception left run() before it could set a
        // result.
        if (job->status == "running") {
          job->status = "cancelled";
          job->rows = Json::array();
        }
        // Must be set before the timer is cancelled, because a woken cancel() tests this flag and
        // would otherwise wait again on a timer that nobody cancels any more.
        job->done = true;
        job->ended.cancel();
      },
      asio::bind_cancellation_slot(job->cancel.slot(), [](std::exception_ptr) {}));
  return id;
}

// Returns a copy of the current state, so it can be called while the job runs. The file is given
// by name without its directory, and is null until a save has succeeded.
Json Backfills::read(const std::string& id) const {
  auto it = jobs_.find(download::job_key(id));
  if (it == jobs_.end()) throw NotFoundError("Backfill not found.");
  const Job& job = *it->second;
  Json out = Json::object();
  out["id"] = job.id;
  out["plan"] = job.plan;
  out["status"] = job.status;
  out["phase"] = job.phase;
  out["fetched"] = job.fetched;
  out["requests"] = job.requests;
  out["rows"] = job.rows;
  out["error"] = job.error;
  out["warnings"] = job.warnings;
  out["omittedCandles"] = job.omitted;
  out["file"] = job.path ? Json(job.path->filename().string()) : Json(nullptr);
  return out;
}

asio::awaitable<Json> Backfills::cancel(std::string request_id) {
  const std::string id = download::job_key(request_id);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) {
    // The cancel may overtake its own start request. Remembering the id lets start() refuse it;
    // beyond 32 remembered ids the oldest is discarded.
    cancelled_[id] = services_.clock->monotonic();
    while (cancelled_.size() > MAX_EARLY_CANCELS) {
      auto oldest = std::min_element(cancelled_.begin(), cancelled_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      cancelled_.erase(oldest);
    }
    co_return Json{{"id", id}, {"status", "cancelled"}};
  }
  std::shared_ptr<Job> job = it->second;
  if (!job->done) {
    job->cancel.emit(asio::cancellation_type::all);
    while (!job->done) {
      // Cancelling the timer completes the wait with an error code, which is the normal wake-up
      // here. Redirecting it avoids an exception, and the loop condition decides whether the job
      // has really ended.
      boost::system::error_code ec;
      co_await job->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (job->status == "running") {
    job->status = "cancelled";
    job->rows = Json::array();
  }
  co_return read(id);
}

asio::awaitable<void> Backfills::stop() {
  // The ids are copied first because cancel() suspends, and the job map may change in the
  // meantime, which could invalidate an iterator held across the wait.
  std::vector<std::string> ids;
  for (const auto& [id, job] : jobs_) ids.push_back(id);
  for (const std::string& id : ids) co_await cancel(id);
}

// Turns each outcome into a status. An exception from a step becomes "error" with that step's
// text, unless the coroutine was cancelled; an empty result becomes "unavailable" and writes no
// file.
asio::awaitable<void> Backfills::run(std::shared_ptr<Job> job) {
  enum class Step { Admission, Fetch, Save } step = Step::Admission;
  std::string failure;
  try {
    if (services_.storage) {
      AcquireOptions options;
      options.progress = [job](const std::string&) { job->phase = "waiting"; };
      job->admission = co_await services_.storage->acquire_async(
          directory_, job->plan.at("estimatedBytes").get<std::uintmax_t>(), std::move(options));
    }
    step = Step::Fetch;
    job->phase = "fetch";
    co_await fetch_pages(*job);
    if (job->kept.empty()) {
      job->status = "unavailable";
      co_return;
    }
    step = Step::Save;
    save(*job);
    // The kept candles are unique and lie inside the range, so comparing their number with the
    // planned one is enough to detect gaps.
    job->status = static_cast<std::int64_t>(job->kept.size()) == job->plan.at("candles").get<std::int64_t>()
                      ? "complete"
                      : "partial";
    co_return;
  } catch (const UnavailableError&) {
    failure = step == Step::Admission ? ADMISSION_TIMED_OUT : step == Step::Fetch ? FETCH_FAILED : SAVE_FAILED;
  } catch (const std::exception&) {
    failure = step == Step::Admission ? ADMISSION_FAILED : step == Step::Fetch ? FETCH_FAILED : SAVE_FAILED;
  }
  job->rows = Json::array();
  // A cancelled wait also arrives as an exception, so the cancellation state is what separates a
  // requested stop from a real failure.
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    job->status = "cancelled";
    co_return;
  }
  job->status = "error";
  job->error = failure;
}

// Walks backwards through the range. The cursor is the latest time still wanted, and each page
// moves it to just before the earliest time that page contained.
asio::awaitable<void> Backfills::fetch_pages(Job& job) {
  const std::int64_t start = job.plan.at("startMs").get<std::int64_t>();
  const std::int64_t end = job.plan.at("endMs").get<std::int64_t>();
  const std::int64_t step = job.market ? job.market->interval() : live::BAR_MS;
  const long long page_size = job.market ? job.market->page_limit() : RESEARCH_PAGE_ROWS;
  const std::int64_t budget = job.plan.at("maximumRequests").get<std::int64_t>();
  std::int64_t cursor = end - 1;
  std::set<std::int64_t> omitted;
  std::set<std::vector<std::int64_t>> seen_pages;
  for (std::int64_t request = 0; request < budget; ++request) {
    ++job.requests;
    // Asks for no more bars than remain. For start 0, end 2700000 and a step of 900000, the cursor
    // is 2699999 and the limit is 2 + 1 = 3; if the page reaches back to 900000, the next limit is
    // 1.
    const long long limit = std::min<long long>(page_size, (cursor - start) / step + 1);
    std::vector<std::int64_t> rejected;
    Json page;  // no co_await inside ?: (g++ 12 destroys its temporaries early)
    if (job.market)
      page = co_await services_.fetch_market(*job.market, limit, cursor, &rejected);
    else
      page = co_await services_.fetch(limit, cursor);
    for (std::int64_t t : rejected)
      if (t >= start && t < end) omitted.insert(t);
    job.omitted = static_cast<std::int64_t>(omitted.size());
    // Assigned rather than appended, so the warning stays a single line with the current total.
    if (job.omitted > 0) job.warnings = {std::to_string(job.omitted) + OMITTED_SUFFIX};

    std::set<std::int64_t> times;
    for (const Json& row : page)
      if (auto t = row_time(row); t && *t >= 0) times.insert(*t);
    // Rejected rows count as progress too. Without them a page of nothing but invalid candles
    // would look empty and end the download early.
    for (std::int64_t t : rejected)
      if (t >= 0) times.insert(t);
    if (times.empty()) break;
    // A page with exactly the same times as an earlier one brings nothing new, so paging stops
    // instead of spending the remaining requests.
    if (!seen_pages.insert(std::vector<std::int64_t>(times.begin(), times.end())).second) break;

    for (const Json& row : page) {
      auto t = row_time(row);
      if (!t || *t < start || *t >= end || !flag(row, "final") || flag(row, "partial")) continue;
      // The first record seen for a time wins; an overlapping later page does not replace it.
      job.kept.try_emplace(*t, row);
    }
    job.fetched = job.kept.size();
    const std::int64_t earliest = *times.begin();
    // Stops once the start is reached, or when the page lies wholly after the cursor, since going
    // on would move the cursor forward.
    if (earliest <= start || earliest > cursor) break;
    cursor = earliest - 1;
    co_await services_.clock->sleep(PAGE_SPACING);
  }
}

// The rows are published before the file is written; if the write throws, run() clears them again.
// The job id in the file stem separates two downloads of the same market and range.
void Backfills::save(Job& job) {
  Json rows = Json::array();
  for (const auto& [time, row] : job.kept) rows.push_back(row);
  job.rows = rows;
  std::string stem;
  Json label = nullptr;
  bool bounds = false;
  if (job.market) {
    const Market& m = *job.market;
    stem = file_part(m.exchange) + "_" + file_part(m.trading_type) + "_" + file_part(m.symbol) + "_" + file_part(m.bar);
    label = m.description();
    bounds = m.exchange == "bitunix" && m.trading_type == FUTURES;
  } else {
    stem = RESEARCH_FILE_PREFIX;
  }
  stem += "_" + job.id;
  // Stays empty without a storage. Otherwise it lets the table writer have the budget checked for
  // the directory and byte count it passes.
  download::BudgetCheck check;
  if (services_.storage)
    check = [storage = services_.storage](const fs::path& directory, std::uint64_t bytes) {
      storage->check_budget(directory, bytes);
    };
  job.path = download::save_backfill_table_as(directory_, stem, label, table_of(job.kept, bounds), check);
}

}  // namespace vexlo::market::backfill
