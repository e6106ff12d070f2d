/*
 * Puts the experiment, paper-session and alert services of one application behind HTTP routes. The
 * factory fills a ResearchServices from the application's system services, lets `adjust` change
 * it, and builds a ResearchAPI, whose constructor gives one experiment store to both managers.
 * Handlers copy the owner, path and body values they need into a closure while still on the loop;
 * the closure runs on the blocking pool, and its value or refusal becomes the response. Paper
 * start, resume and pause stay on the loop instead. The closures hold raw pointers, so the
 * application must outlive the ResearchAPI, and the ResearchAPI must outlive the routes it
 * registered.
 */
#include "http/routes/research_routes.h"

#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <string>
#include <utility>

#include "common/errors.h"
#include "contexts/acquisition.h"
#include "foundation/server/task_runner.h"
#include "http/application.h"
#include "http/body_reader.h"
#include "http/router.h"
#include "http/routes/research_support.h"
#include "market/download/market_services.h"
#include "market/live/live_broker.h"
#include "market/repair/history_repair.h"
#include "market/storage/history_storage.h"
#include "research/experiments/contracts.h"
#include "research/experiments/finder.h"
#include "runner/runner.h"

namespace vexlo::http {

namespace asio = boost::asio;
using foundation::ValidatedModel;
using research::Strict;

namespace {

// A research store or manager call on the blocking pool, answered as it returns.
asio::awaitable<Response> research_call(asio::thread_pool& pool, std::function<Json()> work) {
  // With the Research refusals a missing key raised by `work` is answered 400, like an invalid
  // value. Other exceptions, a SQLite error among them, leave this coroutine and reach the
  // router's caller.
  Offloaded out = co_await offload(pool, std::move(work), OffloadRefusals::Research);
  // No value means the call was refused, and `answer` then already holds the finished response.
  if (!out.value) co_return std::move(out.answer);
  co_return json_response(*out.value);
}

// The match is exact, so "Start" is no action word. Whoever adds a word here must also extend the
// branch in the action route, where a word other than "cancel" ends up as a start.
bool experiment_word(const std::string& action) { return action == "start" || action == "resume" || action == "cancel"; }
// Paper sessions have "pause" where experiments have "cancel"; the two lists are not
// interchangeable.
bool paper_word(const std::string& action) { return action == "start" || action == "resume" || action == "pause"; }

// The public side of the application's system services as the acquisition's provider.
class SystemMarketsProvider final : public contexts::ContextProvider {
 public:
  // Keeps a reference only, so the services must outlive the provider. The acquisition below
  // builds one provider for a single call and drops it afterwards.
  explicit SystemMarketsProvider(const SystemServices& services) : services_(services) {}
  asio::awaitable<market::Market> resolve(std::string exchange, std::string symbol, std::string bar,
                                          std::string trading_type) override {
    // The slot may be empty. The test turns that into an UnavailableError, which is raised when
    // the awaitable is awaited, not when `resolve` is called.
    if (!services_.resolve) throw UnavailableError("Public market catalogue is unavailable");
    co_return co_await services_.resolve(std::move(exchange), std::move(symbol), std::move(bar),
                                         std::move(trading_type));
  }
  asio::awaitable<Json> fetch(market::Market m, std::int64_t limit, std::optional<std::int64_t> before) override {
    if (!services_.history_page) throw UnavailableError("No public market history is configured.");
    co_return co_await services_.history_page(std::move(m), static_cast<long long>(limit), before, nullptr);
  }
  // Nothing to release: the services belong to the application, not to this provider.
  asio::awaitable<void> close() override { co_return; }

