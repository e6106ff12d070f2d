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
class PublicMarkets;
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

// Blocking calls of the public market facade from download threads, all on one
// loop thread of their own, so the facade's clients of that loop are reused. A
// set stop flag cancels the call in flight. `markets` must outlive the object;
// its clients of the loop are closed when the object goes.
class MarketCalls {
 public:
  explicit MarketCalls(PublicMarkets& markets);
  ~MarketCalls();
  MarketCalls(const MarketCalls&) = delete;
  MarketCalls& operator=(const MarketCalls&) = delete;

  // One page of canonical records at or before `before`; the times of refused rows go to `refused`.
  std::vector<Json> fetch(const Market& market, std::int64_t limit, std::int64_t before, std::vector<Json>& refused,
                          CancelFlag stop = nullptr);
  Market resolve(const Market& market, CancelFlag stop = nullptr);

  struct Loop;

 private:
  PublicMarkets& markets_;
  std::unique_ptr<Loop> loop_;
};

// A range job's page source: the facade's fetch of the record's market.
RangePageFetcher range_page_fetcher(std::shared_ptr<MarketCalls> calls);
// The catalogue's resolution and page fetch for the entire-history preparation.
void use_market_calls(EntireHistoryServices& services, std::shared_ptr<MarketCalls> calls);

// The preparation's services over the data directory (saved history: the named
// dataset and data/backfills), the storage budget and admission, and the
// facade; the gap repair and the warm-up rules are the caller's to add.
EntireHistoryServices entire_history_services(const std::filesystem::path& data_dir,
                                              std::shared_ptr<HistoryStorage> storage,
                                              std::shared_ptr<MarketCalls> calls);

}  // namespace vexlo::market::download
