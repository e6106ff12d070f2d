#pragma once
// The server module: the HTTP application of the server child. One object
// builds the process-wide services (the module singletons) in their fixed
// order once the environment is set, never at static initialisation:
//
//    1 log        2 SETTINGS     3 WEB_DIR       4 JOBS          5 TASKS
//    6 STATE_DB   7 UPLINK       8 LOCAL_SESSIONS (with a credential vault only)
//    9 LIVE_MARKET  10 DOWNLOADS  11 LIVE_BACKFILLS  12 app (routes and layers)
//   13 LOCAL_OXLE_API  14 RESEARCH_API  15 AGENT_API (when enabled)  16 STUDY_JOBS
//
// It assembles the route table in the order of the application's table (the
// route sets of later parts go into named groups), adds compression and then
// AuthMiddleware, and runs the lifespan around serving. Services not built
// yet are slots: their factories come with ApplicationParts.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/application_files.h"
#include "common/json.h"
#include "foundation/settings.h"
#include "http/layers.h"
#include "http/lifespan.h"
#include "http/node_link.h"
#include "http/server.h"
#include "http/server_log.h"
#include "http/slots.h"
#include "http/system_services.h"

namespace boost::asio {
class thread_pool;
}

namespace vexlo::foundation {
class BoundedTaskRunner;
class LocalJobManager;
class LocalSessions;
class StateDB;
}  // namespace vexlo::foundation

namespace vexlo::market {
class HistoryStorage;
}
namespace vexlo::market::live {
class MarketFeeds;
}
namespace vexlo::market::download {
class DownloadJobs;
}
namespace vexlo::market::backfill {
class ManagedBackfills;
}
namespace vexlo::worker {
class InlineEvaluations;
class StudyJobs;
struct InlineRun;
}
namespace vexlo::runner {
class Runner;
}

namespace vexlo::http {

class ErrorAnswers;
class HttpServer;
class Router;
struct SignIn;
class TokenValidator;

// The framework's worker threads: thread routes and the blocking steps of
// loop routes. More than TASKS' permits, so bounded runs never starve them.
inline constexpr std::size_t BLOCKING_POOL_THREADS = 16;
inline constexpr std::string_view AGENT_ENABLED_VARIABLE = "VEXLO_AGENT_ENABLED";
inline constexpr std::string_view WEB_DIRECTORY = application_files::WEB_DIRECTORY;
inline constexpr std::string_view DOWNLOADS_DIRECTORY = ".downloads";
inline constexpr std::string_view BACKFILLS_DIRECTORY = "backfills";
inline constexpr std::string_view HEALTH_PATH = "/api/system/health";

// Where a route set of the other route parts sits in the table, in order.
// The module's own routes come before (sign-in), inside (the health route,
// first of System) and after them (the static mount before LiveRepair, the
// front-end fall-back last).
enum class RouteGroup {
  System,          // /api/exchanges ... /api/data/fill
  BacktestRuns,    // /api/backtest/run, /api/backtest/chart ...
  Study,           // /api/oxle/study/jobs ... /api/oxle/parse
  SweepsAndJobs,   // /api/backtest/sweep ... /api/jobs/{job_id}/stream
  Results,         // /api/results ... /api/research/market
  Live,            // /api/live/catalogue ... /api/live/backfill/{key}/file
  ResultDeletion,  // DELETE /api/results/{filename}, DELETE /api/results
  LiveRepair,      // POST /api/live/repair
};

class Application;
using RouteSet = std::function<void(Router& router, Application& app)>;

struct ApplicationParts {
  std::optional<foundation::RuntimeSettings> settings;  // default: get_settings()
  std::optional<std::filesystem::path> web_dir;          // default: <application root>/web
  ServerLog::Sink log_sink;                              // default: standard error
  std::size_t blocking_threads = BLOCKING_POOL_THREADS;

