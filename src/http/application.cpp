/*
 * Builds the server's services, assembles the route table over them and runs both for as long as
 * the server lives. The constructor creates the services in dependency order, then registers the
 * routes and collects the start and stop steps. serve runs the start steps, lets HttpServer pass
 * requests through the layers to the router, and runs the stop steps once the server ends.
 * Failures on the way become responses through ErrorAnswers. Blocking work shares one thread pool,
 * while stop requests are posted to the loop, which is where the stop flag is changed.
 */
#include "http/application.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/errors.h"
#include "common/heap_release.h"
#include "common/redaction.h"
#include "foundation/server/job_manager.h"
#include "foundation/server/session_tickets.h"
#include "foundation/server/state_db.h"
#include "foundation/server/task_runner.h"
#include "foundation/server/update_fence.h"
#include "http/auth_layer.h"
#include "http/errors.h"
#include "http/front_end.h"
#include "http/router.h"
#include "http/routes/run_routes.h"
#include "http/routes/system_routes.h"
#include "http/server.h"
#include "http/sign_in.h"
#include "http/update_check.h"
#include "market/backfill/managed_backfills.h"
#include "market/candle_store.h"
#include "market/download/download_jobs.h"
#include "market/download/history_services.h"
#include "market/download/market_services.h"
#include "market/download/venue_fetchers.h"
#include "market/live/live_catalog.h"
#include "market/storage/history_storage.h"
#include "oxle/check/documentation.h"
#include "oxle/context_store.h"
#include "runner/runner.h"
#include "worker/host/host.h"
#include "worker/studies/inline_evaluations.h"
#include "worker/studies/study_jobs.h"

