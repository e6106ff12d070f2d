// The pieces of a sweep around its runs: job enumeration with run keys, market
// statistics with frozen candles, sweep rows, scores, ranking and the file.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backtest/oxle/plain_candles.h"
#include "common/canonical.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "foundation/json_values.h"
#include "foundation/strategy_rules.h"
#include "provenance/provenance.h"
#include "runner/sweep.h"

namespace vexlo::runner {
namespace {

// Turns a job space into keyed jobs and turns finished runs into ranked rows. Market statistics
// can fill a frozen map of candles; a job sequence given that map digests each market once, then
// builds jobs one at a time, each sharing its market's candles and carrying a hash of its inputs
// as run key. That key later lets the ranking merge two orderings without repeating a run. The job
// count multiplies the same list lengths the sequence steps through, so the two must change
// together.
constexpr std::string_view FROZEN_LIMIT_MESSAGE =
    "Finder frozen history exceeds 250,000 source candles. Narrow the dates or markets; saved history is retained.";

// Returns null both for a record that is not an object and for a missing key, while a key holding
// JSON null gives a pointer to that null. Callers that treat the two cases alike must test for
// both. The pointer refers into the record and lasts only as long as it does.
const Json* sweep_jobs_member(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// An open bound becomes JSON null rather than a missing key, so start and end are present in every
// hashed record.
Json optional_ms(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(); }

// Keys and value lists of a range map, in the map's order.
std::vector<std::pair<std::string, const Json*>> range_lists(const Json& ranges, std::string_view what) {
  // The pointers refer into the ranges passed in, which must outlive the result and stay
  // unmodified. Null ranges give no lists, which is different from a key with an empty list: the
  // first leaves the job count unchanged, the second makes it zero.
  std::vector<std::pair<std::string, const Json*>> out;
  if (ranges.is_null()) return out;
  if (!ranges.is_object()) throw InvalidInputError(std::string(what) + " must be a mapping of value lists");
  for (const auto& [key, values] : ranges.items()) {
    if (!values.is_array()) throw InvalidInputError(std::string(what) + " " + key + " must be a list of values");
    out.emplace_back(key, &values);
  }
  return out;
}

std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
  // Zero is handled first, which keeps the division below defined and lets an empty list bring
  // even a saturated product back to 0. Both factors must be non-negative, as list sizes are.
  if (a == 0 || b == 0) return 0;
  if (a > std::numeric_limits<std::int64_t>::max() / b) return std::numeric_limits<std::int64_t>::max();
  return a * b;
}

std::int64_t combinations(const Json& ranges, std::string_view what) {
  // The product starts at 1, so having no ranges means one combination: the base values as they
  // stand.
  std::int64_t product = 1;
  for (const auto& [key, values] : range_lists(ranges, what)) {
    product = saturating_product(product, static_cast<std::int64_t>(values->size()));
  }
  return product;
}

// A number of a metric as Python's float() of a truthy value; 0 for a falsy one.
double metric_number(const Json& row, const char* key) {
  // Absent or null metrics score 0, but metrics of another type throw, as does a value that cannot
  // be read as a number, so a malformed row stops the ranking instead of being placed low.
  const Json* metrics = sweep_jobs_member(row, "metrics");
  if (!metrics || metrics->is_null()) return 0.0;
  if (!metrics->is_object()) throw TypeMismatchError("A result's metrics must be a mapping");
  const Json* value = sweep_jobs_member(*metrics, key);
  if (!value || foundation::is_empty_value(*value)) return 0.0;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    if (const auto parsed = parse_python_float(value->get_ref<const std::string&>())) return *parsed;
  }
  throw TypeMismatchError(std::string("A result's ") + key + " is not a number");
}

// Descending, NaN last, so that the sort's ordering stays strict and weak.
void sort_descending(std::vector<Json>& rows, double (*key)(const Json&)) {
  // Keys are computed once per row before any row is moved, so a key that throws leaves the rows
  // as they were. Sorting pairs of key and index also avoids moving whole JSON rows during the
  // sort; equal keys keep their earlier order.
  std::vector<std::pair<double, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double k = key(rows[i]);
    keys.emplace_back(std::isnan(k) ? -std::numeric_limits<double>::infinity() : k, i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> sorted;
  sorted.reserve(rows.size());
  for (const auto& entry : keys) sorted.push_back(std::move(rows[entry.second]));
  rows = std::move(sorted);
}

// A frozen market's digest: where every row has the plain typed form, written
// from the typed records (the same canonical text, without walking a tree of
// rows, in blocks on the side threads), else from the rows themselves.
std::string frozen_digest(const Json& rows) {
  namespace driver = backtest::oxle_driver;
  if (std::optional<std::vector<backtest::Candle>> typed = driver::plain_candles(rows)) {
    return driver::BackgroundCandleDigest(std::make_shared<const std::vector<backtest::Candle>>(std::move(*typed)))
        .take();
  }
  return digest(rows);
}

}  // namespace

// Lives on the heap behind the sequence's pointer, so moving a JobSequence does not move the space
// that params and configs point into.
struct JobSequence::State {
  JobSpace space;
  std::optional<std::string> job_id;
  Json limits_applied;
  // Borrowed, not owned: the map must outlive the sequence and must not gain markets after the
  // start, because make() expects a digest for every market it finds there.
  const FrozenMarkets* market_candles = nullptr;

