#pragma once
// The download journal: one SQLite file per resumable download, holding the job
// record and every accepted candle. A page of candles and the record carrying the
// advanced cursor are committed in one transaction, so they are durable together
// or not at all.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "parquet/table.h"

namespace vexlo::market {
class CandleStore;
}

namespace vexlo::market::download {

inline constexpr std::string_view JOURNAL_SUFFIX = ".sqlite";
// Rows per read of a journal's candles during a publication.
inline constexpr std::size_t JOURNAL_CHUNK_ROWS = 4096;

// A request id in any usual UUID text form (hyphens, braces, "urn:uuid:", any
// case) as its 32 lowercase hex digits; InvalidInputError "Invalid download ID"
// for anything else. Every journal path goes through this first.
std::string job_key(std::string_view request_id);
// <directory>/<key>.sqlite; the key is parsed again, so no text reaches a path unchecked.
std::filesystem::path journal_path(const std::filesystem::path& directory, std::string_view key);

// What the journal needs of the market catalogue: the Bitunix canonical form and
// the quality receipts. Filled in by the owner of those; tests pass small fakes.
struct JournalServices {
  // The Bitunix canonical copy of a row (bounds widened, venue bounds kept).
  std::function<Json(const Json& row)> canonical_candle;
  // {providerHigh, providerLow} of a row, nothing without bounds; throws on bad bounds.
  std::function<std::optional<std::pair<double, double>>(const Json& row)> recorded_bounds;
  // The receipt of no candles over the record's market and range.
  std::function<Json(const Json& record, std::int64_t now_ms)> empty_receipt;
  // The receipt of the given ascending times, with the candle digest.
  std::function<Json(const Json& record, std::span<const std::int64_t> times, const std::string& candles_sha256,
                     std::int64_t now_ms)>
      receipt_from_times;
  // A new labelled backfill file of the record's market holding `table`; gives its file name.
  std::function<std::string(const Json& record, const parquet::Table& table)> save_backfill;
  std::function<std::int64_t()> now_ms;
};

// A journal whose stored rows no longer pass the rules they were written under:
// the file was changed on disk, so publishing it again cannot succeed. The text
// names the download and the way out.
class DamagedJournalError : public InvalidInputError {
 public:
  using InvalidInputError::InvalidInputError;
};

// The bar length of a job's rows: range jobs take the chart's whole-minute
// bars, named jobs the candle store's.
std::int64_t journal_bar_ms(const Json& record);

// One transaction: creates the file and tables when missing, inserts or replaces
// `rows` (candle objects with an integer `time`), recounts `fetched`, sets the
// empty-journal receipt when no candle is held, and replaces the stored record.
// `record` changes only when the commit succeeded; any failure rolls back.
void write_journal(const std::filesystem::path& file, Json& record, std::span<const Json> rows,
                   const JournalServices& services);

// The stored record; throws when the file cannot be read or holds no record.
Json read_journal_record(const std::filesystem::path& file);
// The candles in time order, `JOURNAL_CHUNK_ROWS` at a time.
void read_journal_candles(const std::filesystem::path& file,
                          const std::function<void(std::span<const Json> chunk)>& each_chunk);

// The candle times held, ascending.
std::vector<std::int64_t> read_journal_times(const std::filesystem::path& file);

// The journal candle of a provider row, or InvalidInputError when refused: bad
// completeness flags, booleans as values, a time off the grid or a non-integer
// time, an unfinished bar, non-finite or non-positive prices, negative volume or
// bounds that exclude the open or close. Bitunix rows are made canonical first
// and keep the venue's bounds.
Json valid_journal_row(const Json& candle, std::int64_t interval_ms, bool bitunix, const JournalServices& services);

// SHA-256 (lowercase hex) of "[" + the digest-form canonical JSON of each row
// joined by "," + "]": the canonical digest of the time-ordered row list.
class CandleDigest {
 public:
  CandleDigest();
  ~CandleDigest();
  CandleDigest(const CandleDigest&) = delete;
  CandleDigest& operator=(const CandleDigest&) = delete;
  void add(const Json& row);
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Publishes the journal: a range job (source "chart") writes every row as a new
// labelled backfill file; a named job merges them into its dataset of `store`.
// Then published = fetched and the receipt of the published times is stored.
// Every stored row is checked first against the rules it was written under
// (its time on the bar grid and equal to its key, the canonical price check):
// a damaged one is a DamagedJournalError, before anything is saved. A failed
// save leaves the record and the journal as they were.
void publish_journal(const std::filesystem::path& file, Json& record, CandleStore& store,
                     const JournalServices& services);

// Whether a record belongs to a range download.
bool is_range_record(const Json& record);

}  // namespace vexlo::market::download
