// Backtests from the user interface: the inline backtest, the sweep with its
// preview, and the background job routes that list, read, follow, cancel and
// resume jobs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/sha256.h"
#include "foundation/request_models.h"
#include "foundation/server/job_manager.h"
#include "foundation/server/task_runner.h"
#include "http/application.h"
#include "http/body_reader.h"
#include "http/errors.h"
#include "http/large_answer.h"
#include "http/router.h"
#include "http/routes/chart_runs.h"
#include "http/routes/run_routes.h"
#include "http/routes/sweep_preview.h"
#include "market/candle_store.h"
#include "market/download/chart_grid.h"
#include "market/storage/history_storage.h"
#include "runner/runner.h"
#include "runner/saved_runs.h"
#include "runner/sweep.h"
#include "runner/sweep_ranges.h"
#include "worker/engine/compile_worker.h"
#include "worker/host/host.h"

namespace vexlo::http {

namespace asio = boost::asio;

namespace {

// Strategy scripts and sweep ranges; candles never travel in these bodies.
constexpr std::size_t RUN_BODY_BYTES = std::size_t{16} << 20;
// A chart run carries up to 100,000 chart rows besides its script.
constexpr std::size_t CHART_BODY_BYTES = std::size_t{64} << 20;
// The kind is kept with each job and compared later: the resume route accepts this one, the chart
// cancel route the next. If either text changes, jobs submitted under the old text are turned away
// by those routes.
constexpr std::string_view SWEEP_KIND = "sweep";
constexpr std::string_view CHART_KIND = "chart-backtest";
// Travels inside the sweep payload from the submitting route to the job's runner. A resume sends
// the stored payload again, so the value goes along with it.
constexpr std::string_view EXPECTED_DATA_KEY = "_expectedSweepData";

// {ok, result, warnings, provenance, limitsApplied} of a run or sweep result,
// which moves in whole: a copy of a large result would double the answer's
// peak.
Json wrap_run(Json result) {
  // A missing member and a null one both give the fallback: a result with warnings set to null
  // still answers with an empty list, which spares the client a null check.
  const auto field = [&](const char* key, Json fallback) {
    if (result.is_object() && result.contains(key) && !result[key].is_null()) return result[key];
    return fallback;
  };
  Json envelope = Json::object();
  envelope["ok"] = true;
  envelope["result"] = nullptr;
  envelope["warnings"] = field("warnings", Json::array());
  envelope["provenance"] = field("provenance", Json::object());
  envelope["limitsApplied"] = field("limitsApplied", Json::object());
  // The move has to come last. The three members above are copied out of result, and after the
  // move there is nothing left in it to read.
  envelope["result"] = std::move(result);
  return envelope;
}

foundation::BacktestRunRequest backtest_request(const foundation::ValidatedModel& record) {
  return foundation::BacktestRunRequest(record);
}

// Throws for a name outside the supported list, otherwise hands the name back. A value that is not
// text is looked up as empty text instead of raising a JSON type error.
std::string supported_exchange(const Json& value) {
  const std::string exchange = value.is_string() ? value.get<std::string>() : std::string();
  if (std::find(market::SUPPORTED_EXCHANGES.begin(), market::SUPPORTED_EXCHANGES.end(), exchange) ==
      market::SUPPORTED_EXCHANGES.end())
    throw InvalidInputError("Unsupported exchange: " + exchange);
  return exchange;
}

// Follows the rule of supported_exchange but returns nothing: the caller takes the bar from its
// own parameters and needs just the refusal.
void supported_bar(const Json& value) {
  const std::string bar = value.is_string() ? value.get<std::string>() : std::string();
  if (std::find(market::SUPPORTED_BARS.begin(), market::SUPPORTED_BARS.end(), bar) == market::SUPPORTED_BARS.end())
    throw InvalidInputError("Unsupported bar: " + bar);
}

// The compile inputs of strategies whose check passed. The check compiles the
// script in a worker child; the same input passes the same check, so a
// strategy run again unchanged is not compiled again before its run.
class PassedChecks {
 public:
  // Bounds the memory of the list and the length of the linear search. Adding a 65th key drops the
  // one that was added first.
  static constexpr std::size_t MAX_KEPT = 64;
  // A hit does not move the key forward, so keys leave in the order they were added, however often
  // they are found.
  bool contains(const std::string& key) {
    std::lock_guard guard(lock_);
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
  }
  // Two requests with the same script can both miss in contains and both run the check. The second
  // add finds the key here and returns, so the list holds no duplicates.
  void add(std::string key) {
    std::lock_guard guard(lock_);
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
    keys_.push_front(std::move(key));
    if (keys_.size() > MAX_KEPT) keys_.pop_back();
  }

