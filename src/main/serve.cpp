// The binding of the server child to the HTTP application: the application
// over the real node link, with owner chat when the agent feature is on,
// wrapped in the front door (outermost: the exact local origin with owner
// chat, the plain server's boundary and trusted host without) and the update
// gate, served on the supervisor's socket until SIGTERM or SIGINT.
#include "main/serve.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/env_secrets.h"
#include "common/heap_release.h"
#include "common/redaction.h"
#include "contexts/acquisition.h"
#include "desktop/http_boundary.h"
#include "desktop/launcher.h"
#include "foundation/server/activity_probe.h"
#include "foundation/server/update_fence.h"
#include "http/agent_app.h"
#include "http/application.h"
#include "http/public_market_binding.h"
#include "http/routes/agent_routes.h"
#include "http/routes/local_oxle.h"
#include "http/routes/provider_routes.h"
#include "http/routes/research_routes.h"
#include "http/server.h"
#include "http/uplink_binding.h"
#include "market/download/download_jobs.h"
#include "market/download/venue_fetchers.h"
#include "market/live/live_catalog.h"
#include "market/live/venue_streams.h"
#include "market/market_facade.h"
#include "market/storage/history_storage.h"
#include "presets/presets.h"
#include "provenance/provenance.h"
#include "runner/runner.h"
#include "runner/saved_runs.h"
#include "uplink/node_link.h"
#include "worker/studies/study_jobs.h"

