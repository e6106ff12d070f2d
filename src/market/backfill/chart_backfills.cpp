/*
 * Lets blocking code use the asynchronous backfill manager by giving that manager an event loop on
 * a thread of its own. Calls on the manager or on a job handle are posted to the loop as
 * coroutines, and the calling thread blocks until the result or exception comes back. Backfills is
 * thus touched from the loop thread once it runs, and needs no lock. Shutdown stops the jobs
 * first, then runs the close callback, and then lets the loop run out of work before joining the
 * thread.
 */
#include "market/backfill/chart_backfills.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vexlo::market::backfill {
namespace asio = boost::asio;
namespace {

class LoopBackfills;

// Handle to one job. It stores just the id and a reference to its manager, so the manager must
// outlive it.
class LoopBackfill final : public download::ChartBackfill {
 public:
  LoopBackfill(LoopBackfills& owner, std::string id) : owner_(owner), id_(std::move(id)) {}
  bool wait_for(double seconds) override;
  Json read() const override;
  void cancel() override;

 private:
  LoopBackfills& owner_;
  std::string id_;
};

class LoopBackfills final : public download::ChartBackfills {
  // Runs `body` on the loop and waits for its result; its failures come back here.
  template <class F>
  auto on_loop(F body) {
    // Must not be called from the loop's own thread, which would then wait for itself. Since get()
    // blocks until the body has finished, bodies may capture the caller's locals by reference.
    return asio::co_spawn(io_, std::move(body), asio::use_future).get();
  }

 public:
  // The work guard exists before the thread starts; without it run() would return at once on a
  // loop that has nothing to do yet.
  LoopBackfills(std::filesystem::path directory, BackfillServices services,
                std::function<asio::awaitable<void>()> close_loop)
      : work_(io_.get_executor()), close_loop_(std::move(close_loop)) {
    backfills_ = std::make_unique<Backfills>(io_.get_executor(), std::move(directory), std::move(services));
    thread_ = std::thread([this] {
      io_.run();
      std::lock_guard guard(ended_lock_);
      ended_ = true;
      ended_cv_.notify_all();
    });
  }
  ~LoopBackfills() override {
    try {
      on_loop([this]() -> asio::awaitable<int> {
        co_await backfills_->stop();
        if (close_loop_) co_await close_loop_();
        // Destroyed on the loop, after its jobs have ended and while the loop still runs.
        backfills_.reset();
        co_return 0;
      });
    } catch (...) {  // the loop ends either way
    }
    work_.reset();
    // The loop ends by itself once nothing holds work on it, including the
    // completion of a page that another loop fetched for it and is still
    // releasing; stopping it at once would free the loop under that hold.
    {
      // Waits up to ten seconds for run() to return by itself, then forces it, so that the join
      // below cannot wait for ever on leftover work.
      std::unique_lock guard(ended_lock_);
      if (!ended_cv_.wait_for(guard, std::chrono::seconds(10), [this] { return ended_; })) io_.stop();
    }
    thread_.join();
  }

  std::unique_ptr<download::ChartBackfill> start(const Market& market, std::int64_t start_ms, std::int64_t end_ms,
                                                 const std::string& request_id) override {
    std::string id = on_loop([&]() -> asio::awaitable<std::string> {
      co_return backfills_->start(start_ms, end_ms, request_id, market);
    });
    return std::make_unique<LoopBackfill>(*this, std::move(id));
  }
  void drop(const std::string& request_id) override {
    on_loop([&]() -> asio::awaitable<int> {
      backfills_->drop(request_id);
      co_return 0;
    });
  }

  bool running(const std::string& id) {
    return on_loop([&]() -> asio::awaitable<bool> { co_return backfills_->running(id); });
  }
  Json read(const std::string& id) {
    return on_loop([&]() -> asio::awaitable<Json> { co_return backfills_->read(id); });
  }
  void cancel(const std::string& id) {
    on_loop([&]() -> asio::awaitable<Json> { co_return co_await backfills_->cancel(id); });
  }

 private:

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::function<asio::awaitable<void>()> close_loop_;
  std::unique_ptr<Backfills> backfills_;
  std::mutex ended_lock_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::thread thread_;
};

// Tests the job before the deadline, so a wait of 0 seconds still returns true for a finished job.
// An id the manager no longer knows also counts as finished.
bool LoopBackfill::wait_for(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (!owner_.running(id_)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(CHART_WAIT_STEP);
  }
}

Json LoopBackfill::read() const {
  const Json job = owner_.read(id_);
  Json out = Json::object();
  // Narrows the record to the five fields passed on through this interface.
  for (const char* key : {"status", "phase", "fetched", "rows", "error"}) out[key] = job.at(key);
  return out;
}

void LoopBackfill::cancel() { owner_.cancel(id_); }

}  // namespace

std::unique_ptr<download::ChartBackfills> chart_backfills(std::filesystem::path directory, BackfillServices services,
                                                          std::function<asio::awaitable<void>()> close_loop) {
  return std::make_unique<LoopBackfills>(std::move(directory), std::move(services), std::move(close_loop));
}

}  // namespace vexlo::market::backfill
