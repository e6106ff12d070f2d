/*
 * Measures how much of a time range is covered by finished bars and reports it as a JSON receipt.
 * Both receipt builders take the same path: the bar code becomes a step, the bounds are defaulted
 * and checked, one walk validates the times and keeps the admitted ones, and a last pass turns the
 * holes between them into missing ranges. They differ in what they feed the walk: full rows with
 * flags and venue bounds, or bare times. Validation failures are thrown before a receipt is
 * assembled.
 */
#include "market/receipts/quality_receipt.h"

#include <chrono>
#include <vector>

#include "common/canonical.h"
#include "common/errors.h"

namespace vexlo::market {
namespace {

constexpr std::int64_t MINUTE_MS = 60'000;

// Floats and booleans fail this test, so 60000.0 is refused as a time although its value is whole.
bool is_integer(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

std::int64_t wall_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Numeric inequality of a recorded venue bound against the stored one; a stored
// bound that is not a number counts as differing.
bool bound_differs(const Json& row, const char* provider_key, const char* key) {
  auto p = row.find(provider_key);
  // With no venue bound recorded there is nothing to compare, and the row does not count as
  // corrected.
  if (p == row.end() || p->is_null()) return false;
  auto s = row.find(key);
  if (s == row.end() || !s->is_number() || !p->is_number()) return true;
  // Comparing as doubles makes an integer 100 equal to a stored 100.0.
  return p->get<double>() != s->get<double>();
}

// A missing key or a non-boolean value matches neither true nor false, so a row without flags is
// judged by its time alone.
bool flag_is(const Json& row, const char* key, bool value) {
  auto it = row.find(key);
  return it != row.end() && it->is_boolean() && it->get<bool>() == value;
}

// The admitted times are finished, inside the range and strictly ascending; build needs that order
// to find gaps with one cursor. The two counters also cover rows outside the range.
struct Walk {
  std::int64_t incomplete = 0;
  std::int64_t corrections = 0;
  std::vector<std::int64_t> admitted;
};

// An end is not held without a start, because check_bounds refuses that pair; a start may stand
// alone.
struct Bounds {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
};

// A bound as the steps see it: absent, or a value (given, or defaulted from a row's
// time as received) still to be tested. A defaulted bound is tested like a given
// one, before any row is walked.
using RawBound = std::optional<Json>;

// The default end after the last row's time as received: integer when that time is
// a representable integer, otherwise a value the end test refuses.
Json end_after(const Json& last_time, std::int64_t step) {
  if (last_time.is_number_integer()) {
    std::int64_t t = last_time.get<std::int64_t>();
    // Testing against INT64_MAX - step first keeps the addition from overflowing.
    if (t <= INT64_MAX - step) return t + step;
  } else if (last_time.is_number_unsigned()) {
    std::uint64_t t = last_time.get<std::uint64_t>();
    if (t <= static_cast<std::uint64_t>(INT64_MAX - step)) return static_cast<std::int64_t>(t) + step;
  }
  // To check_bounds this null is a present bound, unlike an empty optional, so the range is
  // refused rather than left open.
  return nullptr;
}

// The start is settled first because the end is measured from it. With start 0 and step 900000, an
// end of 2700000 passes as three bars, while 1000000 leaves a remainder of 100000 and is refused.
Bounds check_bounds(const RawBound& start, const RawBound& end, std::int64_t step) {
  Bounds b;
  if (start) {
    const Json& s = *start;
    if (!is_integer(s) || (s.is_number_integer() && s.get<std::int64_t>() < 0) ||
        (s.is_number_unsigned() && s.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      throw InvalidInputError("Invalid quality range start");
    b.start = s.get<std::int64_t>();
  }
  if (end) {
    const Json& z = *end;
    if (!is_integer(z) || !b.start ||
        (z.is_number_unsigned() && z.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      throw InvalidInputError("Invalid quality range end");
    std::int64_t e = z.get<std::int64_t>();
    // The start is not negative here and the first test rules out a smaller end, so the
    // subtraction cannot overflow.
    if (e <= *b.start || (e - *b.start) % step != 0) throw InvalidInputError("Invalid quality range end");
    b.end = e;
  }
  return b;
}

// Given bounds win; with rows, an absent bound defaults from the first or last time.
Bounds default_and_check(const ReceiptOptions& o, const Json* first_time, const Json* last_time, std::int64_t step) {
  RawBound start = o.start.is_null() ? RawBound{} : RawBound{o.start};
  RawBound end = o.end.is_null() ? RawBound{} : RawBound{o.end};
  if (first_time) {
    // The raw value is taken even when it is null, so a first row without a time is reported as an
    // invalid start, before the walk sees it.
    if (!start) start = *first_time;
    if (!end) end = end_after(*last_time, step);
  }
  return check_bounds(start, end, step);
}

// One row of the walk: its time (already read) and, for full rows, its flags.
template <class TimeAt, class RowAt>
Walk walk_rows(std::size_t n, TimeAt time_at, RowAt row_at, const Bounds& b, std::int64_t step, std::int64_t now) {
  Walk w;
  w.admitted.reserve(n);
  // Lies below the lowest valid time, so a first candle at 0 passes the ascending test.
  std::int64_t previous = -1;
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<std::int64_t> t = time_at(i);
    if (!t || candle_time_fault(*t) || *t <= previous)
      throw InvalidInputError("Quality candles require sorted, unique minute timestamps");
    // Alignment counts from the start, not the epoch, and binds rows before the start too: one
    // step earlier gives a remainder of 0 and passes.
    if (b.start && (*t - *b.start) % step != 0)
      throw InvalidInputError("Quality candle alignment differs from requested interval");
    // Flags can make a closed bar unfinished, but they cannot make an open one finished.
    bool unfinished = !bar_closed(*t, step, now);
    if (const Json* row = row_at(i)) {
      unfinished = unfinished || flag_is(*row, "final", false) || flag_is(*row, "complete", false) ||
                   flag_is(*row, "partial", true);
      // A row adds at most one correction even when both its high and its low differ.
      if (bound_differs(*row, "providerHigh", "high") || bound_differs(*row, "providerLow", "low")) ++w.corrections;
    }
    if (unfinished) ++w.incomplete;
    // Rows outside the range have been validated and counted by now; they are left out of the
    // admitted times without an error.
    bool in_range = (!b.start || *t >= *b.start) && (!b.end || *t < *b.end);
    if (!unfinished && in_range) w.admitted.push_back(*t);
    previous = *t;
  }
  return w;
}

Json nullable(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Json build(const Walk& w, const Bounds& b, std::int64_t step, const ReceiptOptions& o, Json digest) {
  std::int64_t missing = 0;
  std::int64_t range_count = 0;
  Json ranges = Json::array();
  if (b.start && b.end) {
    auto gap = [&](std::int64_t a, std::int64_t z) {
      missing += (z - a) / step;
      ++range_count;
      if (ranges.size() < MAX_LISTED_MISSING_RANGES)
        ranges.push_back(Json{{"startMs", a}, {"endMsExclusive", z}, {"count", (z - a) / step}});
    };
    // The cursor is the next time expected. With range 0 to 300000, step 60000 and admitted times
    // 60000 and 180000, the gaps start at 0, 120000 and 240000, and three intervals are missing.
    std::int64_t cursor = *b.start;
    for (std::int64_t t : w.admitted) {
      if (t > cursor) gap(cursor, t);
      cursor = t + step;
    }
    if (cursor < *b.end) gap(cursor, *b.end);
  }
  std::string status;
  // In "entire" mode full coverage is not enough: the boundary must also be the boolean true.
  if (!b.start || !b.end) status = "unknown";
  else if (missing == 0 && (o.mode != "entire" || (o.boundary.is_boolean() && o.boundary.get<bool>())))
    status = "complete";
  else status = "incomplete";

  Json requested{{"startMs", nullable(b.start)},
                 {"endMsExclusive", nullable(b.end)},
                 {"candleCount", (b.start && b.end) ? Json((*b.end - *b.start) / step) : Json(nullptr)},
                 {"mode", o.mode}};
  // This span runs from the first to the last admitted bar and may contain holes, so its length
  // can exceed candleCount steps.
  Json actual{{"startMs", w.admitted.empty() ? Json(nullptr) : Json(w.admitted.front())},
              {"endMsExclusive", w.admitted.empty() ? Json(nullptr) : Json(w.admitted.back() + step)},
              {"candleCount", static_cast<std::int64_t>(w.admitted.size())}};
  Json r;
  r["version"] = RECEIPT_VERSION;
  r["status"] = status;
  r["market"] = Json{{"exchange", o.exchange}, {"symbol", o.symbol}, {"bar", o.bar}, {"tradingType", o.trading_type}};
  r["requested"] = std::move(requested);
  r["actual"] = std::move(actual);
  r["missingIntervals"] = missing;
  r["missingRanges"] = std::move(ranges);
  r["missingRangeCount"] = range_count;
  r["missingRangesTruncated"] = range_count > static_cast<std::int64_t>(MAX_LISTED_MISSING_RANGES);
  r["incompleteCandles"] = w.incomplete;
  r["recordedBoundsCorrections"] = w.corrections;
  r["exchangeBoundaryReached"] = o.boundary;
  r["candlesSha256"] = std::move(digest);

  bool has_selection = !o.selection.is_null() && !(o.selection.is_object() && o.selection.empty());
  if (has_selection) {
    const Json& sel = o.selection;
    // A selection forces "incomplete" whatever the walk found; the walk's own verdict, still in
    // the local status, moves to testedRangeComplete.
    r["status"] = "incomplete";
    if (sel.contains("requested")) r["requested"] = sel["requested"];
    r["testedRangeComplete"] = status == "complete";
    r["selection"] = sel;
    for (const char* key : {"missingIntervals", "missingRanges", "missingRangeCount", "missingRangesTruncated"})
      if (sel.contains(key)) r[key] = sel[key];
  }
  return r;
}

// A row's time exactly as received; null when the row has none.
Json raw_time(const Json& row) {
  if (!row.is_object()) return nullptr;
  auto it = row.find("time");
  return it == row.end() ? Json(nullptr) : *it;
}

std::optional<std::int64_t> json_time(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("time");
  if (it == row.end() || !is_integer(*it)) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

// The sign is tested first, so -1 is "before the epoch" although it is off the minute as well.
std::optional<std::string_view> candle_time_fault(std::int64_t time) noexcept {
  if (time < 0) return "before the epoch";
  if (time % MINUTE_MS != 0) return "off the whole minute";
  return std::nullopt;
}

std::int64_t receipt_interval_ms(std::string_view bar) {
  const auto fail = [] { return InvalidInputError("Quality receipt requires a whole-minute interval"); };
  // Requiring a leading digit from 1 to 9 refuses "m" and "05m" and rules out a zero count, which
  // matters because callers divide by the step.
  if (bar.size() < 2 || bar[0] < '1' || bar[0] > '9') throw fail();
  std::int64_t unit = 0;
  switch (bar.back()) {
    // An upper-case M is refused, while the other units accept both cases.
    case 'm': unit = 60'000; break;
    case 'h': case 'H': unit = 3'600'000; break;
    case 'd': case 'D': unit = 86'400'000; break;
    case 'w': case 'W': unit = 604'800'000; break;
    default: throw fail();
  }
  std::int64_t n = 0;
  for (std::size_t i = 0; i + 1 < bar.size(); ++i) {
    char c = bar[i];
    if (c < '0' || c > '9') throw fail();
    if (n > (INT64_MAX / unit) / 10) throw fail();
    n = n * 10 + (c - '0');
  }
  return n * unit;
}

std::string candle_digest(const Json& candles) { return canonical_sha256(candles, CanonicalForm::Digest); }

Json quality_receipt(const Json& candles, const ReceiptOptions& options) {
  if (!candles.is_array()) throw InvalidInputError("Quality candles require sorted, unique minute timestamps");
  std::int64_t step = receipt_interval_ms(options.bar);
  // The clock is read once, so the whole walk judges bars against the same moment.
  std::int64_t now = options.now ? *options.now : wall_now_ms();
  Bounds b;
  if (candles.empty()) {
    b = default_and_check(options, nullptr, nullptr, step);
  } else {
    Json first = raw_time(candles.front());
    Json last = raw_time(candles.back());
    b = default_and_check(options, &first, &last, step);
  }
  Walk w = walk_rows(
      candles.size(), [&](std::size_t i) { return json_time(candles[i]); },
      [&](std::size_t i) -> const Json* { return &candles[i]; }, b, step, now);
  // A digest supplied by the caller is used as given, without being compared with the candles.
  Json digest = nullptr;
  if (options.candle_hash) digest = *options.candle_hash;
  else if (options.hash_candles) digest = candle_digest(candles);
  return build(w, b, step, options, std::move(digest));
}

Json receipt_from_times(std::span<const std::int64_t> times, const ReceiptOptions& options) {
  std::int64_t step = receipt_interval_ms(options.bar);
  std::int64_t now = options.now ? *options.now : wall_now_ms();
  Bounds b;
  if (times.empty()) {
    b = default_and_check(options, nullptr, nullptr, step);
  } else {
    // Wrapping the times as JSON lets them pass through the same defaulting and tests as full
    // rows.
    Json first = times.front();
    Json last = times.back();
    b = default_and_check(options, &first, &last, step);
  }
  Walk w = walk_rows(
      times.size(), [&](std::size_t i) -> std::optional<std::int64_t> { return times[i]; },
      [](std::size_t) -> const Json* { return nullptr; }, b, step, now);
  return build(w, b, step, options, options.candle_hash ? Json(*options.candle_hash) : Json(nullptr));
}

// The result carries just version, status and reason, so a reader must not expect ranges or counts
// in it.
Json unknown_receipt(std::string_view reason) {
  return Json{{"version", RECEIPT_VERSION},
              {"status", "unknown"},
              {"reason", reason.empty() ? std::string(NO_EVIDENCE_REASON) : std::string(reason)}};
}

}  // namespace vexlo::market
