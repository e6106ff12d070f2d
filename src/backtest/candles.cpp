#include "backtest/candles.h"

#include <cmath>
#include <optional>
#include <string>

#include "backtest/coercions.h"
#include "common/errors.h"

namespace vexlo::backtest {
namespace {

// One record's converted values; nothing where a conversion failed.
struct Fields {
  std::optional<std::int64_t> time;
  std::optional<double> open, high, low, close, volume;
};

// The per-record steps; `prev_time` carries the order test between records.
[[noreturn]] void refuse(const char* head, std::size_t idx, const char* tail = "") {
  throw InvalidInputError(head + std::to_string(idx) + tail);
}

void check(std::size_t idx, const Fields& f, std::optional<std::int64_t>& prev_time) {
  if (!f.time || !f.open || !f.high || !f.low || !f.close) refuse("Invalid candle at index ", idx);
  const bool finite = f.volume && std::isfinite(*f.open) && std::isfinite(*f.high) && std::isfinite(*f.low) &&
                      std::isfinite(*f.close) && std::isfinite(*f.volume);
  if (!finite || *f.volume < 0.0) refuse("Invalid candle at index ", idx, ": non-finite OHLCV or negative volume");
  if (*f.low > *f.high) refuse("Candle low>high at index ", idx);
  if (prev_time && *f.time < *prev_time) throw InvalidInputError("Candles must be sorted by time ascending");
  prev_time = f.time;
}

const Json& records(const Json& candles) {
  if (!candles.is_array()) throw TypeMismatchError("Candles must be a list of candle records");
  return candles;
}

Fields read(const Json& record, std::size_t idx) {
  if (!record.is_object()) throw TypeMismatchError("Candle at index " + std::to_string(idx) + " is not a record");
  static const Json absent;
  const auto get = [&](const char* key) -> const Json& {
    const auto it = record.find(key);
    return it == record.end() ? absent : *it;
  };
  Fields f;
  f.time = _as_int(get("time"));
  f.open = _as_float(get("open"));
  f.high = _as_float(get("high"));
  f.low = _as_float(get("low"));
  f.close = _as_float(get("close"));
  // A missing key reads as 0; a key holding null is an unreadable volume.
  f.volume = record.contains("volume") ? _as_float(get("volume")) : std::optional<double>(0.0);
  return f;
}

// Every check of `check` at once, with no early exit, so the loop stays a
// straight line; the first failure is then found by the record-by-record path.
bool all_plain(std::span<const Candle> candles) {
  if (candles.empty()) return true;
  bool ok = true;
  std::int64_t prev = candles.front().time;
  for (const Candle& c : candles) {
    ok &= _plain_candle(c, prev);
    prev = c.time;
  }
  return ok;
}

}  // namespace

void _validate_candles(const Json& candles) {
  std::optional<std::int64_t> prev;
  std::size_t idx = 0;
  for (const Json& record : records(candles)) {
    check(idx, read(record, idx), prev);
    ++idx;
  }
}

void _validate_candles(std::span<const Candle> candles) {
  if (all_plain(candles)) return;
  std::optional<std::int64_t> prev;
  for (std::size_t idx = 0; idx < candles.size(); ++idx) {
    const Candle& c = candles[idx];
    check(idx, Fields{c.time, c.open, c.high, c.low, c.close, c.volume}, prev);
  }
}

std::vector<Candle> candles_from_columns(const CandleColumns& candles) {
  candles.check();
  const std::size_t n = candles.size();
  std::vector<Candle> out(n);
  // The first bar with a missing required field; the bars before it are then
  // checked alone, so an earlier refusal still comes first.
  std::size_t first_missing = n;
  const bool any_mask = !candles.time_missing.empty() || !candles.open_missing.empty() ||
                        !candles.high_missing.empty() || !candles.low_missing.empty() ||
                        !candles.close_missing.empty() || !candles.volume_missing.empty();
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = Candle{candles.time[i], candles.open[i], candles.high[i], candles.low[i], candles.close[i],
                    candles.volume[i]};
  }
  if (any_mask) {
    for (std::size_t i = 0; i < n; ++i) {
      if (missing_at(candles.volume_missing, i)) out[i].volume = 0.0;
      if (first_missing == n &&
          (missing_at(candles.time_missing, i) || missing_at(candles.open_missing, i) ||
           missing_at(candles.high_missing, i) || missing_at(candles.low_missing, i) ||
           missing_at(candles.close_missing, i))) {
        first_missing = i;
      }
    }
  }
  if (first_missing != n) {
    _validate_candles(std::span<const Candle>(out.data(), first_missing));
    refuse("Invalid candle at index ", first_missing);
  }
  _validate_candles(out);
  return out;
}

std::vector<Candle> candles_from_json(const Json& candles) {
  std::vector<Candle> out;
  out.reserve(records(candles).size());
  std::optional<std::int64_t> prev;
  std::size_t idx = 0;
  for (const Json& record : candles) {
    const Fields f = read(record, idx);
    check(idx, f, prev);
    out.push_back(Candle{*f.time, *f.open, *f.high, *f.low, *f.close, *f.volume});
    ++idx;
  }
  return out;
}

}  // namespace vexlo::backtest
