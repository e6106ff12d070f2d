#pragma once
// The data digests of the candle sets kept runs were made over, kept with the
// candles' typed records: a run over the very same candles (every record equal
// to the bit, the same "final" flags) takes the digest written before instead
// of writing the stored dataset's text again. Rows of another shape than the
// store's are not kept; their digest is left to their readers.
//
//   CandleDigests digests;
//   PendingCandleDigest pending = digests.begin(rows);  // known, or started beside the run
//   ...                                                // the run
//   std::string sha = pending.take();                  // remembered for the next run
// A kept run's candles also keep their worker encoding (pending.encoding(rows)),
// so that a run over the same candles sends the bytes sent before.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backtest/candles.h"
#include "backtest/oxle/plain_candles.h"
#include "common/json.h"

namespace vexlo::worker {
class EncodedMember;
}

namespace vexlo::runner {

class CandleDigests;

// What identifies a candle list for its digest: its typed records and, per
// row, its "final" flag (-1 where the row has none).
struct CandleRecords {
  std::vector<backtest::Candle> candles;
  std::vector<std::int8_t> finals;
  bool plain() const noexcept;  // no row has a flag: the rows are plain_candles rows
  std::size_t bytes() const noexcept;
};
// The records of rows of exactly time (a whole number), open, high, low, close,
// volume (floats) and optionally a boolean "final", in that order; nothing for
// any other list. Equal records give equal digest text.
std::optional<CandleRecords> candle_records(const Json& rows);
// Equal to the bit: a negative zero or a NaN of another pattern is another record.
bool same_records(const CandleRecords& a, const CandleRecords& b);

// One run's digest: known at once, or being written beside the run.
class PendingCandleDigest {
 public:
  PendingCandleDigest() = default;
  PendingCandleDigest(PendingCandleDigest&&) noexcept;
  PendingCandleDigest& operator=(PendingCandleDigest&&) noexcept;
  ~PendingCandleDigest();

  // The digest when it was known before the run; empty otherwise.
  const std::string& known() const noexcept { return known_; }
  // The digest (waiting for its writing), or empty for rows that are not
  // kept; a digest written here is remembered. At most once.
  std::string take();
  // The rows as a worker request's "candles" member: kept from a run over the
  // same records, or made here (once, on a few threads) and remembered with
  // the digest; null for rows that are not kept or whose encoding is refused
  // (the run then sends them itself and meets the refusal there).
  std::shared_ptr<const worker::EncodedMember> encoding(const Json& rows);

 private:
  friend class CandleDigests;
  std::string known_;
  std::shared_ptr<const CandleRecords> records_;
  std::shared_ptr<const worker::EncodedMember> encoded_;
  std::unique_ptr<backtest::oxle_driver::BackgroundCandleDigest> typed_;
  std::future<std::string> tree_;
  CandleDigests* owner_ = nullptr;
};

class CandleDigests {
 public:
  // Records and encodings kept at most, over every entry.
  static constexpr std::size_t MAX_BYTES = std::size_t{64} << 20;
  static constexpr std::size_t MAX_ENTRIES = 4;

  // The list storage of `rows` must outlive the pending digest; the Json
  // holding it may be moved meanwhile.
  PendingCandleDigest begin(const Json& rows);
  // The digest kept for exactly these records, if any.
  std::optional<std::string> find(const CandleRecords& records) const;
  void remember(std::shared_ptr<const CandleRecords> records, std::string digest,
                std::shared_ptr<const worker::EncodedMember> encoded = nullptr);

 private:
  struct Entry {
    std::shared_ptr<const CandleRecords> records;
    std::string digest;
    std::shared_ptr<const worker::EncodedMember> encoded;
    std::size_t bytes() const noexcept;
  };
  const Entry* find_entry(const CandleRecords& records) const;
  mutable std::mutex lock_;
  std::deque<Entry> entries_;  // the newest first
};

}  // namespace vexlo::runner
