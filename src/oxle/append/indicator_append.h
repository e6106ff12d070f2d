#pragma once
// Appending closed bars cheaply for pure indicator scripts: version-2 causal
// derives over candle fields, inputs, earlier derives and streams on the
// chart's own market and clock, with arithmetic and the five common indicators
// sma (ma), ema, rma (wilder), rsi and atr.
//
// indicator_plan admits a program and lowers each indicator call to a private
// running state; the cache then evaluates only appended bars, feeding each state
// one value per bar. The states are the engine's own kernel states (the ones the
// whole-series kernels run), so an append gives the full evaluation's bits.
// Whenever no verified state is held the cache reconstructs with evaluate_oxle
// and seeds the states from that evaluation's finished context.
//
// One cache belongs to one replay session or one worker evaluation at a time;
// it has no lock and serialises nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "oxle/append/append_support.h"
#include "oxle/core/nodes.h"
#include "oxle/core/value.h"
#include "oxle/eval/kernels/averages.h"
#include "oxle/eval/kernels/oscillators.h"
#include "oxle/eval/program/program_eval.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

class EvalContext;

inline constexpr std::string_view INDICATOR_APPEND_PROFILE = "common-indicator-append-1";
inline constexpr std::size_t INDICATOR_APPEND_MAX_CALLS = 32;
inline constexpr std::int64_t INDICATOR_APPEND_MAX_PERIOD = 10000;
inline constexpr std::int64_t INDICATOR_APPEND_MAX_WEIGHT = 512;
inline constexpr std::string_view INDICATOR_APPEND_PREFIX = "__oxle_append_";

enum class AverageKind : std::uint8_t { Sma, Ema, Rma };
enum class IndicatorKind : std::uint8_t { Sma, Ema, Rma, Rsi, Atr };

// The running fields of one average as a checkpoint carries them to another
// process: the seeding sum and count, whether the seed period is complete, the
// last output (nothing while none is held) and, for an sma, its last readings
// (nothing where a reading was missing).
struct AverageRecord {
  double total = 0.0;
  std::int64_t count = 0;
  bool seeded = false;
  std::optional<double> previous{};
  std::optional<std::vector<std::optional<double>>> window{};
};

// One indicator call's state: its average (rsi: the gain average, with `loss`
// and the last source reading `previous`).
struct IndicatorRecord {
  std::optional<double> previous{};
  AverageRecord average{};
  std::optional<AverageRecord> loss{};
};

// The running state of one moving average, fed one number reading (a finite
// number, or nothing) per bar.
class Average {
 public:
  Average(AverageKind kind, std::int64_t period);
  // The average after one more bar, or nothing.
  std::optional<double> push(std::optional<double> value, CheckHook check = nullptr);
  // The state after `values` (bars 0 .. n-1) were pushed, without the work of
  // an sma window per bar.
  void seed(ColumnView values);
  AverageRecord record() const;
  // False, with the state unchanged, when `r` cannot be this average's state.
  bool restore(const AverageRecord& r);

 private:
  AverageKind kind_;
  std::size_t period_;
  std::optional<EmaState> ema_;
  std::optional<RmaState> rma_;
  std::vector<double> window_;  // sma: the last `period` readings
  std::vector<std::uint8_t> window_missing_;
  std::vector<double> scratch_;
  std::vector<std::uint8_t> scratch_missing_;
};

// The running state of one indicator call.
class IndicatorState {
 public:
  IndicatorState(IndicatorKind kind, std::int64_t period);
  // The call's value at the next bar: `value` is the source's reading there
  // (for atr, the bar's true range).
  std::optional<double> push(std::optional<double> value, CheckHook check = nullptr);
  void seed(ColumnView values);
  IndicatorKind kind() const noexcept { return kind_; }
  // The state a checkpoint carries; restored() rebuilds it for the same kind
  // and period, or gives nothing when the record does not fit them. A record
  // is only ever taken after at least one bar.
  IndicatorRecord record() const;
  static std::optional<IndicatorState> restored(IndicatorKind kind, std::int64_t period, const IndicatorRecord& r);

 private:
  IndicatorKind kind_;
  std::optional<Average> average_;  // all but rsi
  std::optional<RsiState> rsi_;
  std::size_t bars_ = 0;
  bool previous_number_ = false;
  double previous_ = 0.0;
};

struct IndicatorCall {
  std::string name;  // the private series, INDICATOR_APPEND_PREFIX and the call's index
  IndicatorKind kind = IndicatorKind::Sma;
  std::int64_t period = 1;
  ExprPtr source;           // lowered; null for atr
  ExprPtr original_source;  // as written; null for atr
  ExprPtr call;             // the call as written
};

struct IndicatorAssignment {
  std::size_t derive = 0;  // position in the program's derives
  ExprPtr lowered;
  std::size_t first_call = 0;  // the calls first_call .. end_call - 1 are this assignment's
  std::size_t end_call = 0;
};

