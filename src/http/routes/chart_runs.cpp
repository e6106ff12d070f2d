/*
 * Turns a chart backtest's request into run parameters and completes their candle history before
 * the run. chart_params comes first, while the request is open; prepare_chart_run follows on the
 * job's thread and chooses between the selected range and the entire history. The download code
 * does the work through callbacks built here for saved candles, downloads, storage budget and gap
 * repair. Catalogue and page calls are moved to the server's loop while the job thread blocks, so
 * neither may be started from that loop's own thread. The cancel flag and the storage admission
 * are shared between the callbacks.
 */
#include "http/routes/chart_runs.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "foundation/request_models.h"
#include "http/application.h"
#include "http/routes/run_routes.h"
#include "http/server_log.h"
#include "http/system_services.h"
#include "market/backfill/chart_backfills.h"
#include "market/bitunix_bounds.h"
#include "market/download/chart_history.h"
#include "market/download/chart_run.h"
#include "market/download/entire_history.h"
#include "market/download/history_services.h"
#include "market/download/market_services.h"
#include "market/live/live_broker.h"
#include "market/repair/history_repair.h"
#include "market/snapshots/research_chart.h"
#include "market/storage/history_storage.h"
#include "oxle/core/value.h"
#include "oxle/history_requirements.h"

namespace vexlo::http {

namespace asio = boost::asio;
namespace dl = market::download;

namespace {

using namespace std::chrono_literals;

// Enforced by chart_run_model while the body is validated, before any candle is examined.
constexpr std::size_t MAX_CHART_ROWS = 100'000;
// How often a job thread waiting for the loop looks at its cancel flag.
constexpr auto LOOP_POLL = 20ms;

using PageCall = std::function<asio::awaitable<Json>(market::Market market, long long limit,
                                                     std::optional<std::int64_t> before,
                                                     std::vector<std::int64_t>* rejected)>;

// Runs `call` on the server's loop and waits for it on this (job) thread; a
// set `stop` cancels it there, and the wait ends once the call has ended.
template <typename T>
T on_server_loop(const asio::any_io_executor& loop, asio::awaitable<T> call, const std::atomic<bool>* stop) {
  // Shared with the handler posted below, which can still be queued on the loop when this function
  // has returned.
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::future<T> done = asio::co_spawn(loop, std::move(call), asio::bind_cancellation_slot(signal->slot(), asio::use_future));
  bool emitted = false;
  // Waits in steps of 20 ms so that the flag is noticed while the call is pending. After a cancel
  // the loop keeps waiting, because the call may still use objects of the caller.
  while (done.wait_for(LOOP_POLL) != std::future_status::ready) {
    if (!emitted && stop != nullptr && stop->load()) {
      emitted = true;
      // A cancellation signal must not be emitted from another thread than the one running the
      // call, so the emit is posted to the loop. The emitted flag keeps it to one.
      asio::post(loop, [signal] { signal->emit(asio::cancellation_type::terminal); });
    }
  }
  // Returns the call's value or rethrows its exception on the job thread.
  return done.get();
}

// The history page of the application, moved onto the server's loop from
// whichever loop asks (a backfill's, a repair's).
// Without a configured history page only a run that needs no download goes on.
PageCall page_on_server_loop(Application& app) {
  // Copies the executor and the page function, so the returned callable does not refer to the
  // application itself.
  return [loop = app.loop(), page = app.system_services().history_page](
             market::Market market, long long limit, std::optional<std::int64_t> before,
             std::vector<std::int64_t>* rejected) -> asio::awaitable<Json> {
    if (!page) throw UnavailableError("No public market history is configured.");
    // The page runs on the server's loop while the asking coroutine is suspended on its own. The
    // rejected list is written over there, so it must stay valid until this wait ends.
    co_return co_await asio::co_spawn(loop, page(std::move(market), limit, before, rejected), asio::use_awaitable);
  };
}

market::Market resolve_on_server_loop(Application& app, const market::Market& source, const std::atomic<bool>* stop) {
  const auto& resolve = app.system_services().resolve;
  if (!resolve) throw UnavailableError("No public market catalogue is configured.");
  // Blocks the calling thread until the catalogue has answered, and a set stop flag cancels the
  // lookup.
  return on_server_loop(app.loop(), resolve(source.exchange, source.symbol, source.bar, source.trading_type), stop);
}

std::vector<oxle::HistoryRequirement> requirement_rows(const Json& requirements) {
  std::vector<oxle::HistoryRequirement> rows;
  // Anything but a list means no requirements, which covers a strategy without a compile result.
  if (!requirements.is_array()) return rows;
  for (const Json& row : requirements) {
    oxle::HistoryRequirement r;
    r.function = row.value("function", std::string());
    const Json timeframe = row.value("timeframe", Json());
    // A null or missing timeframe leaves the field at its default instead of converting a null.
    if (!timeframe.is_null()) r.timeframe = oxle::value_from_json(timeframe);
    r.closed_buckets = row.value("closedBuckets", std::int64_t{0});
    rows.push_back(std::move(r));
  }
  return rows;
}

// The saved history of a public market as the research chart reads it.
Json saved_chart(Application& app, const market::Market& market,
                 std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> windows) {
  ResearchMarketQuery query;
  query.exchange = market.exchange;
  query.symbol = market.symbol;
  query.bar = market.bar;
  query.trading_type = market.trading_type;
  query.is_public = true;
  // Without windows the query sets no limit on time. The entire-history path reads that way, while
  // the selected path passes the ranges it needs.
  query.windows = std::move(windows);
  return _read_research_market(app.settings().data_dir, query);
}

// The storage admission an entire-history preparation holds, while it holds it.
struct HeldAdmission {
  // The release may run on another thread than a repair, so the admission is read and written
  // under this lock.
  std::mutex lock;
  std::optional<market::Admission> admission;
};

market::repair::RepairServices repair_services(Application& app, const ChartPreparation& preparation) {
  market::repair::RepairServices services;
  services.fetch = page_on_server_loop(app);
  // A plain pointer: the preparation's shared storage must outlive the services made here.
  services.storage = preparation.storage.get();
  services.clock = market::live::system_feed_clock();
  services.history = dl::history_read_services();
  return services;
}

dl::ChartHistoryServices selected_services(Application& app, const ChartPreparation& preparation) {
  dl::ChartHistoryServices services;
  Application* a = &app;
  std::vector<Json>* warnings = preparation.cache_warnings;
  services.load_cache = [a, warnings](const market::Market& source, const std::vector<dl::TimeRange>& windows) {
    // Reads only the windows asked for, converted to the pairs the query takes.
    const Json chart = saved_chart(*a, source, std::vector<std::pair<std::int64_t, std::int64_t>>(windows.begin(), windows.end()));
    const Json& met = chart["cacheWarnings"];
    if (!met.empty()) {
      // The log gets a count, while the warnings themselves go to the caller's list, from which
      // the job's runner makes its history warnings.
      a->log().warning("Chart run cache: " + std::to_string(met.size()) + " retained unreadable/limited files");
      if (warnings != nullptr)
        for (const Json& warning : met) warnings->push_back(warning);
    }
    return chart["candles"].get<std::vector<Json>>();
  };
  std::shared_ptr<market::HistoryStorage> storage = preparation.storage;
  services.check_budget = [storage](const std::filesystem::path& directory, std::uint64_t bytes, std::size_t files) {
    storage->check_budget(directory, bytes, files);
  };
  // The flag belongs to the caller's cancel mirror, so these services must not be used after the
  // mirror has ended.
  const std::atomic<bool>* cancel = preparation.cancel;
  services.resolve = [a, cancel](const market::Market& source) { return resolve_on_server_loop(*a, source, cancel); };
  market::backfill::BackfillServices backfill;
  backfill.fetch_market = page_on_server_loop(app);
  // A plain pointer, kept valid by the shared pointer in the budget callback above and by the
  // preparation.
  backfill.storage = storage.get();
  backfill.clock = market::live::system_feed_clock();
  services.make_backfills = [backfill](const std::filesystem::path& directory) {
    return market::backfill::chart_backfills(directory, backfill);
  };
  const market::repair::RepairServices repair = repair_services(app, preparation);
  // The repair services are captured by value, so the callback stays usable after this function
  // returns.
  services.repair_history = [repair](const market::Market& chart, const dl::CandleIndex& rows,
                                     const std::filesystem::path& directory, std::int64_t start, std::int64_t end,
                                     const std::function<void()>& current) {
    return market::repair::repair_chart_rows(chart, rows, directory, start, end, current, repair);
  };
  return services;
}

dl::EntireHistoryServices entire_services(Application& app, const ChartPreparation& preparation) {
  dl::EntireHistoryServices services;
  Application* a = &app;
  // The stop flag comes with each call here, whereas selected_services takes it from the
  // preparation.
  services.resolve = [a](const market::Market& source, dl::CancelFlag stop) {
    return resolve_on_server_loop(*a, source, stop);
  };
  PageCall page = page_on_server_loop(app);
  services.fetch = [loop = app.loop(), page](const market::Market& market, std::int64_t limit, std::int64_t before,
                                             std::vector<Json>& refused, dl::CancelFlag stop) {
    auto rejected = std::make_shared<std::vector<std::int64_t>>();
    // The coroutine reads its captures through this lambda object, so the lambda must live until
    // the call ends. on_server_loop grants that, since it waits for the end even after a cancel.
    auto call = [page, market, limit, before, rejected]() -> asio::awaitable<Json> {
      co_return co_await page(market, limit, before, rejected.get());
    };
    const Json rows = on_server_loop(loop, call(), stop);
    // Copied after the call has ended, so the list is not touched by two threads at once. If the
    // call throws, the refused times are not passed on.
    for (const std::int64_t t : *rejected) refused.push_back(t);
    return rows.get<std::vector<Json>>();
  };
  // The preparation appends the warnings it read, marked where they were bypassed.
  services.read_saved = [a](const market::Market& market) { return saved_chart(*a, market, std::nullopt); };
  // The preparation holds the folder's admission to its end; its gap repairs
  // share it rather than queue behind it.
  auto held = std::make_shared<HeldAdmission>();
  std::shared_ptr<market::HistoryStorage> storage = preparation.storage;
  services.acquire_storage = [storage, held](const std::filesystem::path& directory, std::uint64_t bytes,
                                             double timeout_seconds, const std::function<void()>& current,
                                             const std::function<void(const std::string&)>& waiting) {
    market::AcquireOptions options;
    options.current = current;
    // Rounded up so that a short wait does not become none: 0.0004 seconds gives 1 ms and 0.0015
    // gives 2 ms. A negative time counts as zero.
    options.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(std::max(0.0, timeout_seconds) * 1000)));
    options.progress = waiting;
    // A loop of its own lets this thread drive the asynchronous wait to its end. When run returns
    // the future is ready, and get gives the admission or rethrows.
    asio::io_context io;
    auto admitted = asio::co_spawn(io, storage->acquire_async(directory, bytes, std::move(options)), asio::use_future);
    io.run();
    const market::Admission admission = admitted.get();
    {
      std::lock_guard guard(held->lock);
      held->admission = admission;
    }
    // The caller gets the release as a function and has to call it when the preparation ends. The
    // shared copy is cleared first, so a repair that starts afterwards does not pick up an
    // admission already given back.
    return std::function<void()>([storage, held, admission] {
      {
        std::lock_guard guard(held->lock);
        held->admission.reset();
      }
      storage->release(admission);
    });
  };
  services.check_budget = dl::history_budget(storage);
  const market::repair::RepairServices repair = repair_services(app, preparation);
  services.repair_history = [repair, held](const dl::EntireRepairRequest& ask) {
    // A copy taken under the lock, so the lock is not held during the repair, which can take long.
    std::optional<market::Admission> admission;
    {
      std::lock_guard guard(held->lock);
      admission = held->admission;
    }
    Json candles = Json::array();
    for (const auto& [time, row] : *ask.rows) candles.push_back(row);
    market::repair::RepairOptions options;
    options.start = ask.start_ms;
    options.end = ask.end_ms;
    // The repair calls this between its steps. The caller's own check goes first, then a set stop
    // flag ends the repair with the exception that the job's runner reports as cancelled.
    options.current = [current = ask.current_work, stop = ask.stop] {
      if (current) current();
      if (stop != nullptr && stop->load()) throw dl::ChartRunCancelled();
    };
    options.max_requests = ask.max_requests;
    options.max_source = ask.source_budget;
    // Points at the local copy above, which stays in place because io.run returns after the repair
    // has ended. Null means that no admission is held.
    options.admission = admission ? &*admission : nullptr;
    // Only progress that brought new rows resets the idle timer, so requests that find nothing
    // cannot keep the preparation going.
    options.on_progress = [reset = ask.reset_idle](std::size_t fresh) {
      if (fresh > 0 && reset) reset();
    };
    asio::io_context io;
    auto done = asio::co_spawn(
        io, market::repair::repair_history(ask.chart, std::move(candles), ask.directory, std::move(options), repair),
        asio::use_future);
    io.run();
    const Json result = done.get();
    dl::EntireRepairResult out;
    // Returns just the rows the caller lacks. With rows at 0 and 60000 and a repair result of 0,
    // 60000 and 120000, only the one at 120000 is handed back.
    for (const Json& row : result["candles"]) {
      if (!ask.rows->count(row["time"].get<std::int64_t>())) out.candles.push_back(row);
    }
    // A count missing from the result is taken as zero. The caller can set both against the
    // request and source budgets it gave.
    out.requests = result.value("requests", std::int64_t{0});
    out.source_work = result.value("sourceWork", std::int64_t{0});
    return out;
  };
  services.warmup = [](const Json& requirements, const Json& candles, std::int64_t step) {
    return oxle::history_coverage(requirement_rows(requirements), candles, step);
  };
  services.now_ms = [] { return market::wall_clock_ms(); };
  return services;
}

}  // namespace

