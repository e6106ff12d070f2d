#pragma once
// The chart backtest's request model and its history preparation over the
// application's public market services. The preparation blocks the chart
// job's thread; every venue call it makes (resolution, backfill pages, gap
// repair pages, entire-history pages) runs on the server's loop, so the
// facade's clients of that loop serve it and nothing is left open elsewhere.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "foundation/request_model.h"

namespace vexlo::market {
class HistoryStorage;
}

namespace vexlo::http {

class Application;

// A BacktestRunRequest plus `candles` (at most 100,000 chart rows),
// `tradingType` ("futures"), `sourceBar` (null) and `historyMode`
// ("selected" or "entire").
const foundation::ModelSpec& chart_run_model();

// The runner parameters of a chart run over its completed candles
// (chart_run_params with the research chart's row check and the wall clock).
Json chart_params(const Json& request, Json runner_params);

// What one chart job's preparation needs beyond the parameters.
struct ChartPreparation {
  const std::atomic<bool>* cancel = nullptr;
  std::function<void(const std::string& stage)> progress;
  Json requirements = Json::array();  // the compiled strategy's historyRequirements
  std::shared_ptr<market::HistoryStorage> storage;
  std::vector<Json>* cache_warnings = nullptr;  // the saved-history warnings met
};

// The entry history a compiled strategy needs over the prepared candles at
// the prepared bar; InvalidInputError "Insufficient strategy history: ...".
void require_chart_entry_history(const Json& requirements, const Json& prepared);

// The parameters with the complete candles of the frozen range (or, in
// "entire" mode, of the history the venue still offers). InvalidInputError
// for a refusal, ChartRunCancelled once the cancel flag is set.
Json prepare_chart_run(Application& app, Json params, const ChartPreparation& preparation);

}  // namespace vexlo::http
