// A run's candles: the caller's exact slice or the market's stored history,
// inspected whole, cut to the run's inclusive range and refused while too
// short or still holding a bar that has not closed. Refusals are returned,
// never raised, so that the run's result can carry them.
#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backtest/oxle/plain_candles.h"
#include "common/errors.h"
#include "foundation/json_values.h"
#include "market/bitunix_bounds.h"
#include "market/candle_store.h"
#include "market/data_quality.h"
#include "provenance/provenance.h"
#include "runner/runner.h"
#include "worker/host/transport.h"

namespace vexlo::runner {
namespace {

constexpr std::string_view PROVIDED_PREFIX = "Invalid provided candles: ";
constexpr std::string_view UNFINISHED_PROVIDED =
    "Provided candles contain an unfinished or partial interval; obtain complete history first.";
constexpr std::string_view PROVIDED_WARNING = "Result uses a VEXLO-provided exact candle slice.";
constexpr std::string_view SUBSET_WARNING = "Result uses a filtered subset of the stored dataset.";
constexpr std::string_view TOO_FEW = "Not enough candles after filtering (need >= 2).";
constexpr std::string_view UNFINISHED_IN_RANGE =
    "Selected range contains an unfinished candle; wait for it to close and refresh history.";
constexpr std::size_t MIN_RUN_CANDLES = 2;
constexpr std::string_view BITUNIX = "bitunix";
// A sweep encodes its markets' candles before any of its workers starts, so
// a few threads of the parent may share the work.
constexpr unsigned RUN_CANDLES_ENCODING_THREADS = 4;

const Json* run_candles_find(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// "final" or "complete" false as a boolean, or "partial" true in the boolean sense.
bool unfinished(const Json& row) {
  for (const char* key : {"final", "complete"}) {
    if (const Json* flag = run_candles_find(row, key); flag && flag->is_boolean() && !flag->get<bool>()) return true;
  }
  const Json* partial = run_candles_find(row, "partial");
  return partial && !foundation::is_empty_value(*partial);
}

double number_field(const Json& row, const char* key, std::size_t index) {
  const Json* value = run_candles_find(row, key);
  if (!value) throw InvalidInputError("candle at index " + std::to_string(index) + " has no " + key);
  const auto number = market::read_candle_number(*value);
  if (!number) throw InvalidInputError("candle at index " + std::to_string(index) + " has an invalid " + key);
  return *number;
}

Json run_candle(const Json& row, std::size_t index, bool bitunix) {
  if (!row.is_object()) throw InvalidInputError("candle at index " + std::to_string(index) + " is not a mapping");
  if (unfinished(row)) throw InvalidInputError(std::string(UNFINISHED_PROVIDED));
  const Json* time = run_candles_find(row, "time");
  if (!time) throw InvalidInputError("candle at index " + std::to_string(index) + " has no time");
  const auto ms = market::read_candle_time(*time);
  if (!ms) throw InvalidInputError("candle at index " + std::to_string(index) + " has an invalid time");
  Json out = Json::object();
  out["time"] = *ms;
  for (const char* key : {"open", "high", "low", "close"}) out[key] = number_field(row, key, index);
  out["volume"] = run_candles_find(row, "volume") ? number_field(row, "volume", index) : 0.0;
  if (bitunix) {
    const Json bounds = market::recorded_bounds(row);
    for (const auto& [key, value] : bounds.items()) out[key] = value;
  }
  return out;
}

// A row already in the form run_candle gives it: exactly time (a signed whole
// number), open, high, low, close and volume (floats), in that order.
bool is_run_form(const Json& row) {
  static constexpr std::array<std::string_view, 6> KEYS = {"time", "open", "high", "low", "close", "volume"};
  if (!row.is_object() || row.size() != KEYS.size()) return false;
  std::size_t k = 0;
  for (const auto& [key, value] : row.items()) {
    if (key != KEYS[k]) return false;
    if (k == 0 ? !value.is_number_integer() || value.is_number_unsigned() : !value.is_number_float()) return false;
    ++k;
  }
  return true;
}

std::int64_t row_time(const Json& row) { return row["time"].get<std::int64_t>(); }

std::int64_t candle_time(const Json& row) {
  const Json* time = row.is_object() ? run_candles_find(row, "time") : nullptr;
  const auto ms = time ? market::read_candle_time(*time) : std::nullopt;
  if (!ms) throw InvalidInputError("A run candle has no readable time");
  return *ms;
}

// Everything of the loading before the clock check.
struct Unclocked {
  LoadedCandles out;
  bool pending_clock = false;  // loaded without a refusal: the clock check is left
  bool subset = false;
  std::int64_t bar_ms = 0;
  // The run's candles are the provided list itself, left in place: `out`
  // holds none of them.
  bool borrowed = false;
};

// With `may_borrow`, provided candles that loading would copy unchanged (all
// in the run form, in time order, no range to cut) are left where they are.
Unclocked load_unclocked(const Runner& runner, const std::string& exchange, const std::string& symbol,
                         const std::string& bar, const LoadOptions& options, bool may_borrow = false) {
  Unclocked result;
  LoadedCandles& out = result.out;
  // The series the inspection covers, and the one the range is cut from: the
  // same list for provided candles; for stored history the whole stored series
  // and the range that the continuous selection read and checked.
  Json loaded = Json::array();
  std::optional<Json> in_range;
  const auto earlier = [](const Json& a, const Json& b) { return row_time(a) < row_time(b); };
  if (options.provided_candles) {
    const Json& provided = *options.provided_candles;
    try {
      const bool bitunix = exchange == BITUNIX;
      std::size_t index = 0;
      if (!provided.is_array()) throw InvalidInputError("candles must be a list");
      result.borrowed = may_borrow && !bitunix && !options.start_ms && !options.end_ms &&
                        std::all_of(provided.begin(), provided.end(), is_run_form) &&
                        std::is_sorted(provided.begin(), provided.end(), earlier);
      if (!result.borrowed) {
        loaded.get_ref<Json::array_t&>().reserve(provided.size());
        for (const Json& row : provided) {
          // A sweep's frozen rows are in that form already: copied, not rebuilt.
          loaded.push_back(!bitunix && is_run_form(row) ? row : run_candle(row, index, bitunix));
          ++index;
        }
      }
    } catch (const std::exception& error) {
      out.error = std::string(PROVIDED_PREFIX) + error.what();
      return result;
    }
    // Rows mostly come in order, and a stable sort leaves ordered rows as they are.
    if (!std::is_sorted(loaded.begin(), loaded.end(), earlier)) std::stable_sort(loaded.begin(), loaded.end(), earlier);
    out.warnings.emplace_back(PROVIDED_WARNING);
  } else {
    try {
      StoredHistory stored = runner.services().load_history({.exchange = exchange,
                                                             .symbol = symbol,
                                                             .bar = bar,
                                                             .directory = runner.settings().data_dir,
                                                             .start = options.start_ms,
                                                             .end = options.end_ms});
      loaded = std::move(stored.series);
      in_range = std::move(stored.range);
    } catch (const std::exception& error) {
      out.error = error.what();
      return result;
    }
  }

  const std::int64_t bar_ms = market::bar_to_ms(bar);
  const market::InspectionReport report =
      market::inspect_candles(result.borrowed ? *options.provided_candles : loaded, bar_ms);
  out.validation = report.to_json();
  out.warnings.insert(out.warnings.end(), report.warnings.begin(), report.warnings.end());
  if (!report.errors.empty()) {
    std::string joined;
    for (const std::string& error : report.errors) {
      if (!joined.empty()) joined += "; ";
      joined += error;
    }
    out.error = std::move(joined);
    return result;
  }

  if (result.borrowed) {
    if (options.provided_candles->size() < MIN_RUN_CANDLES) {
      result.borrowed = false;
      out.candles = *options.provided_candles;
      out.error = std::string(TOO_FEW);
      return result;
    }
    result.bar_ms = bar_ms;
    result.pending_clock = true;
    return result;
  }
  const std::size_t total = loaded.size();
  Json source = in_range ? std::move(*in_range) : std::move(loaded);
  Json cut;
  if (options.start_ms || options.end_ms) {
    cut = Json::array();
    for (Json& row : source) {
      const std::int64_t time = candle_time(row);
      if (options.start_ms && time < *options.start_ms) continue;
      if (options.end_ms && time > *options.end_ms) continue;
      cut.push_back(std::move(row));
    }
  } else {
    cut = std::move(source);
  }
  if (cut.size() < MIN_RUN_CANDLES) {
    out.candles = std::move(cut);
    out.error = std::string(TOO_FEW);
    return result;
  }
  result.subset = cut.size() < total;
  result.bar_ms = bar_ms;
  result.pending_clock = true;
  out.candles = std::move(cut);
  return result;
}

}  // namespace

LoadedCandles Runner::load_run_candles(const std::string& exchange, const std::string& symbol, const std::string& bar,
                                       const LoadOptions& options) const {
  Unclocked loaded = load_unclocked(*this, exchange, symbol, bar, options);
  LoadedCandles& out = loaded.out;
  if (!loaded.pending_clock) return out;
  const std::int64_t now = services_.now_ms();
  for (const Json& row : out.candles) {
    if (candle_time(row) + loaded.bar_ms > now) {
      out.candles = Json::array();
      out.error = std::string(UNFINISHED_IN_RANGE);
      return out;
    }
  }
  if (loaded.subset) out.warnings.emplace_back(SUBSET_WARNING);
  // Moved: `out` names a member, which a plain return would copy with all its candles.
  return std::move(out);
}

SharedRunCandles Runner::share_run_candles(const std::string& exchange, const std::string& symbol,
                                           const std::string& bar, const LoadOptions& options, bool digest) const {
  using Encoded = std::shared_ptr<const worker::EncodedMember>;
  // A refused encoding is left to each run, which meets the same refusal where it always did.
  const auto encode = [](const Json& rows) -> Encoded {
    try {
      return std::make_shared<const worker::EncodedMember>("candles", rows, RUN_CANDLES_ENCODING_THREADS);
    } catch (const InvalidInputError&) {
      return nullptr;
    }
  };
  // Frozen rows are mostly borrowed as they are: their encoding starts beside
  // the loading, and is kept where the loading borrows them.
  const Json* provided = options.provided_candles;
  std::future<Encoded> early;
  if (provided && provided->is_array() && !options.start_ms && !options.end_ms) {
    early = std::async(std::launch::async, encode, std::cref(*provided));
  }
  Unclocked loaded = load_unclocked(*this, exchange, symbol, bar, options, true);
  SharedRunCandles shared;
  shared.loaded = std::move(loaded.out);
  if (!loaded.pending_clock) return shared;
  if (loaded.borrowed) shared.borrowed = provided;
  const Json& rows = shared.candles();
  // Written beside the coverage and the encoding; the digest of rows of
  // another form is left to each run, which reads them as they are.
  std::optional<backtest::oxle_driver::BackgroundCandleDigest> digested;
  if (digest) {
    if (std::optional<std::vector<backtest::Candle>> typed = backtest::oxle_driver::plain_candles(rows)) {
      digested.emplace(std::make_shared<const std::vector<backtest::Candle>>(std::move(*typed)));
    }
  }
  shared.subset = loaded.subset;
  shared.closes_ms = std::numeric_limits<std::int64_t>::min();
  for (const Json& row : rows) shared.closes_ms = std::max(shared.closes_ms, candle_time(row) + loaded.bar_ms);
  shared.fingerprint = provenance::fingerprint_candles(rows);
  shared.coverage = coverage(rows);
  if (loaded.borrowed && early.valid()) {
    shared.encoded = early.get();
  } else {
    if (early.valid()) early.wait();
    shared.encoded = encode(rows);
  }
  if (digested) shared.candles_digest = digested->take();
  return shared;
}

std::optional<std::string> shared_run_refusal(const SharedRunCandles& shared, const std::function<std::int64_t()>& now_ms,
                                              std::vector<std::string>& warnings) {
  warnings = shared.loaded.warnings;
  if (shared.loaded.error) return shared.loaded.error;
  if (shared.closes_ms > now_ms()) return std::string(UNFINISHED_IN_RANGE);
  if (shared.subset) warnings.emplace_back(SUBSET_WARNING);
  return std::nullopt;
}

}  // namespace vexlo::runner
