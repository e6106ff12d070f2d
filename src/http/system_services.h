#pragma once
// What the system, data and live route sets use beyond the application's
// singletons: the functions of libraries the HTTP library does not link (the
// strategy templates, the saved-result listing, the candle fingerprint, which
// the executable supplies), the venue fetchers, the public catalogue and the
// update checker. Defaults are filled by the application where it can.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "market/public_markets.h"

namespace vexlo::contexts {
class ContextProvider;
}
namespace vexlo::market::download {
class VenueFetchers;
}

namespace vexlo::http {

class UpdateChecker;

struct SystemServices {
  // The built-in strategy templates' record; unset: the route answers 503.
  std::function<Json()> oxle_presets;
  // The saved results, newest first; unset: none.
  std::function<std::vector<Json>()> list_results;
  // The digest of a candle list; unset: validation fails as unavailable.
  std::function<std::string(const Json& candles)> fingerprint_candles;
  // Instruments and request-scoped downloads; default: the real venues.
  std::shared_ptr<const market::download::VenueFetchers> venue_fetchers;
  // The public market side as the runners' source of missing native candles;
  // unset: each runner sets up a side of its own on its first acquisition.
  std::shared_ptr<contexts::ContextProvider> public_markets;
  // The public catalogue of an exchange and kind, and the resolution of a
  // user's market through it; unset: the live routes answer 409.
  std::function<boost::asio::awaitable<Json>(std::string exchange, std::string trading_type)> catalogue;
  std::function<boost::asio::awaitable<market::Market>(std::string exchange, std::string symbol, std::string bar,
                                                       std::string trading_type)>
      resolve;
  // One page of canonical records of a public market no later than `before`
  // (rejected rows' times collected): the gap repair's venue side; unset: the
  // repair route answers its failure.
  std::function<boost::asio::awaitable<Json>(market::Market market, long long limit,
                                             std::optional<std::int64_t> before, std::vector<std::int64_t>* rejected)>
      history_page;
  // A range job's (a live backfill's) pages of its public market at or before
  // `cursor`, refused rows' times collected; unset: range jobs fail saying so.
  std::function<std::vector<Json>(const Json& record, int rows, std::int64_t cursor, std::vector<Json>& refused_times)>
      range_pages;
  // Default: one checker of the application's own.
  std::shared_ptr<UpdateChecker> update_checker;
  // Wall-clock ms; default: the system clock.
  std::function<std::int64_t()> now_ms;
};

}  // namespace vexlo::http
