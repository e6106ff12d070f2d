// The service's remote jobs on this machine: a backtest on local or supplied
// candles through the single-run orchestration (saved like every local run),
// and a download into the local candle store with progress reports. Each
// answers with exactly one final message; a cancelled job sends nothing more.

// GCC 12 takes the coroutine frames' own operator new and delete (Asio's frame
// allocator) for a mismatched pair once they are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>
#include <limits>

#include "common/redaction.h"
#include "common/json_truth.h"
#include "common/text.h"
#include "foundation/request_models.h"
#include "market/candle_store.h"
#include "market/download/market_services.h"
#include "market/download/range_stream.h"
#include "runner/runner.h"
#include "runner/saved_runs.h"
#include "uplink/async_kit.h"
#include "uplink/node_link.h"
#include "uplink/remote_values.h"
#include "uplink/wire.h"

namespace vexlo::uplink {

namespace asio = boost::asio;

namespace {

constexpr std::string_view BACKTEST_FAILED = "Backtest failed";
constexpr std::string_view DOWNLOAD_FAILED = "Download failed";
// Applies only to candles read from the local store. Candles supplied in the payload skip this
// check, so a single supplied candle still reaches the runner.
constexpr std::int64_t MIN_LOCAL_CANDLES = 2;

// Uses the error that Asio's own operations complete with when cancelled, so a cancellation found
// by polling takes the same path through the callers' handlers as one that interrupts a wait.
[[noreturn]] void remote_jobs_throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// Nested awaitables share the cancellation state of the coroutine that awaits them, so this helper
// sees a cancel requested of the whole job. It is meant for the moment after a wait that may
// finish normally although a cancel arrived meanwhile.
asio::awaitable<void> throw_if_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) remote_jobs_throw_aborted();
}

Json job_message(std::string_view type, const std::string& run_id) {
  Json m = Json::object();
  m["type"] = type;
  m["runId"] = run_id;
  return m;
}

// Used for refusals and failures alike, so the receiver sees one shape for each backtest that did
// not succeed.
Json backtest_error(const std::string& run_id, const std::string& message) {
  Json m = job_message("job.error", run_id);
  m["message"] = message;
  m["progress"] = Json{{"phase", "failed"}};
  return m;
}

// Backtest messages carry no "kind"; it is added here so that the shared message types can be told
// apart for downloads.
Json download_message(std::string_view type, const std::string& run_id) {
  Json m = job_message(type, run_id);
  m["kind"] = "download";
  return m;
}

// The text for the job.error message. An exception with an empty what(), or one not derived from
// std::exception, gives the fallback, so the message is never blank.
std::string failure_text(const std::exception_ptr& failure, std::string_view fallback) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    return text.empty() ? std::string(fallback) : text;
  } catch (...) {
    return std::string(fallback);
  }
}

// The counterpart of failure_text for the log: the exception text passes through redaction, and
// there is no per-job fallback.
std::string failure_report(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return redacted_exception(e);
  } catch (...) {
    return "unknown failure";
  }
}

// The venues' public REST history, one page per call.
std::function<std::vector<Json>(std::string_view, std::string_view, std::string_view, int, std::int64_t)>
default_candles_fetch(const market::venues::PublicOrigins& origins, const std::optional<std::string>& trust_root_file) {
  market::download::MarketServicesOptions venues;
  venues.origins = origins;
  venues.http.trust_root_file = trust_root_file;
  auto fetchers = market::download::venue_fetchers(venues);
  // The returned function holds the fetchers handle itself, so all pages requested through it go
  // to the same fetchers, set up once with these origins and trust roots.
  return [fetchers](std::string_view exchange, std::string_view symbol, std::string_view bar, int limit,
                    std::int64_t cursor) { return fetchers->fetch(exchange, symbol, bar, limit, cursor); };
}

}  // namespace

const runner::Runner& NodeLinkClient::remote_runner() const { return runner_ ? *runner_ : runner::runner(); }