namespace vexlo::http {

namespace asio = boost::asio;

namespace {

// Called from the constructor on a half-built application: the log, the system services and the
// history storage must already be set.
std::unique_ptr<market::download::DownloadJobs> default_downloads(Application& app) {
  namespace download = market::download;
  download::DownloadJobsOptions options = download::download_jobs_options(
      app.settings().data_dir, app.system_services().venue_fetchers, download::quality_receipts());
  // Range jobs (the live backfills) read the public market side's pages and
  // take their storage through the admission.
  download::use_history_storage(options, app.history_storage(), app.system_services().now_ms);
  options.fetch_range_page = app.system_services().range_pages;
  // Without a source of range pages the job object is still built; a range job fails with this
  // error only when it asks for a page.
  if (!options.fetch_range_page) {
    options.fetch_range_page = [](const Json&, int, std::int64_t, std::vector<Json>&) -> std::vector<Json> {
      throw UnavailableError("Public market history is not available in this host.");
    };
  }
  // Starting or resuming a download is refused while a restart lease is held.
  options.admission = [] { (void)foundation::restart_fence().admit(); };
  // Messages are redacted before they reach the log. The log is captured by reference, which holds
  // because log_ is declared before downloads_ and so is destroyed after it.
  options.log_warning = [&log = app.log()](const std::string& message) { log.warning(redact_text(message)); };
  return std::make_unique<download::DownloadJobs>(std::move(options));
}

constexpr std::string_view AGENT_REVIEW_VARIABLE = "VEXLO_AGENT_REVIEW";

// Only the exact text 1 counts: an unset variable, an empty one, "true" or "01" all give false.
// The name is copied into a string because getenv needs a terminating zero, which a string_view
// does not promise.
bool variable_is_one(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

// The review switch alone builds the agent API too, keeping its files apart
// from a shipped installation's.
bool agent_enabled_by_environment() {
  // Either variable is enough. The constructor uses this answer only when the parts leave
  // agent_enabled unset.
  return variable_is_one(AGENT_ENABLED_VARIABLE) || variable_is_one(AGENT_REVIEW_VARIABLE);
}

// SQLite's own text stays in the message: it tells a damaged file from one
// that could not be opened at all.
[[noreturn]] void refuse_state_database(const std::filesystem::path& file, const SQLite::Exception& error) {
  // An extended SQLite code keeps its primary code in the low byte. SQLITE_CORRUPT_VTAB is 267,
  // and 267 & 0xff is 11, SQLITE_CORRUPT, so the variants of a damaged file are recognised too.
  const int primary = error.getErrorCode() & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    throw RuntimeFailure("The state database " + file.string() + " is damaged (" + error.what() +
                         "). Move it aside or restore it from a backup, then start Vexlo again: it creates a new, "
                         "empty state database.");
  }
  throw RuntimeFailure("The state database " + file.string() + " could not be opened (" + error.what() + ").");
}

// Touches no service, so an "ok" says that requests are being answered and nothing about the
// database or the node link.
asio::awaitable<Response> api_system_health(Request&) { co_return json_response(Json{{"status", "ok"}}); }

}  // namespace

// The factories in `parts` receive this object while it is still being built, so each may use only
// the services created above its call. Values are moved out of `parts` along the way; a later step
// must not read what an earlier one has taken. A thread count of 0 is raised to 1, since blocking
// steps need at least one thread to run on.
Application::Application(asio::any_io_executor loop, ApplicationParts parts)
    : loop_(std::move(loop)),
      blocking_(std::make_unique<asio::thread_pool>(std::max<std::size_t>(parts.blocking_threads, 1))),
      token_free_body_deadline_(parts.token_free_body_deadline.value_or(TOKEN_FREE_BODY_DEADLINE)),
      early_connections_(parts.early_connections) {
  // 1-3: logging first, then the settings and the front-end directory.
  log_ = std::make_unique<ServerLog>(std::move(parts.log_sink));
  settings_ = parts.settings ? std::move(*parts.settings) : foundation::get_settings();
  web_dir_ = parts.web_dir ? std::move(*parts.web_dir) : oxle::application_root() / std::string(WEB_DIRECTORY);
  services_ = std::move(parts.services);
  // Only missing services are filled in; what the caller supplied stays. This comes before the
  // downloads are made, because default_downloads reads the fetchers and the clock.
  if (!services_.venue_fetchers)
    services_.venue_fetchers = market::download::venue_fetchers(market::download::MarketServicesOptions{});
  if (!services_.update_checker) services_.update_checker = std::make_shared<UpdateChecker>();
  if (!services_.now_ms) services_.now_ms = [] { return market::wall_clock_ms(); };
  // 4-6: the job manager opens the state database and reads its jobs.
  try {
    jobs_ = std::make_unique<foundation::LocalJobManager>(settings_);
    tasks_ = std::make_unique<foundation::BoundedTaskRunner>(settings_, *blocking_);
    // Borrowed, not owned: the member is a plain pointer that this class never deletes.
    state_db_ = &foundation::get_state_db(settings_);
  } catch (const SQLite::Exception& error) {
    // Does not return, so past this block the jobs, the tasks and the state database are all set.
    refuse_state_database(settings_.state_dir / std::string(foundation::STATE_DATABASE_FILE), error);
  }
  // Temporaries of saves killed before their rename: otherwise only a later
  // save into the same folder clears them, and one that never comes keeps them.
  runner::remove_stale_result_temporaries(settings_.results_dir);
  market::remove_stale_candle_temporaries(settings_.data_dir);
  // 7-8
  if (!parts.node_link) throw RuntimeFailure("The node link is not available in this build.");
  // The link takes the state database by reference, so it can only be made after the block above
  // has succeeded.
  uplink_ = parts.node_link(loop_, settings_, *state_db_);
  if (uplink_->has_credential_vault()) {
    // Without a vault the pointer stays null, and the TokenValidator made further down is given
    // that null.
    local_sessions_ = parts.local_sessions ? parts.local_sessions() : std::make_unique<foundation::LocalSessions>();
  }
  // 9-11
  live_market_ = parts.live_market ? parts.live_market(*this)
                                   : std::make_unique<market::live::MarketFeeds>(
                                         loop_, market::live::system_feed_clock(), market::live::BrokerServices{});
  // Made before the downloads, since default_downloads passes this storage on to them.
  history_storage_ = parts.history_storage ? std::move(parts.history_storage) : std::make_shared<market::HistoryStorage>();
  downloads_ = parts.downloads ? parts.downloads(*this) : default_downloads(*this);
  live_backfills_ = std::make_unique<market::backfill::ManagedBackfills>(
      *downloads_, settings_.data_dir / std::string(BACKFILLS_DIRECTORY));
  // 12: the application itself.
  errors_ = std::make_unique<ErrorAnswers>([this](const std::string& line) { log_->error(line); });
  router_ = std::make_unique<Router>(*blocking_);
  tokens_ = std::make_unique<TokenValidator>(*uplink_, local_sessions_.get(), *state_db_);
  sign_in_ = std::make_unique<SignIn>(SignIn{*tokens_, *blocking_, *log_});
  // 13-15
  if (parts.local_oxle_api) local_oxle_api_ = parts.local_oxle_api(*this);
  if (parts.research_api) research_api_ = parts.research_api(*this);
  // An explicit agent_enabled wins over the environment: false gives no agent API even with
  // VEXLO_AGENT_ENABLED set to 1. Being enabled is not enough either, as a factory must be
  // present, and it may still return null.
  if (parts.agent_enabled.value_or(agent_enabled_by_environment()) && parts.agent_api) {
    agent_api_ = parts.agent_api(*this);
    if (agent_api_) {
      // The research API is made first so that its pointer can be passed here; it is null when the
      // parts have no research factory.
      agent_api_->set_research(research_api_.get());
      agent_api_->add_error_families(*errors_);
    }
  }
  // 16, among the study routes and before the routes that use it.
  // Saved context references of studies resolve in this process, from the
  // data folder's context store.
  const auto merge_saved_contexts = [store = oxle::ContextStore(oxle::ContextStore::default_directory(
                                         settings_.data_dir))](const Json& contexts, const Json& refs) {
    return store.merge_context_refs(contexts, refs);
  };
  if (parts.study_jobs) {
    study_jobs_ = parts.study_jobs(*this);
  } else {
    worker::StudyJobOptions study_options;
    // The callback holds its ContextStore by value. Study jobs and inline evaluations therefore
    // get separate copies, both made for the same default directory.
    study_options.merge_context_refs = merge_saved_contexts;
    study_jobs_ = std::make_unique<worker::StudyJobs>(std::move(study_options));
  }
  worker::InlineServices inline_services;
  // Taken out of `parts`; an absent worker arrives as an empty function.
  inline_services.launch = std::move(parts.inline_worker);
  inline_services.merge_context_refs = merge_saved_contexts;
  inline_evaluations_ = std::make_unique<worker::InlineEvaluations>(std::move(inline_services));
  runner_ = parts.runner ? parts.runner(*this)
                         : std::make_unique<runner::Runner>(
                               settings_, runner::default_services(
                                              {.provider = services_.public_markets, .storage = history_storage_}));

  // Runs after every service exists, because the route sets receive the whole application and may
  // call any accessor.
  include_routes(parts);
  lifespan_ = build_lifespan(lifespan_targets(parts));
}

// join lets work already posted to the pool finish instead of dropping it, so destruction lasts as
// long as the slowest blocking step.
Application::~Application() {
  // Thread routes and blocking steps refer to the services: they end first.
  blocking_->join();
}

// Registration order is the table's order. The optional APIs come first and are skipped when null;
// the front-end fall-back must stay last.
void Application::include_routes(ApplicationParts& parts) {
  Router& router = *router_;
  if (local_oxle_api_) local_oxle_api_->include_routes(router);
  if (research_api_) research_api_->include_routes(router);
  if (agent_api_) agent_api_->include_routes(router);
  const std::map<RouteGroup, std::vector<RouteSet>> defaults{
      {RouteGroup::System, {add_system_routes, add_data_routes}},
      {RouteGroup::BacktestRuns, {add_backtest_run_routes}},
      {RouteGroup::Study, {add_study_routes}},
      {RouteGroup::SweepsAndJobs, {add_sweep_and_job_routes}},
      {RouteGroup::Results, {add_result_routes}},
      {RouteGroup::Live, {add_live_routes}},
      {RouteGroup::ResultDeletion, {add_result_deletion_routes}},
      {RouteGroup::LiveRepair, {add_live_repair_route}},
  };
  // The test is whether the key is present, not whether its list has entries. With
  // routes[RouteGroup::Live] set to an empty vector no live route is added; with the key absent
  // add_live_routes runs.
  const auto group = [&](RouteGroup which) {
    if (const auto it = parts.routes.find(which); it != parts.routes.end()) {
      for (const RouteSet& set : it->second) set(router, *this);
    } else if (const auto fallback = defaults.find(which); fallback != defaults.end()) {
      for (const RouteSet& set : fallback->second) set(router, *this);
    }
  };
  add_sign_in_routes(router, *sign_in_);
  router.add({"GET"}, std::string(HEALTH_PATH), api_system_health, "api_system_health");
  // LiveRepair is missing from this list on purpose: it is added separately, after the static
  // mount.
  for (RouteGroup which : {RouteGroup::System, RouteGroup::BacktestRuns, RouteGroup::Study, RouteGroup::SweepsAndJobs,
                           RouteGroup::Results, RouteGroup::Live, RouteGroup::ResultDeletion}) {
    group(which);
  }
  add_static_mount(router, web_dir_);
  group(RouteGroup::LiveRepair);
  add_spa_fallback(router, web_dir_);
}

// Wraps service calls as lifespan steps. Those that may block go to the pool so that the loop
// stays free; the coroutine ones are awaited directly. Steps of an optional API stay unset when it
// was not built. The closures keep `this` or raw service pointers, so the application must outlive
// them.
LifespanTargets Application::lifespan_targets(ApplicationParts& parts) {
  asio::thread_pool& pool = *blocking_;
  LifespanTargets t;
  t.resume_workers = on_loop(parts.resume_workers ? parts.resume_workers : [] { worker::resume_workers(); });
  t.start_uplink = [this]() -> asio::awaitable<void> { co_await uplink_->start(); };
  t.recover_downloads = on_worker_thread(pool, [this] { downloads_->recover(); });
  if (ResearchApi* research = research_api_.get()) {
    t.recover_research = on_worker_thread(pool, [research] { research->recover(); });
    t.start_research = [research]() -> asio::awaitable<void> { co_await research->start(); };
    t.close_research = [research]() -> asio::awaitable<void> { co_await research->close(); };
  }
  t.stop_downloads = on_worker_thread(pool, [this] { downloads_->stop(); });
  if (AgentApi* agent = agent_api_.get()) {
    t.close_agent_providers = [agent]() -> asio::awaitable<void> {
      // Asked when the step runs, not while it is being built: create_agent_app attaches the
      // provider routes only after the constructor has finished.
      if (agent->has_providers()) co_await agent->close_providers();
    };
    t.close_agent_service = on_worker_thread(pool, [agent] { agent->close_service(); });
  }
  t.stop_workers = on_worker_thread(pool, parts.stop_workers ? parts.stop_workers : [] { worker::stop_workers(); });
  t.stop_jobs = on_worker_thread(pool, [this] { jobs_->stop(); });
  t.stop_study_jobs = on_loop([this] { study_jobs_->stop(); });
  // A supplied hook is already a coroutine and is used as it is, whereas the default is a blocking
  // call and needs the pool.
  t.stop_inline_evaluations = parts.stop_inline_evaluations
                                  ? parts.stop_inline_evaluations
                                  : on_worker_thread(pool, [this] { inline_evaluations_->stop(); });
  if (LocalOxleApi* local = local_oxle_api_.get()) {
    t.close_acquisition = [local]() -> asio::awaitable<void> { co_await local->close_acquisition(); };
  }
  t.stop_live_market = [this]() -> asio::awaitable<void> { co_await live_market_->stop(); };
  t.stop_live_backfills = on_worker_thread(pool, [this] { live_backfills_->stop(); });
  t.stop_uplink = [this]() -> asio::awaitable<void> { co_await uplink_->stop(); };
  return t;
}

bool Application::validate_token(std::string_view token) { return tokens_->validate_token(token); }

void Application::add_layer(Layer layer) { outer_layers_.push_back(std::move(layer)); }

Handler Application::handler() {
  // A route's exception is turned into a response here, inside the layers, so compression and the
  // auth layer handle it like any other answer.
  Handler routing = [this](Request& request) -> asio::awaitable<Response> {
    std::exception_ptr failure;
    try {
      co_return co_await router_->dispatch(request);
    } catch (...) {
      failure = std::current_exception();
    }
    co_return errors_->answer(failure);
  };
  // Listed from the innermost outwards. With outer layers A and then B added, a request passes B,
  // A, auth, compression and then routing. The list is read at this call, so a layer added
  // afterwards is not part of the handler already returned.
  std::vector<Layer> layers{compression_layer(), auth_middleware(*tokens_, agent_api_ != nullptr)};
  layers.insert(layers.end(), outer_layers_.begin(), outer_layers_.end());
  return wrap(std::move(routing), layers);
}

bool reads_body_without_token(std::string_view path) {
  // The update gate must match exactly, while agent tools match by prefix. serve uses this test
  // for both the body deadline and the early connection bound, so a path added here gets both.
  return is_token_free(path) || path == foundation::UPDATE_GATE_PATH || path.starts_with(AGENT_TOOLS_PREFIX);
}

std::chrono::milliseconds request_body_deadline(const RequestHead& head, std::chrono::milliseconds token_free) {
  return reads_body_without_token(head.path) ? token_free : BODY_DEADLINE;
}

// Everything after the start step relies on the services running. If start throws, the exception
// leaves from here before a server exists.
asio::awaitable<bool> Application::serve(ServeOptions options) {
  grace_ = options.grace;
  co_await lifespan_.start();

  ServerOptions server_options;
  server_options.on_failure = [this](std::exception_ptr failure) { return errors_->answer(failure); };
  server_options.websocket = [this](Request& request) { return router_->websocket(request); };
  // The bodies read before any token is checked get the short deadline.
  server_options.body_deadline = [token_free = token_free_body_deadline_](const RequestHead& head) {
    return request_body_deadline(head, token_free);
  };
  // And they are bounded, so that a crowd of them leaves room for the rest.
  server_options.early_body = [](const RequestHead& head) { return reads_body_without_token(head.path); };
  server_options.early_connections = early_connections_;
  // Posted to the pool so that releasing memory does not hold up the loop.
  server_options.release_heap = [&pool = *blocking_] { asio::post(pool, [] { release_free_heap(); }); };
  server_options.log_failure = [this](const std::string& line) { log_->error(line); };
  server_options.upgrade_refusal = upgrade_refusal_;
  // The layers and the upgrade refusal are read at this point, so both have to be set before serve
  // gets here.
  server_ = std::make_unique<HttpServer>(loop_, handler(), std::move(server_options));
  std::uint16_t port = 0;
  std::exception_ptr listen_failure;
  try {
    // Both calls return the port in use. The log line and on_listening take that value, since
    // options.port may be 0.
    port = options.socket_fd ? server_->adopt(*options.socket_fd) : server_->listen(options.host, options.port);
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block, and the services have
    // to be stopped before the error goes on.
    listen_failure = std::current_exception();
  }
  if (listen_failure) {
    // Started but never served: the services still stop in order.
    co_await lifespan_.stop(*log_);
    // The caller gets the listen error; whether every stop step completed is not reported on this
    // path.
    std::rethrow_exception(listen_failure);
  }
  std::optional<asio::signal_set> signals;
  if (options.handle_signals) {
    signals.emplace(loop_, SIGINT, SIGTERM);
    // Waits for one signal only, so a second one does not call request_stop again. The cancel
    // after run ends the wait with an error code, which the check ignores, so a normal end is not
    // taken for a signal.
    signals->async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) request_stop();
    });
  }
  // A stop requested during the start steps found no server and only set the flag; it is carried
  // out here.
  if (stop_requested_) server_->stop(grace_);
  log_->info("Serving on http://" + options.host + ":" + std::to_string(port));
  if (options.on_listening) options.on_listening(port);
  co_await server_->run();
  if (signals) signals->cancel();
  // Reached once run has returned, so the services are stopped after serving has ended.
  co_return co_await lifespan_.stop(*log_);
}

// Posting brings callers from other threads onto the loop, where the flag, the callbacks and the
// server are handled without a lock. The callbacks run on the first request only, while a repeated
// request still calls the server's stop again.
void Application::request_stop() {
  asio::post(loop_, [this] {
    if (!stop_requested_) {
      for (const auto& call : stopping_) call();
    }
    stop_requested_ = true;
    // Before serve has made the server there is nothing to stop, and the flag set above keeps the
    // request for it.
    if (server_) server_->stop(grace_);
  });
}

// The list has no lock and is read on the loop, so add to it before serving or from the loop. A
// call added after the first stop request never runs.
void Application::on_stopping(std::function<void()> call) { stopping_.push_back(std::move(call)); }

void end_server_child(int status) noexcept {
  // Must come before _Exit, which runs no exit handlers or destructors and need not write out
  // buffered output. The null argument flushes every open C output stream.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vexlo::http
