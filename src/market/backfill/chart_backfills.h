#pragma once
// The backfill manager of one chart-run history preparation: a Backfills on an
// event loop of its own thread, driven from the preparation's blocking worker
// thread. Destroying it stops its jobs, closes the loop's public clients and ends
// the thread.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>

#include "market/backfill/backfills.h"
#include "market/download/chart_history.h"

namespace vexlo::market::backfill {

// Poll step of a backfill wait.
inline constexpr std::chrono::milliseconds CHART_WAIT_STEP{10};

// `close_loop` runs on the loop before it ends (the facade's close, which must
// run on the loop whose clients it closes).
std::unique_ptr<download::ChartBackfills> chart_backfills(
    std::filesystem::path directory, BackfillServices services,
    std::function<boost::asio::awaitable<void>()> close_loop = {});

}  // namespace vexlo::market::backfill
