/*
 * Builds the table that leads from an entry's name to the function that answers its request. Each
 * handler passes the result channel, the request body and the limit on to its worker, which
 * reaches the engines through the copy the handler holds. Alerts have no worker function here: the
 * engine answers them itself, or the handler sends a refusal.
 */
#include "worker/entries.h"

#include <exception>

#include "oxle/core/errors.h"

#include "worker/capture/reproduction.h"
#include "worker/capture/saved_profile.h"
#include "worker/engine/backtest_worker.h"
#include "worker/engine/compile_worker.h"
#include "worker/studies/study_append.h"
#include "worker/studies/study_worker.h"

namespace vexlo::worker {

// Handlers capture `engines` by value, so the table stays usable after the caller's object is
// gone; engines set on that object later do not reach it.
EntryTable standard_entries(const OxleEngines& engines) {
  EntryTable table;
  table.emplace(std::string(BACKTEST_ENTRY), [engines](ResultChannel& send, const Json& body, std::int64_t limit) {
    backtest_worker(send, body, limit, engines);
  });
  table.emplace(std::string(SAVED_PROFILE_ENTRY), [engines](ResultChannel& send, const Json& body, std::int64_t limit) {
    saved_profile_worker(send, body, limit, engines);
  });
  table.emplace(std::string(REPRODUCTION_ENTRY), [engines](ResultChannel& send, const Json& body, std::int64_t limit) {
    reproduction_worker(send, body, limit, engines);
  });
  table.emplace(std::string(STUDY_ENTRY), [engines](ResultChannel& send, const Json& body, std::int64_t limit) {
    study_worker(send, body, limit, engines);
  });
  table.emplace(std::string(APPEND_STUDY_ENTRY), [engines](ResultChannel& send, const Json& body, std::int64_t limit) {
    append_study_worker(send, body, limit, engines);
  });
  table.emplace(std::string(MIGRATION_ENTRY), [engines](ResultChannel& send, const Json& body, std::int64_t limit) {
    migration_worker(send, body, limit, engines);
  });
  table.emplace(std::string(COMPILE_ENTRY), [engines](ResultChannel& send, const Json& body, std::int64_t limit) {
    compile_worker(send, body, limit, {.alerts = engines.alert_capabilities});
  });
  table.emplace(std::string(ALERT_ENTRY), [engines](ResultChannel& send, const Json& body, std::int64_t limit) {
    // The engine closes the channel itself, so this path must return before the close below.
    if (engines.alert_worker) return engines.alert_worker(send, body, limit);
    try {
      // Thrown and caught on the spot because send_worker_error takes an exception_ptr, which
      // current_exception yields only inside a handler.
      throw oxle::OxleError("Alert evaluation is not available in this build.");
    } catch (...) {
      send_worker_error(send, std::current_exception());
    }
    send.close();
  });
  return table;
}

}  // namespace vexlo::worker