  bool started = false;
  bool finished = false;
  std::map<MarketTriple, std::string> digests;
  Json base_strategy;
  std::vector<std::pair<std::string, const Json*>> params;
  std::vector<std::pair<std::string, const Json*>> configs;
  // Odometer over exchange, symbol, bar, each parameter list, each configuration
  // list; the last position turns fastest.
  std::vector<std::size_t> radix;
  std::vector<std::size_t> position;

  void start() {
    started = true;
    if (market_candles) {
      for (const auto& [market, candles] : *market_candles) digests[market] = frozen_digest(*candles);
    }
    // Normalized once here and copied for each job; make() normalizes again only when parameter
    // values have been written over it.
    base_strategy = foundation::normalize_strategy_payload(space.strategy);
    params = range_lists(space.param_ranges, "Parameter range");
    configs = range_lists(space.config_ranges, "Configuration range");
    radix = {space.exchanges.size(), space.symbols.size(), space.bars.size()};
    for (const auto& entry : params) radix.push_back(entry.second->size());
    for (const auto& entry : configs) radix.push_back(entry.second->size());
    // One empty list leaves nothing to enumerate, matching a job count of 0, and keeps make() from
    // indexing into an empty list.
    finished = std::any_of(radix.begin(), radix.end(), [](std::size_t n) { return n == 0; });
    position.assign(radix.size(), 0);
  }

  // Steps like a counter with carry. With radix {1, 2, 2}, position {0, 0, 1} overflows its last
  // digit, resets it and becomes {0, 1, 0}; from {0, 1, 1} every digit overflows and the sequence
  // is finished.
  void advance() {
    for (std::size_t i = radix.size(); i-- > 0;) {
      if (++position[i] < radix[i]) return;
      position[i] = 0;
    }
    finished = true;
  }

