/*
 * Turns a series of closes into two byte lists marking the bars where a fast average crosses a
 * slow one. The build_signals overloads differ in how a close is read; all end in cross_signals,
 * which checks the strategy, settles the periods and hands plain numbers to cross_pass. That
 * single pass repeats the arithmetic of ema and the tests of cross_over and cross_under, so a
 * change to one side must be made on the other.
 */
#include "backtest/signals.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "backtest/coercions.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"

namespace vexlo::backtest {
namespace {

std::string strategy_type(const Json& strategy) {
  const auto it = strategy.find("type");
  if (it == strategy.end() || is_falsy(*it)) return "ema_cross";
  return text::to_lower(text::trim(text_form(*it)));
}

// The zero test comes after the conversion because a value that is_falsy lets through may still
// convert to 0. Raising to 1 comes last, so 0 gives the fallback but -5 gives 1.
std::int64_t period(const Json& strategy, const char* key, std::int64_t fallback) {
  const auto it = strategy.find(key);
  if (it == strategy.end() || is_falsy(*it)) return fallback;
  std::int64_t p = _as_int(*it, fallback);
  if (p == 0) p = fallback;
  return std::max<std::int64_t>(p, 1);
}

// Must run before any lookup: find on a JSON value that is not an object returns end(), so a list
// or a number would quietly run with the defaults.
const Json& payload(const Json& strategy) {
  if (!strategy.is_object()) throw TypeMismatchError("The strategy must be a key-value record");
  return strategy;
}

// The smoothing factor of a period and its complement, as ema computes them.
struct Smoothing {
  double alpha;
  double keep;
};

// NaN needs its own test, since NaN < 1.0 is false. A period of 3.9 becomes 3 and gives alpha 2 /
// 4 = 0.5 and keep 0.5; period 1 gives alpha 1 and keep 0.
Smoothing smoothing(double period) {
  const double whole = std::trunc(period);
  const double p = whole < 1.0 || std::isnan(whole) ? 1.0 : whole;
  const double alpha = 2.0 / (p + 1.0);
  return {alpha, 1.0 - alpha};
}

}  // namespace

std::vector<double> ema(std::span<const double> values, double period) {
  std::vector<double> out(values.size());
  if (values.empty()) return out;
  const Smoothing s = smoothing(period);
  out[0] = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) {
    const double fresh = s.alpha * values[i];
    const double held = s.keep * out[i - 1];
    out[i] = fresh + held;
  }
  return out;
}

// Equality counts only on the previous bar, so a touch waits for the bar that leaves it: a = 1, 2,
// 3 against b = 2, 2, 2 signals at entry 2, not 1. Entry 0 has no previous pair and stays 0.
SignalList cross_over(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  SignalList out(n, 0);
  for (std::size_t i = 1; i < n; ++i) out[i] = a[i - 1] <= b[i - 1] && a[i] > b[i];
  return out;
}

SignalList cross_under(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  SignalList out(n, 0);
  for (std::size_t i = 1; i < n; ++i) out[i] = a[i - 1] >= b[i - 1] && a[i] < b[i];
  return out;
}

namespace {

// Both averages and both crossings in one pass over the closes, with ema's
// rounding (each product rounded before the sum) and the crossing tests of
// cross_over and cross_under; the first `warmup` entries stay false.
// The pass itself, on plain locals: the byte stores may alias any memory, so
// nothing it reads per bar may live there but the closes.
template <class CloseAt>
void cross_pass(std::size_t n, CloseAt close_at, Smoothing fast, Smoothing slow, std::size_t warmup,
                std::uint8_t* longs, std::uint8_t* shorts) {
  const double fast_alpha = fast.alpha;
  const double fast_keep = fast.keep;
  const double slow_alpha = slow.alpha;
  const double slow_keep = slow.keep;
  // Needs n of at least 1. Both averages start equal, so at bar 1 the first move could already
  // signal if warmup did not mask it.
  double a = close_at(0);
  double b = a;
  for (std::size_t i = 1; i < n; ++i) {
    const double v = close_at(i);
    const double fa = fast_alpha * v;
    const double ka = fast_keep * a;
    const double next_a = fa + ka;
    const double fb = slow_alpha * v;
    const double kb = slow_keep * b;
    const double next_b = fb + kb;
    // Masks the output only; the averages still advance. With periods 50 and 200 warmup is 199, so
    // bar 199 is the first that can signal.
    const bool live = i >= warmup;
    // Non-short-circuit: the crossings compile to flags, not branches.
    longs[i] = live & (a <= b) & (next_a > next_b);
    shorts[i] = live & (a >= b) & (next_a < next_b);
    a = next_a;
    b = next_b;
  }
}

template <class CloseAt>
Signals cross_signals(std::size_t n, CloseAt close_at, const Json& strategy) {
  const std::string type = strategy_type(payload(strategy));
  if (type != "ema_cross") throw InvalidInputError("Unsupported strategy type: " + type);
  const std::int64_t fast = period(strategy, "fast", DEFAULT_FAST);
  const std::int64_t slow = period(strategy, "slow", DEFAULT_SLOW);
  const Smoothing f = smoothing(static_cast<double>(fast));
  const Smoothing s = smoothing(static_cast<double>(slow));
  Signals out{SignalList(n, 0), SignalList(n, 0), Json::object()};
  if (n != 0) {
    // Both periods are at least 1, so the cast never sees a negative number.
    const auto warmup = static_cast<std::size_t>(std::max(fast, slow) - 1);
    cross_pass(n, close_at, f, s, warmup, out.long_signals.data(), out.short_signals.data());
  }
  out.meta["type"] = "ema_cross";
  out.meta["fast"] = fast;
  out.meta["slow"] = slow;
  return out;
}

}  // namespace

Signals build_signals_from_closes(std::span<const double> closes, const Json& strategy) {
  const double* const values = closes.data();
  return cross_signals(closes.size(), [values](std::size_t i) { return values[i]; }, strategy);
}

Signals build_signals(const Json& candles, const Json& strategy) {
  if (!candles.is_array()) throw TypeMismatchError("Candles must be a list of candle records");
  std::vector<double> closes;
  closes.reserve(candles.size());
  for (const Json& c : candles) {
    if (!c.is_object()) throw TypeMismatchError("Candle at index " + std::to_string(closes.size()) + " is not a record");
    const auto it = c.find("close");
    closes.push_back(it == c.end() ? 0.0 : _as_float(*it, 0.0));
  }
  return build_signals_from_closes(closes, strategy);
}

Signals build_signals(std::span<const Candle> candles, const Json& strategy) {
  const Candle* const rows = candles.data();
  return cross_signals(candles.size(), [rows](std::size_t i) { return rows[i].close; }, strategy);
}

Signals build_signals(const CandleColumns& candles, const Json& strategy) {
  const double* const closes = candles.close.data();
  // An empty mask means no close is missing. A non-empty one is indexed without a bounds check and
  // must be as long as the close column.
  if (candles.close_missing.empty()) return build_signals_from_closes(candles.close, strategy);
  const std::uint8_t* const missing = candles.close_missing.data();
  return cross_signals(
      candles.close.size(), [closes, missing](std::size_t i) { return missing[i] != 0 ? 0.0 : closes[i]; },
      strategy);
}

}  // namespace vexlo::backtest
