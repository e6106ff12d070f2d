#pragma once
// The stored histories runs were loaded from, kept as typed records beside the
// state of the files they were read from: a run over a market whose files
// have not changed since takes its rows from the records instead of reading,
// merging and checking its files again. The rows given back are the very rows
// the read gave (every value of the same kind and bits, in the same order).
// Histories whose rows are not of the plain stored form, whose folders hold a
// symbolic link, or whose files changed while they were read are not kept.
//
//   StoredHistories kept;
//   StoredHistory rows = kept.load(request, read_store_history);
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner/runner.h"

namespace vexlo::runner {

// The market library's run history of the request: the candle store's named
// dataset and the saved backfills (the runner's default load_history, unkept).
StoredHistory read_store_history(const HistoryRequest& request);

class StoredHistories {
 public:
  // Records kept at most, over every entry: the rows of one 200,000-candle
  // market twice over, with room.
  static constexpr std::size_t MAX_BYTES = std::size_t{32} << 20;
  static constexpr std::size_t MAX_ENTRIES = 4;

  using Read = std::function<StoredHistory(const HistoryRequest& request)>;
  // `read`'s history of the request, or the kept one while the files it was
  // read from are as they were. Refusals of `read` pass through, unkept.
  StoredHistory load(const HistoryRequest& request, const Read& read);

  struct Entry;

 private:
  std::mutex lock_;
  std::deque<std::shared_ptr<const Entry>> entries_;  // the newest first
};

}  // namespace vexlo::runner
