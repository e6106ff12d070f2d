#pragma once
// The local replay, context-acquisition and order-event routes (the
// application's LOCAL_OXLE_API): explicit public-data acquisition jobs that
// publish context snapshots, and the durable visual, broker and order-event
// replay sessions, every command of which runs in its own worker process.
//
//   parts.local_oxle_api = [](Application& app) { return make_local_oxle_api(app, {}); };
//
// At most two replay commands are in flight per server process, across all
// three families; a third is refused at once (429). The in-flight count
// changes only on the event loop. Request values are plain JSON data: the
// worker gets only the server's state and context roots, and context data
// enters a session only as snapshot ids it resolves there.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "contexts/acquisition_jobs.h"
#include "foundation/request_model.h"
#include "foundation/server/activity_probe.h"
#include "http/request.h"
#include "http/slots.h"
#include "replay/replay_command.h"

namespace boost::asio {
class thread_pool;
}

namespace vexlo::http {

class Application;

inline constexpr std::int64_t MAX_REPLAY_IN_FLIGHT = 2;
inline constexpr std::string_view REPLAY_BUSY = "Local replay evaluator is busy.";
inline constexpr std::string_view UNKNOWN_ACQUISITION_JOB = "Unknown or expired data acquisition job.";
inline constexpr std::int64_t MAX_PAGE_LIMIT = 1024;
inline constexpr std::int64_t DEFAULT_PAGE_LIMIT = 256;
inline constexpr std::string_view ORDER_EVENTS_BASE = "/api/oxle/order-events/sessions";

// What runs one replay command on a worker thread: run_replay_command unless
// a caller puts its own in between.
using ReplayRunner = std::function<Json(const std::string& operation, const Json& value,
                                        const replay::ReplayCommandOptions& options)>;

struct LocalOxleOptions {
  // The acquisition table's settings; `provider`, when given, is kept alive
  // here and used unless the settings name one or an acquire function.
  contexts::AcquisitionJobs::Settings acquisition{};
  std::shared_ptr<contexts::ContextProvider> provider{};
  ReplayRunner run{};
};

class LocalOxleAPI final : public LocalOxleApi {
 public:
  LocalOxleAPI(Application& app, LocalOxleOptions options = {});
  ~LocalOxleAPI() override;

  // The replay and acquisition routes, then register_order_events.
  void include_routes(Router& router) override;
  boost::asio::awaitable<void> close_acquisition() override;

  // Runs one replay command and answers its reply value; failures are HTTP
  // errors (409 conflict, 503 recovery or worker, 400 script or value, 429
  // busy). A command holds its place until its thread returns, even after the
  // client has gone (which sets its cancel flag).
  boost::asio::awaitable<Json> invoke(Request& request, std::string operation, Json value);
  // Context names to snapshot ids resolved under the context root (blocking).
  Json contexts(const Json& refs) const;

  // The update fence's data-preparation work.
  foundation::DataPreparationActivity activity() const;
  std::int64_t active() const noexcept { return active_->load(); }
  contexts::AcquisitionJobs& acquisition() noexcept { return *acquisition_; }
  const std::filesystem::path& state_root() const noexcept { return state_root_; }
  const std::filesystem::path& context_root() const noexcept { return context_root_; }

 private:
  using Count = std::atomic<std::int64_t>;
  static boost::asio::awaitable<Json> run_counted(boost::asio::thread_pool* pool, std::shared_ptr<Count> active,
                                                  std::function<Json()> work);

  Application& app_;
  std::filesystem::path state_root_;
  std::filesystem::path context_root_;
  std::shared_ptr<contexts::ContextProvider> provider_;
  std::unique_ptr<contexts::AcquisitionJobs> acquisition_;
  ReplayRunner run_;
  // Written on the loop only; atomic so that the fence may read it from any
  // thread, and shared with each command's task, which may end after this object.
  std::shared_ptr<Count> active_ = std::make_shared<Count>(0);
};

std::unique_ptr<LocalOxleApi> make_local_oxle_api(Application& app, LocalOxleOptions options = {});

// Adds the order-event session routes under ORDER_EVENTS_BASE to `router`;
// their commands go through `api.invoke`.
void register_order_events(LocalOxleAPI& api, Router& router);

// Helpers of both route files.
namespace local_oxle_detail {
// The body validated as `model`, read with the integer-keeping JSON reader so
// that an exact amount past 64 bits reaches the simulator unchanged (413, 422).
boost::asio::awaitable<Json> exact_body(Request& request, const foundation::ModelSpec& model);
// The path's {identity} as a canonical UUID (422 otherwise).
std::string path_identity(const Request& request);
// An integer query value in [min, max] (422 with the field's location otherwise).
std::int64_t query_integer(const Request& request, std::string_view name, std::int64_t fallback, std::int64_t min,
                           std::int64_t max);
// An integer field that takes only a JSON integer.
foundation::FieldSpec strict_integer(std::string name);
// `operationId` and `expectedRevision`, then `more`: the fields of a change.
std::vector<foundation::FieldSpec> mutation_fields(std::vector<foundation::FieldSpec> more);
const foundation::ModelSpec& recover_model();
}  // namespace local_oxle_detail

}  // namespace vexlo::http