namespace vexlo::app_main {

namespace asio = boost::asio;

namespace {

http::Response refusal_response(desktop::Refusal refused) {
  http::Response response;
  response.status = refused.status;
  response.set_header("Content-Type", refused.content_type);
  response.body = std::move(refused.body);
  return response;
}

// The server's front door, outermost. With the agent app: the exact local
// origin, its refusal bare; otherwise the plain server's boundary and trusted
// host. `port` is read per request: with an inherited socket it is known only
// once the server has adopted it.
http::Layer front_door(const int& port, bool local) {
  return [&port, local](http::Handler next) -> http::Handler {
    return [next = std::move(next), &port, local](http::Request& request) -> asio::awaitable<http::Response> {
      const std::optional<std::string> host = request.header("Host");
      const std::optional<std::string> origin = request.header("Origin");
      // Only the routes that act before any credential ask where a browser's
      // request came from: the others need the owner's token.
      const std::optional<std::string> fetch_site = http::reads_body_without_token(request.path())
                                                        ? request.header("Sec-Fetch-Site")
                                                        : std::nullopt;
      http::Response response;
      if (auto refused = local ? desktop::local_boundary(host, origin, port, fetch_site)
                               : desktop::plain_layers(host, origin, port, fetch_site)) {
        response = refusal_response(std::move(*refused));
        if (local) co_return response;
      } else {
        response = co_await next(request);
      }
      desktop::protect_response(response.headers, request.path());
      co_return response;
    };
  };
}

// The native updater's restart gate: the gate route answered by the fence's
// middleware, every other API request admitted by the fence for as long as its
// handler runs (a stream's body goes out after that, so streams count only at
// their start). WebSocket upgrades never reach the layers.
http::Layer update_gate_layer(std::shared_ptr<foundation::UpdateGateMiddleware> gate) {
  return [gate](http::Handler next) -> http::Handler {
    return [gate, next = std::move(next)](http::Request& request) -> asio::awaitable<http::Response> {
      if (!request.path().starts_with("/api/")) co_return co_await next(request);
      if (request.path() != foundation::UPDATE_GATE_PATH) {
        std::optional<foundation::RestartFence::Admission> admission;
        try {
          admission.emplace(foundation::restart_fence().admit());
        } catch (const foundation::UpdateBusy&) {
        }
        if (!admission) {
          const foundation::GateReply refused = foundation::update_preparing_reply();
          http::Response response = http::json_response(refused.body, refused.status);
          for (const auto& [name, value] : refused.headers) response.set_header(name, value);
          co_return response;
        }
        co_return co_await next(request);
      }
      foundation::GateRequest gate_request;
      gate_request.method = request.method();
      gate_request.path = request.path();
      gate_request.header = [&request](std::string_view name) { return request.header(name); };
      gate_request.body = co_await request.read_body(foundation::UPDATE_GATE_BODY_LIMIT + 1);
      const auto reply = gate->handle(gate_request, [] {});
      http::Response response = http::json_response(reply ? reply->body : Json::object(), reply ? reply->status : 500);
      if (reply) {
        for (const auto& [name, value] : reply->headers) response.set_header(name, value);
      }
      co_return response;
    };
  };
}

}  // namespace

void serve_application(int port, std::optional<int> socket_fd) {
  bound_retained_heap();
  (void)http::raise_descriptor_limit();
  asio::io_context loop(1);
  http::ApplicationParts parts;
  // The node link's remote backtests run on a runner of their own, made with
  // the link (once the state database is open); it outlives the application.
  std::unique_ptr<runner::Runner> remote_runner;
  // The system routes' functions of the libraries above the HTTP application.
  const foundation::RuntimeSettings settings = foundation::get_settings();
  parts.settings = settings;
  parts.services.oxle_presets = [key = settings.presets_template_key] { return presets::get_web_oxle_presets(key); };
  // The listing's runner is made on first use, so that the start stays the
  // application's alone.
  struct Listing {
    std::mutex lock;
    std::unique_ptr<runner::Runner> runner;
  };
  parts.services.list_results = [settings, listing = std::make_shared<Listing>()] {
    std::lock_guard guard(listing->lock);
    if (!listing->runner) listing->runner = std::make_unique<runner::Runner>(settings, runner::RunnerServices{});
    return runner::list_results(*listing->runner);
  };
  parts.services.fingerprint_candles = [](const Json& candles) { return provenance::fingerprint_candles(candles); };
  // The process's one public market side: charts, live feeds, OKX downloads
  // and every native preparation and acquisition pace through its transport.
  auto side = std::make_shared<market::live::PublicMarketSide>();
  http::bind_public_market_side(parts, side);
  // Its provider keeps it alive.
  const std::shared_ptr<contexts::ContextProvider> markets = parts.services.public_markets;
  // The local replay routes' acquisition jobs.
  parts.local_oxle_api = [markets](http::Application& app) {
    http::LocalOxleOptions local;
    local.provider = markets;
    return http::make_local_oxle_api(app, std::move(local));
  };
  // Experiments, Finder preparation, paper sessions and alerts.
  parts.research_api = http::research_api_factory();
  // The agent routes (when the agent feature is on): their context jobs and
  // native source preparation.
  parts.agent_api = http::agent_api_factory([markets, side](http::Application& app, http::AgentOptions& options) {
    options.jobs.acquisition.provider = markets.get();
    options.selection = http::selection_services(app, side->markets());
  });
  // Remote jobs: backtests acquire through the side, downloads page through
  // the application's venue fetchers.
  // One history storage admission for the process: the remote runner's
  // native sources save their pages beside the application's history writers.
  parts.history_storage = std::make_shared<market::HistoryStorage>();
  parts.node_link = [&remote_runner, markets, storage = parts.history_storage,
                     fetchers = parts.services.venue_fetchers](asio::any_io_executor link_loop,
                                                               const foundation::RuntimeSettings& link_settings,
                                                               foundation::StateDB& state_db) {
    remote_runner = std::make_unique<runner::Runner>(
        link_settings, runner::default_services({.provider = markets, .storage = storage}));
    uplink::NodeLinkOptions options;
    options.runner = remote_runner.get();
    options.candles_fetch = [fetchers](std::string_view exchange, std::string_view symbol, std::string_view bar,
                                       int limit, std::int64_t cursor) {
      return fetchers->fetch(exchange, symbol, bar, limit, cursor);
    };
    return http::make_node_link_with(std::move(link_loop), link_settings, state_db, std::move(options));
  };
  http::Application app(loop.get_executor(), std::move(parts));
  // The supervisor's update token arms the restart gate. It came through the
  // parent pipe, or, for a server started by hand, out of the environment,
  // which the common library emptied of it when it loaded, before any thread
  // or child.
  const std::string update_token = env_secret(desktop::UPDATE_TOKEN_VARIABLE).value_or(std::string());
  // Owner chat: the chat gate and the provider routes, ahead of every route.
  std::optional<http::AgentApp> agent_app;
  if (dynamic_cast<http::AgentAPI*>(app.agent_api()) != nullptr) {
    agent_app.emplace(http::create_agent_app(app, desktop::local_origin(port)));
  }
  foundation::ServerServices activity;
  activity.jobs = &app.jobs();
  activity.studies = [&app] { return app.study_jobs().activity(); };
  activity.downloads = [&app] {
    foundation::DownloadActivity downloads;
    for (const Json& record : app.downloads().list()) downloads.statuses.push_back(record.value("status", ""));
    return downloads;
  };
  if (const auto* local = dynamic_cast<const http::LocalOxleAPI*>(app.local_oxle_api())) {
    activity.local_oxle = [local] { return local->activity(); };
  }
  if (auto* research = dynamic_cast<http::ResearchAPI*>(app.research_api())) {
    activity.research = [research] { return research->experiments().activity(); };
  }
  if (auto* agent = dynamic_cast<http::AgentAPI*>(app.agent_api())) {
    const http::ProviderAPI* providers = agent_app ? agent_app->providers.get() : nullptr;
    activity.agent = [agent, providers] {
      foundation::AgentActivity out = agent::agent_activity(agent->service());
      if (providers != nullptr) out.providers = providers->activity();
      return out;
    };
  }
  if (update_token.size() >= foundation::UPDATE_TOKEN_MIN_LENGTH) {
    foundation::restart_fence().set_activity(foundation::activity_probe(activity));
    foundation::restart_fence().set_enabled(true);
    // Inside the front door, which sees the gate route first.
    app.add_layer(update_gate_layer(std::make_shared<foundation::UpdateGateMiddleware>(update_token)));
  }
  int served_port = port;
  app.add_layer(front_door(served_port, agent_app.has_value()));
  // The exact local origin covers every path, WebSocket upgrades too, which
  // no layer sees.
  if (agent_app) {
    app.set_upgrade_refusal([&served_port](const http::Request& request) -> std::optional<http::Response> {
      auto refused = desktop::local_boundary(request.header("Host"), request.header("Origin"), served_port);
      if (!refused) return std::nullopt;
      return refusal_response(std::move(*refused));
    });
  }

  http::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(port);
  options.socket_fd = socket_fd;
  options.grace = std::chrono::seconds(5);
  options.handle_signals = true;
  options.on_listening = [&served_port](std::uint16_t bound) { served_port = bound; };

  std::exception_ptr failure;
  bool stopped_cleanly = false;
  asio::co_spawn(loop, app.serve(std::move(options)), [&](std::exception_ptr error, bool clean) {
    failure = error;
    stopped_cleanly = clean;
  });
  // A failure thrown out of a connection's completion ends that connection
  // alone, never the server.
  http::run_server_loop(loop, [&app](const std::string& line) { app.log().error(line); });
  // The probe refers to this frame's services.
  foundation::restart_fence().set_activity({});
  if (failure) {
    // A start step failed: services it started may still run threads, so the
    // child ends here rather than unwinding over them.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      app.log().error("Server start failed: " + redacted_exception(error));
    } catch (...) {
      app.log().error("Server start failed.");
    }
    http::end_server_child(1);
  }
  // A stop step that failed has been logged; what it would have stopped may
  // still run.
  if (!stopped_cleanly) http::end_server_child(1);
}

bool http_application_available() { return true; }

}  // namespace vexlo::app_main
