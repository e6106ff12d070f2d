/*
 * Keeps one coroutine running for each alert that the store wants monitored. A periodic pass
 * compares stored state with the running tasks, stops those whose revision, generation or epoch
 * has moved on and starts those that are absent. A task claims an epoch, resolves its market and
 * either hands over to the live monitors or loops on closed candles: subscribe, seed from history,
 * then evaluate and commit each new candle. Store calls and calculations run on a thread pool,
 * while the task map is handled by the coroutines. A failure leads to a new claim and attempt or
 * to a stored action-required status.
 */
#include "research/alerts/alert_json.h"
#include "research/alerts/monitor.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <SQLiteCpp/Exception.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/canonical.h"
#include "contexts/acquisition.h"
#include "market/download/chart_grid.h"
#include "market/live/live_catalog.h"
#include "market/market_facade.h"
#include "market/receipts/quality_receipt.h"
#include "market/repair/history_repair.h"
#include "oxle/core/errors.h"
#include "oxle/history_requirements.h"
#include "research/alerts/definitions.h"
#include "research/alerts/forming.h"
#include "research/alerts/live.h"
#include "research/off_loop.h"

namespace vexlo::research {
namespace asio = boost::asio;

using alert_json::cut_characters;
using alert_json::member;

namespace {

constexpr std::string_view CLOCK_GAP = "Host clock gap interrupted live monitoring; rebuilding without backlog alerts.";
constexpr std::string_view FEED_INTERRUPTED = "Public alert feed is interrupted; repairing from retained history.";
constexpr std::string_view OBSERVER_OVERFLOW = "Public alert observer overflow; recovery required.";
constexpr std::string_view CONNECTION_INTERRUPTED =
    "Public alert connection interrupted; repairing from retained history.";
constexpr std::string_view FOREIGN_SOURCE = "Alert observation source identity differs from the pinned market.";
constexpr std::string_view MISSING_INTERVALS = "Missing confirmed intervals; repairing alert history.";
constexpr std::string_view CORRECTED = "A committed public candle was corrected; review retained triggers.";
constexpr std::string_view WAITING_DEPENDENCIES = "Waiting for declared calculation dependencies to become available.";
constexpr std::string_view WARMUP_BOUND = "Alert warmup exceeds its live reconstruction resource bound.";
constexpr std::string_view WARMUP_ROWS = "Alert warmup exceeds 10000 bars; simplify or shorten declared dependencies.";
constexpr std::string_view FINALITY =
    "Waiting for the exchange to supply the latest closed candle; saved history is retained.";
constexpr std::string_view REPAIR_INCOMPLETE =
    "Same-exchange alert history repair remains incomplete; retained candles were preserved.";
constexpr std::string_view BASELINE_UNAVAILABLE = "Current continuous alert baseline is unavailable.";
constexpr std::string_view RECONSTRUCTION_DIFFERS =
    "Retained alert reconstruction differs from its acknowledged condition; review required.";
constexpr std::string_view ACQUISITION_CANCELLED = "Alert acquisition cancelled; completed pages retained.";
constexpr std::string_view REPAIR_CANCELLED = "Alert repair cancelled; completed pages retained.";
// Substrings that make a failure final in run_body even when its class is retryable. They are
// matched against message text, so wording is behaviour: CORRECTED ends the task through
// "corrected", and WARMUP_BOUND through "resource bound". Rewording such a message changes whether
// the alert is retried.
constexpr std::array<std::string_view, 3> FINAL_MARKERS = {"corrected", "resource bound", "100000"};

// A failure that ends the task at once whatever its class: resolving,
// subscribing and registering the observer are not retried.
class FinalFailure : public Error {
 public:
  using Error::Error;
};

// Throws the class that retryable_failure accepts, so inside a closed attempt this means "try
// again" unless the text carries a final marker.
[[noreturn]] void fail(std::string_view message) { throw InvalidInputError(std::string(message)); }

// A stop that a task meets between its steps (the stop event was set).
class TaskStopped : public Error {
 public:
  // is_cancellation counts this as a cancellation, so run ends the task without storing an
  // action-required status.
  TaskStopped() : Error("Alert monitoring task stopped.") {}
};

bool has_marker(std::string_view text) {
  return std::any_of(FINAL_MARKERS.begin(), FINAL_MARKERS.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

// Both an aborted asio operation and TaskStopped count. Other system errors, such as a network
// failure, do not, and go on to the retry decision.
bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const TaskStopped&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Only these four identity fields decide; other differences between the two descriptions are
// ignored.
bool same_market(const Json& description, const Json& other) {
  for (const char* key : {"exchange", "symbol", "bar", "tradingType"}) {
    if (member(description, key) != member(other, key)) return false;
  }
  return true;
}

// Returns the holes as half-open [from, to) pairs of open times. With step 60000, start 0, end
// 240000 and rows at 0, 60000 and 180000, the result is [[120000, 180000]]. For rows with the same
// time, emplace keeps the first.
Json history_index_gaps(const Json& rows, std::int64_t start, std::int64_t end, std::int64_t step) {
  market::download::CandleIndex index;
  for (const Json& row : rows) index.emplace(row["time"].get<std::int64_t>(), row);
  Json out = Json::array();
  for (const auto& [a, b] : market::download::missing_ranges(index, start, end, step)) out.push_back(Json::array({a, b}));
  return out;
}

// Asks the history analysis how many candles the alert's condition needs before it can be judged.
// The rows passed in are flat placeholders that all share the time `at`, because only the
// resulting minimumCandles is read, not any price.
std::int64_t minimum_candles(const Json& spec, std::int64_t at, std::int64_t step) {
  const oxle::OxleProgram slice = selected_program(spec);
  const Json& inputs_json = member(member(spec, "strategy"), "inputs");
  const oxle::Value inputs = inputs_json.is_object() ? oxle::value_from_json(inputs_json) : oxle::Value();
  const oxle::ValueMap input_map = inputs.is_map() ? inputs.as_map() : oxle::ValueMap{};
  // The condition's name is the root expression of the requirement analysis.
  const std::vector<oxle::ExprPtr> roots{oxle::make_expr(oxle::ExprIdent{.name = spec["condition"].get<std::string>()})};
  Json placeholders = Json::array();
  for (int i = 0; i < MIN_WARMUP_ROWS; ++i) {
    placeholders.push_back(Json{{"time", at}, {"open", 1.0}, {"high", 1.0}, {"low", 1.0}, {"close", 1.0},
                                {"volume", 0.0}, {"final", true}});
  }
  const Json coverage = oxle::history_coverage(oxle::entry_history_requirements(slice, input_map, std::nullopt, roots),
                                               placeholders, step);
  return coverage["minimumCandles"].get<std::int64_t>();
}

}  // namespace

// Decides by class whether run_body may start another attempt. Database errors and FinalFailure
// end the task, input and runtime failures may be retried, and an unknown class is final.
bool retryable_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SQLite::Exception&) {
    return false;
  } catch (const FinalFailure&) {
    return false;
  } catch (const InvalidInputError&) {
    return true;
  } catch (const RuntimeFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Alert monitoring failed.";
  }
}

// ---- the feed registry as the monitor's feed service ----

asio::awaitable<std::string> AlertFeeds::subscribe(market::Market) {
  // The co_return after the throw makes this function a coroutine, so the exception reaches the
  // caller when the result is awaited and not at the call.
  throw UnavailableError("This feed service holds no view leases.");
  co_return std::string();
}

// Unlike subscribe this is a plain function, so it throws at the call itself.
AlertQueue AlertFeeds::watch(const std::string&) { throw UnavailableError("This feed service holds no view leases."); }

namespace {
// Forwards each call to the registry. It holds a reference, so the registry must outlive this
// adapter and any monitor that uses it.
class RegistryFeeds final : public AlertFeeds {
 public:
  explicit RegistryFeeds(market::live::MarketFeeds& feeds) : feeds_(feeds) {}
  asio::awaitable<std::string> subscribe_service(market::Market market) override {
    co_return co_await feeds_.subscribe_service(std::move(market));
  }
  AlertQueue observe_closed(const std::string& lease, std::int64_t not_before) override {
    return feeds_.observe_closed(lease, not_before);
  }
  AlertQueue observe_updates(const std::string& lease, std::int64_t not_before) override {
    return feeds_.observe_updates(lease, not_before);
  }
  Json read(const std::string& lease) override { return feeds_.read(lease); }
  asio::awaitable<void> release(std::string lease) override { co_await feeds_.release(std::move(lease)); }
  asio::awaitable<std::string> subscribe(market::Market market) override {
    co_return co_await feeds_.subscribe(std::move(market));
  }
  AlertQueue watch(const std::string& lease) override { return feeds_.watch(lease); }

