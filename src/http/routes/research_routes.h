#pragma once
// The research back end of the server child: the experiment store, the
// experiment manager, the paper-session manager and the alert routes, the
// routes under "/api/research" (experiments, Finder preparation, paper
// sessions), and the recovery, start and close of these services with the
// server. The agent's research and alert operations act on the same members
// (`backend`).
//
//   parts.research_api = research_api_factory();   // the application's slot
//
// The owner of every research route is the one request authentication
// established; store and manager calls run on the blocking pool, except the
// paper start and pause, which create or signal the forward tasks on the loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>

#include "foundation/settings.h"
#include "http/routes/alert_routes.h"
#include "http/slots.h"
#include "research/agent_operations.h"
#include "research/experiments/manager.h"
#include "research/experiments/store.h"
#include "research/paper/manager.h"
#include "research/records.h"

namespace boost::asio {
class thread_pool;
}
namespace vexlo::market::live {
class MarketFeeds;
}
namespace vexlo::runner {
class Runner;
}

namespace vexlo::http {

class Application;

inline constexpr std::size_t RESEARCH_BODY_MAX_BYTES = 2'097'152;
inline constexpr std::string_view CONTEXT_FOLDER = "oxle-contexts";
inline constexpr std::string_view EXPERIMENT_ACTION_WORDS = "Use start, resume or cancel.";
inline constexpr std::string_view PAPER_ACTION_WORDS = "Use start, resume or pause; no exchange orders are supported.";

const research::Strict& create_experiment_request();
const research::Strict& create_paper_request();

// What the research services are built with beyond the settings and the feeds.
struct ResearchServices {
  research::AlertMonitorServices alert_monitor;
  research::AlertStore::Clock alert_clock;
  research::PaperOptions paper;
  research::ManagerOptions experiments;
  // Default: a runner over the settings with the runner's default services
  // (research_api_factory: acquiring through the application's public side).
  std::shared_ptr<runner::Runner> runner;
};

class ResearchAPI final : public ResearchApi {
 public:
  // `feeds` may be null: alerts are then stored only and no paper session starts.
  ResearchAPI(const foundation::RuntimeSettings& settings, boost::asio::any_io_executor loop,
              boost::asio::thread_pool& blocking, market::live::MarketFeeds* feeds, ResearchServices services = {});
  ~ResearchAPI() override;

  // The alert routes first, then the research routes.
  void include_routes(Router& router) override;
  // Blocking: a fresh experiment pool after an earlier close, then the
  // experiment store, the paper sessions and the alert store.
  void recover() override;
  // The alert monitor.
  boost::asio::awaitable<void> start() override;
  // The alert monitor, the paper sessions (at most 5 s), then the experiment
  // manager on a worker thread; a failing step ends the sequence.
  boost::asio::awaitable<void> close() override;

  // The members the agent operations act on.
  research::ActionBackend backend();

  const foundation::RuntimeSettings& settings() const noexcept { return settings_; }
  research::ExperimentStore& store() noexcept { return store_; }
  research::ExperimentManager& experiments() noexcept { return *experiments_; }
  research::PaperManager& paper() noexcept { return *paper_; }
  AlertAPI& alerts() noexcept { return *alerts_; }

 private:
  foundation::RuntimeSettings settings_;
  boost::asio::thread_pool& blocking_;
  std::shared_ptr<runner::Runner> runner_;
  research::ExperimentStore store_;
  std::unique_ptr<research::ExperimentManager> experiments_;
  std::unique_ptr<research::PaperManager> paper_;
  std::unique_ptr<AlertAPI> alerts_;
};

// The research services of one application: its settings, loop, blocking
// pool and live feeds; public-market resolution, acquisition and gap repair
// through its system services. `adjust` may change the services first.
std::function<std::unique_ptr<ResearchApi>(Application&)> research_api_factory(
    std::function<void(Application&, ResearchServices&)> adjust = {});

}  // namespace vexlo::http