  // UPLINK over the settings and STATE_DB (uplink_binding.h binds the real one).
  std::function<std::unique_ptr<NodeLink>(boost::asio::any_io_executor loop, const foundation::RuntimeSettings&,
                                          foundation::StateDB&)>
      node_link;
  // LOCAL_SESSIONS, made only when the node link has a credential vault;
  // default: tickets on the steady and the wall clock.
  std::function<std::unique_ptr<foundation::LocalSessions>()> local_sessions;
  // The process's history storage admission; default: a new one. A host that
  // writes history outside the application (the node link's runner) shares it.
  std::shared_ptr<market::HistoryStorage> history_storage;
  // Default: feeds on the loop with no public market side yet.
  std::function<std::unique_ptr<market::live::MarketFeeds>(Application&)> live_market;
  // Default: the venue fetchers over the data directory's ".downloads".
  std::function<std::unique_ptr<market::download::DownloadJobs>(Application&)> downloads;
  std::function<std::unique_ptr<LocalOxleApi>(Application&)> local_oxle_api;
  std::function<std::unique_ptr<ResearchApi>(Application&)> research_api;
  std::optional<bool> agent_enabled;  // default: VEXLO_AGENT_ENABLED is "1"
  std::function<std::unique_ptr<AgentApi>(Application&)> agent_api;
  // Default: study jobs with the study append store.
  std::function<std::unique_ptr<worker::StudyJobs>(Application&)> study_jobs;
  // `_stop_inline_evaluations` of the run routes; default: the inline
  // evaluations' stop on a worker thread.
  std::function<boost::asio::awaitable<void>()> stop_inline_evaluations;
  // What runs one inline evaluation in the worker host; default:
  // run_inline_worker, saved contexts read from the data folder's store.
  std::function<Json(const Json& body, worker::InlineRun run)> inline_worker;
  // The runner of the backtest, sweep and result routes; default: one over
  // the application's settings with the runner's default services.
  std::function<std::unique_ptr<runner::Runner>(Application&)> runner;
  // The worker host's lifecycle; default: the process's worker host.
  std::function<void()> resume_workers;
  std::function<void()> stop_workers;
  // The whole-body deadline of the bodies read without the owner's token;
  // default TOKEN_FREE_BODY_DEADLINE.
  std::optional<std::chrono::milliseconds> token_free_body_deadline;
  // How many connections of each early kind (those bodies, heads still
  // arriving, WebSockets before their first message) may be open at once;
  // default early_connection_bound of the descriptor limit when serving starts.
  std::optional<std::size_t> early_connections;

  // The system, data and live route sets' services.
  SystemServices services;

  // A group left out gets its default sets (System, Live and LiveRepair
  // have them);
  // a group given, even empty, gets only what is given.
  std::map<RouteGroup, std::vector<RouteSet>> routes;
};

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // A socket that already listens (the supervisor's); host and port unused.
  std::optional<int> socket_fd;
  std::chrono::milliseconds grace{5000};
  // Called once the socket listens, with its port.
  std::function<void(std::uint16_t port)> on_listening;
  // SIGINT and SIGTERM end the serving (the server child).
  bool handle_signals = false;
};

