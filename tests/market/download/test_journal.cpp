/*
 * Exercises the SQLite journal that holds a download's candles and record until they are
 * published. write_journal() stores rows and record in one transaction and updates the caller's
 * record; publish_journal() then reads the rows back from the file and either merges them into the
 * CandleStore dataset or, when the record has a chart source, hands them to save_backfill as a
 * table. The tests compare the record in memory with the one on disk after successes and failures,
 * since the two must agree. Row validation, job keys and the running digest are also checked on
 * their own.
 */
#include "market/download/journal.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/canonical.h"
#include "common/errors.h"
#include "download/download_fixtures.h"
#include "market/candle_store.h"

namespace vexlo::market::download {
namespace {

namespace fs = std::filesystem;
using testing::fake_services;
using testing::file_bytes;
using testing::ScratchDir;

constexpr std::int64_t JOURNAL_MINUTE = 60'000;
// The normal form of a job id: 32 lower-case hex digits without dashes. It is also the stem of the
// journal's file name.
constexpr const char* KEY = "0123456789abcdef0123456789abcdef";

// Open equals close, and the bounds lie one above and one below, so close 10 gives high 11 and low
// 9. Tests break a single rule by changing one field.
Json candle(std::int64_t time, double close) {
  return Json{{"time", time}, {"open", close}, {"high", close + 1}, {"low", close - 1}, {"close", close},
              {"volume", 2.5}};
}

Json with_high(Json row, double high) {
  row["high"] = high;
  return row;
}

// Describes a job over ten one-minute bars, from 0 to 600,000 ms. It has no source field, which
// makes it a named job that publishes into a dataset; tests add source "chart" to get a range job.
Json named_record(std::int64_t cursor) {
  return Json{{"id", KEY},        {"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1m"},
              {"days", 1},        {"startMs", 0},        {"endMs", 10 * JOURNAL_MINUTE}, {"cursorMs", cursor},
              {"total", 10},      {"fetched", 0},        {"published", 0},       {"status", "running"}};
}

std::vector<std::int64_t> stored_times(const fs::path& file) {
  std::vector<std::int64_t> out;
  // Rows arrive in chunks, so the callback appends to the list instead of assigning it.
  read_journal_candles(file, [&out](std::span<const Json> chunk) {
    for (const Json& row : chunk) out.push_back(row.at("time").get<std::int64_t>());
  });
  return out;
}

TEST(JobKey, ParsesEveryUuidFormAndRefusesTheRest) {
  // Dashes, braces, upper case and the urn prefix are all dropped, so every spelling of one id
  // leads to the same journal file.
  for (const char* form : {"01234567-89ab-cdef-0123-456789abcdef", "{01234567-89AB-CDEF-0123-456789ABCDEF}",
                           "0123456789ABCDEF0123456789abcdef", "urn:uuid:01234567-89ab-cdef-0123-456789abcdef"}) {
    EXPECT_EQ(job_key(form), KEY) << form;
  }
  // The key becomes part of a path, so anything but a whole id must be refused: empty text, a
  // path, 31 or 33 digits, a letter past f, and a slash among 32 characters.
  for (const char* bad : {"", "../../etc/passwd", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789abcdef0123456789abcdeg", "0123456789abcdef/123456789abcdef"}) {
    EXPECT_THROW(job_key(bad), InvalidInputError) << bad;
  }
  EXPECT_EQ(journal_path("/data/.downloads", "01234567-89ab-cdef-0123-456789abcdef"),
            fs::path("/data/.downloads") / (std::string(KEY) + ".sqlite"));
  EXPECT_THROW(journal_path("/data/.downloads", "../x"), InvalidInputError);
}

TEST(Journal, WritesTheDocumentedSchemaAndRecountsRows) {
  ScratchDir dir;
  const auto file = journal_path(dir.path() / "data" / ".downloads", KEY);
  const auto services = fake_services();
  Json record = named_record(10 * JOURNAL_MINUTE - 1);
  // A write without rows still creates the journal and fills in the caller's record, here with the
  // count and the empty receipt.
  write_journal(file, record, {}, services);
  // An empty journal carries the receipt of no candles.
  EXPECT_EQ(record["fetched"], 0);
  EXPECT_EQ(record["qualityReceipt"]["status"], "incomplete");

  const std::vector<Json> page = {candle(8 * JOURNAL_MINUTE, 10), candle(9 * JOURNAL_MINUTE, 11)};
  // Paging runs backwards, so the cursor moves to 479,999, one millisecond before the oldest row
  // held.
  record["cursorMs"] = 8 * JOURNAL_MINUTE - 1;
  write_journal(file, record, page, services);
  EXPECT_EQ(record["fetched"], 2);
  // The first rows do not replace the empty receipt; only a publication does.
  EXPECT_EQ(record["qualityReceipt"]["status"], "incomplete");

  // The same time again replaces the row without raising the count.
  const std::vector<Json> again = {candle(9 * JOURNAL_MINUTE, 99)};
  write_journal(file, record, again, services);
  EXPECT_EQ(record["fetched"], 2);

  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  std::vector<std::string> sql;
  SQLite::Statement q(db, "SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
  while (q.executeStep()) sql.push_back(q.getColumn(0).getString());
  // SQLite keeps the text of each CREATE TABLE statement as it was given, so even a change of
  // spacing in the schema fails this comparison.
  EXPECT_EQ(sql, (std::vector<std::string>{"CREATE TABLE candles (time INTEGER PRIMARY KEY, value TEXT NOT NULL)",
                                           "CREATE TABLE metadata (value TEXT NOT NULL)"}));
  // Three writes have been made, yet one metadata row remains: the record is replaced, not
  // appended.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM metadata").getInt(), 1);
  // 540,000 is minute nine. Its stored text is that of the second candle, with close 99, so the
  // later write won.
  EXPECT_EQ(db.execAndGet("SELECT value FROM candles WHERE time = 540000").getString(),
            write_json(candle(9 * JOURNAL_MINUTE, 99)));
  EXPECT_EQ(read_journal_record(file), record);
}

TEST(Journal, AFailedWriteRollsBackRowsAndCursor) {
  ScratchDir dir;
  const auto file = journal_path(dir.path(), KEY);
  const auto services = fake_services();
  Json record = named_record(10 * JOURNAL_MINUTE - 1);
  const std::vector<Json> first = {candle(9 * JOURNAL_MINUTE, 10)};
  // Stays on disk as 539,999 and is the value the failed write below must not replace.
  record["cursorMs"] = 9 * JOURNAL_MINUTE - 1;
  write_journal(file, record, first, services);

  // The rows are inserted before the record fails to encode (NaN is not JSON),
  // so this proves the whole transaction goes back.
  Json broken = record;
  broken["cursorMs"] = 7 * JOURNAL_MINUTE - 1;
  broken["invalid"] = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Json> second = {candle(7 * JOURNAL_MINUTE, 10), candle(8 * JOURNAL_MINUTE, 10)};
  const Json before = broken;
  EXPECT_THROW(write_journal(file, broken, second, services), InvalidInputError);
  // The texts are compared because NaN is unequal to itself, so comparing the two objects would
  // fail even when nothing changed. dump() writes NaN as null.
  EXPECT_EQ(broken.dump(), before.dump());  // the caller's copy is untouched too
  EXPECT_EQ(stored_times(file), (std::vector<std::int64_t>{9 * JOURNAL_MINUTE}));
  // The cursor must go back together with the rows. Had it moved alone to 419,999, a resumed job
  // would skip minutes seven and eight, which were never stored.
  EXPECT_EQ(read_journal_record(file).at("cursorMs"), 9 * JOURNAL_MINUTE - 1);

  // A row the journal cannot key is refused before anything is written.
  const std::vector<Json> timeless = {Json{{"open", 1}}};
  EXPECT_THROW(write_journal(file, record, timeless, services), InvalidInputError);
  EXPECT_EQ(stored_times(file).size(), 1u);
}

TEST(Journal, RowValidation) {
  const auto services = fake_services();
  struct Case {
    const char* name;
    Json row;
    bool bitunix;
    bool accepted;
  };
  // Takes the row by value, so each case starts from an unchanged copy of the good candle.
  const auto with = [](Json row, const char* key, Json value) {
    row[key] = std::move(value);
    return row;
  };
  // Time 120,000, open and close 10, high 11, low 9: a whole minute with consistent bounds.
  const Json good = candle(2 * JOURNAL_MINUTE, 10);
  // Each refused row breaks one rule. Text is accepted for a price when it reads as a finite
  // number, a null flag counts as absent, and a time may be a float if it is whole. Booleans are
  // not taken as numbers. High 9.5 is refused for an ordinary venue and accepted for Bitunix,
  // unless the row already carries provider bounds that disagree with it, such as providerHigh 12
  // against high 11.
  const std::vector<Case> cases = {
      {"plain", good, false, true},
      {"numeric text prices", with(good, "open", "10.5"), false, true},
      {"float whole time", with(good, "time", 120000.0), false, true},
      {"fractional time", with(good, "time", 120000.5), false, false},
      {"time off the grid", with(good, "time", 2 * JOURNAL_MINUTE + 1), false, false},
      {"string final", with(good, "final", "yes"), false, false},
      {"final false", with(good, "final", false), false, false},
      {"complete false", with(good, "complete", false), false, false},
      {"partial true", with(good, "partial", true), false, false},
      {"null flag", with(good, "final", nullptr), false, true},
      {"boolean volume", with(good, "volume", true), false, false},
      {"boolean time", with(good, "time", true), false, false},
      {"text volume", with(good, "volume", "lots"), false, false},
      {"infinite close", with(good, "close", "inf"), false, false},
      {"zero low", with(good, "low", 0), false, false},
      {"negative volume", with(good, "volume", -1), false, false},
      {"zero volume", with(good, "volume", 0), false, true},
      {"high below close", with(good, "high", 9.5), false, false},
      // Bitunix reports bounds that may exclude the open; they are widened first.
      {"bitunix high below open", with(good, "high", 9.5), true, true},
      {"bitunix mismatched bounds", with(with(good, "providerHigh", 12), "providerLow", 9), true, false},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(valid_journal_row(c.row, JOURNAL_MINUTE, c.bitunix, services)) << c.name;
    } else {
      EXPECT_THROW(valid_journal_row(c.row, JOURNAL_MINUTE, c.bitunix, services), InvalidInputError) << c.name;
    }
  }
  // The open is given as the integer 10 to show the conversion to float. High 9.5 is raised to the
  // open and close at 10.0, low 9 already covers them, and the bounds as reported are kept in
  // providerHigh and providerLow.
  const Json stored = valid_journal_row(with(with(good, "high", 9.5), "open", 10), JOURNAL_MINUTE, true, services);
  EXPECT_EQ(stored, (Json{{"time", 2 * JOURNAL_MINUTE}, {"open", 10.0}, {"high", 10.0}, {"low", 9.0}, {"close", 10.0},
                          {"volume", 2.5}, {"providerHigh", 9.5}, {"providerLow", 9.0}}));
  // Json equality treats 10 and 10.0 as the same number, so the type needs a check of its own.
  EXPECT_TRUE(stored["open"].is_number_float());
}

TEST(Journal, DigestIsTheCanonicalDigestOfTheRowList) {
  // The fraction, the very large number and the row with missing fields show that the digest
  // depends on how values are written and does not validate candles.
  Json rows = Json::array({candle(0, 1), candle(JOURNAL_MINUTE, 2.25), Json{{"time", 2 * JOURNAL_MINUTE}, {"open", 1e21}}});
  CandleDigest d;
  // Adding rows one by one must give the digest of the whole array, brackets and separators
  // included, so a receipt can be checked against a plain list.
  for (const Json& row : rows) d.add(row);
  EXPECT_EQ(d.finish(), digest(rows));
  CandleDigest empty;
  EXPECT_EQ(empty.finish(), digest(Json::array()));
}

TEST(Journal, PublishingANamedJobMergesIntoItsDataset) {
  ScratchDir dir;
  CandleStore store(dir.path() / "data");
  const auto file = journal_path(dir.path() / "data" / ".downloads", KEY);
  const auto services = fake_services();
  Json record = named_record(0);
  // A seeded row and a fresh one of the same dataset: the journal's row wins.
  store.save_candles("bybit", "BTCUSDT", "1m", std::vector<Candle>{{0, 5, 6, 4, 5, 1, {}, {}}});
  const std::vector<Json> page = {candle(0, 10), candle(JOURNAL_MINUTE, 11)};
  // The rows must be in the journal first: publish_journal() is given no rows and takes them from
  // the file.
  write_journal(file, record, page, services);
  publish_journal(file, record, store, services);

  EXPECT_EQ(record["published"], 2);
  // The seeded candle and the journal's first candle share time 0, so the merge leaves two rows,
  // not three.
  EXPECT_EQ(record["totalStored"], 2);
  const Json rows = Json::array({page[0], page[1]});
  EXPECT_EQ(record["qualityReceipt"]["candlesSha256"], digest(rows));
  EXPECT_EQ(record["qualityReceipt"]["recordedBoundsCorrections"], 0);
  // Publication also writes the updated record back to the journal.
  EXPECT_EQ(read_journal_record(file), record);
  const auto saved = store.load_candles("bybit", "BTCUSDT", "1m");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].close, 10);
}

TEST(Journal, PublishingARangeJobWritesAFullBackfillAndAFailedSaveChangesNothing) {
  ScratchDir dir;
  CandleStore store(dir.path() / "data");
  const auto file = journal_path(dir.path(), KEY);
  auto services = fake_services();
  std::vector<parquet::Table> saved;
  // Stands in for the backfill writer: it keeps a copy of each table and numbers the names, so the
  // test can tell the first publication from the second.
  services.save_backfill = [&saved](const Json&, const parquet::Table& table) {
    saved.push_back(table);
    return "backfill-" + std::to_string(saved.size()) + ".parquet";
  };
  Json record = named_record(0);
  record["exchange"] = "bitunix";
  // This field turns the record into a range job, which publishes through save_backfill.
  record["source"] = "chart";
  // The first candle has its high of 9.5 raised to 10, and the second, with high 12 and low 10
  // around 11, needs no change. The receipt therefore counts one bounds correction.
  const std::vector<Json> page = {valid_journal_row(with_high(candle(0, 10), 9.5), JOURNAL_MINUTE, true, services),
                                  valid_journal_row(candle(JOURNAL_MINUTE, 11), JOURNAL_MINUTE, true, services)};
  write_journal(file, record, page, services);
  publish_journal(file, record, store, services);
  publish_journal(file, record, store, services);
  ASSERT_EQ(saved.size(), 2u);  // every publication writes a further file with every row
  EXPECT_EQ(record["historyFile"], "backfill-2.parquet");
  EXPECT_EQ(saved[1].num_rows(), 2u);
  const auto* final_column = saved[1].find("final");
  ASSERT_NE(final_column, nullptr);
  // The journal rows carry no final field; publication adds it as true for each row.
  EXPECT_EQ(final_column->bools, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(saved[1].find("providerHigh")->doubles[0], 9.5);
  EXPECT_EQ(record["qualityReceipt"]["recordedBoundsCorrections"], 1);

  // A refused save leaves `published` and the receipt as they were.
  const std::vector<Json> more = {valid_journal_row(candle(2 * JOURNAL_MINUTE, 11), JOURNAL_MINUTE, true, services)};
  write_journal(file, record, more, services);
  // Taken after the new row is written, so it already contains that row's effect on the record and
  // isolates what the refused publication might change.
  const Json before = read_journal_record(file);
  services.save_backfill = [](const Json&, const parquet::Table&) -> std::string {
    throw InvalidInputError("History storage budget reached");
  };
  EXPECT_THROW(publish_journal(file, record, store, services), InvalidInputError);
  // Three rows are now in the journal, but the count still describes the last file that was saved.
  EXPECT_EQ(record["published"], 2);
  EXPECT_EQ(read_journal_record(file), before);
}

// A journal's rows were checked as they were written; one changed on disk since
// refuses the publication as the journal's own error, naming the download and
// the way out, before anything is saved: the dataset (or the backfill files)
// stays byte for byte as it was, and so do the record and the journal.
TEST(Journal, ARowDamagedOnDiskRefusesThePublicationAndSavesNothing) {
  // One way to spoil a stored row. The last field is a fragment of the error text and is compared
  // word for word.
  struct Damage {
    const char* what;
    std::int64_t key;  // the row's key once damaged; it replaces the row at one minute
    const char* text;
    const char* why;
  };
  // Each row replaces the one at 60,000. Text prices, which row validation converts on the way in,
  // are refused here because the journal holds numbers. 1e999 exceeds a double and so counts as
  // unreadable JSON. When several checks fail, the first one is named: the row with every number
  // impossible reports its negative volume before its low. The time at 30,000 matches its key but
  // lies between minutes, and -60,000 lies on the grid, so only the epoch rule refuses it.
  const Damage damages[] = {
      {"a price as text", JOURNAL_MINUTE, R"({"time": 60000, "open": "10", "high": 11, "low": 9, "close": 10, "volume": 2.5})",
       "has no numeric open"},
      {"no volume", JOURNAL_MINUTE, R"({"time": 60000, "open": 10, "high": 11, "low": 9, "close": 10})",
       "has no numeric volume"},
      {"a venue bound as text", JOURNAL_MINUTE,
       R"({"time": 60000, "open": 10, "high": 11, "low": 9, "close": 10, "volume": 2.5, "providerHigh": "x"})",
       "has no numeric providerHigh"},
      {"no object", JOURNAL_MINUTE, R"([60000, 10, 11, 9, 10, 2.5])", "is no candle object"},
      {"no JSON", JOURNAL_MINUTE, R"({"time": 60000, "open": 10,)", "is no JSON text"},
      {"a high past the float range", JOURNAL_MINUTE,
       R"({"time": 60000, "open": 10, "high": 1e999, "low": 9, "close": 10, "volume": 2.5})", "is no JSON text"},
      {"every number impossible", JOURNAL_MINUTE,
       R"({"time": 60000, "open": -10, "high": -1, "low": -20, "close": -5, "volume": -2})",
       "fails the price check (negative volume)"},
      {"negative prices", JOURNAL_MINUTE, R"({"time": 60000, "open": -10, "high": -1, "low": -20, "close": -5, "volume": 2})",
       "fails the price check (non-positive low)"},
      {"all zero", JOURNAL_MINUTE, R"({"time": 60000, "open": 0, "high": 0, "low": 0, "close": 0, "volume": 0})",
       "fails the price check (non-positive low)"},
      {"low above high", JOURNAL_MINUTE, R"({"time": 60000, "open": 10, "high": 11, "low": 12, "close": 10, "volume": 2.5})",
       "fails the price check (high/low excludes the reported open or close)"},
      {"close above high", JOURNAL_MINUTE, R"({"time": 60000, "open": 10, "high": 11, "low": 9, "close": 12, "volume": 2.5})",
       "fails the price check (high/low excludes the reported open or close)"},
      {"a time other than its key", JOURNAL_MINUTE,
       R"({"time": 1000, "open": 10, "high": 11, "low": 9, "close": 10, "volume": 2.5})", "has the time 1000"},
      {"a time as text", JOURNAL_MINUTE, R"({"time": "60000", "open": 10, "high": 11, "low": 9, "close": 10, "volume": 2.5})",
       "has no integer time"},
      {"a time off the bar grid", 30'000,
       R"({"time": 30000, "open": 10, "high": 11, "low": 9, "close": 10, "volume": 2.5})", "has a time off the bar grid"},
      {"a time before the epoch", -JOURNAL_MINUTE,
       R"({"time": -60000, "open": 10, "high": 11, "low": 9, "close": 10, "volume": 2.5})",
       "has a time before the epoch"},
  };
  const std::vector<Json> page = {candle(0, 10), candle(JOURNAL_MINUTE, 11), candle(2 * JOURNAL_MINUTE, 12)};
  for (const bool range : {false, true}) {
    for (const Damage& damage : damages) {
      SCOPED_TRACE(std::string(range ? "range job, " : "named job, ") + damage.what);
      // Each case gets its own folder, since a damaged journal cannot serve the next one.
      ScratchDir dir;
      CandleStore store(dir.path() / "data");
      const auto file = journal_path(dir.path() / "data" / ".downloads", KEY);
      auto services = fake_services();
      int backfills = 0;
      services.save_backfill = [&backfills](const Json&, const parquet::Table&) {
        return "backfill-" + std::to_string(++backfills) + ".parquet";
      };
      Json record = named_record(0);
      if (range) record["source"] = "chart";
      write_journal(file, record, page, services);
      // This first publication must succeed: it sets the saved state that the damaged one is
      // compared with.
      publish_journal(file, record, store, services);
      const auto dataset = store.data_file_path("bybit", "BTCUSDT", "1m");
      const std::string saved = file_bytes(dataset);
      // A named job has written its dataset by now; a range job has not, so its dataset reads as
      // empty. This proves that each kind took its own path.
      ASSERT_EQ(saved.empty(), range);
      {
        // The inner scope closes this connection, and finalizes its statement first, before the
        // journal is opened again.
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        SQLite::Statement update(db, "UPDATE candles SET time = ?, value = ? WHERE time = 60000");
        update.bind(1, static_cast<std::int64_t>(damage.key));
        update.bind(2, damage.text);
        // Exactly one row must change; with none, the case would go on to test an undamaged
        // journal.
        ASSERT_EQ(update.exec(), 1);
      }
      const Json before = record;
      // A plain try block, because the whole message is compared as well as the type.
      try {
        publish_journal(file, record, store, services);
        ADD_FAILURE() << "a damaged row was published";
      } catch (const DamagedJournalError& e) {
        EXPECT_EQ(e.what(), "Download " + std::string(KEY) + " has a damaged journal: its candle at " +
                                std::to_string(damage.key) + " " + damage.why +
                                ". No dataset was changed; delete .downloads/" + KEY +
                                ".sqlite in the data folder and start the download again.");
      }
      EXPECT_EQ(file_bytes(dataset), saved);
      // The one backfill of a range job comes from the first publication; the refused one must not
      // reach the writer.
      EXPECT_EQ(backfills, range ? 1 : 0);
      EXPECT_EQ(record, before);
      EXPECT_EQ(read_journal_record(file), before);
    }
  }
}

}  // namespace
}  // namespace vexlo::market::download