 private:
  // Guards keys_, because checks run on several threads of the blocking pool at once.
  std::mutex lock_;
  std::deque<std::string> keys_;
};

// One list serves the whole process. A function-local static is initialised once, even when two
// pool threads make the first call together.
PassedChecks& passed_checks() {
  static PassedChecks checks;
  return checks;
}

// require_backtest_strategy, skipped for a compile input that passed before.
void check_backtest_strategy(const foundation::StrategySpec& strategy) {
  // Without a compile launch the function returns here, so neither the list nor
  // require_backtest_strategy is consulted.
  const std::optional<worker::CompileLaunch> launch = worker::strategy_check_compile(strategy);
  if (!launch) return;
  // Stays empty when the payload cannot be written or hashed. Both uses below test for that, so
  // such an input is neither looked up nor remembered.
  std::string key;
  try {
    // The key covers the whole compile payload, not just the script text, so a change to any part
    // of it leads to a fresh check.
    key = sha256_hex(write_json(launch->payload));
  } catch (const std::exception&) {
    // An input without a text of its own is checked each time.
  }
  if (!key.empty() && passed_checks().contains(key)) return;
  (void)worker::require_backtest_strategy(strategy);
  // Reached when the check returned without throwing. A failed strategy is therefore not
  // remembered and is checked again on its next run.
  if (!key.empty()) passed_checks().add(std::move(key));
}

// Runs one backtest while the request waits for it. The strategy check goes to the blocking pool,
// the run itself to the task runner, and run_watched ties the request and the cancel object to the
// running task. The steps are ordered: a strategy failure is reported before an unsupported
// exchange or bar, and no task is tracked until the input has passed.
asio::awaitable<Response> api_backtest_run(Application& app, Request& request) {
  const foundation::ValidatedModel record =
      co_await read_request_model(request, foundation::BacktestRunRequest::model(), RUN_BODY_BYTES);
  const foundation::BacktestRunRequest body = backtest_request(record);
  const foundation::StrategySpec& strategy = body.strategy();
  // Captures the strategy by reference into body, which lives in this coroutine's frame, so the
  // check has to end before the coroutine does.
  auto check = [&strategy] {
    check_backtest_strategy(strategy);
    return 0;
  };
  co_await foundation::run_blocking(app.blocking_pool(), check);
  supported_exchange(body["exchange"]);
  supported_bar(body["bar"]);
  Json params = body.to_runner_params(app.settings().execution_model_default);

  // The same cancel object goes to the tracker, to the run's options and to run_watched, so a
  // cancel from either side reaches the running worker.
  auto cancel = std::make_shared<worker::Cancellation>();
  std::shared_ptr<worker::InlineTask> tracked = app.inline_evaluations().track(cancel);
  const runner::Runner* runs = &app.runner();
  // Owns everything it uses except the runner, which belongs to the application and must outlive
  // the task. It runs on another thread, possibly after this handler has stopped waiting.
  std::function<Json()> work = [runs, params = std::move(params), cancel, tracked]() {
    // Marks the tracked task finished on each way out of the work, by return or by exception.
    // Without it a throwing run would stay listed as active.
    struct Finish {
      const std::shared_ptr<worker::InlineTask>& task;
      ~Finish() { task->finish(); }
    } finish{tracked};
    try {
      // The parameters are read by key inside the run, so a JSON error here is reported as invalid
      // input instead of an internal failure.
      return runner::run_single(*runs, params,
                                runner::KeptRunOptions{.cancel_event = cancel, .raise_worker_stops = true});
    } catch (const Json::exception& e) {  // a missing key of the parameters
      throw InvalidInputError(e.what());
    }
  };
  // Gives up the handler's own reference. From here the work's closure holds the one that matters,
  // so the tracked task does not live as long as the response takes.
  tracked.reset();
  asio::awaitable<Json> task = app.tasks().run(std::move(work));
  Json result = co_await run_watched(app, request, cancel, std::move(task));
  // A run can report failure as data instead of throwing. That becomes a 400 with the error text,
  // and an error that is not text is written out as JSON. A null error counts as success.
  if (result.is_object() && result.contains("error") && !result["error"].is_null()) {
    const Json& error = result["error"];
    co_return detail_response(400, error.is_string() ? error.get<std::string>() : error.dump());
  }
  Response answer = large_json_response(wrap_run(std::move(result)), app.blocking_pool());
  // The run's answer goes out as written: the inspection payload inside it is
  // packed already, and packing megabytes of numbers again for each answer
  // costs the server more than it saves a loopback client.
  answer.set_header("content-encoding", "identity");
  co_return answer;
}

// The job's cancel request as the flag the history preparation polls; the
// mirror ends with the object.
class CancelMirror {
 public:
  // Takes the record by reference and reads it from the thread, so the record must outlive the
  // mirror. The thread starts in the initialiser list, which works because thread_ is declared
  // last and the flag, lock and done_ exist by then.
  explicit CancelMirror(const foundation::JobRecord& record)
      : thread_([this, &record] {
          std::unique_lock lock(lock_);
          while (!done_) {
            // The flag goes from false to true and is not reset, so a cancel once seen stays seen.
            if (record.cancel_requested()) flag_.store(true);
            // Sleeps for up to 20 ms between looks at the record, and wakes early when the
            // destructor notifies. A cancel therefore shows in the flag after about 20 ms at the
            // latest.
            wake_.wait_for(lock, std::chrono::milliseconds(20));
          }
        }) {}
  ~CancelMirror() {
    {
      // done_ changes under the lock, so the thread cannot miss the notification between testing
      // done_ and starting to wait.
      std::lock_guard guard(lock_);
      done_ = true;
    }
    wake_.notify_all();
    // The join must end before the members are destroyed, since the thread still uses the lock,
    // the flag and the record until then.
    thread_.join();
  }
  CancelMirror(const CancelMirror&) = delete;
  CancelMirror& operator=(const CancelMirror&) = delete;
  const std::atomic<bool>* flag() const noexcept { return &flag_; }

