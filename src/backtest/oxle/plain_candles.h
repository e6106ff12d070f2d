#pragma once
// The typed form of a run's candle rows, for the hot paths of a run whose rows
// all have the one shape the candle store and the workers send: a map of
// exactly "time" (a whole number), "open", "high", "low", "close" and "volume"
// (floats). Every reading of such a row (the checks, the evaluator's columns,
// the step prices, the data digest) gives from the typed record what it gives
// from the row, so the run may take either.
//
//   std::optional<std::vector<Candle>> typed = plain_candles(rows);
//   if (typed) _validate_candles(*typed); else _validate_candles(rows);
//
// Any other shape (another key, a key missing, an integer price, a float time)
// gives nothing and the run reads the rows as they are.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "backtest/candles.h"
#include "common/candle_columns.h"
#include "common/json.h"

namespace vexlo::backtest::oxle_driver {

std::optional<std::vector<Candle>> plain_candles(const Json& rows);

// The candles as the evaluator's columns (every bar closed, nothing missing).
CandleColumns candle_columns_of(std::span<const Candle> candles);

// digest() of the rows the typed candles were read from: the same canonical
// text, written straight from the records.
std::string plain_candles_digest(std::span<const Candle> candles);

// plain_candles_digest written on a thread of its own from the moment this is
// made, for a run that has other work to do until it needs the digest.
//
//   BackgroundCandleDigest pending(typed);   // the thread starts
//   ...                                      // evaluation, bar loop
//   const std::string sha = pending.take();  // waits; throws what the digest threw
//
// take() is called at most once. Destroying it untaken stops the thread within
// a few thousand candles. Without a thread to spare, take() digests on the
// caller's thread.
class BackgroundCandleDigest {
 public:
  explicit BackgroundCandleDigest(std::shared_ptr<const std::vector<Candle>> candles);
  ~BackgroundCandleDigest();
  BackgroundCandleDigest(const BackgroundCandleDigest&) = delete;
  BackgroundCandleDigest& operator=(const BackgroundCandleDigest&) = delete;

  std::string take();

 private:
  struct Work;
  std::unique_ptr<Work> work_;
  std::thread thread_;
};

}  // namespace vexlo::backtest::oxle_driver
