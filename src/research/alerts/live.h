#pragma once
// Live price alerts and the live commit transaction. A live alert whose script
// is the checked price rule compares the close of the market's forming candle
// with its `level` on every live update; its crossing conditions compare two
// consecutive observations of one feed connection, so they may fire inside a
// forming candle. The live commit transaction, shared with forming-bar script
// alerts, fences the evaluator, checks the observation (and a script alert's
// calculation against its retained prefix), applies the live frequency policy
// and writes the event, its outbox rows, the receipt and the live cursor in
// one immediate store transaction.
//
//   Json receipt = store.commit_live_price(owner, alert, revision, epoch, observation);
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace vexlo::market {
struct Market;
}

namespace vexlo::research {

class AlertStore;
class AlertMonitor;
struct AlertTask;

inline constexpr std::int64_t LIVE_OBSERVATION_BYTES = 16384;
inline constexpr std::int64_t LIVE_CALCULATION_BYTES = 8192;
inline constexpr std::int64_t LIVE_OBSERVATION_AGE_MS = 30000;
inline constexpr std::int64_t LIVE_COMMITS_KEPT = 256;
inline constexpr std::string_view LIVE_UPDATE_SOURCE = "public-websocket-candle-update";

// A live observation {connectionId, sequence, observedAtMs, source, market,
// candle}, strictly: unknown fields are refused and nothing is coerced.
Json live_price_sample(const Json& raw);

// The value of a price condition: a boolean, or null for a crossing without a
// previous price.
Json price_value(std::string_view condition, double price, std::optional<double> previous, double level);

// The live commit transaction; `calculation` only for forming-bar script alerts.
// Runs in the caller's thread. Refusals are InvalidInputError and change nothing.
Json commit_price(AlertStore& store, const Json& owner, const Json& alert, const Json& revision, const Json& epoch,
                  const Json& observation, const Json* calculation = nullptr);

// The live price task of a claimed alert, until its stop event or a final error.
boost::asio::awaitable<void> monitor_price(AlertMonitor& monitor, AlertTask& task, const market::Market& market);

}  // namespace vexlo::research