 private:
  market::live::MarketFeeds& feeds_;
};
}  // namespace

std::unique_ptr<AlertFeeds> market_feed_service(market::live::MarketFeeds& feeds) {
  return std::make_unique<RegistryFeeds>(feeds);
}

// The returned functions capture `markets` and `repair` by reference, so both must outlive the
// monitor. The lambdas are coroutines whose captures live in the function object, so the services
// must also stay in place while a call is suspended.
AlertMonitorServices public_market_services(market::PublicMarkets& markets,
                                            const market::repair::RepairServices& repair) {
  AlertMonitorServices out;
  out.resolver = [&markets](std::string exchange, std::string symbol, std::string bar,
                            std::string kind) -> asio::awaitable<market::Market> {
    co_return co_await markets.resolve(std::move(exchange), std::move(symbol), std::move(bar), std::move(kind));
  };
  out.acquire = [&markets](Json request, std::function<void()> check,
                           std::function<asio::awaitable<void>(const Json&)> on_page) -> asio::awaitable<void> {
    // The provider lives in this coroutine's frame and the options point to it. That holds because
    // acquire_context is awaited here to its end.
    contexts::PublicMarketsProvider provider(markets);
    contexts::AcquireOptions options;
    options.provider = &provider;
    // The request carries the caller's time under "now". It moves into the options here and is
    // erased from the request before the request is passed on.
    options.now_ms = request["now"].get<std::int64_t>();
    options.control = [check](std::string_view, std::int64_t, std::int64_t) { check(); };
    options.on_page = [check, on_page](const market::Market&, const Json& rows) -> asio::awaitable<void> {
      // The stop check runs before the page is handed over, so a task stopped during a download
      // stores no further page.
      check();
      co_await on_page(rows);
    };
    request.erase("now");
    co_await contexts::acquire_context(std::move(request), std::move(options));
  };
  // `call` is taken by value, so its market, reference and directory live in this frame for as
  // long as the repair is suspended.
  out.repair = [&repair](AlertRepairCall call) -> asio::awaitable<Json> {
    market::repair::RepairOptions options;
    options.start = call.start;
    options.end = call.end;
    options.current = call.check;
    options.max_requests = call.max_requests;
    options.max_source = call.max_source;
    co_return co_await market::repair::repair_history(call.market, call.reference, call.directory, options, repair);
  };
  return out;
}

// ---- the monitor ----

AlertMonitor::AlertMonitor(asio::any_io_executor loop, AlertStore& store, AlertFeeds* feeds,
                           AlertMonitorServices services)
    : loop_(loop), store_(store), feeds_(feeds), services_(std::move(services)), changed_(loop) {
  // Services left unset get defaults, so a caller can replace the clock or the workers one by one.
  if (!services_.clock) services_.clock = market::live::system_feed_clock();
  if (!services_.compute) services_.compute = run_alert_worker;
  if (!services_.compute_live) services_.compute_live = run_forming_worker;
  if (services_.history_directory.empty()) services_.history_directory = store_.database().parent_path() / "history-cache";
  // A configured count of 0 still gives one thread; without it no posted store call would ever
  // run.
  pool_ = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, services_.threads));
  // The timer serves as a signal and not as a clock: its expiry lies at the far end of time, and
  // notify wakes the waiters by cancelling it.
  changed_.expires_at(asio::steady_timer::time_point::max());
}

