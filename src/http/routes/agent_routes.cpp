/*
 * Serves the agent's HTTP routes and wires together the services behind them. The constructor
 * builds the action service, its executor and its jobs, filling each callback the caller left
 * empty with one that leads back into this object. The handlers run on the server loop: most name
 * the owner from the request, read a validated body where there is one, and pass both to the
 * service. Discovery and saved-run reads go to the blocking pool with copies of what they need. An
 * ActionError that leaves a handler becomes a 409 through the error family registered here, while
 * saved-run work turns its refusals into a 409 itself.
 */
#include "http/routes/agent_routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/errors.h"
#include "agent/providers/discovery.h"
#include "agent/state/agent_market.h"
#include "agent/state/agent_ui.h"
#include "agent/state/state.h"
#include "agent/tools/catalogue.h"
#include "agent/tools/receipts.h"
#include "auth/auth.h"
#include "common/errors.h"
#include "foundation/request_model.h"
#include "foundation/server/task_runner.h"
#include "http/application.h"
#include "http/body_reader.h"
#include "http/errors.h"
#include "http/router.h"
#include "http/routes/research_routes.h"
#include "http/routes/research_support.h"
#include "http/routes/run_routes.h"
#include "market/download/market_services.h"
#include "market/live/live_broker.h"
#include "market/storage/history_storage.h"
#include "oxle/context_store.h"
#include "worker/capture/saved_profile.h"
#include "worker/entries.h"

