// Damaged download journals: a record whose numbers or texts the manager
// cannot work on is not loaded (and its file is kept for recovery by hand);
// a row changed on disk is refused by every publication with the journal's
// own account; a venue page with an absurd time cannot push the cursor out of
// range.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "download/download_fixtures.h"
#include "market/candle_store.h"
#include "market/download/download_jobs.h"

namespace vexlo::market::download {
namespace {

namespace fs = std::filesystem;
using testing::fake_services;
using testing::file_bytes;
using testing::ScratchDir;

constexpr std::int64_t HOUR = 3'600'000;
constexpr std::int64_t NOW = 1'700'000'000'000;
// NOW lies 800,000 ms into its hour, so END is 1,699,999,200,000, the latest hour boundary that
// has passed.
constexpr std::int64_t END = NOW - NOW % HOUR;
constexpr std::int64_t INT64_LOW = std::numeric_limits<std::int64_t>::min();

// A paused one-day hourly job, as the manager writes it.
Json healthy_record(const std::string& key) {
  // The numbers agree with each other: 24 hourly slots end at END, and the cursor stands on the
  // last millisecond of the newest slot because nothing has been fetched. Each damaged case
  // changes one member of this record, so a rejection can be put down to that member.
  return Json{{"id", key},          {"exchange", "bybit"},     {"symbol", "BTCUSDT"}, {"bar", "1H"},
              {"days", 1},          {"startMs", END - 24 * HOUR}, {"endMs", END},     {"cursorMs", END - 1},
              {"total", 24},        {"fetched", 0},            {"published", 0},      {"totalStored", 0},
              {"invalid", 0},       {"status", "paused"},      {"message", ""},       {"error", ""},
              {"createdMs", NOW}};
}

std::string key_of(int index) {
  // An index of up to eight digits gives a 36-character UUID, which fits here with its terminator.
  // Different indexes give different keys.
  char text[40];
  std::snprintf(text, sizeof text, "%08d-0000-4000-8000-000000000000", index);
  return job_key(text);
}

// Nothing here touches a network or sleeps: pages are empty, a wait returns at once with the pause
// state, and free space reads as 2^40 bytes. The warnings vector is captured by reference, so it
// must be declared before the manager that logs into it.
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
  // The values sit on both sides of what a signed 64-bit time or count can hold. For example,
  // 9.3e18 is just above the maximum of about 9.22e18, and 2^63 is the maximum plus one. The
  // seeded and plan cases add a member that the healthy record lacks.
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
    // Damaged records take indexes from 1 upwards, which leaves index 0 for the healthy one.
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
  // The healthy journal in the same folder must still load, so one damaged file cannot block the
  // others.
  ASSERT_EQ(jobs.list().size(), 1u);
  EXPECT_EQ(jobs.read(healthy)["status"], "paused");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string key = key_of(static_cast<int>(i) + 1);
    EXPECT_THROW(jobs.read(key), NotFoundError) << cases[i].what;
    // A record that was not loaded is unknown to resume as well, so no work can start from its bad
    // numbers.
    EXPECT_THROW(jobs.resume(key), NotFoundError) << cases[i].what;
    EXPECT_TRUE(fs::exists(journal_path(journals, key))) << cases[i].what;
  }
  // One warning per damaged file, and none for the healthy one.
  ASSERT_EQ(warnings.size(), cases.size());
  for (const std::string& warning : warnings) {
    EXPECT_NE(warning.find("Download journal holds a damaged record"), std::string::npos) << warning;
  }
}