// Stop events are set first so that running calculations can see them. The join then waits for the
// pool's work, whose store calls capture `this`, before the members go away.
AlertMonitor::~AlertMonitor() {
  for (auto& [id, task] : active_) task->stop->set();
  pool_->join();
}

std::shared_ptr<AlertTask> AlertMonitor::task_of(const std::string& alert) const {
  const auto it = active_.find(alert);
  return it == active_.end() ? nullptr : it->second;
}

// A cancel with nobody waiting is not remembered, so a waiter must test its condition before it
// waits, as close does.
void AlertMonitor::notify() { changed_.cancel(); }

void AlertMonitor::start() {
  // A second start while the supervisor runs does nothing. The flag is set before the spawn, so
  // two calls in a row cannot create two supervisors.
  if (supervising_) return;
  stopping_ = false;
  supervising_ = true;
  asio::co_spawn(loop_, supervise(), asio::bind_cancellation_slot(supervisor_cancel_.slot(), asio::detached));
}

// Runs a pass, then sleeps, until it is cancelled or closed. A failed pass does not end the loop:
// its text stays in health_error_ until a later pass succeeds.
asio::awaitable<void> AlertMonitor::supervise() {
  while (!stopping_) {
    // Failures are carried out of the handler as a pointer because C++ does not allow co_await
    // inside a catch block. The same pattern returns in the other coroutines here.
    std::exception_ptr failure;
    try {
      co_await refresh();
      health_error_.reset();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (is_cancellation(failure)) break;
      health_error_ = cut_characters(failure_text(failure), HEALTH_ERROR_CHARACTERS);
    }
    if (stopping_) break;
    std::exception_ptr slept;
    try {
      co_await services_.clock->sleep(SUPERVISOR_PERIOD);
    } catch (...) {
      slept = std::current_exception();
    }
    // Any failure of the sleep ends supervision, which is how a cancel during the pause is
    // noticed.
    if (slept) break;
  }
  // The flag must fall before the notification, since close tests it when it wakes.
  supervising_ = false;
  notify();
}

// Stops the supervisor and the tasks, then waits until they have all left. stopping_ is set first
// so that a pass in progress starts no new task.
asio::awaitable<void> AlertMonitor::close() {
  stopping_ = true;
  supervisor_cancel_.emit(asio::cancellation_type::terminal);
  for (auto& [id, task] : active_) {
    task->stop->set();
    task->cancel.emit(asio::cancellation_type::terminal);
  }
  // From here a cancel of close itself does not throw, so the wait goes on until no task is left
  // that could still use the monitor.
  co_await asio::this_coro::throw_if_cancelled(false);
  // One notification may come from the supervisor or from a single task, so the whole condition is
  // tested again after each wake-up.
  while (supervising_ || !active_.empty()) {
    boost::system::error_code ec;
    changed_.expires_at(asio::steady_timer::time_point::max());
    co_await changed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_await asio::this_coro::throw_if_cancelled(true);
}

// Runs a store call on the pool and resumes with its value or exception. A cancel that arrives
// meanwhile does not abandon the call: the result is still delivered, and the cancel shows at a
// later await of the caller. A committed write is therefore not mistaken for one that did not
// happen.
asio::awaitable<Json> AlertMonitor::blocking(const std::function<Json()>& call) {
  auto state = launch(*pool_, loop_, busy_, call);
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await wait_for(*state);
  co_await asio::this_coro::throw_if_cancelled(true);
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->value);
}

// Runs a calculation on the pool. Unlike blocking, a cancel ends the wait: the stop event is set
// and the worker gets up to CANCEL_GRACE to finish.
asio::awaitable<Json> AlertMonitor::calculate(Json request, AlertTask& task, bool live) {
  AlertCompute compute = live ? services_.compute_live : services_.compute;
  auto stop = task.stop;
  // The job owns copies of the function, the request and the stop event. It may outlast the grace
  // period and this coroutine, so it must not refer to the task.
  auto state = launch(*pool_, loop_, busy_, [compute, request = std::move(request), stop] { return compute(request, stop); });
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::function<bool(bool)> on_cancel = [](bool stopped) { return stopped; };
  const bool cancelled = co_await wait_for(*state, &on_cancel);
  if (cancelled && !state->done) {
    stop->set();
    using namespace asio::experimental::awaitable_operators;
    co_await (wait_for(*state, &on_cancel) || services_.clock->sleep(CANCEL_GRACE));
  }
  co_await asio::this_coro::throw_if_cancelled(true);
  // Throwing on cancel was switched off above, so the cancel is raised by hand. It wins over a
  // result or error that arrived during the grace period.
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->value);
}

// Writes a status under the epoch of the current claim and returns the store's answer, which the
// closed loop reads as "still the valid evaluator". The arguments are copied because the call runs
// on a pool thread.
asio::awaitable<bool> AlertMonitor::report(AlertTask& task, std::string_view status, const Json& error,
                                           bool connected, const Json& event) {
  const Json epoch = task.claim["epoch"];
  const std::string owner = task.owner;
  const std::string alert = task.alert;
  const std::string text(status);
  std::function<Json()> status_call = [this, owner, alert, epoch, text, error, connected, event] {
    return Json(store_.monitor_status(owner, alert, epoch, text, error, connected, event));
  };
  const Json answer = co_await blocking(status_call);
  co_return answer.get<bool>();
}

