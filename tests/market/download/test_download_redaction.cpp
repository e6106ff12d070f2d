// A download whose venue fails with a secret-bearing text: the secret reaches
// neither the log nor the job record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "download/download_fixtures.h"
#include "market/download/download_jobs.h"

namespace vexlo::market::download {
namespace {

namespace fs = std::filesystem;
using testing::fake_services;
using testing::ScratchDir;

// The clock stands at 22:43:20 UTC, part way through an hour, so the newest 1H bar is still open
// when the job starts.
constexpr std::int64_t DOWNLOAD_REDACTION_NOW = 1'700'000'000'000 + 30 * 60'000;
constexpr const char* ID = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
// Credentials sit in three places: the URL's user part, a query value and a bearer header.
// "SECRET" matches the last two and "pw@" the first, so both searches below are needed.
constexpr const char* SECRET_FAILURE =
    "GET https://user:pw@venue.test/kline?apiKey=SECRET-456 failed: Authorization: Bearer tok-SECRET-123";

TEST(DownloadRedaction, AVenueFailureLeavesNoSecretInTheLogOrTheRecord) {
  ScratchDir dir;
  std::vector<std::string> logged;
  DownloadJobsOptions o;
  o.data_dir = dir.path() / "data";
  o.fetch_page = [](const std::string&, const std::string&, const std::string&, int, std::int64_t) -> std::vector<Json> {
    throw InvalidInputError(SECRET_FAILURE);
  };
  o.journal = fake_services(DOWNLOAD_REDACTION_NOW);
  // Answers from the event's current state without sleeping, so no pause slows the test.
  o.wait_for_pause = [](PauseEvent& event, double) { return event.is_set(); };
  // Reports 1 TiB free, which keeps disk space from being the reason the job fails.
  o.free_bytes = [](const fs::path&) { return std::uint64_t{1} << 40; };
  o.log_warning = [&logged](const std::string& line) { logged.push_back(line); };
  DownloadJobs jobs(o);
  jobs.start("bybit", "BTCUSDT", "1H", 1, ID);
  // The record and the log are checked after the job has ended; reading earlier could see a job
  // still running.
  jobs.wait(ID);
  const Json record = jobs.read(ID);
  EXPECT_EQ(record["status"], "error");
  ASSERT_EQ(logged.size(), 1u);
  // The exact match proves that the line carries the job key and the error kind but none of the
  // exception's text.
  EXPECT_EQ(logged[0], "Download " + job_key(ID) + " interrupted (InvalidInput)");
  // Searching the whole serialised record covers nested fields too, not just an error message.
  const std::string text = write_json(record);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw@"), std::string::npos) << text;
}

}  // namespace
}  // namespace vexlo::market::download
