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
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "backtest/candles.h"
#include "common/candle_columns.h"
#include "common/json.h"

namespace vexlo::oxle {
struct CandleSeries;
}

namespace vexlo::backtest::oxle_driver {

std::optional<std::vector<Candle>> plain_candles(const Json& rows);

// The candles as the evaluator's columns (every bar closed, nothing missing),
// copied without the checks.
CandleColumns candle_columns_of(std::span<const Candle> candles);

// candle_columns_of with, from the same one pass over the candles, whether
// they certainly pass the entry check (_validate_candles) and the evaluator's
// causal check (validate_causal_data of the columns). False where a check may
// fail (and for a few sets that pass, such as negative zeros): the check then
// runs as it stands and names the first bar it refuses.
struct CheckedColumns {
  CandleColumns columns;
  bool plain = false;   // _validate_candles passes
  bool causal = false;  // validate_causal_data passes
  // Set in place of `columns` (then empty): the evaluator's series made from
  // them once and shared read-only by every run over the same candles.
  std::shared_ptr<const oxle::CandleSeries> shared;
};
CheckedColumns checked_candle_columns(std::span<const Candle> candles);

// plain_candles and checked_candle_columns of its candles in one pass over the
// rows; nothing where plain_candles gives nothing.
struct PlainCheckedCandles {
  std::vector<Candle> candles;
  CheckedColumns checked;
};
std::optional<PlainCheckedCandles> plain_checked_candles(const Json& rows);

// Storage of `n` typed candles for a reader that writes every one of them:
// where this thread dropped typed candles shared by shared_typed_candles (a
// run's, a PreparedCandles'), that storage with its entries as they were (new
// entries past its old length zero), else new storage. A run after another
// over as many rows so pays neither the zero fill of 48 bytes a candle nor the
// page faults of fresh memory. One list of at most CANDLE_SHELF_MAX_BYTES is
// kept per thread.
inline constexpr std::size_t CANDLE_SHELF_MAX_BYTES = std::size_t{64} << 20;
std::vector<Candle> typed_candles_storage(std::size_t n);
// Storage no longer needed, kept for the next reader on this thread (or freed).
void give_back_typed_candles(std::vector<Candle>&& candles) noexcept;
// The candles shared; the last holder to drop them gives their storage back
// to its thread's shelf.
std::shared_ptr<const std::vector<Candle>> shared_typed_candles(std::vector<Candle>&& candles);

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
// caller's thread. A long list's text is written in blocks on a few more
// threads beside the one that hashes it, all started here.
class BackgroundCandleDigest {
 public:
  explicit BackgroundCandleDigest(std::shared_ptr<const std::vector<Candle>> candles);
  // The digest of candles a reader is still writing: its threads take each
  // stretch once the reader has told candles_read() of it. The reader tells of
  // every candle, once, before take() is called.
  struct Following {};
  static constexpr Following following{};
  BackgroundCandleDigest(std::shared_ptr<const std::vector<Candle>> candles, Following);
  // Candles [from, to) are written; the stretch crosses no multiple of
  // DIGEST_BLOCK_CANDLES.
  void candles_read(std::size_t from, std::size_t to) noexcept;
  ~BackgroundCandleDigest();
  BackgroundCandleDigest(const BackgroundCandleDigest&) = delete;
  BackgroundCandleDigest& operator=(const BackgroundCandleDigest&) = delete;

  std::string take();

 private:
  BackgroundCandleDigest(std::shared_ptr<const std::vector<Candle>> candles, bool follow);

  struct Work;
  std::unique_ptr<Work> work_;
  std::thread thread_;  // hashes; the text writers are in work_
};

// The blocks the digest's threads take the candles in.
inline constexpr std::size_t DIGEST_BLOCK_CANDLES = 1024;

// plain_checked_candles, the candles shared, with their data digest begun as
// the rows are read: the digest's threads write and hash each block of
// candles as soon as it is read, so a run waits less for the digest at its end.
struct DigestedPlainCandles {
  std::shared_ptr<const std::vector<Candle>> candles;
  CheckedColumns checked;
  std::unique_ptr<BackgroundCandleDigest> digest;
};
std::optional<DigestedPlainCandles> plain_checked_candles_digested(const Json& rows);

// A list of candle rows with its typed form read once, for a caller that runs
// several backtests over the very same rows (a sweep, repeated runs): each run
// takes the typed records and the evaluator's candle series from here, and
// every run after the first that finished the data digest takes that digest
// too instead of writing it again. The rows are shared, never copied, and must
// not change while this lives. Runs over it may run at once on several threads.
//
//   const PreparedCandles candles(std::make_shared<const Json>(std::move(rows)));
//   for (const Json& params : sweep) run_oxle_backtest(candles, args_for(params));
class PreparedCandles {
 public:
  explicit PreparedCandles(std::shared_ptr<const Json> rows);
  PreparedCandles(const PreparedCandles&) = delete;
  PreparedCandles& operator=(const PreparedCandles&) = delete;

  const Json& rows() const noexcept { return *rows_; }
  // plain_candles(rows()), shared; null when a row is not plain.
  const std::shared_ptr<const std::vector<Candle>>& typed() const noexcept { return typed_; }

  // The data digest of the typed candles once a run has finished writing it.
  std::optional<std::string> known_digest() const;
  // Kept by the first run to write it; a later call changes nothing.
  void remember_digest(const std::string& digest) const;

  // checked_candle_columns(*typed()) (typed() must not be null) as every run
  // takes it: the checks the first call made and, as `shared` (`columns`
  // empty), the candle series made once from that call's columns. Every call
  // gives the same series, held here and by the runs that read it: its columns
  // refuse writes (Column::make_read_only), so no run copies the candles.
  CheckedColumns checked_columns() const;

 private:
  std::shared_ptr<const Json> rows_;
  std::shared_ptr<const std::vector<Candle>> typed_;
  mutable std::mutex digest_mutex_;
  mutable std::optional<std::string> digest_;
  mutable std::optional<CheckedColumns> checked_;  // under digest_mutex_, made by the first call
};

}  // namespace vexlo::backtest::oxle_driver
