#pragma once
// The alert routes under "/api/alerts": definitions and their revisions,
// controls, the event history and feed, delivery acknowledgements, test
// deliveries and the condition inspection of a script. No route injects a
// signal; alerts fire only from the monitor's own evaluation.
//
//   AlertAPI alerts(settings, loop, blocking, research::market_feed_service(feeds), services);
//   alerts.include_routes(router);
//   co_await alerts.start();   // the monitor
//   co_await alerts.close();
//
// Every route refuses a request without a token itself (401), so the set is
// guarded also outside the application's authentication. Store calls run on
// the blocking pool; after a committed create, edit, update or control the
// route awaits the monitor's refresh, so that monitoring follows at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "common/json.h"
#include "foundation/settings.h"
#include "research/alerts/monitor.h"
#include "research/alerts/store.h"
#include "research/records.h"

namespace boost::asio {
class thread_pool;
}

namespace vexlo::http {

class Router;

inline constexpr std::size_t ALERT_BODY_MAX_BYTES = 2'097'152;
inline constexpr std::string_view ALERT_STORE_FOLDER = "oxle-alerts";
inline constexpr std::string_view ALERT_HISTORY_FOLDER = "backfills";
inline constexpr std::string_view ALERT_CONTROL_WORDS = "Use enable, pause or delete.";
inline constexpr std::string_view STORAGE_ONLY_AVAILABILITY = "persistent-storage-only";

// The request records of the routes.
const research::Strict& create_alert_request();
const research::Strict& edit_alert_request();
const research::Strict& update_alert_request();
const research::Strict& control_alert_request();
const research::Strict& test_delivery_request();
const research::Strict& inspect_conditions_request();

class AlertAPI {
 public:
  // `feeds` null: the monitor watches nothing and the capability route says
  // "persistent-storage-only". The history folder defaults to "backfills"
  // under the data folder.
  AlertAPI(const foundation::RuntimeSettings& settings, boost::asio::any_io_executor loop,
           boost::asio::thread_pool& blocking, std::unique_ptr<research::AlertFeeds> feeds,
           research::AlertMonitorServices services = {}, research::AlertStore::Clock clock = {});
  AlertAPI(const AlertAPI&) = delete;
  AlertAPI& operator=(const AlertAPI&) = delete;
  ~AlertAPI();

  // Literal paths before the parameterised ones.
  void include_routes(Router& router);
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> close();

  // The capability document with the monitor's adjustments and its health.
  Json capabilities() const;

  research::AlertStore& store() noexcept { return store_; }
  research::AlertMonitor& monitor() noexcept { return *monitor_; }
  bool live() const noexcept { return feeds_ != nullptr; }

 private:
  boost::asio::thread_pool& blocking_;
  research::AlertStore store_;
  std::unique_ptr<research::AlertFeeds> feeds_;
  std::unique_ptr<research::AlertMonitor> monitor_;
};

}  // namespace vexlo::http
