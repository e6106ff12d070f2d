/*
 * Answers repeated requests for a market's history from memory for as long as the files behind it
 * look unchanged. A load records the state of the folders, looks for an entry with the same
 * request and state, and on a miss calls the reader and records the state again. The rows are
 * kept, as typed records, only if both states agree, and are turned back into JSON on a hit. One
 * mutex guards the entry list and is held just for lookup and insertion, so folder walks, reads
 * and conversions do not block other callers.
 */
#include "runner/stored_histories.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "backtest/candles.h"
#include "common/text.h"
#include "market/sweep_history.h"
#include "runner/candle_digests.h"

namespace vexlo::runner {

namespace fs = std::filesystem;

namespace {

// The order matters: rows_json writes members in this order, and the rebuilt rows must list them
// as the rows that were read did.
constexpr std::array<std::string_view, 6> KEYS = {"time", "open", "high", "low", "close", "volume"};
constexpr std::string_view FINAL = "final";  // the members candle_records reads, in its order
// Where a market's run history is read from, under the data folder: its
// exchange's folder (the named datasets and the bars they derive) and the
// saved backfills.
constexpr std::string_view BACKFILL_FOLDER = "backfills";

// A folder entry as lstat(2) sees it; the change time moves with every write.
struct FileState {
  std::string path;
  // A missing path is recorded with this false and the rest zero, so a file or folder that appears
  // later makes the states differ.
  bool present = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  unsigned mode = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// False for an entry that is a symbolic link or cannot be read.
bool add_state(const fs::path& path, std::vector<FileState>& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only "does not exist" is a state that can be compared. Other failures, such as a denied
    // permission, make the whole snapshot fail, and nothing is then kept.
    if (errno != ENOENT) return false;
    out.push_back({.path = path.string()});
    return true;
  }
  // lstat describes the link and not its target, so a change to the target would go unnoticed.
  if (S_ISLNK(st.st_mode)) return false;
  out.push_back({.path = path.string(),
                 .present = true,
                 .device = static_cast<std::uint64_t>(st.st_dev),
                 .inode = static_cast<std::uint64_t>(st.st_ino),
                 .size = static_cast<std::uint64_t>(st.st_size),
                 .modified_ns = nanoseconds(st.st_mtim),
                 .changed_ns = nanoseconds(st.st_ctim),
                 .mode = static_cast<unsigned>(st.st_mode)});
  return true;
}

// The folder and everything under it, in path order.
bool add_folder(const fs::path& folder, std::vector<FileState>& out) {
  if (!add_state(folder, out)) return false;
  if (!out.back().present || !S_ISDIR(out.back().mode)) return true;
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path());
  }
  if (ec) return false;
  // Directory iteration has no fixed order. Sorting lets two snapshots of the same files be
  // compared element by element.
  std::sort(paths.begin(), paths.end());
  return std::all_of(paths.begin(), paths.end(), [&out](const fs::path& path) { return add_state(path, out); });
}

std::optional<std::vector<FileState>> files_of(const HistoryRequest& request) {
  std::vector<FileState> out;
  // The folder is looked for under the name as given and in trimmed lower case. If the two are the
  // same its files are listed twice, which does not matter since both snapshots do so.
  const std::string lower = text::to_lower(text::trim(request.exchange));
  for (const fs::path& folder : {request.directory / request.exchange, request.directory / lower,
                                 request.directory / std::string(BACKFILL_FOLDER)}) {
    if (!add_folder(folder, out)) return std::nullopt;
  }
  return out;
}

// A list's rows as the candle digests' records, of rows whose times are
// signed whole numbers: those records give back the same rows.
using Rows = CandleRecords;

std::optional<Rows> rows_of(const Json& list) {
  std::optional<Rows> out = candle_records(list);
  if (!out) return std::nullopt;
  for (const Json& row : list) {
    // The first member is the time. Rebuilt times are signed, so a row with an unsigned time would
    // come back as a different kind of number, and the list is refused.
    if (row.begin()->is_number_unsigned()) return std::nullopt;
  }
  return out;
}