namespace vexlo::http {

namespace asio = boost::asio;
using foundation::ValidatedModel;
using research::flag;
using research::mapping;
using research::Strict;
using research::text;

namespace {

// The result of work that may be refused: `value` is set on success, otherwise `detail` holds the
// refusal's text. Callers test `value`, not `detail`.
struct Attempt {
  std::optional<Json> value;
  std::string detail;
};

// Forwards to the agent library's discovery functions and keeps no state of its own, so the
// route's pool calls share nothing through it.
class ProgramDiscovery final : public AgentDiscovery {
 public:
  Json discover(const std::map<std::string, std::filesystem::path>& known) override {
    agent::DiscoveryPlaces places;
    places.known_executables = known;
    return agent::discover(places);
  }
  Json provider_state(const Json& row, const Json& evidence) override { return agent::provider_state(row, evidence); }
};

// The executables the evidence already names, by agent id.
std::map<std::string, std::filesystem::path> known_executables(const std::map<std::string, Json>& evidence) {
  std::map<std::string, std::filesystem::path> known;
  for (const auto& [id, record] : evidence) {
    // Evidence may hold anything, so each shape is tested before it is read. With {"a":
    // {"executable": "/opt/a"}, "b": null, "c": {"executable": ""}} only a is known.
    if (!record.is_object()) continue;
    const auto executable = record.find("executable");
    if (executable != record.end() && executable->is_string() && !executable->get_ref<const std::string&>().empty()) {
      known[id] = executable->get<std::string>();
    }
  }
  return known;
}

// A tool call of the service: a refusal of the tool's argument record is the
// one fixed 422; every other failure passes on (ActionError → 409).
Json invoke_tool(agent::ActionService& service, const std::string& session_id, const std::string& capability,
                 const std::string& name, const Json& arguments) {
  // Only the argument record's own exception is translated, and its message is dropped for the
  // fixed text.
  try {
    return service.invoke(session_id, capability, name, arguments);
  } catch (const foundation::RequestValidationError&) {
    throw UnprocessableRequest(std::string(INVALID_TOOL_ARGUMENTS));
  }
}

// Runs an operation of the research services to its end on this thread (the
// server loop's, for a tool call). None awaits work elsewhere: the paper start
// only spawns its forward task, on the loop the paper manager was given.
Json run_to_end(asio::awaitable<Json> operation) {
  asio::io_context private_loop(1);
  std::future<Json> done = asio::co_spawn(private_loop, std::move(operation), asio::use_future);
  // run() returns once the coroutine has finished, so get() finds the result ready, or rethrows
  // the exception the coroutine ended with. The calling thread is held for all of that time.
  private_loop.run();
  return done.get();
}

std::string session_of(const Request& request) { return request.path_param("sid"); }

// The compact receipt when the request negotiates exactly its one version.
bool wants_compact(const Request& request) {
  // A missing header and any other version both give the full receipt; neither is an error.
  const std::optional<std::string> value = request.header(agent::COMPACT_HEADER);
  return value && *value == agent::COMPACT_VERSION;
}

Json receipt_for(const Request& request, Json value) {
  return wants_compact(request) ? agent::compact_receipt(value) : value;
}

// A saved-run operation on the blocking pool; its refusals (ActionErrors and
// value errors) become the detail of a 409.
asio::awaitable<Attempt> saved_run_attempt(asio::thread_pool& pool, std::function<Json()> work) {
  // The catch sits inside the work, so a refusal is turned into plain data on the pool thread and
  // the awaiting handler only tests a value. Exceptions of other types are not caught here.
  std::function<Attempt()> call = [work = std::move(work)] {
    try {
      return Attempt{work(), {}};
    } catch (const agent::ActionError& e) {
      return Attempt{std::nullopt, e.what()};
    } catch (const InvalidInputError& e) {
      return Attempt{std::nullopt, e.what()};
    }
  };
  co_return co_await foundation::run_blocking(pool, std::move(call));
}

asio::awaitable<Response> saved_run_read(asio::thread_pool& pool, std::function<Json()> work) {
  Attempt outcome = co_await saved_run_attempt(pool, std::move(work));
  if (!outcome.value) co_return detail_response(409, outcome.detail);
  co_return json_response(*outcome.value);
}

}  // namespace

// The body models are function-local statics: each is built on first use, which C++ makes safe
// between threads, and then shared by every request.
const Strict& session_body() {
  static const Strict model{"Session", {text("workspace").length(1, 128).require()}};
  return model;
}

// Only `name` is required here; what `arguments` must hold depends on the tool and is checked when
// the service invokes it.
const Strict& call_body() {
  static const Strict model{"Call", {text("name").require(), mapping("arguments")}};
  return model;
}

const Strict& decision_body() {
  static const Strict model{"Decision", {flag("allow").require()}};
  return model;
}

// The three optional fields default to null, so the effect handler can copy them without asking
// whether they were sent. The backtest chart's acknowledgement uses the same model.
const Strict& ack_body() {
  static const Strict model{"Ack",
                            {flag("success").require(), text("target").at_most(512).or_null().with_default(nullptr),
                             mapping("uiState").or_null().with_default(nullptr),
                             text("error").at_most(1000).or_null().with_default(nullptr)}};
  return model;
}

// The pattern is anchored at both ends and takes lowercase digits only: 63 digits, or an uppercase
// A among 64, are refused.
const Strict& profile_selection_body() {
  static const Strict model{"ProfileSelection", {text("identity").pattern("^[0-9a-f]{64}$").require()}};
  return model;
}

// Handlers call this first, so a request without a token fails with the unauthorized error before
// its body is read or a session is looked up.
std::string owner(const Request& request) {
  if (!request_token(request)) throw UnauthorizedError(std::string(OWNER_AUTHENTICATION_REQUIRED));
  return request_owner(request);
}

std::shared_ptr<AgentDiscovery> program_discovery() { return std::make_shared<ProgramDiscovery>(); }

// Answers for ActionError and the types derived from it; an empty result leaves the failure to
// other families. `code` is present in the answer in either case, as null when the error carries
// none.
ErrorFamily agent_action_error() {
  return [](const std::exception& failure) -> std::optional<Response> {
    const auto* action = dynamic_cast<const agent::ActionError*>(&failure);
    if (action == nullptr) return std::nullopt;
    return json_response(Json{{"detail", failure.what()}, {"code", action->code() ? Json(*action->code()) : Json()}},
                         409);
  };
}

// The order matters because the parts refer to each other: the service takes its executor when it
// is built, the jobs need the finished service, and so the jobs are attached to the executor last.
// The callbacks capture `this`, so this object must stay at its address and outlive the service's
// use of them.
AgentAPI::AgentAPI(Application& app, AgentOptions options) : app_(app), discovery_(std::move(options.discovery)) {
  agent::ServiceOptions service_options = std::move(options.service);
  std::shared_ptr<agent::Execution> execution;
  // An executor given by the caller replaces the whole block: no Execution is made, no jobs are
  // attached, and `options.execution` and `options.jobs` are left unused.
  if (!service_options.executor) {
    agent::ExecutionServices services = std::move(options.execution);
    if (!services.research) {
      services.research = [this](const std::string& who, const Json& arguments) {
        return forward_research(who, arguments);
      };
    }
    if (!services.alerts) {
      services.alerts = [this](const std::string& who, const Json& arguments) { return forward_alerts(who, arguments); };
    }
    if (!services.workflow) {
      // `service_` is still null here. The callback reads it when called, not when created, so it
      // must not run before the service is built below.
      services.workflow = [this](const std::string& session_id, const std::string&, const Json& arguments) {
        return service_->workflows().control(session_id, arguments);
      };
    }
    if (!services.source_created) {
      services.source_created = [this](const std::string& session_id, const agent::WorkflowRef& step,
                                       const Json& source) {
        // at() throws when `scriptId` or `revision` is missing, so a source without them is never
        // recorded in the workflow.
        service_->workflows().source_created(session_id, step, source.at("scriptId").get<std::string>(),
                                             source.at("revision").get<std::int64_t>());
      };
    }
    execution = std::make_shared<agent::Execution>(std::move(services));
    // The service shares ownership of the executor; the local pointer is kept so that the jobs can
    // be attached after the service exists.
    service_options.executor = execution;
  }
  service_ = std::make_unique<agent::ActionService>(options.root, std::move(service_options));
  if (execution) {
    agent::JobServices jobs = std::move(options.jobs);
    if (!jobs.job_finished) {
      // The store keys workflows by workspace; the job ran in its session's.
      jobs.job_finished = [this](const std::string& session_id, const agent::WorkflowRef& step, const Json& document) {
        // Held across both the lookup and the call, because `session` points into the service's
        // map and its workspace is read from there.
        std::lock_guard guard(service_->lock());
        const auto session = service_->sessions.find(session_id);
        // A job can end after its session has gone. Without the session there is no workspace to
        // file the result under, so the result is not passed to the workflows.
        if (session == service_->sessions.end()) return;
        service_->workflows().job_finished(session->second.workspace, step.workflow_id, step.operation_id, document);
      };
    }
    execution->attach(std::make_shared<agent::AgentJobs>(*service_, std::move(jobs)));
  }
  // The app actions' and market selections' acknowledgements.
  if (!service_->acknowledgers.app) agent::ui::install(*service_);
  context_root_ = oxle::ContextStore::default_directory(app.settings().data_dir);
  selection_ = std::move(options.selection);
  // Tests the member, since `options.selection` has just been moved from. Without selection
  // services no market acknowledger is installed, and the market route answers with an
  // ActionError.
  if (selection_ && !service_->acknowledgers.market) agent::install_market_acknowledger(*service_);
}

AgentAPI::~AgentAPI() = default;

void AgentAPI::add_error_families(ErrorAnswers& errors) { errors.add_family(agent_action_error()); }

// A null pointer and an API of another type both fail the cast and clear the backend. Research and
// alert calls are then refused until a usable one is set.
void AgentAPI::set_research(ResearchApi* research) {
  if (auto* api = dynamic_cast<ResearchAPI*>(research)) {
    research_ = api->backend();
  } else {
    research_.reset();
  }
}

// The research action is a coroutine while the executor's callback is a plain call, so it is
// driven to its end right here. The backend is checked at each call because set_research can
// change it.
Json AgentAPI::forward_research(const std::string& who, const Json& arguments) {
  if (!research_) throw agent::ActionError("Research services are unavailable in this host.");
  return run_to_end(research::execute_research_action(*research_, who, research::research_action().complete(arguments)));
}

Json AgentAPI::forward_alerts(const std::string& who, const Json& arguments) {
  // A backend may exist without alert services, so the two are checked separately, the backend
  // first since the second test reads through it.
  if (!research_ || research_->alerts == nullptr) throw agent::ActionError("Alert services are unavailable in this host.");
  return research::execute_alert_action(*research_, who, research::alert_action().complete(arguments));
}

asio::awaitable<void> AgentAPI::close_providers() {
  if (providers_ != nullptr) co_await providers_->close();
}

void AgentAPI::close_service() { service_->close(); }

Json AgentAPI::status() const {
  // Each && below stops before the null pointer is read. Without providers the mode is therefore
  // "mock" and the flags taken from them are false.
  const bool providers = providers_ != nullptr;
  return Json{{"enabled", true},
              {"providerMode", providers && providers_->user_prompt_mode() ? "personal" : "mock"},
              {"persistentConversations", providers && providers_->persistent_conversations()},
              {"nativeFixtureEnabled", false},
              {"realProviderRouteAvailable", providers && providers_->has_chat_gate()},
              {"realProvidersEnabled", false},
              {"tools", agent::tools_list()}};
}

// The handlers keep `this` or the plain service pointer, so this object must outlive the router's
// use of them. All are registered as loop handlers; those with long work send it to the blocking
// pool themselves.
void AgentAPI::include_routes(Router& router) {
  const std::string prefix(AGENT_ROUTE_PREFIX);
  agent::ActionService* service = service_.get();

  router.add(
      {"GET"}, prefix + "/status",
      [this](Request&) -> asio::awaitable<Response> { co_return json_response(status()); }, "agent_status");

  router.add(
      {"POST"}, prefix + "/discover",
      [this](Request&) -> asio::awaitable<Response> {
        // A host without discovery answers with an empty list, not an error.
        if (!discovery_) co_return json_response(Json{{"agents", Json::array()}});
        // Both copies are taken on the loop before the first await. The pool works on them alone
        // and never reads `provider_evidence_`, and the two steps see the same evidence even if
        // the member changes in between.
        const std::map<std::string, std::filesystem::path> known = known_executables(provider_evidence_);
        Json evidence = Json::object();
        for (const auto& [id, record] : provider_evidence_) evidence[id] = record;
        AgentDiscovery* discovery = discovery_.get();
        auto find = [discovery, known] { return discovery->discover(known); };
        const Json rows = co_await foundation::run_blocking(app_.blocking_pool(), std::move(find));
        auto states = [discovery, rows, evidence] {
          Json agents = Json::array();
          // Rows that are not an array give an empty agent list.
          if (rows.is_array()) {
            for (const Json& row : rows) agents.push_back(discovery->provider_state(row, evidence));
          }
          return agents;
        };
        Json agents = co_await foundation::run_blocking(app_.blocking_pool(), std::move(states));
        co_return json_response(Json{{"agents", std::move(agents)}});
      },
      "agent_discover");

  router.add(
      {"POST"}, prefix + "/sessions",
      [service](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        const ValidatedModel b = co_await body(request, session_body().spec());
        co_return json_response(service->session(who, b["workspace"]));
      },
      "agent_session_create");

  router.add(
      {"DELETE"}, prefix + "/sessions/{sid}",
      [this, service](Request& request) -> asio::awaitable<Response> {
        // The steps are ordered: the owner's right to the session is settled first, so nobody can
        // close the provider side of a session that is not theirs; then the providers close, and
        // the service drops the session last.
        const std::string who = owner(request);
        const std::string sid = session_of(request);
        {
          // Closing admits the owner's expired session too.
          std::lock_guard guard(service->lock());
          (void)service->require(sid, who, std::nullopt, true);
        }
        if (providers_ != nullptr) co_await providers_->close_session(sid);
        service->close_session(sid, who);
        co_return json_response(Json{{"closed", true}});
      },
      "agent_session_close");

  router.add(
      {"POST"}, prefix + "/sessions/{sid}/permissions/{pid}",
      [service](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        const ValidatedModel b = co_await body(request, decision_body().spec());
        co_return json_response(
            service->approve(session_of(request), who, request.path_param("pid"), b["allow"].get<bool>()));
      },
      "agent_permission_decide");

  router.add(
      {"GET"}, prefix + "/sessions/{sid}",
      [service](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        // A plain read by default; the request's header may ask for the compact form, as it may
        // for a tool call.
        co_return json_response(receipt_for(request, agent::state(*service, session_of(request), who)));
      },
      "agent_session_state");

  router.add(
      {"POST"}, prefix + "/sessions/{sid}/effects/{eid}",
      [service](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        const ValidatedModel b = co_await body(request, ack_body().spec());
        // Absent fields arrive as null from the model's defaults and are passed on as null. The
        // service's verdict on the effect is returned under "status".
        agent::EffectAcknowledgement ack;
        ack.success = b["success"].get<bool>();
        ack.target = b["target"];
        ack.ui_state = b["uiState"];
        ack.error = b["error"];
        const Json status = agent::ack_chart(*service, session_of(request), who, request.path_param("eid"), ack);
        co_return json_response(Json{{"status", status}});
      },
      "agent_effect_ack");

  router.add(
      {"GET"}, prefix + "/sessions/{sid}/effects/{eid}/market",
      [this, service](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        // Tested before `selection_` is dereferenced. The ActionError reaches the client as a 409
        // through the error family.
        if (!selection_) throw agent::ActionError(std::string(MARKET_SELECTION_UNAVAILABLE));
        Json market =
            co_await agent::load_selection(*service, session_of(request), who, request.path_param("eid"), *selection_);
        co_return json_response(market);
      },
      "agent_effect_market");

  router.add(
      {"GET"}, prefix + "/sessions/{sid}/jobs/{jid}/chart",
      [service](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        co_return json_response(agent::backtest_chart(*service, session_of(request), who, request.path_param("jid")));
      },
      "agent_backtest_chart");

  router.add(
      {"POST"}, prefix + "/sessions/{sid}/jobs/{jid}/chart",
      [service](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        // Only `success` counts for a backtest chart.
        const ValidatedModel b = co_await body(request, ack_body().spec());
        co_return json_response(agent::ack_backtest_chart(*service, session_of(request), who,
                                                          request.path_param("jid"), b["success"].get<bool>()));
      },
      "agent_backtest_chart_ack");

  router.add(
      {"GET"}, prefix + "/workspaces/{workspace}/runs/{jid}/chart",
      [service](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        co_return json_response(agent::workspace_backtest_chart(*service, who, Json(request.path_param("workspace")),
                                                                request.path_param("jid")));
      },
      "agent_workspace_run_chart");

  router.add(
      {"GET"}, prefix + "/workspaces/{workspace}/runs/{jid}/visual",
      [this, service](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        const Json offset = integer_query(request, "offset", 0);
        const Json limit = integer_query(request, "limit", agent::VISUAL_PAGE_ROWS);
        // Everything is captured by value, so the pool thread never touches the request. `service`
        // is the one pointer. A missing "identity" is passed on as empty text, and judging it is
        // left to the operation.
        std::function<Json()> work = [service, who, workspace = request.path_param("workspace"),
                                      jid = request.path_param("jid"),
                                      identity = request.query_value("identity").value_or(std::string()), offset,
                                      limit] {
          return agent::workspace_backtest_visual(*service, who, Json(workspace), jid, Json(identity), offset, limit);
        };
        co_return co_await saved_run_read(app_.blocking_pool(), std::move(work));
      },
      "agent_workspace_run_visual");

  router.add(
      {"GET"}, prefix + "/workspaces/{workspace}/runs/{jid}/inspection",
      [this, service](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        const Json offset = integer_query(request, "offset", 0);
        const Json limit = integer_query(request, "limit", agent::INSPECTION_PAGE_BARS);
        // Same shape as the visual route, with its own operation and default page size; a change
        // to how one captures its values usually belongs in both.
        std::function<Json()> work = [service, who, workspace = request.path_param("workspace"),
                                      jid = request.path_param("jid"),
                                      identity = request.query_value("identity").value_or(std::string()), offset,
                                      limit] {
          return agent::workspace_backtest_inspection(*service, who, Json(workspace), jid, Json(identity), offset,
                                                      limit);
        };
        co_return co_await saved_run_read(app_.blocking_pool(), std::move(work));
      },
      "agent_workspace_run_inspection");

  router.add(
      {"POST"}, prefix + "/workspaces/{workspace}/runs/{jid}/profile",
      [this, service](Request& request) -> asio::awaitable<Response> {
        const std::string who = owner(request);
        const ValidatedModel b = co_await body(request, profile_selection_body().spec());
        // The first of two stages: the pool builds the worker's request from the saved run, and a
        // refusal there ends in a 409 before any worker is started.
        std::function<Json()> build = [service, who, workspace = request.path_param("workspace"),
                                       jid = request.path_param("jid"), identity = b["identity"].get<std::string>(),
                                       root = context_root_] {
          return agent::workspace_backtest_profile_request(*service, who, Json(workspace), jid, identity, root);
        };
        Attempt work = co_await saved_run_attempt(app_.blocking_pool(), std::move(build));
        if (!work.value) co_return detail_response(409, work.detail);
        worker::InlineOptions options;
        options.worker = std::string(worker::SAVED_PROFILE_ENTRY);
        options.seconds = worker::PROFILE_SECONDS;
        options.output_limit = AGENT_PROFILE_OUTPUT_BYTES;
        // The second stage runs the prepared request under the time and output limits set above.
        // Without a result, `outcome.answer` already holds the response to send.
        InlineOutcome outcome = co_await _isolated_inline(app_, request, std::move(*work.value), std::move(options));
        if (!outcome.result) co_return std::move(outcome.answer);
        co_return json_response(*outcome.result);
      },
      "agent_workspace_run_profile");

  router.add(
      {"POST"}, prefix + "/tools/{sid}",
      [service](Request& request) -> asio::awaitable<Response> {
        // A missing header becomes empty text and goes through the same check as any other value,
        // so there is no separate path for it.
        const std::string capability = request.header(AGENT_CAPABILITY_HEADER).value_or(std::string());
        // The capability is this route's only credential: no byte of the body
        // is read for a client that has none.
        (void)service->require(session_of(request), std::nullopt, capability);
        const ValidatedModel b = co_await body(request, call_body().spec());
        // The capability is handed over again with the call, because reading the body suspends
        // this handler and the session may have changed since the first check.
        Json result = invoke_tool(*service, session_of(request), capability, b["name"].get<std::string>(),
                                  b["arguments"]);
        co_return json_response(receipt_for(request, std::move(result)));
      },
      "agent_tools");
}

// The result holds plain pointers to the app's storage and blocking pool, so it must not outlive
// `app`.
agent::SelectionServices selection_services(Application& app, market::PublicMarkets& markets) {
  agent::SelectionServices services = agent::public_selection_services(markets);
  services.repair.storage = app.history_storage().get();
  services.repair.clock = market::live::system_feed_clock();
  services.repair.history = market::download::history_read_services();
  services.repair.workers = &app.blocking_pool();
  services.backfills = app.settings().data_dir / std::string(BACKFILLS_DIRECTORY);
  return services;
}

// Returns a factory that builds fresh options on each call. `adjust` may be empty; it runs after
// the defaults are filled in, so it can replace any of them, and before the API is built from
// them.
std::function<std::unique_ptr<AgentApi>(Application&)> agent_api_factory(
    std::function<void(Application&, AgentOptions&)> adjust) {
  return [adjust = std::move(adjust)](Application& app) -> std::unique_ptr<AgentApi> {
    AgentOptions options;
    const char* enabled = std::getenv(std::string(AGENT_ENABLED_VARIABLE).c_str());
    // Only the exact value "1" selects the agent folder. An unset variable, "0" and "true" all
    // lead to the other one. The environment is read each time the factory runs, not when it is
    // made.
    const bool agent = enabled != nullptr && std::string_view(enabled) == "1";
    options.root = app.settings().state_dir / std::string(agent ? AGENT_FOLDER : AGENT_REVIEW_FOLDER);
    options.jobs.acquisition.data_dir = app.settings().data_dir;
    options.jobs.acquisition.storage = app.history_storage();
    options.discovery = program_discovery();
    if (adjust) adjust(app, options);
    return std::make_unique<AgentAPI>(app, std::move(options));
  };
}

}  // namespace vexlo::http