struct IndicatorPlan {
  std::vector<IndicatorCall> calls;  // inner calls first
  std::vector<IndicatorAssignment> assignments;
  // The admitted streams: each reads the chart's own rows under "<name>.", and
  // is always available, never stale and of age 0.
  std::vector<std::string> prefixes;
  std::int64_t weight = 0;
};

// The plan of a program under these input overrides, or nothing when it does
// not qualify. Never raises.
std::optional<IndicatorPlan> indicator_plan(const OxleProgram& program, const Value& inputs = {});

// One state per planned call seeded from the finished context of a reference
// evaluation over `count` bars, each checked against the reference's own value
// of its call at the last bar; nothing when one cannot be proven.
std::optional<std::vector<IndicatorState>> seed_indicators(const IndicatorPlan& plan, EvalContext& ctx,
                                                      std::size_t count, const EvalControl& control = {});

// The columns an evaluation resumed at bar `count` starts from: each name of
// `names` (the series of the evaluation the states were taken from) as `count`
// missing entries, except the candle and stream columns, which hold the first
// `count` rows' own values (atr reads the bar before).
std::vector<SeriesColumn> resumed_series(const IndicatorPlan& plan, const ValueList& rows, std::size_t count,
                                         const std::vector<std::string>& names);

// Evaluates rows start .. rows − 1 into `series` (each `start` entries long,
// grown in place), advancing `states`, which hold the planned calls' states
// after bar start − 1. Raises OxleError when the columns cannot continue.
void append_indicator_rows(const OxleProgram& program, const IndicatorPlan& plan, const ValueList& rows,
                           const Value& inputs, std::vector<SeriesColumn>& series,
                           std::vector<IndicatorState>& states, std::size_t start, const EvalControl& control = {});

class IndicatorAppendCache {
 public:
  // `source_identity` and `engine` are mixed into the cache key.
  explicit IndicatorAppendCache(Value source_identity = {}, nlohmann::ordered_json engine = nullptr);
  ~IndicatorAppendCache();
  IndicatorAppendCache(const IndicatorAppendCache&) = delete;
  IndicatorAppendCache& operator=(const IndicatorAppendCache&) = delete;

  // What evaluate_oxle gives for (program, rows, inputs, contexts as the stream
  // candles), bit for bit. Errors propagate and leave the state as it was.
  OxleEvalResult evaluate(const OxleProgram& program, const ValueList& rows, const Value& inputs = {},
                          const Value& contexts = {}, const EvalControl& control = {});

  // The same result lent instead of copied: the cache's own, valid until the
  // next call on this cache and never to be written. Spares the copy of every
  // column per append.
  const OxleEvalResult& evaluate_lent(const OxleProgram& program, const ValueList& rows, const Value& inputs = {},
                                      const Value& contexts = {}, const EvalControl& control = {});

  // {path "common-indicator-append-1", evaluatedBars, reusedBars,
  // indicatorSamples, qualified true} after an append; {path "reconstruction",
  // evaluatedBars, qualified, reason "reference-seeded" or
  // "unqualified-or-unverified-prefix"} after a reconstruction.
  const ValueMap& diagnostics() const noexcept { return diagnostics_; }
  std::size_t covered() const noexcept;
  // The number of evaluate calls so far, failed ones included.
  std::uint64_t calls() const noexcept { return calls_; }
  // How many leading bars of the last call's result hold, in every column,
  // exactly the entries of the previous call's result: the bars an append
  // reused when the previous call left the state it extended. 0 after a
  // reconstruction, and after any call that did not succeed.
  std::size_t unchanged_bars() const noexcept { return unchanged_bars_; }

 private:
  struct State;
  // The plan of the held program under `plan_inputs_`.
  const std::optional<IndicatorPlan>& plan_for(const OxleProgram& program, const Value& inputs);
  // The key of the held program and plan inputs under `contexts`.
  const std::string& key_for(const Value& inputs, const Value& contexts);
  // The state's result after an append, else `lent_`.
  const OxleEvalResult& run(const OxleProgram& program, const ValueList& rows, const Value& inputs,
                            const Value& contexts, const EvalControl& control);

  Value source_identity_;
  nlohmann::ordered_json engine_;
  ProgramIdentity identity_;
  std::optional<IndicatorPlan> plan_;
  std::optional<Value> plan_inputs_;
  std::optional<std::pair<Value, std::string>> key_;  // contexts and the key, for plan_inputs_
  std::optional<OxleEvalResult> lent_;                // the last reconstruction's result
  std::unique_ptr<State> state_;
  ValueMap diagnostics_;
  std::uint64_t calls_ = 0;
  std::size_t unchanged_bars_ = 0;
  bool gave_state_ = false;  // the last call succeeded and returned the state's own result
};

}  // namespace vexlo::oxle