const foundation::ModelSpec& chart_run_model() {
  // Built once on the first call. The base model is copied and then extended, so the plain
  // backtest's model keeps its own fields.
  static const foundation::ModelSpec spec = [] {
    foundation::ModelSpec out = foundation::BacktestRunRequest::model();
    out.name = "ChartRunRequest";
    out.fields.push_back(foundation::list_field("candles").items(foundation::FieldType::Mapping).at_most(MAX_CHART_ROWS));
    out.fields.push_back(foundation::text_field("tradingType").with_default("futures"));
    out.fields.push_back(foundation::text_field("sourceBar").or_null());
    // Other texts are refused by the validation, and a request without the field takes the
    // selected range.
    out.fields.push_back(foundation::text_field("historyMode").choice({"selected", "entire"}).with_default("selected"));
    return out;
  }();
  return spec;
}

// Gives the download code its chart validation, candle form and clock, then lets it merge the
// request with the runner's parameters. It downloads nothing itself.
Json chart_params(const Json& request, Json runner_params) {
  dl::ChartRunServices services;
  // Passes the candles through the same chart builder as the snapshots and returns the rows it
  // produced, not the ones the client sent.
  services.validate_chart = [](const Json& body, const std::vector<Json>& candles) {
    const Json chart = market::snapshots::market_chart(body.value("exchange", ""), body.value("symbol", ""),
                                                       body.value("bar", ""), Json(candles),
                                                       body.value("tradingType", std::string(market::FUTURES)));
    return chart["candles"].get<std::vector<Json>>();
  };
  services.canonical_candle = [](const Json& row) { return market::canonical_candle(row); };
  services.now_ms = [] { return market::wall_clock_ms(); };
  return dl::chart_run_params(request, std::move(runner_params), services);
}

// Throws when the prepared candles do not cover what the requirements ask for at the entry.
// Missing candles are treated as an empty list.
void require_chart_entry_history(const Json& requirements, const Json& prepared) {
  oxle::require_entry_history(requirement_rows(requirements), prepared.value("candles", Json::array()),
                              dl::bar_ms(prepared.value("bar", std::string())));
}

Json prepare_chart_run(Application& app, Json params, const ChartPreparation& preparation) {
  const std::filesystem::path backfills = app.settings().data_dir / "backfills";
  // Anything else, a missing mode included, takes the selected path below.
  if (params.value("historyMode", Json()) == "entire") {
    dl::EntireHistoryOptions options;
    options.requirements = preparation.requirements;
    // This path appends the warnings to the caller's list itself and takes the requirements along.
    // On the selected path the load_cache callback collects the warnings.
    return dl::prepare_entire_history(std::move(params), backfills, preparation.cancel, preparation.progress,
                                      entire_services(app, preparation), options, preparation.cache_warnings);
  }
  return dl::prepare_chart_history(std::move(params), backfills, preparation.cancel, preparation.progress,
                                   selected_services(app, preparation));
}

}  // namespace vexlo::http