asio::awaitable<void> NodeLinkClient::_run_remote_job(std::shared_ptr<NodeConnection> ws, std::string run_id,
                                                      Json payload) {
  // Acceptance and the running report go out before the payload is looked at, so even an invalid
  // request is accepted first and then answered with job.error. Both sends stand outside the try
  // block: if one fails, the job ends with that exception and no work is started.
  co_await ws->send_text(_json_dumps(job_message("job.accepted", run_id)));
  {
    Json running = job_message("job.progress", run_id);
    running["status"] = "running";
    running["progress"] = Json{{"phase", "running"}};
    co_await ws->send_text(_json_dumps(running));
  }
  // Every local of the run lives at function scope: GCC 12 mishandles the
  // lifetimes of locals declared inside a try block that spans a co_await.
  std::optional<std::string> error_message;
  // The exception is stored and dealt with after the try block because C++ does not allow co_await
  // inside a catch handler, and reporting the failure has to await a send.
  std::exception_ptr failure;
  std::optional<std::string> refusal;
  std::optional<Json> result;
  std::string validation;
  bool valid = true;
  Json params;
  Json candles = Json::array();
  std::function<Json()> run;
  try {
    // Validation has its own handler so that the service gets the text built by
    // _validation_message rather than the exception's what(). It only sets error_message, which
    // skips the run and falls through to the send at the end of the function.
    try {
      params = foundation::BacktestRunRequest::from_json(payload).to_runner_params(settings_.execution_model_default);
    } catch (const foundation::RequestValidationError& e) {
      valid = false;
      validation = _validation_message(e);
      log(LogLevel::Error, "Remote backtest run failed (run_id=" + redact_text(run_id) + "): " + redacted_exception(e));
    }
    if (!valid) {
      error_message = validation;
    } else {
      // Supplied candles win over the store and are used as they come, with no start or end filter
      // here. An absent, non-array or empty "candles" selects the local store. The array is moved
      // out of the payload, which is possible because the request was already parsed above.
      if (const auto it = payload.find("candles"); it != payload.end() && it->is_array() && !it->empty())
        candles = std::move(*it);
      if (candles.empty()) {
        const std::string exchange = text::to_lower(payload_text(payload, "exchange", ""));
        const std::string symbol = payload_text(payload, "symbol", "");
        const std::string bar = payload_text(payload, "bar", REMOTE_JOB_DEFAULT_BAR);
        const std::vector<market::Candle> stored =
            market::CandleStore(settings_.data_dir).load_candles(exchange, symbol, bar);
        // An absent or null bound leaves that side of the range open. Any other value must convert
        // through whole_number, whose exception becomes the job's error.
        const auto bound = [&](const char* key) -> std::optional<std::int64_t> {
          const auto it = payload.find(key);
          if (it == payload.end() || it->is_null()) return std::nullopt;
          return whole_number(*it);
        };
        const std::optional<std::int64_t> start = bound("start");
        const std::optional<std::int64_t> end = bound("end");
        // Both bounds are inclusive: with start 1000 and end 3000, candles at 1000, 2000 and 3000
        // are kept, while 999 and 3001 are dropped.
        for (const market::Candle& c : stored) {
          if (start && c.time < *start) continue;
          if (end && c.time > *end) continue;
          candles.push_back(c.to_json());
        }
        // The count is taken after filtering, so a well-filled store is still refused when the
        // requested range leaves fewer than two candles.
        if (static_cast<std::int64_t>(candles.size()) < MIN_LOCAL_CANDLES)
          refusal = "No local data for " + exchange + " " + symbol + " " + bar + ". Download data first.";
      }
      if (!refusal) {
        const auto count = static_cast<std::int64_t>(candles.size());
        // Covers supplied and stored candles alike. The exception is caught below, logged and sent
        // as job.error, whereas a refusal is sent without a log line.
        if (count > REMOTE_JOB_MAX_CANDLES)
          throw RuntimeFailure("Remote job exceeds candle limit: " + std::to_string(count) + " > 600,000");
        params["candles"] = std::move(candles);
        params["jobId"] = run_id;
        // No cancellation flag: a run that started runs to its end on the
        // pool, and its result is saved even when this task was cancelled.
        const runner::Runner* used = &remote_runner();
        run = [used, params = std::move(params)] { return runner::run_single(*used, params); };
        result = co_await run_blocking(run_pool_->get_executor(), std::move(run));
        // The run is not interrupted by a cancel, so without this check a cancelled job could
        // still send its result.
        co_await throw_if_cancelled();
        // The runner can report a failure inside its result instead of throwing. A truthy "error"
        // is sent in its text form; one such as null or false becomes "Backtest failed".
        if (result->is_object() && result->contains("error")) {
          const Json& error = (*result)["error"];
          refusal = json_truthy(error) ? text_form(error).value_or(std::string(BACKTEST_FAILED))
                                      : std::string(BACKTEST_FAILED);
        }
      }
    }
    // With no error_message and no refusal, result is set, so dereferencing it is valid. A
    // validation error skips this block and is answered by the last send.
    if (!error_message) {
      // A refusal's own send failing is logged like any other failure.
      if (refusal) {
        co_await ws->send_text(_json_dumps(backtest_error(run_id, *refusal)));
      } else {
        Json done = job_message("job.result", run_id);
        done["result"] = std::move(*result);
        co_await ws->send_text(_json_dumps(done));
      }
      co_return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancellation is passed on before any logging or sending, which keeps a cancelled job
    // silent.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    log(LogLevel::Error, "Remote backtest run failed (run_id=" + redact_text(run_id) + "): " + failure_report(failure));
    error_message = failure_text(failure, BACKTEST_FAILED);
  }
  // Reached only with error_message set, by validation or by the failure above. This send is not
  // guarded: when the failure was the closed connection itself, it throws as well and the task
  // ends with that exception.
  co_await ws->send_text(_json_dumps(backtest_error(run_id, *error_message)));
}

asio::awaitable<void> NodeLinkClient::_run_remote_download(std::shared_ptr<NodeConnection> ws, std::string run_id,
                                                           Json payload) {
  // Outside the try block, so when the acceptance cannot be sent no download is started.
  co_await ws->send_text(_json_dumps(download_message("job.accepted", run_id)));
  std::exception_ptr failure;
  try {
    const std::string exchange = text::to_lower(payload_text(payload, "exchange", ""));
    const std::string symbol = payload_text(payload, "symbol", "");
    const std::string bar = payload_text(payload, "bar", REMOTE_JOB_DEFAULT_BAR);
    const auto days_it = payload.find("days");
    // Only an absent "days" takes the default. An explicit null goes to whole_number, which
    // refuses it, and the job ends in job.error; fractions are cut, so 2.9 asks for 2 days.
    std::int64_t days = days_it == payload.end() ? REMOTE_DOWNLOAD_DEFAULT_DAYS : whole_number(*days_it);
    // A negative span fetches nothing, as an empty range does.
    if (days < 0) days = 0;

    auto executor = co_await asio::this_coro::executor;
    // Each report is handed over and never waited for; a failed send stays
    // inside its own dropped task.
    const auto on_progress = [executor, ws, run_id](std::int64_t fetched, std::int64_t total) {
      Json m = download_message("job.progress", run_id);
      m["status"] = "running";
      m["progress"] = Json{{"phase", "downloading"}, {"fetched", fetched}, {"total", total}};
      asio::co_spawn(executor, ws->send_text(_json_dumps(m)), [](const std::exception_ptr&) {});
    };

    market::download::RangeDownloadOptions options;
    // Built on the first download that finds no fetch function set, then kept in the client and
    // reused by later downloads.
    if (!candles_fetch_) candles_fetch_ = default_candles_fetch(venue_origins_, trust_root_file_);
    options.fetch = candles_fetch_;
    // Seconds become whole milliseconds rounded down: 12.3456 s gives 12345.
    options.now_ms = [clock = clock_] { return static_cast<std::int64_t>(std::floor(wall_seconds(*clock) * 1000.0)); };
    options.wait = download_wait_;
    // The sink is copied so that the warning callback does not refer to the client. Its exceptions
    // are swallowed because a failing log must not end the download.
    auto sink = log_;
    options.log_warning = [sink](const std::string& text) {
      try {
        sink(LogLevel::Warning, text);
      } catch (...) {
      }
    };
    auto stream = market::download::download_candles_stream(std::make_shared<market::CandleStore>(settings_.data_dir),
                                                            exchange, symbol, bar, static_cast<double>(days),
                                                            std::move(options));
    Json summary = co_await stream(on_progress);
    // Done once the stream has finished and before the result is sent, so the cache is reset even
    // if that send fails.
    reset_inventory_cache();
    Json done = download_message("job.result", run_id);
    done["result"] = std::move(summary);
    co_await ws->send_text(_json_dumps(done));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // No test for an empty failure is needed, since the successful path has already returned.
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  log(LogLevel::Error, "Remote download failed (run_id=" + redact_text(run_id) + "): " + failure_report(failure));
  Json error = download_message("job.error", run_id);
  error["message"] = failure_text(failure, DOWNLOAD_FAILED);
  co_await ws->send_text(_json_dumps(error));
}

}  // namespace vexlo::uplink
