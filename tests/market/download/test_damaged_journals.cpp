// Damaged download journals: a record whose numbers or texts the manager
// cannot work on is not loaded (and its file is kept for recovery by hand);
// a venue page with an absurd time cannot push the cursor out of range.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "download/download_fixtures.h"
#include "market/download/download_jobs.h"

namespace vexlo::market::download {
namespace {

namespace fs = std::filesystem;
using testing::fake_services;
using testing::ScratchDir;

constexpr std::int64_t HOUR = 3'600'000;
constexpr std::int64_t NOW = 1'700'000'000'000;
constexpr std::int64_t END = NOW - NOW % HOUR;
constexpr std::int64_t INT64_LOW = std::numeric_limits<std::int64_t>::min();

// A paused one-day hourly job, as the manager writes it.
Json healthy_record(const std::string& key) {
  return Json{{"id", key},          {"exchange", "bybit"},     {"symbol", "BTCUSDT"}, {"bar", "1H"},
              {"days", 1},          {"startMs", END - 24 * HOUR}, {"endMs", END},     {"cursorMs", END - 1},
              {"total", 24},        {"fetched", 0},            {"published", 0},      {"totalStored", 0},
              {"invalid", 0},       {"status", "paused"},      {"message", ""},       {"error", ""},
              {"createdMs", NOW}};
}

std::string key_of(int index) {
  char text[40];
  std::snprintf(text, sizeof text, "%08d-0000-4000-8000-000000000000", index);
  return job_key(text);
}

DownloadJobsOptions options_in(const fs::path& data_dir, std::vector<std::string>& warnings) {
  DownloadJobsOptions o;
  o.data_dir = data_dir;
  o.journal = fake_services(NOW);
  o.fetch_page = [](const std::string&, const std::string&, const std::string&, int, std::int64_t) {
    return std::vector<Json>{};
  };
  o.wait_for_pause = [](PauseEvent& event, double) { return event.is_set(); };
  o.free_bytes = [](const fs::path&) { return std::uint64_t{1} << 40; };
  o.log_warning = [&warnings](const std::string& text) { warnings.push_back(text); };
  return o;
}

TEST(DamagedJournals, ARecordWithAnUnusableMemberIsNotLoadedAndItsFileIsKept) {
  struct Case {
    const char* what;
    const char* key;
    Json value;
  };
  const std::vector<Case> cases = {
      {"end at the lowest 64-bit value", "endMs", INT64_LOW},
      {"cursor near the lowest 64-bit value", "cursorMs", INT64_LOW + 5},
      {"start far past any 64-bit time", "startMs", 1e300},
      {"end far before any 64-bit time", "endMs", -1e300},
      {"a fractional cursor", "cursorMs", 1.5},
      {"an infinite-looking start", "startMs", 9.3e18},
      {"a time as text", "createdMs", "1700000000000"},
      {"a count as text", "totalStored", "3"},
      {"a negative count", "total", -1},
      {"a count past the signed range", "published", std::uint64_t{1} << 63},
      {"a status that is no text", "status", 7},
      {"an exchange that is no text", "exchange", Json::array()},
      {"a seeded flag that is no boolean", "seeded", "yes"},
      {"a plan that is no object", "plan", "x"},
      {"a plan market that is no object", "plan", Json{{"market", 3}}},
  };
  ScratchDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path journals = data / ".downloads";
  // The fixture's receipt reads members the damage may have changed.
  JournalServices writing = fake_services(NOW);
  writing.empty_receipt = [](const Json&, std::int64_t) { return Json{{"status", "incomplete"}}; };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string key = key_of(static_cast<int>(i) + 1);
    Json record = healthy_record(key);
    record[cases[i].key] = cases[i].value;
    write_journal(journal_path(journals, key), record, {}, writing);
  }
  const std::string healthy = key_of(0);
  Json kept = healthy_record(healthy);
  write_journal(journal_path(journals, healthy), kept, {}, writing);

  std::vector<std::string> warnings;
  DownloadJobs jobs(options_in(data, warnings));
  ASSERT_EQ(jobs.list().size(), 1u);
  EXPECT_EQ(jobs.read(healthy)["status"], "paused");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string key = key_of(static_cast<int>(i) + 1);
    EXPECT_THROW(jobs.read(key), NotFoundError) << cases[i].what;
    EXPECT_THROW(jobs.resume(key), NotFoundError) << cases[i].what;
    EXPECT_TRUE(fs::exists(journal_path(journals, key))) << cases[i].what;
  }
  ASSERT_EQ(warnings.size(), cases.size());
  for (const std::string& warning : warnings) {
    EXPECT_NE(warning.find("Download journal holds a damaged record"), std::string::npos) << warning;
  }
}

// A page row at the lowest 64-bit time counts as invalid instead of becoming
// the cursor's next step.
TEST(DamagedJournals, APageTimeOutOfRangeIsAnInvalidRow) {
  ScratchDir dir;
  std::vector<std::string> warnings;
  DownloadJobsOptions o = options_in(dir.path() / "data", warnings);
  int calls = 0;
  o.fetch_page = [&calls](const std::string&, const std::string&, const std::string&, int, std::int64_t cursor) {
    if (calls++ > 0) return std::vector<Json>{};
    const std::int64_t slot = cursor - cursor % HOUR;
    return std::vector<Json>{
        Json{{"time", slot}, {"open", 10.0}, {"high", 11.0}, {"low", 9.0}, {"close", 10.5}, {"volume", 1.0}},
        Json{{"time", INT64_LOW}, {"open", 10.0}, {"high", 11.0}, {"low", 9.0}, {"close", 10.5}, {"volume", 1.0}}};
  };
  DownloadJobs jobs(o);
  const std::string key = key_of(42);
  jobs.start("bybit", "BTCUSDT", "1H", 1, key);
  jobs.wait(key);
  const Json record = jobs.read(key);
  EXPECT_EQ(record["invalid"], 1);
  EXPECT_EQ(record["fetched"], 1);
  EXPECT_EQ(record["cursorMs"], END - HOUR - 1);
}

}  // namespace
}  // namespace vexlo::market::download
