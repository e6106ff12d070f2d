#pragma once
// The download module's services filled in from the market catalogue: the venue
// fetchers over the shared HTTPS client (OKX through the futures adapter on the
// process's public transport), the saved-history row checks, the push decoders'
// row check and the journal's Bitunix bounds and backfill writer. The quality
// receipts come from their owner and are passed through unchanged.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "market/download/backfill_file.h"
#include "market/download/bitunix_spot_push.h"
#include "market/download/download_jobs.h"
#include "market/download/journal.h"
#include "market/download/saved_history.h"
#include "market/download/venue_fetchers.h"
#include "market/download/venue_http.h"
#include "market/venues/origins.h"

namespace vexlo::market::net {
class PublicTransport;
}

namespace vexlo::market::download {

struct MarketServicesOptions {
  venues::PublicOrigins origins;
  VenueHttpOptions http;
  // The process's public transport (the public market side's), which OKX pages
  // and discovery pace through with every other public reader; it must allow
  // origins.okx. Absent: one of the download side's own, for hosts that have
  // no public market side.
  std::shared_ptr<net::PublicTransport> transport;
  // The history storage budget of the backfill directory; empty: no check.
  BudgetCheck check_budget;
  std::function<void(const std::string&)> log_error;
};

// Bitunix canonical form and base-coin volume, and the OKX instrument discovery.
VenueCandleServices venue_candle_services(const MarketServicesOptions& options);
// One OKX page through the futures adapter; blocking, each call on a loop of its own.
OkxCandleFetch okx_candle_fetch(const MarketServicesOptions& options);
// The fetchers over `io`; absent: the real client of `venue_http_io`.
std::shared_ptr<const VenueFetchers> venue_fetchers(const MarketServicesOptions& options,
                                                    std::optional<VenueIo> io = std::nullopt);

HistoryReadServices history_read_services();
// The live row check of `market` for the push decoders.
PushServices push_services(const SpotMarket& market);
// `receipts` gives empty_receipt, receipt_from_times and now_ms; the rest is
// filled: Bitunix bounds and new backfill files in `backfill_directory`.
JournalServices journal_services(const JournalServices& receipts, const std::filesystem::path& backfill_directory,
                                 BudgetCheck check_budget = {});

// A download's page source over the fetchers.
PageFetcher page_fetcher(std::shared_ptr<const VenueFetchers> fetchers);

// The manager's options over `data_dir` with the real services; the caller still
// sets the admissions, the range page source and the waits it wants to replace.
DownloadJobsOptions download_jobs_options(const std::filesystem::path& data_dir,
                                          std::shared_ptr<const VenueFetchers> fetchers,
                                          const JournalServices& receipts, BudgetCheck check_budget = {});

}  // namespace vexlo::market::download
