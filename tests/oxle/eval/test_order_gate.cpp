// The order value gate of a causal-1 program read from the numbers the
// evaluator works anyway: the same events, the same steps charged, the same
// poll turns and progress, the same refusal at the same event as the gate
// evaluating every field itself.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/side_threads.h"
#include "oxle/check/input_checks.h"
#include "oxle/eval/program/program_eval.h"
#include "program_eval_fixture.h"

namespace vexlo::oxle::testing {
namespace {

constexpr std::size_t BARS = 12000;
constexpr std::size_t ODD_ENTRY = 4000;  // an entry bar with close 102
constexpr std::size_t ODD_EXIT = 3001;   // an exit bar with close 98

// Closes 101 on even bars and 99 on odd ones, so both rules below rise every
// other bar (6,000 events each), with one entry and one exit bar apart.
ValueList alternating_candles() {
  std::vector<double> closes(BARS);
  for (std::size_t i = 0; i < BARS; ++i) closes[i] = i % 2 == 0 ? 101.0 : 99.0;
  closes[ODD_ENTRY] = 102.0;
  closes[ODD_EXIT] = 98.0;
  return candles_of(closes);
}

struct Fields {
  std::string size = "close / 50";
  std::string stoploss = "close - 2 * (high - low)";
  std::string expiry = "e * 1";
  std::string exit_price = "close + 1";
};

OxleProgram gated_program(const Fields& f) {
  return program_of("script(name='g', kind=strategy, version=2)\nparam e = float(3)\nbar:\n"
                    "trade(when=close > 100, enter=long, order=limit, price=close - 1, size=units(" + f.size +
                    "), stoploss=" + f.stoploss + ", expire_after=" + f.expiry + ")\n"
                    "trade(when=close < 100, exit=long, order=limit, price=" + f.exit_price + ")\n");
}

// What a run shows of its order events.
struct Outcome {
  std::string error;  // "" where none
  EventsByIndex events;
  std::optional<std::int64_t> remaining;  // the budget after the events
  std::int64_t turns = 0;                 // poll hook turns
  std::vector<std::int64_t> reports;      // "Evaluating" progress, bar by bar
};

struct Road {
  const char* name;
  std::size_t helpers;
  bool polled;
};

Outcome evaluate_gated(const OxleProgram& program, const ValueList& candles, const Road& road, bool number_gate) {
  struct Helpers {
    explicit Helpers(std::size_t n) { set_side_threads(n, SideThreadsUse::always); }
    ~Helpers() { set_side_threads(DEFAULT_SIDE_THREADS); }
  } scope(road.helpers);
  ProgramCheckResults checks;
  checks.order_value_gate = &validate_order_values;
  if (number_gate) checks.order_number_gate = &validate_order_numbers;
  Outcome out;
  OxleEvalOptions options;
  options.append_context = [&](EvalContext& ctx) { out.remaining = ctx.budget->remaining(); };
  if (road.polled) {
    options.control = [&](std::optional<std::string_view> stage, std::optional<std::int64_t> done,
                          std::optional<std::int64_t>) {
      if (!stage) ++out.turns;
      if (stage == "Evaluating") out.reports.push_back(done.value_or(-1));
    };
  }
  try {
    out.events = evaluate_checked_program(program, candles, options, checks).events_by_index;
  } catch (const OxleError& e) {
    out.error = e.what();
  }
  return out;
}

// A sum of 100 x `parts` closes, in parenthesised parts of 100 (a chain
// nests one level a term).
std::string sum_of_closes(int parts) {
  std::string part = "(close";
  for (int k = 1; k < 100; ++k) part += " + close";
  part += ")";
  std::string sum = part;
  for (int k = 1; k < parts; ++k) sum += " + " + part;
  return sum;
}

struct GateCase {
  const char* name;
  Fields fields;
  std::string error;  // what the gate evaluating every field raises
};

TEST(OrderGate, NumbersGiveWhatEvaluatingEveryFieldGives) {
  const std::string at_entry = std::to_string(ODD_ENTRY);
  Fields valid;
  Fields input_expiry;  // a field read by evaluating it, beside worked ones
  input_expiry.expiry = "e";
  Fields nan_stop;  // the exit rule refuses an earlier bar, but the entry rule's pass comes first
  nan_stop.stoploss = "close - 1 / (close - 102)";
  nan_stop.exit_price = "close - 1 / (close - 98)";
  Fields zero_size;
  zero_size.size = "(close - 102) * (close - 102)";
  Fields fractional_expiry;
  fractional_expiry.expiry = "e / (close - 100)";
  Fields long_stop;  // 1,800 steps a read: the gate's reads overrun the budget
  long_stop.stoploss = sum_of_closes(9);
  const std::vector<GateCase> cases = {
      {"valid values", valid, ""},
      {"an input expiry", input_expiry, ""},
      {"a NaN stoploss", nan_stop,
       "Order stoploss_expr is unresolved at bar " + at_entry + "; gate the condition until inputs are ready."},
      {"a zero size", zero_size, "Order size_expr is invalid at bar " + at_entry + "; supply a positive value."},
      {"a fractional expiry", fractional_expiry, "Order expiry must be an integer number of bars."},
      {"a budget running out", long_stop,
       "Oxle execution budget exceeded (20,000,000 computation steps for 12,000 candles)"},
  };
  const std::vector<Road> roads = {{"side by side", 3, false}, {"alone", 0, false}, {"polled", 0, true}};
  const ValueList candles = alternating_candles();
  for (const GateCase& c : cases) {
    const OxleProgram program = gated_program(c.fields);
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(c.name) + ", " + road.name);
      const Outcome evaluated = evaluate_gated(program, candles, road, false);
      const Outcome read = evaluate_gated(program, candles, road, true);
      EXPECT_EQ(evaluated.error.substr(0, c.error.size()), c.error);
      EXPECT_EQ(read.error, evaluated.error);
      EXPECT_TRUE(read.events == evaluated.events);
      EXPECT_EQ(read.remaining, evaluated.remaining);
      EXPECT_EQ(read.turns, evaluated.turns);
      EXPECT_EQ(read.reports, evaluated.reports);
      if (c.error.empty()) {
        EXPECT_EQ(read.events.events().size(), BARS);
      }
      if (road.polled) {
        EXPECT_GT(read.turns, 50);
      }
    }
  }
}

}  // namespace
}  // namespace vexlo::oxle::testing