class Application {
 public:
  Application(boost::asio::any_io_executor loop, ApplicationParts parts = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  ServerLog& log() noexcept { return *log_; }
  // Null until serve() has made it.
  const HttpServer* server() const noexcept { return server_.get(); }
  const foundation::RuntimeSettings& settings() const noexcept { return settings_; }
  const std::filesystem::path& web_dir() const noexcept { return web_dir_; }
  foundation::LocalJobManager& jobs() noexcept { return *jobs_; }
  foundation::BoundedTaskRunner& tasks() noexcept { return *tasks_; }
  foundation::StateDB& state_db() noexcept { return *state_db_; }
  NodeLink& uplink() noexcept { return *uplink_; }
  // Null without a credential vault.
  foundation::LocalSessions* local_sessions() noexcept { return local_sessions_.get(); }
  market::live::MarketFeeds& live_market() noexcept { return *live_market_; }
  market::download::DownloadJobs& downloads() noexcept { return *downloads_; }
  market::backfill::ManagedBackfills& live_backfills() noexcept { return *live_backfills_; }
  // The history folders' storage budget and admission, one for the process:
  // backfills, repairs and chart preparations wait on the same admission.
  const std::shared_ptr<market::HistoryStorage>& history_storage() const noexcept { return history_storage_; }
  LocalOxleApi* local_oxle_api() noexcept { return local_oxle_api_.get(); }
  ResearchApi* research_api() noexcept { return research_api_.get(); }
  AgentApi* agent_api() noexcept { return agent_api_.get(); }
  worker::StudyJobs& study_jobs() noexcept { return *study_jobs_; }
  worker::InlineEvaluations& inline_evaluations() noexcept { return *inline_evaluations_; }
  runner::Runner& runner() noexcept { return *runner_; }
  const SystemServices& system_services() const noexcept { return services_; }

  boost::asio::any_io_executor loop() const noexcept { return loop_; }
  boost::asio::thread_pool& blocking_pool() noexcept { return *blocking_; }
  Router& router() noexcept { return *router_; }
  ErrorAnswers& errors() noexcept { return *errors_; }
  TokenValidator& tokens() noexcept { return *tokens_; }
  const Lifespan& lifespan() const noexcept { return lifespan_; }

  // {"valid": bool} of the helper other routes use (the live socket's check).
  bool validate_token(std::string_view token);

  // An outer layer (update fence, local boundary): each added wraps every
  // earlier one and the application's own. Before serve().
  void add_layer(Layer layer);
  // The outermost check of a WebSocket upgrade, which the layers never see:
  // a refusal answers it before its route.
  void set_upgrade_refusal(std::function<std::optional<Response>(const Request&)> refusal) {
    upgrade_refusal_ = std::move(refusal);
  }
  // The whole chain: outer layers, AuthMiddleware, compression, routing.
  Handler handler();

  // Runs the lifespan's start, serves until request_stop(), then the stop.
  // A start failure propagates with nothing served and no stop step run.
  // Answers whether every stop step completed.
  boost::asio::awaitable<bool> serve(ServeOptions options = {});
  // From any thread.
  void request_stop();
  // Runs on the loop once, as the server begins to stop and before its grace:
  // what would hold a connection open for ever (an idle event stream) ends.
  void on_stopping(std::function<void()> call);

 private:
  void include_routes(ApplicationParts& parts);
  LifespanTargets lifespan_targets(ApplicationParts& parts);

  boost::asio::any_io_executor loop_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  // The singletons, in their order (destroyed in the reverse one).
  std::unique_ptr<ServerLog> log_;
  foundation::RuntimeSettings settings_;
  std::filesystem::path web_dir_;
  SystemServices services_;
  std::unique_ptr<foundation::LocalJobManager> jobs_;
  std::unique_ptr<foundation::BoundedTaskRunner> tasks_;
  foundation::StateDB* state_db_ = nullptr;
  std::unique_ptr<NodeLink> uplink_;
  std::unique_ptr<foundation::LocalSessions> local_sessions_;
  std::unique_ptr<market::live::MarketFeeds> live_market_;
  std::unique_ptr<market::download::DownloadJobs> downloads_;
  std::shared_ptr<market::HistoryStorage> history_storage_;
  std::unique_ptr<market::backfill::ManagedBackfills> live_backfills_;
  std::unique_ptr<ErrorAnswers> errors_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<TokenValidator> tokens_;
  std::unique_ptr<SignIn> sign_in_;
  std::unique_ptr<LocalOxleApi> local_oxle_api_;
  std::unique_ptr<ResearchApi> research_api_;
  std::unique_ptr<AgentApi> agent_api_;
  std::unique_ptr<worker::StudyJobs> study_jobs_;
  std::unique_ptr<worker::InlineEvaluations> inline_evaluations_;
  std::unique_ptr<runner::Runner> runner_;

  std::vector<Layer> outer_layers_;
  std::function<std::optional<Response>(const Request&)> upgrade_refusal_;
  Lifespan lifespan_;
  std::unique_ptr<HttpServer> server_;
  std::chrono::milliseconds grace_{5000};
  std::chrono::milliseconds token_free_body_deadline_;
  std::optional<std::size_t> early_connections_;
  bool stop_requested_ = false;
  std::vector<std::function<void()>> stopping_;
};

// Whether a path's route acts (and reads its body) without the owner's token:
// the token-free routes, the update gate, and the agent tools' calls, whose
// credential is a session capability the route checks itself.
bool reads_body_without_token(std::string_view path);

// The whole-body deadline of a request: `token_free` for the bodies read
// without the owner's token (the token-free routes, the update gate, and the
// agent tools' calls, whose credential is a session capability the route
// checks itself), BODY_DEADLINE for every other.
std::chrono::milliseconds request_body_deadline(const RequestHead& head,
                                                std::chrono::milliseconds token_free = TOKEN_FREE_BODY_DEADLINE);

// Ends the server child at once with `status`: its output flushed, no
// destructor run over services whose threads may still run.
[[noreturn]] void end_server_child(int status) noexcept;

}  // namespace vexlo::http
