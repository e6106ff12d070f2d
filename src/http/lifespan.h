#pragma once
// The application's lifespan: named start steps run before the server accepts
// its first request, named stop steps after it stopped accepting and its grace
// period ended, each finished before the next begins.
//
// A failing start step ends the start (its failure propagates, the server
// does not serve and no stop step runs). A failing stop step is logged,
// redacted, in one line and ends the stop: the later steps do not run, and
// the server child then ends at once.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace vexlo::http {

class ServerLog;

using LifespanStep = std::function<boost::asio::awaitable<void>()>;

// A blocking call as a step on a worker thread of `pool`.
LifespanStep on_worker_thread(boost::asio::thread_pool& pool, std::function<void()> call);
// A blocking call as a step on the event loop itself.
LifespanStep on_loop(std::function<void()> call);

class Lifespan {
 public:
  struct Step {
    std::string name;
    LifespanStep run;
  };

  // An empty step (an absent service) is left out.
  void add_start(std::string name, LifespanStep step);
  void add_stop(std::string name, LifespanStep step);

  boost::asio::awaitable<void> start() const;
  // True when every stop step completed; false after the first failure, which
  // is logged as "Shutdown step <name> failed: <redacted failure>".
  boost::asio::awaitable<bool> stop(ServerLog& log) const;

  const std::vector<Step>& start_steps() const noexcept { return start_; }
  const std::vector<Step>& stop_steps() const noexcept { return stop_; }

 private:
  std::vector<Step> start_;
  std::vector<Step> stop_;
};

// What each step acts on; an empty member leaves its step out.
struct LifespanTargets {
  // Start, in this order.
  LifespanStep resume_workers;
  LifespanStep start_uplink;
  LifespanStep recover_downloads;
  LifespanStep recover_research;
  LifespanStep start_research;
  // Stop, in this order.
  LifespanStep stop_downloads;
  LifespanStep close_research;
  LifespanStep close_agent_providers;
  LifespanStep close_agent_service;
  LifespanStep stop_workers;
  LifespanStep stop_jobs;
  LifespanStep stop_study_jobs;
  LifespanStep stop_inline_evaluations;
  LifespanStep close_acquisition;
  LifespanStep stop_live_market;
  LifespanStep stop_live_backfills;
  LifespanStep stop_uplink;
};

// The steps' names, in their order.
inline constexpr std::string_view START_STEP_NAMES[] = {"resume_workers", "UPLINK.start", "DOWNLOADS.recover",
                                                        "RESEARCH_API.recover", "RESEARCH_API.start"};
inline constexpr std::string_view STOP_STEP_NAMES[] = {
    "DOWNLOADS.stop",         "RESEARCH_API.close",         "AGENT_API.providers.close", "AGENT_API.service.close",
    "stop_workers",           "JOBS.stop",                  "STUDY_JOBS.stop",           "_stop_inline_evaluations",
    "LOCAL_OXLE_API.acquisition.close", "LIVE_MARKET.stop", "LIVE_BACKFILLS.stop",       "UPLINK.stop"};

Lifespan build_lifespan(const LifespanTargets& targets);

}  // namespace vexlo::http
