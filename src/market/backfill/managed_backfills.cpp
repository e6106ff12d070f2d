/*
 * Presents the chart's share of a common download service as backfills. Calls normalise the
 * request id, check that the record's source is "chart", and delegate to that service; read() then
 * translates the stored record and adds candles from its journal. The one state kept here is the
 * map of early cancels, filled by cancel() for ids that do not exist yet and consulted by start().
 * The mutex guards that map alone and is not held during calls to the download service.
 */
#include "market/backfill/managed_backfills.h"

#include <algorithm>

#include "common/errors.h"
#include "market/backfill/backfills.h"
#include "market/backfill/planned_market.h"
#include "market/download/journal.h"

namespace vexlo::market::backfill {
namespace fs = std::filesystem;
namespace {

const Market RESEARCH_MARKET{"blofin", "BTC-USDT", "15m", "futures"};

// States in which the download still has work in hand. read() reports all three as "running" and
// does not open their journal.
bool busy(const std::string& state) { return state == "running" || state == "saving" || state == "pausing"; }

std::string text(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ManagedBackfills::ManagedBackfills(download::DownloadJobs& downloads, fs::path directory, MonotonicClock now)
    : downloads_(downloads), directory_(std::move(directory)), now_(std::move(now)) {}

std::map<std::string, Json> ManagedBackfills::jobs() const {
  std::map<std::string, Json> out;
  // Each record is taken by value because fields are added to it before it is moved into the
  // result.
  for (Json record : downloads_.list()) {
    if (text(record, "source") != "chart") continue;
    const std::string id = text(record, "id");
    const std::string file = text(record, "historyFile");
    record["path"] = file.empty() ? Json(nullptr) : Json((directory_ / file).string());
    record["task"] = downloads_.running(id);
    out[id] = std::move(record);
  }
  return out;
}

std::string ManagedBackfills::start(std::int64_t start_ms, std::int64_t end_ms, const std::string& request_id,
                                    std::optional<Market> market, const std::string& purpose) {
  const std::string id = download::job_key(request_id);
  {
    // The lock covers just the early-cancel check and ends with this block, so a slow start_range
    // does not hold up other callers.
    std::lock_guard lock(guard_);
    const auto now = now_();
    for (auto it = cancelled_.begin(); it != cancelled_.end();)
      it = now - it->second > EARLY_PAUSE_WINDOW ? cancelled_.erase(it) : std::next(it);
    if (cancelled_.count(id)) throw ConflictError("Download paused before it started.");
  }
  const Json record =
      downloads_.start_range(planned_market(market ? *market : RESEARCH_MARKET), start_ms, end_ms, id, purpose);
  return text(record, "id");
}

Json ManagedBackfills::read(const std::string& request_id) const {
  const std::string id = download::job_key(request_id);
  Json record = downloads_.read(id);
  if (text(record, "source") != "chart") throw NotFoundError("Backfill not found.");
  const std::string state = text(record, "status");
  Json rows = Json::array();
  const fs::path journal = download::journal_path(downloads_.directory(), id);
  std::error_code ec;
  // Candles are read once the download is no longer busy; until then the rows stay empty. The
  // error-code form of exists() makes a failed check count as no journal instead of throwing.
  if (!busy(state) && fs::exists(journal, ec))
    download::read_journal_candles(journal, [&rows](std::span<const Json> chunk) {
      for (const Json& row : chunk) rows.push_back(row);
    });
  Json warnings = Json::array();
  if (const std::string message = text(record, "message"); !message.empty()) warnings.push_back(message);
  const std::int64_t invalid = record.value("invalid", std::int64_t{0});
  if (invalid > 0) warnings.push_back(std::to_string(invalid) + OMITTED_SUFFIX);
  const std::string file = text(record, "historyFile");
  // The exact state stays available in downloadState. A "pausing" job shows as "running", and a
  // "paused" one as "cancelled" with resumable set to true.
  record["status"] = busy(state) ? std::string("running") : state == "paused" ? std::string("cancelled") : state;
  record["downloadState"] = state;
  record["rows"] = std::move(rows);
  record["file"] = file.empty() ? Json(nullptr) : Json(file);
  record["warnings"] = std::move(warnings);
  record["resumable"] = state == "paused" || state == "partial" || state == "error";
  return record;
}

// A chart job is paused and read back. An id that no download has is remembered, and the answer
// looks like a paused job without rows.
Json ManagedBackfills::cancel(const std::string& request_id) {
  const std::string id = download::job_key(request_id);
  try {
    // Another source's download is not the chart's to pause.
    if (text(downloads_.read(id), "source") != "chart") throw NotFoundError("Backfill not found.");
  } catch (const NotFoundError&) {
    // NotFoundError has two causes here: the id belongs to another source, or it does not exist. A
    // download that is running or can be read is rethrown as not found, and just a truly absent id
    // is recorded.
    if (downloads_.running(id) || known(id)) throw;
    record_cancel(id);
    return Json{{"id", id}, {"status", "cancelled"}, {"downloadState", "paused"}, {"rows", Json::array()}};
  }
  downloads_.pause(id);
  return read(id);
}

void ManagedBackfills::record_cancel(const std::string& id) {
  std::lock_guard lock(guard_);
  cancelled_[id] = now_();
  // Adding a 33rd id discards the one with the oldest cancel time, which bounds the map even if no
  // start() comes to prune it.
  while (cancelled_.size() > MAX_EARLY_PAUSES)
    cancelled_.erase(std::min_element(cancelled_.begin(), cancelled_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
}

bool ManagedBackfills::known(const std::string& id) const {
  try {
    downloads_.read(id);
    return true;
  } catch (const NotFoundError&) {
    return false;
  }
}

Json ManagedBackfills::resume(const std::string& request_id) {
  const std::string id = download::job_key(request_id);
  // The source is checked before resuming, so a download from another source is left untouched.
  if (text(downloads_.read(id), "source") != "chart") throw NotFoundError("Backfill not found.");
  downloads_.resume(id);
  return read(id);
}

void ManagedBackfills::stop() {
  // Iterates over a copy of the records, so pausing jobs does not disturb the loop. One failure
  // does not keep the remaining jobs from being paused.
  for (const auto& [id, record] : jobs()) {
    try {
      cancel(id);
    } catch (const std::exception&) {
      // A job that cannot be paused at shutdown is read back as interrupted.
    }
  }
}

}  // namespace vexlo::market::backfill