Json rows_json(const Rows& rows) {
  Json out = Json::array();
  auto& list = out.get_ref<Json::array_t&>();
  list.reserve(rows.candles.size());
  for (std::size_t i = 0; i < rows.candles.size(); ++i) {
    const backtest::Candle& c = rows.candles[i];
    Json row(Json::value_t::object);
    // The members are appended straight to the object's underlying vector, which skips a key
    // search per insertion. This is valid because the keys are fixed and distinct.
    auto& members = static_cast<Json::object_t::Container&>(row.get_ref<Json::object_t&>());
    members.reserve(KEYS.size() + (rows.finals[i] >= 0 ? 1 : 0));
    members.emplace_back(std::string(KEYS[0]), Json(c.time));
    members.emplace_back(std::string(KEYS[1]), Json(c.open));
    members.emplace_back(std::string(KEYS[2]), Json(c.high));
    members.emplace_back(std::string(KEYS[3]), Json(c.low));
    members.emplace_back(std::string(KEYS[4]), Json(c.close));
    members.emplace_back(std::string(KEYS[5]), Json(c.volume));
    // A negative mark means the row had no "final" member, and it is then left out again; 1 gives
    // true and 0 gives false.
    if (rows.finals[i] >= 0) members.emplace_back(std::string(FINAL), Json(rows.finals[i] == 1));
    list.push_back(std::move(row));
  }
  return out;
}

bool same_request(const HistoryRequest& a, const HistoryRequest& b) {
  return a.exchange == b.exchange && a.symbol == b.symbol && a.bar == b.bar && a.directory == b.directory &&
         a.start == b.start && a.end == b.end;
}

}  // namespace

struct StoredHistories::Entry {
  HistoryRequest request;
  std::vector<FileState> files;
  Rows series;
  Rows range;
  bool range_is_series = false;  // `range` is left empty
  std::size_t bytes() const noexcept { return series.bytes() + range.bytes(); }
};

StoredHistory read_store_history(const HistoryRequest& request) {
  const market::SweepHistoryOptions options =
      market::saved_history_options(request.directory, request.start, request.end);
  market::RunHistory history = market::load_run_history(request.exchange, request.symbol, request.bar, options);
  return StoredHistory(Json(std::move(history.series)), Json(std::move(history.range)));
}

StoredHistory StoredHistories::load(const HistoryRequest& request, const Read& read) {
  const std::optional<std::vector<FileState>> before = files_of(request);
  if (before) {
    // The shared pointer keeps the entry alive after the lock is released, even if another thread
    // drops it from the list while the rows are being rebuilt.
    std::shared_ptr<const Entry> kept;
    {
      std::lock_guard guard(lock_);
      for (const auto& entry : entries_) {
        if (same_request(entry->request, request) && entry->files == *before) {
          kept = entry;
          break;
        }
      }
    }
    if (kept) {
      return StoredHistory(rows_json(kept->series), rows_json(kept->range_is_series ? kept->series : kept->range));
    }
  }
  // Runs without the lock, so two threads may read the same history at once; the one that stores
  // last replaces the other's entry.
  StoredHistory loaded = read(request);
  if (!before) return loaded;
  auto entry = std::make_shared<Entry>();
  std::optional<Rows> series = rows_of(loaded.series);
  std::optional<Rows> range = series ? rows_of(loaded.range) : std::nullopt;
  if (!range) return loaded;
  // Kept only where nothing changed while the files were read.
  const std::optional<std::vector<FileState>> after = files_of(request);
  if (!after || *after != *before) return loaded;
  entry->request = request;
  entry->files = *before;
  entry->range_is_series = same_records(*series, *range);
  entry->series = std::move(*series);
  if (!entry->range_is_series) entry->range = std::move(*range);
  // A history too large by itself is returned unkept before the list is touched, so it does not
  // push out smaller ones.
  if (entry->bytes() > MAX_BYTES) return loaded;
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [&request](const auto& kept) { return same_request(kept->request, request); });
  entries_.push_front(std::move(entry));
  std::size_t bytes = 0;
  std::size_t count = 0;
  for (const auto& kept : entries_) {
    // Counts from the newest and stops at the first entry that does not fit. With sizes of 20, 10
    // and 5 MiB against the 32 MiB limit, the third would make 35, so two are kept and older ones
    // are dropped.
    if (count == MAX_ENTRIES || bytes + kept->bytes() > MAX_BYTES) break;
    bytes += kept->bytes();
    ++count;
  }
  entries_.resize(count);
  return loaded;
}

}  // namespace vexlo::runner
