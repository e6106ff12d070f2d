/*
 * Fills the callback tables of the download code with the functions that fetch, check and store
 * candles. OKX calls are coroutines, and OkxTransport turns each into a blocking call, so the
 * callbacks built on it look synchronous to their users. The callbacks own what they need through
 * shared pointers or copies and can outlive the options they were made from. download_jobs_options
 * ties the page fetcher, journal and history services together for the download jobs.
 */
#include "market/download/market_services.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <utility>

#include "common/errors.h"
#include "common/redaction.h"
#include "market/bitunix_bounds.h"
#include "market/net/public_transport.h"
#include "market/public_markets.h"
#include "market/venues/futures_candles.h"
#include "market/venues/futures_instruments.h"
#include "market/venues/okx_pages.h"

namespace vexlo::market::download {

namespace asio = boost::asio;

namespace {

// The timeout may be a fraction of a second and is cut to whole milliseconds: 2.5 becomes 2500,
// and anything under 0.001 becomes 0.
net::HttpClientOptions client_options(const VenueHttpOptions& http) {
  net::HttpClientOptions out;
  out.timeout = std::chrono::milliseconds(static_cast<long long>(http.timeout_seconds * 1000));
  out.trust_root_file = http.trust_root_file;
  return out;
}

// The futures adapters run on the public transport. Every call runs a fresh
// loop and closes that loop's clients before the loop ends; the gates and the
// pacing are the transport's and last across calls.
class OkxTransport {
 public:
  // A transport given in the options is shared with its other holders, and run closes its clients
  // after the work as well. Without one, a private transport is built for the OKX origin alone.
  explicit OkxTransport(const MarketServicesOptions& options)
      : origin_(options.origins.okx),
        transport_(options.transport ? options.transport
                                     : std::make_shared<net::PublicTransport>(net::PublicTransportConfig{
                                           {options.origins.okx}, client_options(options.http)})) {}

  // Blocks the calling thread until the work has finished. The lambdas may therefore capture
  // locals by reference, here and in the callers, as nothing they refer to goes away before run
  // returns.
  template <typename T>
  T run(const std::function<asio::awaitable<T>(net::PublicReader&, const std::string& origin)>& work) {
    asio::io_context loop;
    net::TransportReader reader(*transport_);
    auto done = asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<T> {
          // C++ does not allow co_await inside a catch handler, so the exception is kept, the
          // clients are closed on both paths, and the failure is thrown again afterwards. The
          // optional spares T a default constructor.
          std::optional<T> result;
          std::exception_ptr failure;
          try {
            result = co_await work(reader, origin_);
          } catch (...) {
            failure = std::current_exception();
          }
          co_await transport_->close();
          if (failure) std::rethrow_exception(failure);
          co_return std::move(*result);
        },
        asio::use_future);
    // The loop must run before get, since nothing else drives the coroutine and the future would
    // wait forever. A failure of the work is thrown again by get.
    loop.run();
    return done.get();
  }

  const std::string& origin() const noexcept { return origin_; }
  venues::OkxHistoryDepth& depth() noexcept { return depth_; }

 private:
  std::string origin_;
  std::shared_ptr<net::PublicTransport> transport_;
  venues::OkxHistoryDepth depth_;  // a download's pages span many calls
};

VenueCandleServices candle_services(const MarketServicesOptions& options, std::shared_ptr<OkxTransport> transport) {
  VenueCandleServices services;
  services.canonical_candle = [](const Json& row) { return canonical_candle(row); };
  services.bitunix_rest_coin_volume = [](const Json& row) { return bitunix_rest_coin_volume(row); };
  auto config = venues::facade_discovery_config(options.origins);
  auto log = options.log_error;
  // Captures the transport, config and log by value because the callback is used after this
  // function and its options are gone.
  services.okx_instruments = [transport = std::move(transport), config, log] {
    venues::WarningSink warn;
    // Warnings pass through redact_text before they reach the log. With no log the sink stays
    // empty.
    if (log) warn = [log](const std::string& line) { log(redact_text(line)); };
    return transport->run<std::vector<std::string>>(
        [&](net::PublicReader& reader, const std::string&) -> asio::awaitable<std::vector<std::string>> {
          co_return co_await venues::fetch_okx_instruments(reader, config, warn);
        });
  };
  return services;
}

// Adapts the coroutine fetch to a plain callback that returns JSON rows. The depth object belongs
// to the transport and not to the call, so what one page records in it is there for the next.
OkxCandleFetch candle_fetch(std::shared_ptr<OkxTransport> transport) {
  return [transport = std::move(transport)](const std::string& inst_id, const std::string& bar, int limit,
                                            const std::optional<std::string>& after) {
    const auto candles = transport->run<std::vector<Candle>>(
        [&](net::PublicReader& reader, const std::string& origin) -> asio::awaitable<std::vector<Candle>> {
          co_return co_await venues::fetch_okx_candles_rest(reader, origin, inst_id, bar, limit, after, std::nullopt,
                                                            &transport->depth());
        });
    std::vector<Json> rows;
    rows.reserve(candles.size());
    for (const Candle& candle : candles) rows.push_back(candle.to_json());
    return rows;
  };
}

Market market_of(const PlannedMarket& planned) {
  return Market{planned.exchange, planned.symbol, planned.bar, planned.trading_type};
}

}  // namespace

