#include "market/download/range_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "market/candle_store.h"

namespace vexlo::market::download {

namespace asio = boost::asio;

namespace {

// Set and put back by a test's scope; nothing sets it at load.
thread_local const StreamCancelWatch* t_cancel_watch = nullptr;

// What the download's thread and the waiting task share; the thread holds it
// until it has posted its end.
struct Shared {
  explicit Shared(asio::any_io_executor executor) : woken(std::move(executor)) {}
  asio::steady_timer woken;  // cancelled by the thread's posted end
  std::atomic<bool> cancel{false};
  bool done = false;  // set on the loop
  Json result;
  std::exception_ptr failure;
};

asio::awaitable<Json> run_blocking(BlockingDownload work, ProgressCallback progress) {
  auto executor = co_await asio::this_coro::executor;
  // A cancellation only sets the flag: the thread is always waited for.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto shared = std::make_shared<Shared>(executor);
  std::thread([shared, work = std::move(work), progress = std::move(progress), executor]() mutable {
    const RangeProgress report = [executor, progress](std::int64_t fetched, std::int64_t total) {
      if (progress) asio::post(executor, [progress, fetched, total] { progress(fetched, total); });
    };
    try {
      shared->result = work(&shared->cancel, report);
    } catch (...) {
      shared->failure = std::current_exception();
    }
    // The loop's handler takes the thread's share, so the timer never outlives its loop.
    asio::post(executor, [shared = std::move(shared)] {
      shared->done = true;
      shared->woken.cancel();
    });
  }).detach();

  bool cancelled = false;
  while (!shared->done) {
    shared->woken.expires_after(std::chrono::hours(1));
    co_await shared->woken.async_wait(asio::as_tuple(asio::use_awaitable));
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      cancelled = true;
      shared->cancel = true;
      if (t_cancel_watch) t_cancel_watch->cancelled();
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (shared->failure) std::rethrow_exception(shared->failure);
  co_return std::move(shared->result);
}

RangeDownloadOptions with_stream(RangeDownloadOptions options, CancelFlag cancel, const RangeProgress& progress) {
  options.cancel = cancel;
  options.progress = progress;
  if (options.wait) {
    // A replaced wait still ends at once when the stream was closed.
    options.wait = [wait = options.wait, cancel](double seconds) { return wait(seconds) || cancel->load(); };
  }
  return options;
}

}  // namespace

StreamCancelWatch::StreamCancelWatch(std::function<void()> cancelled)
    : cancelled_(std::move(cancelled)), previous_(std::exchange(t_cancel_watch, this)) {}

StreamCancelWatch::~StreamCancelWatch() { t_cancel_watch = previous_; }

StreamedDownload streamed_download(BlockingDownload work) {
  return [work = std::move(work)](ProgressCallback progress) { return run_blocking(work, std::move(progress)); };
}

StreamedDownload download_candles_stream(std::shared_ptr<CandleStore> store, std::string exchange,
                                         std::string symbol, std::string bar, double days,
                                         RangeDownloadOptions options) {
  return streamed_download([=](CancelFlag cancel, const RangeProgress& progress) {
    return download_candles(*store, exchange, symbol, bar, days, with_stream(options, cancel, progress));
  });
}

StreamedDownload fill_candles_stream(std::shared_ptr<CandleStore> store, std::string exchange, std::string symbol,
                                     std::string bar, RangeDownloadOptions options) {
  return streamed_download([=](CancelFlag cancel, const RangeProgress& progress) {
    return fill_candles(*store, exchange, symbol, bar, with_stream(options, cancel, progress));
  });
}

}  // namespace vexlo::market::download
