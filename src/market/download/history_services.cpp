#include "market/download/history_services.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <utility>

#include "market/download/market_services.h"
#include "market/receipts/quality_receipt.h"
#include "market/storage/history_storage.h"

namespace vexlo::market::download {

namespace asio = boost::asio;

namespace {

ReceiptOptions receipt_options(const Json& record, std::int64_t now_ms) {
  ReceiptOptions o;
  o.exchange = record.value("exchange", "");
  o.symbol = record.value("symbol", "");
  o.bar = record.value("bar", "");
  o.trading_type = record.value("tradingType", std::string(FUTURES));
  o.start = record.value("startMs", Json());
  o.end = record.value("endMs", Json());
  o.now = now_ms;
  return o;
}

// Waits for the directory on a loop of this thread's own, then hands back the release.
std::function<void()> acquire_blocking(const std::shared_ptr<HistoryStorage>& storage,
                                       const std::filesystem::path& directory, std::uint64_t estimated_bytes,
                                       std::chrono::milliseconds timeout, const std::function<void()>& current_work,
                                       const std::function<void(const std::string&)>& waiting) {
  AcquireOptions options;
  options.current = current_work;
  options.timeout = timeout;
  options.progress = waiting;
  asio::io_context loop;
  auto admitted = asio::co_spawn(loop, storage->acquire_async(directory, estimated_bytes, std::move(options)),
                                 asio::use_future);
  loop.run();
  Admission admission = admitted.get();
  return [storage, admission = std::move(admission)] { storage->release(admission); };
}

}  // namespace

JournalServices quality_receipts(std::function<std::int64_t()> now_ms) {
  JournalServices services;
  services.now_ms = now_ms ? std::move(now_ms) : std::function<std::int64_t()>(wall_clock_ms);
  services.empty_receipt = [](const Json& record, std::int64_t now) {
    return quality_receipt(Json::array(), receipt_options(record, now));
  };
  services.receipt_from_times = [](const Json& record, std::span<const std::int64_t> times,
                                   const std::string& candles_sha256, std::int64_t now) {
    ReceiptOptions o = receipt_options(record, now);
    o.candle_hash = candles_sha256;
    return receipt_from_times(times, o);
  };
  return services;
}

BudgetCheck history_budget(std::shared_ptr<HistoryStorage> storage) {
  return [storage = std::move(storage)](const std::filesystem::path& directory, std::uint64_t estimated_bytes) {
    storage->check_budget(directory, estimated_bytes, 1);
  };
}

StorageAdmission storage_admission(std::shared_ptr<HistoryStorage> storage) {
  return [storage = std::move(storage)](const std::filesystem::path& directory, std::uint64_t estimated_bytes,
                                        const std::function<void()>& current_work,
                                        const std::function<void(const std::string&)>& waiting) {
    return acquire_blocking(storage, directory, estimated_bytes, ADMISSION_TIMEOUT, current_work, waiting);
  };
}

HistoryAdmission history_admission(std::shared_ptr<HistoryStorage> storage) {
  return [storage = std::move(storage)](const std::filesystem::path& directory, std::uint64_t estimated_bytes,
                                        double timeout_seconds, const std::function<void()>& current_work,
                                        const std::function<void(const std::string&)>& waiting) {
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(std::max(0.0, timeout_seconds) * 1000)));
    return acquire_blocking(storage, directory, estimated_bytes, timeout, current_work, waiting);
  };
}

void use_history_storage(DownloadJobsOptions& options, std::shared_ptr<HistoryStorage> storage,
                         std::function<std::int64_t()> now_ms) {
  options.acquire_storage = storage_admission(storage);
  // New backfill files of range jobs are checked against the same budget.
  options.journal = journal_services(quality_receipts(std::move(now_ms)), options.data_dir / "backfills",
                                     history_budget(std::move(storage)));
}

Json read_all_saved_history(const std::filesystem::path& data_dir, const Market& market,
                            const HistoryReadServices& services) {
  PlannedMarket planned{market.exchange,   market.symbol, market.bar, market.trading_type, market.interval(),
                        market.page_limit(), market.description(), {}};
  std::vector<Json> warnings;
  HistoryReadOptions options;
  options.warnings = &warnings;
  std::vector<Json> named;
  if (market.trading_type == FUTURES) named = read_named_history(data_dir, planned, services, options).first;
  const std::vector<Json> rows = read_saved_history(data_dir / "backfills", planned, named, services, options);
  return Json{{"candles", rows}, {"cacheWarnings", warnings}};
}

}  // namespace vexlo::market::download
