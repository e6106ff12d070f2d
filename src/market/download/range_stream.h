#pragma once
// Range downloads as the download of a progress stream: the blocking download
// runs on a thread of its own while the stream's task waits on the event loop.
// Closing the stream sets the download's cancel flag and waits for the thread,
// so a page being saved is always saved whole.
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "market/download/progress_stream.h"
#include "market/download/range_download.h"

namespace vexlo::market::download {

// A download that reports progress from its own thread and stops at the next
// check once `cancel` is set.
using BlockingDownload = std::function<Json(CancelFlag cancel, const RangeProgress& progress)>;

// The stream's progress callback is called on the awaiting coroutine's loop.
StreamedDownload streamed_download(BlockingDownload work);

// For tests that must know a close has reached the download: while one lives,
// a stream closed early on this thread's loop calls `cancelled` just after it
// set its download's cancel flag. Nothing in the product makes one.
class [[nodiscard]] StreamCancelWatch {
 public:
  explicit StreamCancelWatch(std::function<void()> cancelled);
  ~StreamCancelWatch();
  StreamCancelWatch(const StreamCancelWatch&) = delete;
  StreamCancelWatch& operator=(const StreamCancelWatch&) = delete;

  void cancelled() const { cancelled_(); }

 private:
  std::function<void()> cancelled_;
  const StreamCancelWatch* previous_;
};

// POST "/api/data/download": the last `days` days of a market. `options` gives
// the fetcher, clock and waits; its cancel flag and progress are the stream's.
StreamedDownload download_candles_stream(std::shared_ptr<CandleStore> store, std::string exchange,
                                         std::string symbol, std::string bar, double days,
                                         RangeDownloadOptions options);
// POST "/api/data/fill": from the dataset's earliest hole to the newest closed bar.
StreamedDownload fill_candles_stream(std::shared_ptr<CandleStore> store, std::string exchange, std::string symbol,
                                     std::string bar, RangeDownloadOptions options);

}  // namespace vexlo::market::download
