// The binding of the server child to the HTTP application: the application
// over the real node link, wrapped in the plain server's layers (the desktop
// boundary outermost, then the trusted host), served on the supervisor's
// socket until SIGTERM or SIGINT.
#include "main/serve.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/redaction.h"
#include "desktop/http_boundary.h"
#include "http/application.h"
#include "http/routes/research_routes.h"
#include "http/uplink_binding.h"
#include "market/live/live_catalog.h"
#include "market/live/venue_streams.h"
#include "market/market_facade.h"
#include "presets/presets.h"
#include "provenance/provenance.h"
#include "runner/runner.h"
#include "runner/saved_runs.h"

namespace vexlo::app_main {

namespace asio = boost::asio;

namespace {

// `port` is read per request: with an inherited socket it is known only once
// the server has adopted it.
http::Layer plain_server_layers(const int& port) {
  return [&port](http::Handler next) -> http::Handler {
    return [next = std::move(next), &port](http::Request& request) -> asio::awaitable<http::Response> {
      const std::optional<std::string> host = request.header("Host");
      const std::optional<std::string> origin = request.header("Origin");
      http::Response response;
      if (auto refused = desktop::plain_layers(host, origin, port)) {
        response.status = refused->status;
        response.set_header("Content-Type", refused->content_type);
        response.body = std::move(refused->body);
      } else {
        response = co_await next(request);
      }
      desktop::protect_response(response.headers, request.path());
      co_return response;
    };
  };
}

}  // namespace

void bind_public_market_side(http::ApplicationParts& parts, std::shared_ptr<market::live::PublicMarketSide> side) {
  parts.services.catalogue = [side](std::string exchange, std::string trading_type) -> asio::awaitable<Json> {
    co_return co_await side->markets().catalogue(std::move(exchange), std::move(trading_type));
  };
  parts.services.resolve = [side](std::string exchange, std::string symbol, std::string bar,
                                  std::string trading_type) -> asio::awaitable<market::Market> {
    co_return co_await side->markets().resolve(std::move(exchange), std::move(symbol), std::move(bar),
                                               std::move(trading_type));
  };
  parts.services.history_page = [side](market::Market m, long long limit, std::optional<std::int64_t> before,
                                       std::vector<std::int64_t>* rejected) -> asio::awaitable<Json> {
    co_return co_await side->markets().fetch(std::move(m), limit, before, rejected);
  };
  // The feeds' services refer to the side; each of them holds it, so it lives
  // as long as the feeds whatever the application destroys first.
  parts.live_market = [side](http::Application& app) {
    market::live::BrokerServices inner = side->broker_services();
    market::live::BrokerServices held;
    held.fetch = [side, f = inner.fetch](market::Market m, long long limit, std::optional<std::int64_t> before,
                                         std::vector<std::int64_t>* rejected) {
      return f(std::move(m), limit, before, rejected);
    };
    held.stream_spec = [side, f = inner.stream_spec](market::Market m) { return f(std::move(m)); };
    held.connect = std::move(inner.connect);
    held.close_transports = [side, f = inner.close_transports] { return f(); };
    return std::make_unique<market::live::MarketFeeds>(app.loop(), market::live::system_feed_clock(),
                                                       std::move(held));
  };
}

void serve_application(int port, std::optional<int> socket_fd) {
  asio::io_context loop(1);
  http::ApplicationParts parts;
  parts.node_link = http::make_node_link;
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
  bind_public_market_side(parts, std::make_shared<market::live::PublicMarketSide>());
  // Experiments, Finder preparation, paper sessions and alerts, over the
  // public side bound above.
  parts.research_api = http::research_api_factory();
  http::Application app(loop.get_executor(), std::move(parts));
  int served_port = port;
  app.add_layer(plain_server_layers(served_port));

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
  loop.run();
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
