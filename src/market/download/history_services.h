#pragma once
// The download side's services from their owners: quality receipts for the
// journals, and the history storage budget and per-folder admission for range
// jobs, entire-history preparation and the backfill writer. The admissions
// block the calling thread (a download's task or a chart job's worker), each
// wait on a loop of its own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/json.h"
#include "market/download/backfill_file.h"
#include "market/download/download_jobs.h"
#include "market/download/entire_history.h"
#include "market/download/journal.h"
#include "market/public_markets.h"

namespace vexlo::market {
class HistoryStorage;
}

namespace vexlo::market::download {

// empty_receipt, receipt_from_times and now_ms of the journals: receipts over
// the record's market (trading type default "futures") and [startMs, endMs).
// `now_ms` defaults to the wall clock.
JournalServices quality_receipts(std::function<std::int64_t()> now_ms = {});

// The storage budget of a directory for one more file of the estimate.
BudgetCheck history_budget(std::shared_ptr<HistoryStorage> storage);
// The first-come admission with the default wait limit of 120 s.
StorageAdmission storage_admission(std::shared_ptr<HistoryStorage> storage);
// The same with the caller's wait limit.
HistoryAdmission history_admission(std::shared_ptr<HistoryStorage> storage);

// The download manager's options with the receipts, the backfill budget and
// the storage admission filled in; the caller still gives the page sources.
void use_history_storage(DownloadJobsOptions& options, std::shared_ptr<HistoryStorage> storage,
                         std::function<std::int64_t()> now_ms = {});

// All saved history of a market under the data directory: its named dataset
// (futures only) under the labelled backfill files, as {candles, cacheWarnings}.
Json read_all_saved_history(const std::filesystem::path& data_dir, const Market& market,
                            const HistoryReadServices& services);

}  // namespace vexlo::market::download
