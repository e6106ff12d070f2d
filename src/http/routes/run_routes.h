#pragma once
// The route sets of the script editor and the runs: studies and Oxle (parse,
// migration, contexts), the inline and chart backtests, sweeps and jobs, saved
// results and research charts. Installed by the application when no set of
// the group is supplied. Also the helpers other route sets share: the guarded
// inline evaluation, the Oxle error answer, the result-file name check and the
// research market reader.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "http/request.h"
#include "worker/studies/inline_evaluations.h"

namespace vexlo::worker {
class Cancellation;
}

namespace vexlo::http {

class Application;
class Router;

inline constexpr std::string_view INVALID_FILENAME = "Invalid filename";
inline constexpr std::string_view RESULT_NOT_FOUND = "Result not found";
inline constexpr std::string_view CONTEXT_IMPORT_TOO_LARGE = "Context snapshot exceeds the 64 MiB import budget";
inline constexpr std::size_t CONTEXT_IMPORT_MAX_BYTES = 67'108'864;
inline constexpr double DISCONNECT_POLL_SECONDS = 0.05;

// 400 {detail} plus `diagnostics` [the diagnostic] for a script error.
Response _oxle_error_response(std::exception_ptr failure);

// The result of a guarded inline evaluation, or the answer that replaces it
// (429 while two run, the Oxle error answer of a failed evaluation).
struct InlineOutcome {
  std::optional<Json> result;
  Response answer;
};
boost::asio::awaitable<InlineOutcome> _isolated_inline(Application& app, Request& request, Json body,
                                                       worker::InlineOptions options = {});

// Runs `work` on the blocking pool while the client is watched every 0.05 s;
// a client that has gone, or a request dropped while waiting, sets `cancel`.
// The work's failure passes on.
boost::asio::awaitable<Json> run_watched(Application& app, Request& request, std::shared_ptr<worker::Cancellation> cancel,
                                         std::function<Json()> work);
// The same for a task that brings its own thread (the bounded task runner's).
boost::asio::awaitable<Json> run_watched(Application& app, Request& request, std::shared_ptr<worker::Cancellation> cancel,
                                         boost::asio::awaitable<Json> task);

// The results folder joined with `filename` (unresolved), or BadFilename (400
// "Invalid filename") for a name with "/", "\", "..", NUL or one that
// resolves outside the folder.
std::filesystem::path _safe_result_path(const std::filesystem::path& results_dir, std::string_view filename);

struct ResearchMarketQuery {
  std::string exchange;
  std::string symbol;
  std::string bar;
  std::string trading_type = "futures";
  bool is_public = false;
  std::optional<std::int64_t> display_ms{};
  std::optional<std::int64_t> start_ms{};
  std::optional<std::int64_t> end_ms{};
  std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> windows{};
};
// The market chart of the local candle store's named dataset (futures) and
// the saved backfills; refusals are HTTP errors (400, 404).
Json _read_research_market(const std::filesystem::path& data_dir, const ResearchMarketQuery& query);

// POST /api/backtest/run, /api/backtest/chart, /api/backtest/chart/{job_id}/cancel
void add_backtest_run_routes(Router& router, Application& app);
// /api/oxle/study/jobs ... /api/oxle/parse
void add_study_routes(Router& router, Application& app);
// /api/backtest/sweep/preview ... /api/jobs/{job_id}/stream
void add_sweep_and_job_routes(Router& router, Application& app);
// GET /api/results ... GET /api/research/market
void add_result_routes(Router& router, Application& app);
// DELETE /api/results/{filename}, DELETE /api/results
void add_result_deletion_routes(Router& router, Application& app);

}  // namespace vexlo::http