 private:
  std::atomic<bool> flag_{false};
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  // Keep this member last: members are initialised in order of declaration, and the running thread
  // touches all those above.
  std::thread thread_;
};

// "file: message" of a saved-history warning, "History" for one without a file.
std::string history_warning(const Json& warning) {
  // A missing or null file and an empty file name all lead to the general label. For example, a
  // file a.json with message "bad row" gives "a.json: bad row", and without the file it gives
  // "History: bad row".
  const Json file = warning.value("file", Json());
  const std::string where = file.is_string() && !file.get<std::string>().empty() ? file.get<std::string>() : "History";
  const Json message = warning.value("message", Json());
  return where + ": " + (message.is_string() ? message.get<std::string>() : message.dump());
}

// The job manager's runner of a chart backtest: the frozen range made
// complete, the entry history checked, then the run on the prepared candles.
foundation::LocalJobManager::Runner chart_job_runner(Application& app, std::optional<Json> compiled,
                                                     std::shared_ptr<market::HistoryStorage> storage) {
  // The runner is called later on a job thread, so it keeps a pointer to the application, which
  // must outlive its jobs. Everything else is captured by value.
  Application* a = &app;
  return [a, compiled = std::move(compiled), storage](foundation::JobRecord& record, const Json& payload) -> Json {
    const std::string job_id = record.id;
    foundation::LocalJobManager* jobs = &a->jobs();
    // Each stage text becomes a progress event of this job, which a client following the job's
    // stream receives.
    const auto stage = [jobs, job_id](const std::string& text) {
      jobs->emit(job_id, Json{{"type", "progress"}, {"stage", text}});
    };
    // Without a compile result, or with one that names no requirements, the list is empty and the
    // preparation is given nothing extra to cover.
    const Json requirements =
        compiled && compiled->contains("historyRequirements") ? (*compiled)["historyRequirements"] : Json::array();
    std::vector<Json> cache_warnings;
    Json prepared;
    {
      // The mirror lives for this block alone. The preparation polls a plain atomic flag, while
      // the run further down asks the record directly through its own cancel object.
      CancelMirror cancel(record);
      ChartPreparation preparation;
      preparation.cancel = cancel.flag();
      preparation.progress = stage;
      preparation.requirements = requirements;
      preparation.storage = storage;
      preparation.cache_warnings = &cache_warnings;
      try {
        prepared = prepare_chart_run(*a, payload, preparation);
      } catch (const market::download::ChartRunCancelled&) {
        // A cancel during the preparation is an outcome, not a failure, so it is returned as a
        // result with a cancelled summary. Other exceptions leave the runner.
        return Json{{"ok", true}, {"result", {{"summary", {{"cancelled", true}}}}}};
      }
    }
    stage("Running local strategy on frozen chart candles");
    // Checked after the preparation, because only the completed candles show whether the
    // strategy's higher-timeframe calls have enough history at the entry.
    if (compiled) {
      require_chart_entry_history(requirements, prepared);
    }
    Json warnings = Json::array();
    for (const Json& warning : cache_warnings) warnings.push_back(history_warning(warning));
    // The job id and the warnings are added to the parameters before the run, so that run_single
    // receives them together with the candles.
    prepared["jobId"] = job_id;
    prepared["historyWarnings"] = std::move(warnings);
    runner::KeptRunOptions options;
    // Cancellation is asked for through a callback on the record. The record is held by reference,
    // so it has to stay alive until run_single returns.
    options.cancel_event = std::make_shared<worker::Cancellation>([&record] { return record.cancel_requested(); });
    options.preserve_existing = true;
    options.progress = [stage](const Json& progress) {
      stage(progress.is_string() ? progress.get<std::string>() : progress.dump());
    };
    Json result;
    try {
      result = runner::run_single(a->runner(), prepared, options);
    } catch (const Json::exception& e) {  // a missing key of the parameters
      throw InvalidInputError(e.what());
    }
    // The inline route answers such an error with a 400. Here no request is waiting, so it is
    // thrown to the job manager instead of being wrapped as an ok result.
    if (result.is_object() && result.contains("error") && !result["error"].is_null()) {
      const Json& error = result["error"];
      throw InvalidInputError(error.is_string() ? error.get<std::string>() : error.dump());
    }
    return Json{{"ok", true}, {"result", std::move(result)}};
  };
}

// Checks the strategy, freezes the chart into run parameters and submits the job, then answers
// with its id at once. The download and the run happen in chart_job_runner, and the client follows
// them through the job routes.
asio::awaitable<Response> api_chart_run(Application& app, Request& request,
                                        std::shared_ptr<market::HistoryStorage> storage) {
  const foundation::ValidatedModel record = co_await read_request_model(request, chart_run_model(), CHART_BODY_BYTES);
  const foundation::BacktestRunRequest body = backtest_request(record);
  struct Checked {
    std::optional<Json> compiled;
    Json params;
  };
  const std::string execution_model = app.settings().execution_model_default;
  auto check = [&body, &record, &execution_model] {
    Checked out;
    // Calls the full check and not check_backtest_strategy: the job needs the compile result for
    // its history requirements, and the list of passed checks keeps keys alone.
    out.compiled = worker::require_backtest_strategy(body.strategy());
    out.params = chart_params(record.values, body.to_runner_params(execution_model));
    return out;
  };
  Checked checked = co_await foundation::run_blocking(app.blocking_pool(), check);
  // The compile result is moved into the runner while the parameters are passed as the payload.
  // They are separate members of Checked, so the order in which the arguments are evaluated does
  // not matter.
  const std::shared_ptr<foundation::JobRecord> job = app.jobs().submit(
      std::string(CHART_KIND), checked.params, chart_job_runner(app, std::move(checked.compiled), std::move(storage)));
  co_return json_response(Json{{"jobId", job->id}});
}

// The job stream as event-stream pieces; each wait runs on the blocking pool.
asio::awaitable<std::optional<std::string>> next_job_event(std::shared_ptr<foundation::JobStream> stream,
                                                          asio::thread_pool* pool) {
  // The raw pointer is good for the whole wait because the coroutine's frame holds the shared
  // pointer it came from. The wait blocks a pool thread, not the server's loop.
  foundation::JobStream* s = stream.get();
  auto next = [s] { return s->next(); };
  co_return co_await foundation::run_blocking(*pool, next);
}

Response job_stream_response(Application& app, const std::string& job_id) {
  // Shared, because the response calls the closure again for each piece, and each pending read
  // needs the stream alive even if the response has gone.
  auto stream = std::make_shared<foundation::JobStream>(app.jobs().stream(job_id));
  asio::thread_pool* pool = &app.blocking_pool();
  return _sse_response([stream, pool]() { return next_job_event(stream, pool); });
}

// The strategy record without absent members, as the sweep takes it.
Json present_members(const Json& record) {
  // Anything other than an object gives an empty object. Null members are dropped, while false,
  // zero and empty text are kept.
  Json out = Json::object();
  if (!record.is_object()) return out;
  for (auto it = record.begin(); it != record.end(); ++it)
    if (!it.value().is_null()) out[it.key()] = it.value();
  return out;
}

// Items that are not text are skipped without an error, and a value that is not a list gives an
// empty one.
std::vector<std::string> text_list(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const Json& item : list)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Numbers with a fraction part count as absent, even whole ones: 5 gives 5, while 5.0 and null
// give no value.
std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The job manager's runner of a sweep job.
foundation::LocalJobManager::Runner sweep_job_runner(Application& app, std::optional<std::string> resume_from) {
  Application* a = &app;
  return [a, resume_from](foundation::JobRecord& record, const Json& payload) -> Json {
    // The request is built again from the stored payload, not captured from the route, so a first
    // run and a resumed one take the same path.
    const foundation::SweepRequest request = foundation::SweepRequest::from_json(payload);
    const foundation::RuntimeSettings& settings = a->runner().settings();
    runner::SweepRequest sweep;
    sweep.space.exchanges = text_list(request["exchanges"]);
    sweep.space.symbols = text_list(request["symbols"]);
    sweep.space.bars = text_list(request["bars"]);
    sweep.space.strategy = present_members(request.strategy().values());
    sweep.space.config = request.normalized_config(settings.execution_model_default);
    // Both kinds of range are expanded under the same limit of values from the settings.
    const runner::ExpandedRanges params = runner::_parse_sweep_ranges(request["paramRanges"], settings.max_range_values);
    const runner::ExpandedRanges configs =
        runner::_parse_sweep_ranges(request["configRanges"], settings.max_range_values);
    // An empty set of ranges is passed as null, so the sweep sees "no ranges" in one form.
    sweep.space.param_ranges = params.ranges.empty() ? Json(nullptr) : params.ranges;
    sweep.space.config_ranges = configs.ranges.empty() ? Json(nullptr) : configs.ranges;
    sweep.space.start_ms = integer_of(request["start"]);
    sweep.space.end_ms = integer_of(request["end"]);
    sweep.max_workers = integer_of(request["maxWorkers"]);
    const std::string job_id = record.id;
    foundation::LocalJobManager* jobs = &a->jobs();
    sweep.on_progress = [jobs, job_id](std::int64_t done, std::int64_t total, std::int64_t completed,
                                       std::int64_t errors) {
      jobs->emit(job_id, Json{{"type", "progress"},
                              {"jobId", job_id},
                              {"done", done},
                              {"total", total},
                              {"completed", completed},
                              {"errors", errors}});
    };
    // The sweep polls the record through this callback, so the record must stay alive until
    // run_sweep returns.
    sweep.cancel_event = std::make_shared<worker::Cancellation>([&record] { return record.cancel_requested(); });
    sweep.job_id = job_id;
    sweep.resume_from_job_id = resume_from;
    // Handed over only when the payload carries an object here. Otherwise expected_data keeps its
    // default.
    if (payload.contains(EXPECTED_DATA_KEY) && payload[EXPECTED_DATA_KEY].is_object())
      sweep.expected_data = payload[EXPECTED_DATA_KEY];
    return wrap_run(runner::run_sweep(a->runner(), sweep));
  };
}

// Shared by the preview route, the sweep route and the resume route, so all three judge a request
// by the same rules and settings. It is called on the blocking pool.
SweepPreview preview_of(Application& app, const foundation::SweepRequest& request) {
  return _preview_sweep(request, app.settings(), default_preview_services(app.settings().data_dir));
}

asio::awaitable<Response> api_sweep_preview(Application& app, Request& request) {
  const foundation::ValidatedModel record =
      co_await read_request_model(request, foundation::SweepRequest::model(), RUN_BODY_BYTES);
  const foundation::SweepRequest body(record);
  auto preview = [&app, &body] { return preview_envelope(preview_of(app, body)); };
  const Json envelope = co_await foundation::run_blocking(app.blocking_pool(), preview);
  co_return json_response(envelope);
}

// Submits a sweep job; the manager's refusals (queue full, restart lease) are 429.
std::shared_ptr<foundation::JobRecord> submit_sweep(Application& app, const Json& payload,
                                                    const std::optional<std::string>& resume_from) {
  return app.jobs().submit(std::string(SWEEP_KIND), payload, sweep_job_runner(app, resume_from), resume_from);
}

// Runs the preview first and refuses with a 400 before any job exists. An allowed sweep is
// submitted, and the answer is the job's event stream, not its id.
asio::awaitable<Response> api_backtest_sweep(Application& app, Request& request) {
  const foundation::ValidatedModel record =
      co_await read_request_model(request, foundation::SweepRequest::model(), RUN_BODY_BYTES);
  const foundation::SweepRequest body(record);
  auto run_preview = [&app, &body] { return preview_of(app, body); };
  const SweepPreview preview = co_await foundation::run_blocking(app.blocking_pool(), run_preview);
  if (!preview.allowed()) co_return detail_response(400, preview.refusal("Sweep blocked"));
  Json payload = body.values();
  // What the preview found is stored with the payload, so the job can hold the data it reads
  // against what was there when the sweep was allowed.
  payload[std::string(EXPECTED_DATA_KEY)] = preview.expected_data;
  const std::shared_ptr<foundation::JobRecord> job = submit_sweep(app, payload, std::nullopt);
  co_return job_stream_response(app, job->id);
}

// Answers each obstacle in turn: unknown job, other kind, not resumable, no payload, refused
// preview. Only then is the stored payload submitted with the old job's id as the one to resume
// from.
asio::awaitable<Response> api_resume_job(Application& app, Request& request) {
  const std::string job_id = request.path_param("job_id");
  const std::optional<Json> snapshot = app.jobs().get_public(job_id, false);
  if (!snapshot) co_return detail_response(404, foundation::JOB_NOT_FOUND_MESSAGE);
  if (snapshot->value("kind", std::string()) != SWEEP_KIND)
    co_return detail_response(400, "Only sweep jobs can be resumed.");
  // Tests for the key first, because reading a missing key of a constant JSON object is undefined.
  // The value must be the boolean true.
  if (!(snapshot->contains("canResume") && (*snapshot)["canResume"] == true))
    co_return detail_response(400, "This job cannot be resumed.");
  const std::optional<Json> payload = app.jobs().get_payload(job_id);
  if (!payload || !payload->is_object()) co_return detail_response(400, "Resume payload is missing for this job.");
  const Json& stored = *payload;
  std::optional<std::string> failure;
  // An invalid stored request is carried out of the pool as text in failure. Other exceptions pass
  // through run_blocking.
  auto run_preview = [&app, &stored, &failure]() -> std::optional<SweepPreview> {
    try {
      return preview_of(app, foundation::SweepRequest::from_json(stored));
    } catch (const InvalidInputError& e) {
      failure = e.what();
    }
    return std::nullopt;
  };
  const std::optional<SweepPreview> preview = co_await foundation::run_blocking(app.blocking_pool(), run_preview);
  // Must come before the preview is read: when failure is set, the preview is empty.
  if (failure) co_return detail_response(400, *failure);
  if (!preview->allowed()) co_return detail_response(400, preview->refusal("Resume blocked"));
  std::shared_ptr<foundation::JobRecord> job;
  try {
    // Submits the stored payload unchanged, so the resumed job keeps the expected data of the
    // first submission and not that of the preview just made.
    job = submit_sweep(app, stored, job_id);
  } catch (const BusyError&) {
    // Passed on untouched so that it keeps its own status. The handler below would turn it into a
    // 400.
    throw;
  } catch (const Error& e) {
    co_return detail_response(400, e.what());
  }
  co_return job_stream_response(app, job->id);
}

}  // namespace

void add_backtest_run_routes(Router& router, Application& app) {
  // The handlers outlive this call, so they capture a pointer to the application, which must
  // outlive the router.
  Application* a = &app;
  router.add({"POST"}, "/api/backtest/run", [a](Request& request) { return api_backtest_run(*a, request); },
             "api_backtest_run");
  // The chart runs' downloads wait on the application's one storage admission.
  std::shared_ptr<market::HistoryStorage> storage = app.history_storage();
  router.add({"POST"}, "/api/backtest/chart",
             [a, storage](Request& request) { return api_chart_run(*a, request, storage); }, "api_chart_run");
  router.add(
      {"POST"}, "/api/backtest/chart/{job_id}/cancel",
      [a](Request& request) -> asio::awaitable<Response> {
        const std::string job_id = request.path_param("job_id");
        const std::shared_ptr<foundation::JobRecord> job = a->jobs().get(job_id);
        // A job of another kind is answered like an unknown one, so this route cannot cancel a
        // sweep by its id.
        if (!job || job->kind != CHART_KIND) co_return detail_response(404, "Chart backtest not found");
        co_return json_response(Json{{"cancelled", a->jobs().cancel(job_id)}, {"jobId", job_id}});
      },
      "api_chart_cancel");
}

void add_sweep_and_job_routes(Router& router, Application& app) {
  Application* a = &app;
  router.add({"POST"}, "/api/backtest/sweep/preview", [a](Request& request) { return api_sweep_preview(*a, request); },
             "api_sweep_preview");
  router.add({"POST"}, "/api/backtest/sweep", [a](Request& request) { return api_backtest_sweep(*a, request); },
             "api_backtest_sweep");
  router.add(
      {"POST"}, "/api/backtest/sweep/{job_id}/cancel",
      [a](Request& request) -> asio::awaitable<Response> {
        const std::string job_id = request.path_param("job_id");
        // A job that could not be cancelled is an ordinary answer with a reason, not an error.
        if (!a->jobs().cancel(job_id)) co_return json_response(Json{{"cancelled", false}, {"reason", "Job not running"}});
        co_return json_response(Json{{"cancelled", true}, {"jobId", job_id}});
      },
      "api_sweep_cancel");
  router.add({"POST"}, "/api/jobs/{job_id}/resume", [a](Request& request) { return api_resume_job(*a, request); },
             "api_resume_job");
  router.add(
      {"GET"}, "/api/jobs",
      [a](Request&) -> asio::awaitable<Response> {
        Json jobs = Json::array();
        for (Json& job : a->jobs().list_jobs()) jobs.push_back(std::move(job));
        co_return json_response(Json{{"jobs", std::move(jobs)}});
      },
      "api_jobs");
  router.add(
      {"GET"}, "/api/jobs/{job_id}",
      [a](Request& request) -> asio::awaitable<Response> {
        const std::optional<Json> job = a->jobs().get_public(request.path_param("job_id"), true);
        if (!job) co_return detail_response(404, foundation::JOB_NOT_FOUND_MESSAGE);
        co_return json_response(*job);
      },
      "api_job_detail");
  router.add(
      {"GET"}, "/api/jobs/{job_id}/stream",
      [a](Request& request) -> asio::awaitable<Response> {
        co_return job_stream_response(*a, request.path_param("job_id"));
      },
      "api_job_stream");
}

}  // namespace vexlo::http
