/*
 * The application's market services are filled with callables that forward to one shared market
 * side. Each callable set here keeps the objects it forwards to alive, so the caller may drop its
 * own pointer after binding. Catalogue, resolution and history calls go straight to the side's
 * facade, while the range pages go through a bundle of their own. The live feeds are not built
 * here: a factory is stored, and it builds them when it is called with the application.
 */
#include "http/public_market_binding.h"

#include <boost/asio/awaitable.hpp>

#include "contexts/acquisition.h"
#include "http/application.h"
#include "market/download/download_jobs.h"
#include "market/download/history_services.h"
#include "market/download/market_services.h"
#include "market/live/live_catalog.h"
#include "market/live/venue_streams.h"
#include "market/market_facade.h"

namespace vexlo::http {

namespace asio = boost::asio;

void bind_public_market_side(ApplicationParts& parts, std::shared_ptr<market::live::PublicMarketSide> side) {
  parts.services.catalogue = [side](std::string exchange, std::string trading_type) -> asio::awaitable<Json> {
    co_return co_await side->markets().catalogue(std::move(exchange), std::move(trading_type));
  };
  parts.services.resolve = [side](std::string exchange, std::string symbol, std::string bar,
                                  std::string trading_type) -> asio::awaitable<market::Market> {
    co_return co_await side->markets().resolve(std::move(exchange), std::move(symbol), std::move(bar),
                                               std::move(trading_type));
  };
  // The rejected pointer is passed on through an asynchronous call, so what it points to must stay
  // alive until the awaited page is complete.
  parts.services.history_page = [side](market::Market m, long long limit, std::optional<std::int64_t> before,
                                       std::vector<std::int64_t>* rejected) -> asio::awaitable<Json> {
    co_return co_await side->markets().fetch(std::move(m), limit, before, rejected);
  };
  // The provider keeps the side alive for as long as a runner holds it.
  parts.services.public_markets = std::shared_ptr<contexts::ContextProvider>(
      new contexts::PublicMarketsProvider(side->markets()), [side](contexts::ContextProvider* p) { delete p; });
  // Origins, trust root and transport are all taken from the side, so these fetchers address the
  // same hosts as its other reads.
  market::download::MarketServicesOptions fetching;
  fetching.origins = side->options().origins;
  fetching.http.trust_root_file = side->options().trust_root_file;
  fetching.transport = side->transport();
  parts.services.venue_fetchers = market::download::venue_fetchers(fetching);
  // The range jobs' pages come through the side's facade on a loop of their
  // own; the calls go before the side they refer to.
  struct RangePages {
    // Members are destroyed in reverse order of declaration: fetch, then calls, then side. Keep
    // this order, since the calls are built on the side's facade.
    std::shared_ptr<market::live::PublicMarketSide> side;
    std::shared_ptr<market::download::MarketCalls> calls;
    market::download::RangePageFetcher fetch;
  };
  auto pages = std::make_shared<RangePages>();
  pages->side = side;
  pages->calls = std::make_shared<market::download::MarketCalls>(side->markets());
  pages->fetch = market::download::range_page_fetcher(pages->calls);
  // Capturing the shared bundle means that copies of this function use the same calls object and
  // keep the whole chain alive.
  parts.services.range_pages = [pages](const Json& record, int rows, std::int64_t cursor,
                                       std::vector<Json>& refused) { return pages->fetch(record, rows, cursor, refused); };
  // The feeds' services refer to the side; each of them holds it, so it lives
  // as long as the feeds whatever the application destroys first.
  parts.live_market = [side](Application& app) {
    // The services are fetched when the factory runs, not at binding. The wrappers below add
    // nothing to the calls but a captured side, with arguments and results passed through
    // unchanged.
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

}  // namespace vexlo::http
