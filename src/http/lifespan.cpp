/*
 * Plain calls are turned into awaitable steps, kept in two lists and run strictly in list order.
 * build_lifespan fills the lists from the targets, and start and stop then walk them, awaiting one
 * step before they touch the next. The two walks treat failure differently: start lets an
 * exception through to its caller, while stop turns it into a log line and a false result.
 */
#include "http/lifespan.h"

#include <boost/asio/thread_pool.hpp>

#include "common/redaction.h"
#include "foundation/server/task_runner.h"
#include "http/server_log.h"

namespace vexlo::http {

// The step refers to the pool without owning it, so the pool must outlive the step.
LifespanStep on_worker_thread(boost::asio::thread_pool& pool, std::function<void()> call) {
  return [&pool, call = std::move(call)]() -> boost::asio::awaitable<void> {
    // A lambda holding only a reference: run_blocking's frame then owns
    // nothing that needs destroying (a std::function moved through its frame
    // is destroyed twice by this compiler).
    const std::function<void()>& target = call;
    co_await foundation::run_blocking(pool, [&target] { target(); });
  };
}

LifespanStep on_loop(std::function<void()> call) {
  return [call = std::move(call)]() -> boost::asio::awaitable<void> {
    call();
    co_return;
  };
}

void Lifespan::add_start(std::string name, LifespanStep step) {
  if (step) start_.push_back({std::move(name), std::move(step)});
}

void Lifespan::add_stop(std::string name, LifespanStep step) {
  if (step) stop_.push_back({std::move(name), std::move(step)});
}

boost::asio::awaitable<void> Lifespan::start() const {
  for (const Step& step : start_) co_await step.run();
}

boost::asio::awaitable<bool> Lifespan::stop(ServerLog& log) const {
  for (const Step& step : stop_) {
    // The handlers only record the text; a completed step skips the logging below through the
    // continue.
    std::string failure;
    try {
      co_await step.run();
      continue;
    } catch (const std::exception& e) {
      failure = redacted_exception(e);
    } catch (...) {
      failure = "a failure of an unknown kind";
    }
    log.error("Shutdown step " + step.name + " failed: " + failure);
    co_return false;
  }
  co_return true;
}

Lifespan build_lifespan(const LifespanTargets& t) {
  Lifespan lifespan;
  // Position alone pairs a step with its name: starts[1] is start_uplink and gets "UPLINK.start".
  // The assertion catches a differing count, not two swapped entries, so reorder both arrays
  // together.
  const LifespanStep* starts[] = {&t.resume_workers, &t.start_uplink, &t.recover_downloads, &t.recover_research,
                                  &t.start_research};
  static_assert(std::size(starts) == std::size(START_STEP_NAMES));
  for (std::size_t i = 0; i < std::size(starts); ++i) lifespan.add_start(std::string(START_STEP_NAMES[i]), *starts[i]);
  const LifespanStep* stops[] = {&t.stop_downloads,      &t.close_research,       &t.close_agent_providers,
                                 &t.close_agent_service, &t.stop_workers,         &t.stop_jobs,
                                 &t.stop_study_jobs,     &t.stop_inline_evaluations, &t.close_acquisition,
                                 &t.stop_live_market,    &t.stop_live_backfills,  &t.stop_uplink};
  static_assert(std::size(stops) == std::size(STOP_STEP_NAMES));
  for (std::size_t i = 0; i < std::size(stops); ++i) lifespan.add_stop(std::string(STOP_STEP_NAMES[i]), *stops[i]);
  return lifespan;
}

}  // namespace vexlo::http