// Returns the next event, or nothing when `wait` runs out first. An event already in the queue is
// taken at once without starting a timer.
asio::awaitable<std::optional<Json>> AlertMonitor::next_event(market::live::EventQueue& queue,
                                                              std::chrono::milliseconds wait) {
  if (auto event = queue.try_get()) co_return event;
  using namespace asio::experimental::awaitable_operators;
  // The operator waits for the first of the two and cancels the other; index 0 is the queue.
  auto outcome = co_await (queue.get() || services_.clock->sleep(wait));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

// Takes a new claim for the task. While the claim runs on the pool, a supervisor pass may already
// see its epoch in the store and would take it for a rival's. So refresh only notes the epoch
// while `claiming` is set, and the note is judged here once the claim's own epoch is known.
asio::awaitable<void> AlertMonitor::reclaim(AlertTask& task) {
  const std::string owner = task.owner;
  const std::string alert = task.alert;
  std::function<Json()> claim_call = [this, owner, alert] { return store_.claim_evaluator(owner, alert); };
  task.claiming = true;
  task.epoch_seen_while_claiming.reset();
  std::exception_ptr failure;
  try {
    task.claim = co_await blocking(claim_call);
    task.epoch = task.claim["epoch"].get<std::int64_t>();
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared on failure too, so that later passes judge the epoch themselves again.
  task.claiming = false;
  const std::optional<std::int64_t> seen = std::exchange(task.epoch_seen_while_claiming, std::nullopt);
  if (failure) std::rethrow_exception(failure);
  // Another evaluator claimed after this claim committed: stale, as a pass would have found.
  if (seen && *seen > *task.epoch) {
    task.stop->set();
    throw TaskStopped();
  }
}

// Gives the feed lease back. The lease is emptied before the await, so a second call, such as the
// one in run after closed_attempt has released it, does nothing.
asio::awaitable<void> AlertMonitor::release_lease(AlertTask& task) {
  if (task.lease.empty() || !feeds_) co_return;
  std::string lease = std::exchange(task.lease, std::string());
  // A cancelled task could not await the release without this reset. It clears the cancel for the
  // whole chain of awaiting coroutines, which is why run_body checks the stop event afterwards and
  // does not rely on the cancel.
  co_await asio::this_coro::reset_cancellation_state();
  try {
    co_await feeds_->release(lease);
  } catch (const std::exception&) {
    // the lease is gone either way
  }
}

// One supervisor pass: reads the wanted alerts from the store and brings the running tasks in line
// with them.
asio::awaitable<void> AlertMonitor::refresh() {
  if (feeds_ == nullptr || !allow_public || stopping_) co_return;
  std::function<Json()> records_call = [this] {
    Json records = Json::array();
    for (MonitorRecord& r : store_.monitor_records()) {
      records.push_back(Json{{"owner", r.owner}, {"alert", r.alert}, {"state", std::move(r.state)}});
    }
    return Json{{"records", std::move(records)}, {"suspended", store_.host_suspended()}};
  };
  const Json answer = co_await blocking(records_call);
  // close may have run while the store was being read; starting tasks now would escape its stop
  // loop.
  if (stopping_) co_return;
  // From here to the end nothing suspends: two passes never start two tasks for one alert.
  const bool suspended = answer["suspended"].get<bool>();
  // Holds pointers into `answer`, which therefore has to stay alive and unchanged to the end of
  // the pass.
  std::map<std::string, const Json*> desired;
  for (const Json& r : answer["records"]) {
    const Json& state = r["state"];
    // An alert with status action-required is not restarted, so a task that ended with a final
    // error stays down until its stored state changes. Anything but a literal true for
    // desiredEnabled counts as off.
    if (suspended || member(state, "desiredEnabled") != Json(true) || member(state, "status") == Json("action-required")) {
      continue;
    }
    desired.emplace(r["alert"].get<std::string>(), &r);
  }
  for (auto& [id, task] : active_) {
    const auto it = desired.find(id);
    bool stop = it == desired.end();
    if (!stop) {
      const Json& state = (*it->second)["state"];
      // A changed revision or generation means the task works on an outdated definition. It is
      // stopped here, and a new task takes over in a later pass.
      stop = member(state, "revision") != task->revision || member(state, "generation") != task->generation;
      if (!stop && member(state, "epoch").is_number_integer()) {
        const std::int64_t stored = state["epoch"].get<std::int64_t>();
        if (task->claiming) {
          // The stored epoch may be the pending claim's own; its answer judges it.
          task->epoch_seen_while_claiming = std::max(stored, task->epoch_seen_while_claiming.value_or(stored));
        } else {
          // Only a higher stored epoch is a rival's, as an equal one is the task's own claim. A
          // task that has no epoch yet is left alone.
          stop = task->epoch && stored > *task->epoch;
        }
      }
    }
    // The test keeps a task that is still winding down from being cancelled again on each pass.
    if (stop && !task->stop->is_set()) {
      task->stop->set();
      task->cancel.emit(asio::cancellation_type::terminal);
    }
  }
  for (const auto& [id, record] : desired) {
    // A stopped task keeps its entry until run has finished its cleanup, so its replacement waits
    // for a later pass and two tasks for one alert do not overlap.
    if (active_.count(id) != 0) continue;
    auto task = std::make_shared<AlertTask>();
    task->owner = (*record)["owner"].get<std::string>();
    task->alert = id;
    task->revision = member((*record)["state"], "revision");
    task->generation = member((*record)["state"], "generation");
    // Entered before the spawn, so the entry exists when run looks for it at its end.
    active_.emplace(id, task);
    asio::co_spawn(loop_, run(task), asio::bind_cancellation_slot(task->cancel.slot(), asio::detached));
  }
}

// Outer frame of a task: runs the body, records a final error, releases the lease and removes the
// entry. The shared pointer keeps the task alive even after it has left active_.
asio::awaitable<void> AlertMonitor::run(std::shared_ptr<AlertTask> task) {
  std::exception_ptr failure;
  try {
    co_await run_body(*task);
  } catch (...) {
    failure = std::current_exception();
  }
  // The cleanup below awaits the store and the feed. A cancel already received would abort those
  // awaits, so it is cleared here, and a later one is kept from throwing.
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  // Only a real failure is stored, not a stop or a cancel. Without a claim object there is no
  // epoch to report under, so a failure of the first read leaves no status.
  if (failure && !is_cancellation(failure) && !task->stop->is_set() && task->claim.is_object()) {
    const std::string text = failure_text(failure);
    try {
      const Json monitor_event_2 = Json{{"kind", "monitor-stopped"}, {"reason", cut_characters(text, REASON_CHARACTERS)}, {"retainedHistory", true}};
      co_await report(*task, "action-required", text, false,
                      monitor_event_2);
    } catch (const std::exception& e) {
      health_error_ = cut_characters(e.what(), HEALTH_ERROR_CHARACTERS);
    }
  }
  task->stop->set();
  co_await release_lease(*task);
  const auto it = active_.find(task->alert);
  // The entry is compared by identity, so a task can remove only itself.
  if (it != active_.end() && it->second == task) active_.erase(it);
  notify();
}

// Reads the definition, claims the alert, resolves the market and then monitors. The stop event is
// tested after each await because blocking does not throw on a cancel.
asio::awaitable<void> AlertMonitor::run_body(AlertTask& task) {
  const std::string owner = task.owner;
  const std::string alert = task.alert;
  std::function<Json()> read_call = [this, owner, alert] { return store_.read(owner, alert); };
  const Json view = co_await blocking(read_call);
  task.definition = view["definition"];
  // A provisional claim built from the stored state. It lets run report a failure under a known
  // epoch when the real claim below does not succeed.
  task.claim = Json{{"epoch", view["epoch"]}, {"revision", view["revision"]}, {"cursor", nullptr}, {"checkpoint", nullptr}};
  if (task.stop->is_set()) throw TaskStopped();
  co_await reclaim(task);
  if (task.stop->is_set()) throw TaskStopped();
  const Json& spec = task.definition["spec"];
  if (!services_.resolver) throw FinalFailure("Public market resolution is unavailable.");
  const std::string kind = member(spec, "market").is_string() ? spec["market"].get<std::string>() : "futures";
  const std::string exchange = spec["exchange"].get<std::string>();
  const std::string symbol = spec["symbol"].get<std::string>();
  const std::string bar = spec["bar"].get<std::string>();
  const market::Market market = co_await services_.resolver(exchange, symbol, bar, kind);
  if (task.stop->is_set()) throw TaskStopped();
  // Live alerts leave here and get no retries from the loop below.
  if (spec_timing(spec) == "live") {
    if (definition_profile(task.definition) == LIVE_OXLE_PROFILE) {
      co_await monitor_oxle(*this, task, market);
    } else {
      co_await monitor_price(*this, task, market);
    }
    co_return;
  }
  // Attempts are numbered from 0 and the one numbered MAX_REPAIR_ROUNDS is the last, so at most
  // MAX_REPAIR_ROUNDS + 1 are made.
  for (int attempt = 0;; ++attempt) {
    std::exception_ptr failure;
    try {
      co_await closed_attempt(task, market, attempt);
    } catch (...) {
      failure = std::current_exception();
    }
    // The stop test comes first, so whatever failed during a stop is not reported as an error.
    if (!failure || task.stop->is_set()) co_return;
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    const std::string text = failure_text(failure);
    if (!retryable_failure(failure) || attempt >= MAX_REPAIR_ROUNDS || has_marker(text)) std::rethrow_exception(failure);
    // The exception is thrown again just to learn its type: waiting for the exchange to publish a
    // candle is shown as warming-up and not as a lost connection.
    bool finality = false;
    try {
      std::rethrow_exception(failure);
    } catch (const AlertFinalityPending&) {
      finality = true;
    } catch (...) {
    }
    const Json monitor_event_3 = Json{{"kind", finality ? "finality-wait" : "feed-interruption"},
                         {"reason", cut_characters(text, REASON_CHARACTERS)},
                         {"afterCandleMs", task.after_candle}};
    co_await report(task, finality ? "warming-up" : "reconnecting", text, false,
                    monitor_event_3);
    // A finality wait lasts the fixed publication grace, scaled to milliseconds before the cast so
    // that a fraction of a second is kept. Other failures back off by 1, 2 and 4 seconds and then
    // stay at 4.
    const auto pause = finality ? std::chrono::milliseconds(static_cast<std::int64_t>(PUBLICATION_GRACE_SECONDS * 1000))
                                : std::chrono::milliseconds(std::min(1 << attempt, 4) * 1000);
    co_await services_.clock->sleep(pause);
  }
}

// One full cycle for a closed-candle alert. It returns normally only when the stop event ends the
// loop; every other end is an exception, rethrown after the lease is released.
asio::awaitable<void> AlertMonitor::closed_attempt(AlertTask& task, const market::Market& market, int attempt) {
  std::exception_ptr failure;
  try {
    // The first attempt uses the claim made by run_body; a repeated one claims again, so it works
    // with the current epoch and cursor.
    if (attempt > 0) co_await reclaim(task);
    // Taken before subscribing, so the observer and the history seed meet at the same moment and a
    // candle that closes during the seeding is not lost.
    const std::int64_t boundary = now_ms();
    if (attempt > 0) {
      const Json monitor_event_4 = Json{{"kind", "interruption"}, {"resumedAtMs", boundary}, {"notificationsReplayed", false}};
      co_await report(task, "reconnecting", nullptr, false,
                      monitor_event_4);
    }
    AlertQueue queue;
    {
      std::exception_ptr subscribe_failure;
      try {
        task.lease = co_await feeds_->subscribe_service(market);
        // The observer is registered before the seed, so candles closed during the download wait
        // in the queue.
        queue = feeds_->observe_closed(task.lease, boundary);
      } catch (...) {
        subscribe_failure = std::current_exception();
      }
      if (subscribe_failure) {
        if (is_cancellation(subscribe_failure)) std::rethrow_exception(subscribe_failure);
        // Keeps the text but changes the class, which stops run_body from retrying. A cancel was
        // passed on unchanged above.
        throw FinalFailure(failure_text(subscribe_failure));
      }
    }
    co_await report(task, "warming-up");
    Seeded seeded = co_await seed(task, market, boundary);
    Json rows = std::move(seeded.rows);
    const Json spec = seeded.spec;
    bool ready = seeded.ready;
    const std::int64_t interval = market.interval();
    const Json description = market.description();
    bool connected = member(feeds_->read(task.lease), "status") == Json("live");
    co_await report(task, ready && connected ? "monitoring" : "warming-up", nullptr, connected);
    // How long the feed may stay out of order. A live status or a committed candle moves the
    // deadline forward, and the monotonic clock keeps it independent of changes to the host's
    // time.
    auto deadline = services_.clock->monotonic() + FEED_DEADLINE;
    while (!task.stop->is_set()) {
      const std::int64_t before = now_ms();
      const std::optional<Json> event = co_await next_event(*queue, EVENT_WAIT);
      const std::int64_t after = now_ms();
      // Host time is read on both sides of the wait and compared in both directions, so a
      // suspended host and a clock set backwards are both noticed. The attempt then ends and the
      // next one rebuilds from history.
      if (after - before > CLOCK_GAP_MS || before - after > CLOCK_GAP_MS) fail(CLOCK_GAP);
      if (!event) {
        const Json feed = feeds_->read(task.lease);
        // A quiet interval is normal: without events the feed's own status decides whether the
        // connection still holds.
        if (member(feed, "status") == Json("live")) {
          deadline = services_.clock->monotonic() + FEED_DEADLINE;
          if (!connected) {
            connected = true;
            co_await report(task, ready ? "monitoring" : "warming-up", nullptr, true);
          }
          continue;
        }
        if (connected) {
          connected = false;
          const Json monitor_event_5 = Json{{"kind", "connection-interruption"}, {"transportStatus", member(feed, "status")}};
          co_await report(task, "reconnecting", nullptr, false,
                          monitor_event_5);
        }
        // A lost connection is tolerated until the deadline; the feed may recover by itself before
        // that.
        if (services_.clock->monotonic() < deadline) continue;
        fail(FEED_INTERRUPTED);
      }
      // A gap means events were lost, so the loop cannot go on from its rows. The next attempt
      // fills the hole from history; the reason only selects the text.
      if (member(*event, "kind") == Json("gap")) {
        fail(member(*event, "reason") == Json("public-observer-overflow") ? OBSERVER_OVERFLOW : CONNECTION_INTERRUPTED);
      }
      const Json& source = member(*event, "source");
      if ((source != Json("public-websocket-candle-final") && source != Json("public-observed-interval-rest-confirmed")) ||
          !same_market(description, member(*event, "market"))) {
        fail(FOREIGN_SOURCE);
      }
      const Json& candle = (*event)["candle"];
      const std::int64_t time = candle["time"].get<std::int64_t>();
      // Candles already closed at the boundary belong to the seed. With interval 60000 and
      // boundary 125000, the candle opened at 60000 closed at 120000 and is skipped, while the one
      // opened at 120000 closes at 180000 and is evaluated.
      if (time + interval <= boundary) continue;
      const std::int64_t newest = rows.back()["time"].get<std::int64_t>();
      // A repeat of a known candle is dropped if its identity is the same. A different identity
      // means committed data has changed, which ends the task. The search runs from the back
      // because repeats are usually recent.
      if (time <= newest) {
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
          if ((*it)["time"].get<std::int64_t>() != time) continue;
          if (candle_identity(*it) != candle_identity(candle)) fail(CORRECTED);
          break;
        }
        continue;
      }
      // Rows must stay contiguous. After 120000 with interval 60000 only 180000 is accepted; a
      // candle at 240000 ends the attempt so that the next seed can fetch the one between.
      if (time != newest + interval) fail(MISSING_INTERVALS);
      // Also asks the store whether this claim still holds, before a calculation is spent on the
      // candle.
      if (!co_await report(task, ready ? "monitoring" : "warming-up", nullptr, true)) fail(OBSOLETE_EVALUATOR);
      rows.push_back(candle);
      if (static_cast<std::int64_t>(rows.size()) > MAX_PREFIX_ROWS) fail(ROW_BOUND);
      // The whole prefix is evaluated again for every candle, not just the new row, which is why
      // its length is bounded above.
      const Json evaluation_request = Json{{"spec", spec}, {"rows", rows}, {"timeframeMs", interval}};
      const Json result = co_await calculate(evaluation_request, task);
      co_await commit(task, market, candle, result, false, member(*event, "observedAt").get<std::int64_t>(), *event);
      ready = result["ready"] == Json(true);
      connected = true;
      deadline = services_.clock->monotonic() + FEED_DEADLINE;
      // Moved forward after the commit only, so an interruption event names the last candle that
      // was really evaluated.
      task.after_candle = time;
      co_await report(task, ready ? "monitoring" : "warming-up", ready ? Json(nullptr) : Json(WAITING_DEPENDENCIES),
                      true);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike, since the next attempt subscribes anew.
  co_await release_lease(task);
  if (failure) std::rethrow_exception(failure);
}

// Completes the retained history up to the boundary and returns it. Unless `seed_only` is set, it
// also evaluates the rows and commits the result as the baseline; with it, the rows come back with
// ready set to false and nothing is calculated.
asio::awaitable<AlertMonitor::Seeded> AlertMonitor::seed(AlertTask& task, const market::Market& market,
                                                         std::int64_t boundary, bool seed_only,
                                                         std::int64_t prefix_bound) {
  const std::string owner = task.owner;
  const std::string alert = task.alert;
  const Json revision = task.claim["revision"];
  const Json spec = task.definition["spec"];
  const std::function<Json()> retained_rows = [this, owner, alert, revision] { return store_.history_rows(owner, alert, revision); };
  Json retained = co_await blocking(retained_rows);
  const std::int64_t interval = market.interval();
  // End of the last interval that is complete at the boundary: 125000 with interval 60000 gives
  // 120000, so the newest wanted candle opens at 60000.
  const std::int64_t end = market::download::floor_div(boundary, interval) * interval;
  std::int64_t start = 0;
  if (retained.empty()) {
    std::function<Json()> warmup_call = [spec, end, interval] {
      return Json(minimum_candles(spec, end - MIN_WARMUP_ROWS * interval, interval));
    };
    const Json needed = co_await blocking(warmup_call);
    // With a need of 300 candles, two are added and 302 are loaded, unless MIN_WARMUP_ROWS is
    // higher.
    const std::int64_t count = std::max<std::int64_t>(MIN_WARMUP_ROWS, needed.get<std::int64_t>() + 2);
    // For `seed_only` one row is kept free below the bound, here and in the check of retained
    // history below.
    if (count + (seed_only ? 1 : 0) > prefix_bound) fail(WARMUP_BOUND);
    if (count > MAX_WARMUP_ROWS) fail(WARMUP_ROWS);
    // Clamped so that a long warmup on a large interval does not reach before time 0.
    start = std::max<std::int64_t>(0, end - count * interval);
  } else {
    start = retained.back()["time"].get<std::int64_t>() + interval;
  }
  // The gap check covers the whole retained prefix from its first row, not just the newly fetched
  // part.
  const std::int64_t required_start = retained.empty() ? start : retained.front()["time"].get<std::int64_t>();
  std::exception_ptr held;
  if (start < end) {
    if (!retained.empty() && (end - required_start) / interval + (seed_only ? 1 : 0) > prefix_bound) {
      fail("Alert reconstruction history exceeds its " + std::to_string(prefix_bound) +
           "-bar resource bound; original history retained.");
    }
    try {
      co_await history(task, market, start, end);
    } catch (const InvalidInputError&) {
      held = std::current_exception();
    }
  }
  // The download writes its pages to the store and not to this variable, so the rows are read
  // again.
  retained = co_await blocking(retained_rows);
  if (retained.empty() && held) std::rethrow_exception(held);
  if (!retained.empty()) {
    Json gaps = history_index_gaps(retained, required_start, end, interval);
    if (!gaps.empty()) {
      std::int64_t requests = 0;
      std::int64_t source = 0;
      const Json reference = Json::array({retained.front()});
      for (const Json& gap : gaps) {
        const std::int64_t a = gap[0].get<std::int64_t>();
        const std::int64_t b = gap[1].get<std::int64_t>();
        // Request and source budgets are shared by all gaps. Once one is used up, or a single gap
        // is too wide, the rest stay open and are judged after the loop.
        if (requests >= REPAIR_REQUESTS || source >= MAX_WARMUP_ROWS || (b - a) / interval > MAX_WARMUP_ROWS) break;
        if (!services_.repair) break;
        auto stop = task.stop;
        AlertRepairCall call{market,
                             reference,
                             services_.history_directory,
                             a,
                             b,
                             [stop] {
                               if (stop->is_set()) fail(REPAIR_CANCELLED);
                             },
                             REPAIR_REQUESTS - requests,
                             MAX_WARMUP_ROWS - source};
        const Json repaired = co_await services_.repair(std::move(call));
        // A missing or non-integer count is taken as 0.
        requests += member(repaired, "requests").is_number_integer() ? repaired["requests"].get<std::int64_t>() : 0;
        source += member(repaired, "sourceWork").is_number_integer() ? repaired["sourceWork"].get<std::int64_t>() : 0;
        const Json& candles = member(repaired, "candles");
        if (candles.is_array() && !candles.empty()) {
          const Json epoch = task.claim["epoch"];
          std::function<Json()> retain_call = [this, owner, alert, revision, epoch, candles] {
            store_.retain_history(owner, alert, revision, epoch, candles);
            return Json();
          };
          co_await blocking(retain_call);
        }
      }
      retained = co_await blocking(retained_rows);
      // The stored rows decide whether the repair worked, not what the repair reported.
      const Json remaining = history_index_gaps(retained, required_start, end, interval);
      const Json monitor_event_7 = Json{{"kind", "history-repair"},
                           {"requestedStartMs", required_start},
                           {"requestedEndMs", end},
                           {"requests", requests},
                           {"sourceWork", source},
                           {"remainingGaps", remaining.size()}};
      co_await report(task, "warming-up", nullptr, false,
                      monitor_event_7);
      const std::int64_t now = now_ms();
      // If just the newest candle is missing and its close is recent, the exchange may not have
      // published it yet. With end 120000, interval 60000 and now 125400, the only gap is [60000,
      // 120000] and 5400 ms have passed; within FINALITY_WINDOW_MS that becomes a wait and not a
      // failed repair.
      if (remaining.size() == 1 && remaining[0] == Json::array({end - interval, end}) && now - end >= 0 &&
          now - end <= FINALITY_WINDOW_MS) {
        throw AlertFinalityPending(std::string(FINALITY));
      }
      if (!remaining.empty()) fail(REPAIR_INCOMPLETE);
    }
  }
  // The last row must end exactly at `end`, or the first live candle would not follow on from it.
  if (retained.empty() || retained.back()["time"].get<std::int64_t>() + interval != end) fail(BASELINE_UNAVAILABLE);
  task.after_candle = retained.back()["time"];
  if (seed_only) co_return Seeded{std::move(retained), spec, false};
  const Json evaluation_request = Json{{"spec", spec}, {"rows", retained}, {"timeframeMs", interval}};
  const Json result = co_await calculate(evaluation_request, task);
  const Json& cursor = member(task.claim, "cursor");
  // If the claim's cursor stands on the same candle, the rebuilt condition must give the value
  // stored there. A difference stops the attempt before the baseline is committed over it.
  if (cursor.is_object() && cursor["candleOpenTimeMs"] == retained.back()["time"] &&
      member(cursor, "value") != member(result, "value")) {
    fail(RECONSTRUCTION_DIFFERS);
  }
  co_await commit(task, market, retained.back(), result, true, boundary, nullptr);
  const bool ready = result["ready"] == Json(true);
  co_return Seeded{std::move(retained), spec, ready};
}

// Downloads a range page by page. Each page is stored as it arrives, so a stop or failure halfway
// keeps the pages already written.
asio::awaitable<void> AlertMonitor::history(AlertTask& task, const market::Market& market, std::int64_t start,
                                            std::int64_t end) {
  if (!services_.acquire) fail("Public history acquisition is unavailable.");
  auto stop = task.stop;
  const auto check = [stop] {
    // Thrown inside the acquisition, because a stop event alone would not interrupt a download.
    if (stop->is_set()) fail(ACQUISITION_CANCELLED);
  };
  Json request{{"exchange", market.exchange}, {"symbol", market.symbol}, {"market", market.trading_type},
               {"bar", market.bar},           {"start", start},         {"end", end},
               {"stale_after_ms", 0},         {"gaps", "error"},        {"max_rows", MAX_PREFIX_ROWS},
               {"now", now_ms()}};
  const std::string owner = task.owner;
  const std::string alert = task.alert;
  const Json revision = task.claim["revision"];
  const Json epoch = task.claim["epoch"];
  const std::function<void()> checker = check;
  const std::function<asio::awaitable<void>(const Json&)> on_page =
      [this, check, owner, alert, revision, epoch](const Json& rows) -> asio::awaitable<void> {
    check();
    if (rows.empty()) co_return;
    // The page is copied into the call, since the call runs on a pool thread while `rows` belongs
    // to the downloader.
    const std::function<Json()> page_call = [this, owner, alert, revision, epoch, page = rows] {
      store_.retain_history(owner, alert, revision, epoch, page);
      return Json();
    };
    co_await blocking(page_call);
  };
  co_await services_.acquire(std::move(request), checker, on_page);
}

// Builds the sample for one closed candle and stores it with its checkpoint and the candle itself
// in a single store call, under the revision and epoch of the claim.
asio::awaitable<Json> AlertMonitor::commit(AlertTask& task, const market::Market& market, const Json& candle,
                                           const Json& result, bool baseline, std::int64_t observed_at,
                                           const Json& event) {
  const std::int64_t time = candle["time"].get<std::int64_t>();
  market::ReceiptOptions options;
  options.exchange = market.exchange;
  options.symbol = market.symbol;
  options.bar = market.bar;
  options.trading_type = market.trading_type;
  options.now = now_ms();
  Json observation{{"version", 1}};
  // A baseline has no feed event behind it, so its observation is a fixed description. A live
  // candle takes over just the listed fields that its event contains.
  if (baseline) {
    observation["kind"] = "history-baseline";
    observation["source"] = "same-exchange-history";
  } else {
    for (const char* key : {"kind", "source", "market", "observedAt", "liveObservation"}) {
      if (event.is_object() && event.contains(key)) observation[key] = event[key];
    }
  }
  Json sample{{"candleOpenTimeMs", time},
              {"candleCloseTimeMs", time + market.interval()},
              {"observedAtMs", observed_at},
              {"candleSha256", candle_identity(candle)},
              {"value", member(result, "value")},
              {"final", true},
              {"complete", true},
              {"qualityReceipt", market::quality_receipt(Json::array({candle}), options)},
              {"observationReceipt", std::move(observation)}};
  const Json checkpoint{{"rows", member(result, "rows")},
                        {"dataSha256", member(result, "dataSha256")},
                        {"ready", member(result, "ready")}};
  const std::string owner = task.owner;
  const std::string alert = task.alert;
  const Json revision = task.claim["revision"];
  const Json epoch = task.claim["epoch"];
  const Json history = Json::array({candle});
  std::function<Json()> commit_call = [this, owner, alert, revision, epoch, sample, baseline, checkpoint, history] {
    return store_.commit_sample(owner, alert, revision, epoch, sample, baseline, checkpoint, history, true);
  };
  co_return co_await blocking(commit_call);
}

}  // namespace vexlo::research
