#pragma once
// Public context acquisition: exactly the closed bars of a chosen range from a
// venue's public candle pages, checked row by row and returned as a verified
// context envelope. Nothing is stored here, and a partial range is never
// returned: the call either yields every expected bar or fails.
//
// Bounded three ways: at most MAX_ACQUIRE_ROWS bars, MAX_ACQUIRE_PAGES page
// requests and MAX_ACQUIRE_SECONDS for the network part, every provider call
// getting only the time left. Runs as a coroutine on the caller's loop and
// ends at the loop's cancellation like any other operation.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "market/public_markets.h"
#include "oxle/core/errors.h"

namespace vexlo::market {
class PublicMarkets;
}

namespace vexlo::contexts {

inline constexpr std::int64_t MAX_ACQUIRE_ROWS = 100000;
inline constexpr std::int64_t MAX_ACQUIRE_PAGES = 512;
inline constexpr std::chrono::seconds MAX_ACQUIRE_SECONDS{120};
inline constexpr std::size_t MAX_ACQUIRE_SYMBOL_LENGTH = 128;

// An acquisition that stopped on request.
class AcquisitionCancelled : public oxle::OxleError {
 public:
  using oxle::OxleError::OxleError;
};

// What acquisition needs of the public market facade: market resolution and
// one page of canonical candles before a cursor. The bar list, bar lengths
// and symbol matching always come from the market vocabulary itself.
class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual boost::asio::awaitable<market::Market> resolve(std::string exchange, std::string symbol, std::string bar,
                                                         std::string trading_type) = 0;
  // Rows as the facade's fetch gives them (a JSON array, oldest first).
  virtual boost::asio::awaitable<Json> fetch(market::Market market, std::int64_t limit,
                                             std::optional<std::int64_t> before) = 0;
  // Closes the provider's connections of the calling loop.
  virtual boost::asio::awaitable<void> close() = 0;
};

// The facade as a provider; `markets` outlives it.
class PublicMarketsProvider final : public ContextProvider {
 public:
  explicit PublicMarketsProvider(market::PublicMarkets& markets) : markets_(markets) {}
  boost::asio::awaitable<market::Market> resolve(std::string exchange, std::string symbol, std::string bar,
                                                 std::string trading_type) override;
  boost::asio::awaitable<Json> fetch(market::Market market, std::int64_t limit,
                                     std::optional<std::int64_t> before) override;
  boost::asio::awaitable<void> close() override;

 private:
  market::PublicMarkets& markets_;
};

// (stage, done, total); whatever it raises ends the acquisition.
using AcquireProgress = std::function<void(std::string_view stage, std::int64_t done, std::int64_t total)>;
// The resolved market and the raw rows newly accepted from one page.
using AcquirePageHook = std::function<boost::asio::awaitable<void>(const market::Market&, const Json& rows)>;

struct AcquireOptions {
  ContextProvider* provider = nullptr;  // required; outlives the call
  AcquireProgress control{};
  AcquirePageHook on_page{};
  std::optional<std::int64_t> now_ms{};  // the wall clock when absent
  // The network budget; below MAX_ACQUIRE_SECONDS only to keep tests short.
  std::chrono::milliseconds time_budget = MAX_ACQUIRE_SECONDS;
};

// `request` holds the keyword arguments: exchange, symbol, market ("spot" or
// "futures"), bar, start, end (ms, end exclusive), stale_after_ms, gaps, and
// the optional alignment ("asof"), calendar and max_rows (MAX_ACQUIRE_ROWS).
// Returns {"context": envelope, "coverage": {start, end, expectedRows,
// rowCount, complete, requests}, "market": the market description}.
boost::asio::awaitable<Json> acquire_context(Json request, AcquireOptions options);

}  // namespace vexlo::contexts
