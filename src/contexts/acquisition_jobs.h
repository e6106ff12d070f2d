#pragma once
// A small table of asynchronous acquisition jobs: progress, cancellation, and
// publication of a complete acquisition into the snapshot store.
//
// Every operation runs on the one event loop the table was made with, so the
// table takes no lock; only the store import goes to a worker thread. A job
// cancelled while it saves is only marked: the save finishes and the job
// completes, so a snapshot that reached the disk is always reported.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "contexts/acquisition.h"

namespace vexlo::foundation {
class RestartFence;
}

namespace vexlo::contexts {

inline constexpr std::size_t ACQUISITION_MAX_ACTIVE = 2;
inline constexpr std::size_t ACQUISITION_MAX_RETAINED = 16;
inline constexpr double ACQUISITION_TTL_SECONDS = 1800;

class AcquisitionJobs {
 public:
  using AcquireFn = std::function<boost::asio::awaitable<Json>(Json request, AcquireProgress control)>;
  // Stores a finished envelope and returns its receipt; blocks on the disk.
  using PublishFn = std::function<Json(const Json& envelope)>;

  struct Settings {
    AcquireFn acquire{};         // default: acquire_context through `provider`
    ContextProvider* provider = nullptr;
    PublishFn publish{};         // default: import into the store at `root`
    std::size_t max_active = ACQUISITION_MAX_ACTIVE;
    std::size_t max_retained = ACQUISITION_MAX_RETAINED;
    double ttl_seconds = ACQUISITION_TTL_SECONDS;
    std::function<double()> clock{};           // monotonic seconds; default the steady clock
    foundation::RestartFence* fence = nullptr;  // default: the process-wide fence
  };

  AcquisitionJobs(boost::asio::any_io_executor loop, std::filesystem::path root, Settings settings);
  // Await close() first: running tasks refer to the table.
  ~AcquisitionJobs();
  AcquisitionJobs(const AcquisitionJobs&) = delete;
  AcquisitionJobs& operator=(const AcquisitionJobs&) = delete;

  // Admits a job through the update fence and starts it; returns its record.
  // OxleError "Local data acquisition is busy; ..." or "Local data job
  // capacity reached." (both answered 429).
  Json start(Json request);
  // NotFoundError "Unknown or expired data acquisition job." for an id not in
  // the table.
  Json get(std::string_view id) const;
  Json cancel(std::string_view id);
  // Cancels every job and waits for all of them.
  boost::asio::awaitable<void> close();

  // Jobs whose task has not finished: the activity probe's data-preparation work.
  std::size_t unfinished() const noexcept { return running_; }

 private:
  struct Job;
  boost::asio::awaitable<void> run(std::shared_ptr<Job> job);
  void prune();
  double now() const;
  void touch(Job& job) const;

  boost::asio::any_io_executor loop_;
  std::filesystem::path root_;
  Settings settings_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::size_t running_ = 0;
  boost::asio::thread_pool saver_{1};
  std::unique_ptr<boost::asio::steady_timer> idle_;  // woken whenever a task ends
};

}  // namespace vexlo::contexts