 private:
  const SystemServices& services_;
};

// The alert monitor's resolution, acquisition and gap repair over the
// application's system services; `app` outlives the monitor.
research::AlertMonitorServices monitor_services(Application& app) {
  // A pointer, so the closures below copy an address into the application instead of the services
  // themselves.
  const SystemServices* services = &app.system_services();
  research::AlertMonitorServices out;
  // Without a configured resolver the slot keeps its default. `acquire` and `repair` are set in
  // either case and report the missing service only when they are called.
  if (services->resolve) out.resolver = services->resolve;
  // The parameters are copied into the coroutine frame, but the captured `services` lives in the
  // closure object, so `out.acquire` must stay alive until the returned awaitable has finished.
  out.acquire = [services](Json request, std::function<void()> check,
                           std::function<asio::awaitable<void>(const Json&)> on_page) -> asio::awaitable<void> {
    // Lives in the coroutine frame; `options.provider` points at it, which holds because
    // acquire_context is awaited before the frame ends.
    SystemMarketsProvider provider(*services);
    contexts::AcquireOptions options;
    options.provider = &provider;
    // The request carries its own clock value, which must be read before `now` is erased further
    // down.
    options.now_ms = request["now"].get<std::int64_t>();
    // The progress arguments are ignored. `check` returns nothing, so throwing is its only way to
    // stop the acquisition.
    options.control = [check](std::string_view, std::int64_t, std::int64_t) { check(); };
    options.on_page = [check, on_page](const market::Market&, const Json& rows) -> asio::awaitable<void> {
      // Runs before the rows are handed on, so a page that arrives after the caller has given up
      // is not delivered.
      check();
      co_await on_page(rows);
    };
    // The time now travels in `options.now_ms`; the request goes on to acquire_context without the
    // extra key.
    request.erase("now");
    co_await contexts::acquire_context(std::move(request), std::move(options));
  };
  asio::thread_pool* workers = &app.blocking_pool();
  // The gap repair's admission and checkpoint budget.
  auto held = std::make_shared<market::HistoryStorage>();
  // The shared pointer is captured, so successive repairs of this monitor use one storage object
  // and draw on the same budget instead of a fresh one per call.
  out.repair = [services, workers, held](research::AlertRepairCall call) -> asio::awaitable<Json> {
    if (!services->history_page) throw UnavailableError("No public market history is configured.");
    market::repair::RepairServices repair;
    repair.fetch = services->history_page;
    // A plain pointer is enough here, since the closure's `held` keeps the storage alive during
    // the repair.
    repair.storage = held.get();
    repair.clock = market::live::system_feed_clock();
    repair.history = market::download::history_read_services();
    repair.workers = workers;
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

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid; the language makes that first construction thread-safe. The create handler indexes the
// three fields without testing for them and relies on their being required here.
const Strict& create_experiment_request() {
  static const Strict model{"CreateExperiment",
                            {research::text("id").require(), research::text("operationId").require(),
                             research::record("definition", research::experiment_spec()).require()}};
  return model;
}

const Strict& create_paper_request() {
  static const Strict model{"CreatePaper",
                            {research::text("id").require(), research::text("operationId").require(),
                             research::record("definition", research::paper_spec()).require()}};
  return model;
}

// Members are initialised in their declared order, so the runner and the store exist before the
// body builds the managers on them. Destruction runs the other way: alerts, paper and experiments
// go before the store and the runner they were given.
ResearchAPI::ResearchAPI(const foundation::RuntimeSettings& settings, asio::any_io_executor loop,
                         asio::thread_pool& blocking, market::live::MarketFeeds* feeds, ResearchServices services)
    : settings_(settings),
      blocking_(blocking),
      runner_(services.runner ? std::move(services.runner)
                              : std::make_shared<runner::Runner>(settings, runner::default_services())),
      store_(settings.state_dir / std::string(research::RESEARCH_FOLDER),
             settings.data_dir / std::string(CONTEXT_FOLDER)) {
  // `store_` and `*runner_` are passed as the members themselves, not as the parameters, because
  // `services.runner` may have been moved from by now.
  experiments_ = std::make_unique<research::ExperimentManager>(store_, *runner_, std::move(services.experiments));
  // Must precede both the move of `services.paper` and the move of `loop` into the AlertAPI. A
  // loop the caller already set is kept.
  if (!services.paper.loop) services.paper.loop = loop;
  paper_ = std::make_unique<research::PaperManager>(store_, feeds, std::move(services.paper));
  std::unique_ptr<research::AlertFeeds> alert_feeds;
  // Without feeds `alert_feeds` stays null and is handed on as null.
  if (feeds != nullptr) alert_feeds = research::market_feed_service(*feeds);
  alerts_ = std::make_unique<AlertAPI>(settings, std::move(loop), blocking, std::move(alert_feeds),
                                       std::move(services.alert_monitor), std::move(services.alert_clock));
}

ResearchAPI::~ResearchAPI() = default;

// The result holds plain pointers into this object and must not be used after it is destroyed.
research::ActionBackend ResearchAPI::backend() {
  research::ActionBackend out;
  out.alerts = &alerts_->store();
  out.store = &store_;
  out.experiments = experiments_.get();
  out.paper = paper_.get();
  return out;
}

// The steps run in sequence with no catch between them: if the experiment store throws, neither
// the paper sessions nor the alerts are recovered.
void ResearchAPI::recover() {
  // A close shut the pool down; recovery in the same process needs a new one.
  if (experiments_->pool_shut_down()) experiments_->renew_pool();
  store_.recover();
  paper_->recover();
  alerts_->store().recover();
}

asio::awaitable<void> ResearchAPI::start() { co_await alerts_->start(); }

asio::awaitable<void> ResearchAPI::close() {
  co_await alerts_->close();
  co_await paper_->stop();
  research::ExperimentManager* experiments = experiments_.get();
  // stop() is a synchronous call, so it is sent to the pool and the loop can go on with other work
  // meanwhile. The pointer holds because close() awaits the call.
  std::function<void()> stop = [experiments] { experiments->stop(); };
  co_await foundation::run_blocking(blocking_, std::move(stop));
}

// The handlers capture plain pointers to the members, not `this`, so no request may be dispatched
// once this object is gone.
void ResearchAPI::include_routes(Router& router) {
  alerts_->include_routes(router);

  asio::thread_pool* pool = &blocking_;
  research::ExperimentStore* store = &store_;
  research::ExperimentManager* experiments = experiments_.get();
  research::PaperManager* paper = paper_.get();
  // Copied into the prepare handler and from there into its closure, so the pool thread never
  // refers to this local.
  const std::filesystem::path data_dir = settings_.data_dir;

  router.add(
      {"GET"}, "/api/research/experiments",
      [pool, store](Request& request) -> asio::awaitable<Response> {
        // The capture initialiser runs on the loop, while the request is at hand. A request
        // without an owner therefore throws here, before any work is queued, and the pool thread
        // never touches `request`.
        std::function<Json()> work = [store, owner = request_owner(request)] { return store->listing(owner); };
        co_return co_await research_call(*pool, std::move(work));
      },
      "api_research_experiments");

  router.add(
      {"POST"}, "/api/research/experiments",
      [pool, store](Request& request) -> asio::awaitable<Response> {
        // The body is read and checked against the model first, so an oversized or invalid one
        // never takes a pool thread. The limit of 2,097,152 bytes is 2 MiB.
        const ValidatedModel b = co_await body(request, create_experiment_request().spec(), RESEARCH_BODY_MAX_BYTES);
        // `v` is const inside this closure, so indexing it cannot add an absent key; the model's
        // required fields have to be there.
        std::function<Json()> work = [store, owner = request_owner(request), v = b.values] {
          return store->create(owner, v["id"], v["operationId"], v["definition"]);
        };
        co_return co_await research_call(*pool, std::move(work));
      },
      "api_research_experiment_create");

  router.add(
      {"POST"}, "/api/research/prepare",
      [pool, store, data_dir](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b =
            co_await body(request, research::prepare_finder_request().spec(), RESEARCH_BODY_MAX_BYTES);
        std::function<Json()> work = [store, data_dir, v = b.values] {
          return research::prepare_finder(*store, data_dir, v);
        };
        co_return co_await research_call(*pool, std::move(work));
      },
      "api_research_prepare");

  // This path has one segment more than the {action} route below, which is why `verify` is not
  // among the action words.
  router.add(
      {"POST"}, "/api/research/experiments/{identity}/verify/{task_id}",
      [pool, experiments](Request& request) -> asio::awaitable<Response> {
        std::function<Json()> work = [experiments, owner = request_owner(request), id = request.path_param("identity"),
                                      task = request.path_param("task_id")] {
          return experiments->verify(owner, id, task);
        };
        co_return co_await research_call(*pool, std::move(work));
      },
      "api_research_experiment_verify");

  router.add(
      {"GET"}, "/api/research/experiments/{identity}",
      [pool, store](Request& request) -> asio::awaitable<Response> {
        std::function<Json()> work = [store, owner = request_owner(request), id = request.path_param("identity")] {
          return store->read(owner, id);
        };
        co_return co_await research_call(*pool, std::move(work));
      },
      "api_research_experiment");

  router.add(
      {"POST"}, "/api/research/experiments/{identity}/{action}",
      [pool, experiments](Request& request) -> asio::awaitable<Response> {
        const std::string action = request.path_param("action");
        // Refused on the loop, before an owner is looked up or a closure is made.
        if (!experiment_word(action)) co_return detail_response(400, EXPERIMENT_ACTION_WORDS);
        std::function<Json()> work = [experiments, owner = request_owner(request), id = request.path_param("identity"),
                                      action] {
          if (action == "cancel") return experiments->cancel(owner, id);
          // Only "start" and "resume" are left at this point: "resume" calls start(owner, id,
          // true) and "start" calls start(owner, id, false).
          return experiments->start(owner, id, action == "resume");
        };
        co_return co_await research_call(*pool, std::move(work));
      },
      "api_research_experiment_action");

  router.add(
      {"GET"}, "/api/research/paper",
      [pool, paper](Request& request) -> asio::awaitable<Response> {
        std::function<Json()> work = [paper, owner = request_owner(request)] { return paper->listing(owner); };
        co_return co_await research_call(*pool, std::move(work));
      },
      "api_research_paper");

  router.add(
      {"POST"}, "/api/research/paper",
      [pool, paper](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel b = co_await body(request, create_paper_request().spec(), RESEARCH_BODY_MAX_BYTES);
        std::function<Json()> work = [paper, owner = request_owner(request), v = b.values] {
          return paper->create(owner, v["id"], v["operationId"], v["definition"]);
        };
        co_return co_await research_call(*pool, std::move(work));
      },
      "api_research_paper_create");

  router.add(
      {"GET"}, "/api/research/paper/{identity}",
      [pool, paper](Request& request) -> asio::awaitable<Response> {
        std::function<Json()> work = [paper, owner = request_owner(request), id = request.path_param("identity")] {
          return paper->read(owner, id);
        };
        co_return co_await research_call(*pool, std::move(work));
      },
      "api_research_paper_read");

  // On the loop: the manager creates or signals the forward task there.
  router.add(
      {"POST"}, "/api/research/paper/{identity}/{action}",
      [paper](Request& request) -> asio::awaitable<Response> {
        const std::string action = request.path_param("action");
        if (!paper_word(action)) co_return detail_response(400, PAPER_ACTION_WORDS);
        const std::string owner = request_owner(request);
        const Json id = request.path_param("identity");
        // Filled by the handlers below and answered after the try block, so `view` is only turned
        // into a response when nothing was refused.
        std::optional<Response> refused;
        Json view;
        // This route does not go through `offload`, so it maps the two common refusals to 400
        // itself. A missing key, which `offload` would also answer for research calls, is not
        // caught here.
        try {
          if (action == "pause") {
            view = paper->pause(owner, id);
          } else {
            // Both "start" and "resume" arrive here. Unlike the experiment manager, the paper
            // manager is not told which of the two was asked.
            view = co_await paper->start(owner, id);
          }
        } catch (const InvalidInputError& e) {  // script errors too
          refused = detail_response(400, e.what());
        } catch (const TypeMismatchError& e) {
          refused = detail_response(400, e.what());
        }
        if (refused) co_return std::move(*refused);
        co_return json_response(view);
      },
      "api_research_paper_action");
}

std::function<std::unique_ptr<ResearchApi>(Application&)> research_api_factory(
    std::function<void(Application&, ResearchServices&)> adjust) {
  // The returned function owns `adjust` and does not move it out, so it can build the services of
  // more than one application.
  return [adjust = std::move(adjust)](Application& app) -> std::unique_ptr<ResearchApi> {
    ResearchServices services;
    // These closures point into `app`, which ties the lifetime of the services to it.
    services.alert_monitor = monitor_services(app);
    const SystemServices* system = &app.system_services();
    if (system->resolve) services.paper.resolver = system->resolve;
    // Runs after the defaults, so it can replace them, and before the runner test, so a runner it
    // supplies is used and no default one is built.
    if (adjust) adjust(app, services);
    // Experiments prepare native sources through the application's public side.
    if (!services.runner) {
      services.runner = std::make_shared<runner::Runner>(
          app.settings(),
          runner::default_services({.provider = system->public_markets, .storage = app.history_storage()}));
    }
    // The address of the live feeds is never null, so services built by this factory have alert
    // feeds; a null `feeds` can only come from constructing a ResearchAPI directly.
    return std::make_unique<ResearchAPI>(app.settings(), app.loop(), app.blocking_pool(), &app.live_market(),
                                         std::move(services));
  };
}

}  // namespace vexlo::http