// Makes an OkxTransport of its own, as okx_candle_fetch does, so callbacks from the two functions
// do not share a history depth. venue_fetchers passes one object to both.
VenueCandleServices venue_candle_services(const MarketServicesOptions& options) {
  return candle_services(options, std::make_shared<OkxTransport>(options));
}

OkxCandleFetch okx_candle_fetch(const MarketServicesOptions& options) {
  return candle_fetch(std::make_shared<OkxTransport>(options));
}

std::shared_ptr<const VenueFetchers> venue_fetchers(const MarketServicesOptions& options, std::optional<VenueIo> io) {
  // A given io replaces the HTTP one entirely; its own error log is kept, and the options' log
  // fills in when it has none.
  VenueIo used = io ? std::move(*io) : venue_http_io(options.http);
  if (!used.log_error) used.log_error = options.log_error;
  const venues::PublicOrigins& o = options.origins;
  // Candles and instruments share the OKX pacing.
  auto okx = std::make_shared<OkxTransport>(options);
  // The origins are positional. OKX is not among them because its requests go through the two
  // callbacks that hold okx.
  return std::make_shared<const VenueFetchers>(VenueOrigins{o.blofin, o.bybit, o.bitget, o.bitunix, o.hyperliquid},
                                               std::move(used), candle_services(options, okx), candle_fetch(okx));
}

HistoryReadServices history_read_services() {
  HistoryReadServices services;
  services.canonical_candle = [](const Json& row) { return canonical_candle(row); };
  services.clean_rows = [](const PlannedMarket& market, const std::vector<Json>& rows) {
    const Json checked = validate_rows(market_of(market), Json(rows));
    return checked.get<std::vector<Json>>();
  };
  services.normalize = [](const std::string& symbol) { return normalize(symbol); };
  return services;
}

PushServices push_services(const SpotMarket& market) {
  PushServices services;
  services.canonical_candle = [](const Json& row) { return canonical_candle(row); };
  // Copied out of the argument because the callback below may run after the caller's market is
  // gone.
  const Market checked{market.exchange, market.symbol, market.bar, market.trading_type};
  services.validate_row = [checked](const Json& row, std::int64_t now_ms) { return validate_row(checked, row, now_ms); };
  return services;
}

// Starts from a copy of receipts and replaces three callbacks. The two receipt builders and now_ms
// are taken over as they are, so the caller must have set them before a journal is written or
// published.
JournalServices journal_services(const JournalServices& receipts, const std::filesystem::path& backfill_directory,
                                 BudgetCheck check_budget) {
  JournalServices services = receipts;
  services.canonical_candle = [](const Json& row) { return canonical_candle(row); };
  services.recorded_bounds = [](const Json& row) -> std::optional<std::pair<double, double>> {
    // An empty result means the row has no bounds. Otherwise both keys must be present, or at
    // throws; the high goes first, as valid_journal_row expects.
    const Json bounds = recorded_bounds(row);
    if (bounds.empty()) return std::nullopt;
    return std::pair{bounds.at("providerHigh").get<double>(), bounds.at("providerLow").get<double>()};
  };
  services.save_backfill = [backfill_directory, check = std::move(check_budget)](const Json& record,
                                                                                 const parquet::Table& table) {
    // A record without a plan, or a plan without a market, passes an empty object on. The file
    // name alone is returned, without its directory, and publish_journal stores it as historyFile.
    const Json market = record.contains("plan") ? record.at("plan").value("market", Json::object()) : Json::object();
    return save_backfill_table(backfill_directory, market, table, check).filename().string();
  };
  return services;
}

// The callback shares ownership of the fetchers, so they live as long as any copy of it.
PageFetcher page_fetcher(std::shared_ptr<const VenueFetchers> fetchers) {
  return [fetchers = std::move(fetchers)](const std::string& exchange, const std::string& symbol,
                                          const std::string& bar, int rows, std::int64_t cursor) {
    return fetchers->fetch(exchange, symbol, bar, rows, cursor);
  };
}

// The budget check goes to the journal services alone, where it is handed to each backfill save.
DownloadJobsOptions download_jobs_options(const std::filesystem::path& data_dir,
                                          std::shared_ptr<const VenueFetchers> fetchers,
                                          const JournalServices& receipts, BudgetCheck check_budget) {
  DownloadJobsOptions options;
  options.data_dir = data_dir;
  options.fetch_page = page_fetcher(std::move(fetchers));
  options.journal = journal_services(receipts, data_dir / "backfills", std::move(check_budget));
  options.history = history_read_services();
  return options;
}

}  // namespace vexlo::market::download
