/*
 * Checks a backtest's arguments one after another and returns the candle count once all pass. The
 * first failure throws, so the order decides which error is reported when several apply.
 */
#include "backtest/oxle/run_arguments.h"

#include <string>

#include "backtest/candles.h"
#include "backtest/coercions.h"
#include "common/errors.h"

namespace vexlo::backtest::oxle_driver {

std::int64_t check_backtest_arguments(const Json& candles, const OxleBacktestArgs& args,
                                      const std::vector<Candle>* typed, bool typed_checked) {
  const std::string& model = args.cfg->execution_model;
  if (args.recorded && model != "next_open") {
    throw InvalidInputError("Recorded observation execution uses next-observation timing");
  }
  if (!args.finalize.is_boolean()) throw InvalidInputError("finalize must be Boolean");
  // Candles that are not an array count as 0, and control sees that count before they are
  // validated.
  const auto count = static_cast<std::int64_t>(candles.is_array() ? candles.size() : 0);
  if (args.control) args.control("Validating", 0, count);
  if (typed != nullptr) {
    if (!typed_checked) _validate_candles(std::span<const Candle>(*typed));
  } else {
    _validate_candles(candles);
  }
  const std::int64_t n = count;

  const Json& start = args.decision_start_index;
  // is_number_integer is false for booleans, so true never passes as 1.
  bool start_ok = start.is_number_integer();
  if (start_ok) {
    if (start.is_number_unsigned()) {
      // Compared unsigned, because a value past the int64 range would not survive conversion; n is
      // never negative, so its cast is exact.
      start_ok = start.get<std::uint64_t>() < static_cast<std::uint64_t>(n);
    } else {
      const auto value = start.get<std::int64_t>();
      start_ok = value >= 0 && value < n;
    }
    if (start_ok && args.recorded) start_ok = start.get<std::int64_t>() == 0;
  }
  // With n at 0 no start is in range, so this error precedes the candle minimum; one candle with
  // start 0 passes here and fails next.
  if (!start_ok) throw InvalidInputError("Research decision start must be an in-range historical bar index.");

  if (n < MIN_BACKTEST_CANDLES) throw InvalidInputError("Need at least 2 candles to backtest");
  if (!is_execution_model(model)) {
    throw InvalidInputError("Unsupported executionModel: " + repr_form(Json(model)) +
                            " (expected next_open or same_close)");
  }
  return n;
}

}  // namespace vexlo::backtest::oxle_driver