// A paused job's unpublished row changed on disk into impossible numbers at a
// time its dataset holds: the start's recovery, a resume and a pause each
// refuse it with the journal's own account (not the disk-space advice), the
// recovery logs one line for it, and the dataset keeps every byte.
TEST(DamagedJournals, ARowChangedOnDiskIsRefusedByEveryPublicationAndTheDatasetKept) {
  ScratchDir dir;
  const fs::path data = dir.path() / "data";
  const std::string key = key_of(7);
  const auto hour_candle = [](std::int64_t time) {
    return Json{{"time", time}, {"open", 10.0}, {"high", 11.0}, {"low", 9.0}, {"close", 10.5}, {"volume", 1.0}};
  };
  const std::vector<Json> rows = {hour_candle(END - 3 * HOUR), hour_candle(END - 2 * HOUR), hour_candle(END - HOUR)};
  CandleStore store(data);
  std::vector<Candle> candles;
  for (const Json& row : rows) {
    candles.push_back({row["time"].get<std::int64_t>(), 10, 11, 9, 10.5, 1, {}, {}});
  }
  // The dataset gets the same three hours as the journal, so publishing the changed row would
  // overwrite a good candle. That is what the byte comparison at the end would reveal.
  store.save_candles("bybit", "BTCUSDT", "1H", candles);
  const fs::path dataset = store.data_file_path("bybit", "BTCUSDT", "1H");
  const std::string saved = file_bytes(dataset);
  ASSERT_FALSE(saved.empty());

  const fs::path file = journal_path(data / ".downloads", key);
  Json record = healthy_record(key);
  // The journal is written with valid rows first and changed through SQLite afterwards, so the
  // damage reaches the manager only when it reads the rows back.
  write_journal(file, record, rows, fake_services(NOW));
  {
    // The inner scope closes this connection before the manager opens the same file.
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement update(db, "UPDATE candles SET value = ? WHERE time = ?");
    // The prices keep their usual order, with low -20, open -10, close -5 and high -1, so a check
    // of high against low alone would let the row through. The refusal has to come from the signs.
    update.bind(1, R"({"time": )" + std::to_string(END - 2 * HOUR) +
                       R"(, "open": -10, "high": -1, "low": -20, "close": -5, "volume": -2})");
    update.bind(2, static_cast<std::int64_t>(END - 2 * HOUR));
    // Exactly one row must change. With none matched, the journal would stay healthy and the rest
    // of the test would prove nothing.
    ASSERT_EQ(update.exec(), 1);
  }
  const std::string refusal = "Download " + key + " has a damaged journal: its candle at " +
                              std::to_string(END - 2 * HOUR) +
                              " fails the price check (negative volume). No dataset was changed; delete .downloads/" +
                              key + ".sqlite in the data folder and start the download again.";

  std::vector<std::string> warnings;
  DownloadJobs jobs(options_in(data, warnings));
  jobs.recover();
  EXPECT_EQ(jobs.read(key)["status"], "error");
  EXPECT_EQ(jobs.read(key)["error"], refusal);
  // Compared before the resume, so the single line belongs to loading and recovery.
  EXPECT_EQ(warnings, std::vector<std::string>{refusal});

  jobs.resume(key);
  jobs.wait(key);
  const Json resumed = jobs.read(key);
  EXPECT_EQ(resumed["status"], "error");
  EXPECT_EQ(resumed["error"], refusal);
  EXPECT_EQ(resumed["published"], 0);
  // The refusal must also reach the file, so that it is still there when another manager loads the
  // journal.
  EXPECT_EQ(read_journal_record(file)["error"], refusal);

  // Pause reports the damage by throwing instead of through the record. The try block is used
  // because the message is compared too, not just the type.
  try {
    jobs.pause(key);
    ADD_FAILURE() << "a damaged journal was published by a pause";
  } catch (const DamagedJournalError& e) {
    EXPECT_EQ(e.what(), refusal);
  }
  EXPECT_EQ(file_bytes(dataset), saved);
}

// A page row at the lowest 64-bit time counts as invalid instead of becoming
// the cursor's next step.
TEST(DamagedJournals, APageTimeOutOfRangeIsAnInvalidRow) {
  ScratchDir dir;
  std::vector<std::string> warnings;
  DownloadJobsOptions o = options_in(dir.path() / "data", warnings);
  int calls = 0;
  o.fetch_page = [&calls](const std::string&, const std::string&, const std::string&, int, std::int64_t cursor) {
    // Only the first page has rows. Later requests get empty pages, which lets the job finish
    // without adding to either count.
    if (calls++ > 0) return std::vector<Json>{};
    // The first cursor is END - 1, so this slot is END - HOUR, the newest hour of the range.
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
  // The next cursor is one millisecond before the oldest accepted row. Had the bad row counted,
  // stepping below the lowest 64-bit value would overflow.
  EXPECT_EQ(record["cursorMs"], END - HOUR - 1);
}

}  // namespace
}  // namespace vexlo::market::download