  SweepJob make() const {
    const std::string& exchange = space.exchanges[position[0]];
    const std::string& symbol = space.symbols[position[1]];
    const std::string& bar = space.bars[position[2]];
    Json strategy = base_strategy;
    // The first three positions belong to exchange, symbol and bar, so parameter i reads position
    // 3 + i and the configuration lists follow after all parameters.
    for (std::size_t i = 0; i < params.size(); ++i) strategy[params[i].first] = (*params[i].second)[position[3 + i]];
    if (!params.empty()) strategy = foundation::normalize_strategy_payload(strategy);
    Json config = space.config.is_null() ? Json::object() : space.config;
    for (std::size_t i = 0; i < configs.size(); ++i) {
      config[configs[i].first] = (*configs[i].second)[position[3 + params.size() + i]];
    }

    SweepJob job;
    const MarketTriple market{exchange, symbol, bar};
    const std::string* source_digest = nullptr;
    if (market_candles) {
      if (const auto it = market_candles->find(market); it != market_candles->end()) {
        job.candles = it->second;
        source_digest = &digests.at(market);
      }
    }
    // The run key covers only what defines the run. Job id and applied limits stay out, so the
    // same work under another job id hashes to the same key, while a changed candle digest gives a
    // new one. Adding or removing a field here changes the keys, and they would no longer match
    // those stored earlier.
    Json key_record = Json::object();
    key_record["exchange"] = exchange;
    key_record["symbol"] = symbol;
    key_record["bar"] = bar;
    key_record["strategy"] = strategy;
    key_record["config"] = config;
    key_record["start"] = optional_ms(space.start_ms);
    key_record["end"] = optional_ms(space.end_ms);
    if (source_digest) key_record["sourceCandlesSha256"] = *source_digest;
    job.run_key = provenance::stable_hash(key_record);

    Json& record = job.record;
    record = Json::object();
    record["exchange"] = exchange;
    record["symbol"] = symbol;
    record["bar"] = bar;
    // Moved only now, since the key record above needed its own copies of strategy and config.
    record["strategy"] = std::move(strategy);
    record["config"] = std::move(config);
    record["start"] = optional_ms(space.start_ms);
    record["end"] = optional_ms(space.end_ms);
    record["jobId"] = job_id ? Json(*job_id) : Json();
    if (source_digest) record["sourceCandlesSha256"] = *source_digest;
    record["runKey"] = job.run_key;
    record["limitsApplied"] = limits_applied;
    return job;
  }
};

JobSequence::JobSequence(const JobSpace& space, std::optional<std::string> job_id, Json limits_applied,
                         const FrozenMarkets* market_candles)
    : state_(std::make_unique<State>()) {
  // Copies the space, so the caller's may change or go away; the range pointers taken at the start
  // refer to this copy.
  state_->space = space;
  state_->job_id = std::move(job_id);
  state_->limits_applied = std::move(limits_applied);
  state_->market_candles = market_candles;
}
JobSequence::~JobSequence() = default;
JobSequence::JobSequence(JobSequence&&) noexcept = default;
JobSequence& JobSequence::operator=(JobSequence&&) noexcept = default;

void JobSequence::prepare() {
  if (!state_->started) state_->start();
}

std::optional<SweepJob> JobSequence::next() {
  State& s = *state_;
  if (!s.started) s.start();
  if (s.finished) return std::nullopt;
  std::optional<SweepJob> job;
  try {
    job = s.make();
  } catch (...) {
    // A job that cannot be built ends the sequence; the error reaches the caller.
    s.finished = true;
    throw;
  }
  // Advances only after the job is built, so the first job uses position zero in every list.
  s.advance();
  return job;
}

std::int64_t count_jobs(const JobSpace& space) {
  // Two exchanges, three symbols and one bar give 6 markets; parameter lists of 4 and 2 values
  // make that 48, and null configuration ranges leave it there. Repeated values are counted as
  // often as they are listed.
  std::int64_t markets = saturating_product(
      saturating_product(static_cast<std::int64_t>(space.exchanges.size()),
                         static_cast<std::int64_t>(space.symbols.size())),
      static_cast<std::int64_t>(space.bars.size()));
  return saturating_product(saturating_product(markets, combinations(space.param_ranges, "Parameter range")),
                            combinations(space.config_ranges, "Configuration range"));
}

Json MarketStats::to_json() const {
  Json out = Json::object();
  out["readyMarkets"] = ready_markets;
  out["candleCounts"] = candle_counts;
  return out;
}

MarketStats collect_market_stats(const Runner& runner, const std::vector<std::string>& exchanges,
                                 const std::vector<std::string>& symbols, const std::vector<std::string>& bars,
                                 std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
                                 FrozenMarkets* capture) {
  MarketStats stats;
  std::int64_t total = 0;
  for (const std::string& exchange : exchanges) {
    for (const std::string& symbol : symbols) {
      for (const std::string& bar : bars) {
        LoadedCandles loaded = runner.load_run_candles(exchange, symbol, bar, {.start_ms = start_ms, .end_ms = end_ms});
        if (loaded.error && !loaded.error->empty()) continue;
        // The count is taken before the candles are moved into the frozen map below.
        const auto count = static_cast<std::int64_t>(loaded.candles.size());
        ++stats.ready_markets;
        stats.candle_counts.push_back(count);
        total += count;
        if (!capture) continue;
        // Checked before the market is stored, against the running total: 200,000 and 50,000
        // candles pass together, one more is refused. Markets frozen earlier remain in the map
        // when this throws.
        if (total > MAX_FROZEN_SOURCE_CANDLES) throw InvalidInputError(std::string(FROZEN_LIMIT_MESSAGE));
        (*capture)[MarketTriple{exchange, symbol, bar}] = std::make_shared<const Json>(std::move(loaded.candles));
      }
    }
  }
  return stats;
}

Json slim_result(const Json& result) {
  // The fallback applies only to a missing key; a key present with null stays null in the row.
  const auto take = [&](const char* key, Json fallback) {
    const Json* value = sweep_jobs_member(result, key);
    return value ? *value : std::move(fallback);
  };
  Json row = Json::object();
  for (const char* key : {"exchange", "symbol", "bar", "strategy", "config", "metrics"}) row[key] = take(key, Json());
  row["tradesCount"] = take("tradesCount", 0);
  row["candleCount"] = take("candleCount", 0);
  row["timeRange"] = take("timeRange", Json());
  row["warnings"] = take("warnings", Json::array());
  row["provenance"] = take("provenance", Json::object());
  row["dataValidation"] = take("dataValidation", Json::object());
  row["runKey"] = take("runKey", Json());
  if (const Json* digest_value = sweep_jobs_member(result, "sourceCandlesSha256");
      digest_value && !foundation::is_empty_value(*digest_value)) {
    row["sourceCandlesSha256"] = *digest_value;
  }
  return row;
}

double score_result(const Json& result) { return metric_number(result, "totalPnlPct"); }

double roi_key(const Json& row) { return metric_number(row, "totalPnl"); }

Ranking rank_results(std::vector<Json>& rows, std::int64_t max_rows) {
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, max_rows));
  Ranking out;
  sort_descending(rows, score_result);
  out.by_pnl.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(limit, rows.size())));
  // Sorts rows already ordered by totalPnlPct, so equal totalPnl values keep the better percentage
  // first. The first ranking was copied out beforehand, and the caller's rows are left in this
  // second order.
  sort_descending(rows, roi_key);
  out.by_roi.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(limit, rows.size())));
  std::vector<std::string> seen;
  for (const std::vector<Json>* list : {&out.by_pnl, &out.by_roi}) {
    for (const Json& row : *list) {
      const Json* key = sweep_jobs_member(row, "runKey");
      // Only rows with a run key are checked for repeats; one without is always added. With a
      // limit of 2, rankings A, B and B, C merge to A, B, C, so the merged list can be longer than
      // the limit.
      if (key && !foundation::is_empty_value(*key)) {
        const std::string text = foundation::text_form(*key);
        if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
        seen.push_back(text);
      }
      out.merged.push_back(row);
    }
  }
  return out;
}

std::string save_sweep_output(const Runner& runner, Json& output, const std::string& sweep_id) {
  // The name depends on the sweep id alone, so two saves under one id aim at the same file, and
  // NoReplace keeps the earlier one.
  return runner.save_result_output(output, "sweep_" + sweep_id + ".json", false, WriteMode::NoReplace);
}

}  // namespace vexlo::runner
