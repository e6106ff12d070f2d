#include "backtest/candles.h"

#include <bit>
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

bool any_set(const std::vector<std::uint8_t>& mask) noexcept {
  std::uint8_t any = 0;
  for (const std::uint8_t m : mask) any |= m;
  return any != 0;
}

// The checks below run as integer and bit operations with no comparison, so
// that they vectorise on plain SSE2 (which has no 64-bit compare): each bar ORs
// a word into `bad` whose sign bit is set where the bar may fail. A few
// passing bars also set it (a high of -0 over a low of +0, a volume of -0,
// times beyond 2^62); the caller then takes the record-by-record check.
constexpr std::uint64_t SIGN = std::uint64_t{1} << 63;
constexpr std::uint64_t EXPONENT = 0x7ff0000000000000ULL;
constexpr std::uint64_t EXPONENT_ONE = 0x0010000000000000ULL;
constexpr std::uint64_t TIME_BIAS = std::uint64_t{1} << 62;

inline std::uint64_t bits(double v) noexcept { return std::bit_cast<std::uint64_t>(v); }
// Sign bit set exactly for NaN and the infinities (an all-ones exponent carries into it).
inline std::uint64_t non_finite(double v) noexcept { return (bits(v) & EXPONENT) + EXPONENT_ONE; }
// Sign bit set for a time outside [-2^62, 2^62), where a difference could overflow.
inline std::uint64_t far_time(std::int64_t t) noexcept { return static_cast<std::uint64_t>(t) + TIME_BIAS; }

// One pass per function, kept out of line: inlined into the caller, g++ 12
// leaves these loops scalar.
[[gnu::noinline]] std::uint64_t price_flags(const double* o, const double* h, const double* l, const double* c,
                                            std::size_t n) noexcept {
  std::uint64_t bad = 0;
  // Finite prices, and high - low not negative (low above high).
  for (std::size_t i = 0; i < n; ++i) {
    bad |= non_finite(o[i]) | non_finite(h[i]) | non_finite(l[i]) | non_finite(c[i]) | bits(h[i] - l[i]);
  }
  return bad;
}

// A finite volume not below zero.
[[gnu::noinline]] std::uint64_t volume_flags(const double* v, std::size_t n) noexcept {
  std::uint64_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) bad |= non_finite(v[i]) | bits(v[i]);
  return bad;
}

// Times that never go backwards: t[i] - t[i - 1] not negative.
[[gnu::noinline]] std::uint64_t time_flags(const std::int64_t* t, std::size_t n) noexcept {
  std::uint64_t bad = far_time(t[0]);
  for (std::size_t i = 1; i < n; ++i) {
    bad |= far_time(t[i]) | (static_cast<std::uint64_t>(t[i]) - static_cast<std::uint64_t>(t[i - 1]));
  }
  return bad;
}

}  // namespace

bool _plain_column_shape(const CandleColumns& c) noexcept {
  const std::size_t n = c.size();
  const auto sized = [n](const auto& field) { return field.size() == n; };
  const auto sized_mask = [n](const auto& mask) { return mask.empty() || mask.size() == n; };
  if (!sized(c.open) || !sized(c.high) || !sized(c.low) || !sized(c.close) || !sized(c.volume) ||
      !sized_mask(c.time_missing) || !sized_mask(c.open_missing) || !sized_mask(c.high_missing) ||
      !sized_mask(c.low_missing) || !sized_mask(c.close_missing) || !sized_mask(c.volume_missing) ||
      !sized_mask(c.forming)) {
    return false;
  }
  return !(any_set(c.time_missing) || any_set(c.open_missing) || any_set(c.high_missing) ||
           any_set(c.low_missing) || any_set(c.close_missing));
}

bool _plain_column_bars(const CandleColumns& c, std::size_t begin, std::size_t end) noexcept {
  if (begin >= end) return true;
  const std::size_t n = end - begin;
  const double* const v = c.volume.data() + begin;
  // From the bar before the block, so that the step into it is tested too.
  const std::size_t from = begin == 0 ? 0 : begin - 1;
  std::uint64_t bad = price_flags(c.open.data() + begin, c.high.data() + begin, c.low.data() + begin,
                                  c.close.data() + begin, n) |
                      time_flags(c.time.data() + from, end - from);
  if (c.volume_missing.empty()) {
    bad |= volume_flags(v, n);
  } else {
    // A volume its mask marks missing reads as 0, which passes.
    const std::uint8_t* const missing = c.volume_missing.data() + begin;
    for (std::size_t i = 0; i < n; ++i) {
      if (missing[i] == 0) bad |= non_finite(v[i]) | bits(v[i]);
    }
  }
  return (bad & SIGN) == 0;
}

bool _plain_columns(const CandleColumns& c) noexcept {
  return _plain_column_shape(c) && _plain_column_bars(c, 0, c.size());
}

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
