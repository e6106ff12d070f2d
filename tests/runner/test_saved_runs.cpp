// Kept single runs (files, key order, cancellation, research reuse and its
// refusals, identifier collisions, the snapshot of a failed save) and the
// saved result listing. The snapshot store is a small stand-in that records
// the result digest and checks it on read, as the real one does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common/canonical.h"
#include "common/errors.h"
#include "foundation/server/state_db.h"
#include "provenance/provenance.h"
#include "runner/saved_runs.h"
#include "sweep_support.h"

namespace vexlo::runner {
namespace {

namespace fs = std::filesystem;
using testing::SweepFixture;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// A well-formed task key is 64 lower-case hex digits; the tests below have other lengths, capitals
// and other types refused.
const std::string KEY(64, 'c');
// Quality receipts need whole-hour candle times for "1H".
constexpr std::int64_t ALIGNED_START_MS = 1'699'999'200'000;

// Moves the fixture's candles onto whole hours: the start is exactly 472222 hours after the epoch,
// and each later candle is one hour on.
Json aligned_candles(int count) {
  Json candles = testing::hourly_candles(count);
  for (int i = 0; i < count; ++i) candles[i]["time"] = ALIGNED_START_MS + i * testing::HOUR_MS;
  return candles;
}

// Read in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the keys as the document holds them, without sorting, so the tests can pin the written
// order.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map.items()) out.push_back(key);
  return out;
}

// The services hold a pointer to the fixture, so a runner made here must not be used after its
// test. Runners made in one test share `f_`, and with it the folder, the worker and the call
// counts.
class SavedRunTest : public ::testing::Test {
 protected:
  // Registers sixty hourly candles under the same market that params() names; without them the
  // runs would have no history to load.
  void SetUp() override { f_.markets[{"okx", "BTC-USDT", "1H"}] = aligned_candles(60); }

  RunnerServices services() {
    RunnerServices s = f_.sweep_services();
    s.engine_identity = [] { return Json{{"engine", "test-engine"}}; };
    // Stores digests of the result and the candles instead of the data itself. The digest handed
    // in as the last argument is ignored and the candles are hashed here, so a test can compare
    // against its own hash.
    s.save_snapshot = [this](const fs::path& dir, const std::string& filename, const Json& result,
                             const Json& candles, const std::string&) {
      // Counted before anything is written, so the number stands for attempts to save a snapshot.
      ++snapshots_written_;
      Json reference{{"version", 1},
                     {"candlesSha256", provenance::stable_hash(candles)},
                     {"resultSha256", provenance::stable_hash(result)}};
      fs::create_directories(dir / RESEARCH_SNAPSHOT_FOLDER);
      std::ofstream(dir / RESEARCH_SNAPSHOT_FOLDER / (filename + ".gz")) << write_json(reference);
      return reference;
    };
    // Works as a check only: it throws when the snapshot is gone or the result no longer has the
    // recorded digest, and otherwise returns an empty chart.
    s.read_chart = [](const fs::path& dir, const std::string& filename, const Json& document) {
      if (!fs::exists(dir / RESEARCH_SNAPSHOT_FOLDER / (filename + ".gz"))) {
        throw InvalidInputError("Research snapshot is missing.");
      }
      if (provenance::stable_hash(document["result"]) != document["researchSnapshot"]["resultSha256"]) {
        throw InvalidInputError("Research snapshot result changed.");
      }
      return Json::object();
    };
    return s;
  }
  Runner runner() { return f_.make(services()); }

  static Json params() {
    return Json{{"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"bar", "1H"},
                {"strategy", Json{{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}}},
                {"config", Json{{"initialCapital", 10000}}}, {"jobId", "job-7"}};
  }
  // The task key is what turns an ordinary run into a research run, saved under a name derived
  // from its identity and not from a random id.
  static Json research_params() {
    Json p = params();
    p["_researchTaskKey"] = KEY;
    return p;
  }
  // Looks at regular files directly in the folder, which leaves the snapshot folder out. A missing
  // folder gives an empty list, and sorting removes the arbitrary order of the directory.
  std::vector<std::string> result_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(f_.root.path() / "results", ec)) {
      if (entry.is_regular_file()) out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path results() const { return f_.root.path() / "results"; }

  SweepFixture f_;
  int snapshots_written_ = 0;
};

TEST_F(SavedRunTest, AnOrdinaryRunSavesItsFileSnapshotAndIndexRowInKeyOrder) {
  const Runner r = runner();
  Json p = params();
  p["tradingType"] = "spot";
  // The history warnings go to the end of the run's own warnings and the selection warning comes
  // after them, as checked by position below.
  p["historyWarnings"] = Json::array({"Older history was thin."});
  p["historySelectionWarning"] = "Selection was narrowed.";
  const Json result = run_single(r, p);
  ASSERT_FALSE(result.contains("error")) << result["error"];
  const std::string file = result["file"];
  EXPECT_THAT(file, MatchesRegex("single_[0-9a-f]{8}\\.json"));
  const Json saved = parse_json(read_text(results() / file));
  EXPECT_THAT(keys_of(saved), ElementsAre("schemaVersion", "kind", "summary", "result", "warnings", "limitsApplied",
                                          "provenance", "researchSnapshot", "file"));
  EXPECT_THAT(keys_of(saved["summary"]),
              ElementsAre("runId", "jobId", "createdAtMs", "exchange", "symbol", "bar", "tradeCount", "totalPnlPct"));
  // "single_" has 7 characters, so for single_0a1b2c3d.json this takes 0a1b2c3d.
  EXPECT_EQ(saved["summary"]["runId"], file.substr(7, 8));
  EXPECT_EQ(saved["summary"]["jobId"], "job-7");
  EXPECT_EQ(saved["summary"]["tradeCount"], 3);
  // The result carries its own file name, so the name has to be settled before the result is
  // hashed for the snapshot and written.
  EXPECT_EQ(saved["result"], result);
  EXPECT_EQ(saved["warnings"], result["warnings"]);
  EXPECT_EQ(result["tradingType"], "spot");
  const Json& warnings = result["warnings"];
  EXPECT_EQ(warnings[warnings.size() - 2], "Older history was thin.");
  EXPECT_EQ(warnings.back(), "Selection was narrowed.");
  EXPECT_EQ(result["qualityReceipt"]["version"], 1);
  // The history block appears only when the run asks for the entire history.
  EXPECT_FALSE(result.contains("history"));
  EXPECT_EQ(saved["researchSnapshot"]["resultSha256"], provenance::stable_hash(result));
  EXPECT_TRUE(fs::exists(results() / RESEARCH_SNAPSHOT_FOLDER / (file + ".gz")));
  bool indexed = false;
  for (const Json& row : r.state_db().list_results()) indexed |= row["file"] == file;
  EXPECT_TRUE(indexed);
}

TEST_F(SavedRunTest, AnEntireHistoryRunCarriesItsHistoryBlock) {
  Json p = params();
  p["historyMode"] = "entire";
  p["historyBoundaryReached"] = "true";  // a text is not the boolean true
  p["rangeStart"] = ALIGNED_START_MS;
  // The end is exclusive: sixty hours are 216000000 ms, which takes 1699999200000 to
  // 1700215200000, the close of the last candle.
  p["rangeEnd"] = ALIGNED_START_MS + 60 * testing::HOUR_MS;
  p["candles"] = aligned_candles(60);
  const Json result = run_single(runner(), p);
  ASSERT_FALSE(result.contains("error")) << result["error"];
  EXPECT_EQ(write_json(result["history"]),
            "{\"mode\":\"entire\",\"exchangeBoundaryReached\":false,\"startMs\":1699999200000,"
            "\"endMsExclusive\":1700215200000,\"candleCount\":60}");
}

TEST_F(SavedRunTest, CancellationBeforeOrDuringTheRunSavesNothing) {
  auto cancel = std::make_shared<worker::Cancellation>();
  // Captures the variable and not the token, because the loop below puts a new token in it for
  // each case.
  f_.worker = [&cancel](const Json& body, const worker::BacktestWorkerOptions&) {
    cancel->set();  // the full result still comes back
    return testing::stand_in_reply(body);
  };
  struct Case {
    const char* name;
    bool set_before;
    Json key;
  };
  // The malformed key would be refused if it were looked at, so the first case shows that
  // cancellation is checked before the key. In the second the worker hands back a full result, and
  // the run has to check again before saving it.
  for (const Case& c : {Case{"set before, with a malformed key", true, "NOT-A-KEY"},
                        Case{"set while the run runs", false, nullptr}}) {
    cancel = std::make_shared<worker::Cancellation>();
    if (c.set_before) cancel->set();
    f_.worker_calls = 0;
    Json p = params();
    p["_researchTaskKey"] = c.key;
    const Json out = run_single(runner(), p, {.cancel_event = cancel});
    EXPECT_EQ(out, (Json{{"summary", {{"cancelled", true}}}})) << c.name;
    EXPECT_EQ(f_.worker_calls, c.set_before ? 0 : 1) << c.name;
    EXPECT_TRUE(result_files().empty()) << c.name;
    EXPECT_EQ(snapshots_written_, 0) << c.name;
  }
}

TEST_F(SavedRunTest, ResearchResultsAreReusedWithoutARerun) {
  const Runner r = runner();
  const Json first = run_single(r, research_params(), {.preserve_existing = true});
  ASSERT_FALSE(first.contains("error")) << first["error"];
  const std::string file = first["file"];
  EXPECT_THAT(file, MatchesRegex("single_research_[0-9a-f]{64}\\.json"));
  const Json saved = parse_json(read_text(results() / file));
  EXPECT_THAT(keys_of(saved),
              ElementsAre("researchIdentitySha256", "researchTaskSha256", "schemaVersion", "kind", "summary", "result",
                          "warnings", "limitsApplied", "provenance", "researchSnapshot", "file", "retentionPolicy"));
  EXPECT_EQ(saved["summary"]["runId"], "research_" + saved["researchIdentitySha256"].get<std::string>());
  EXPECT_EQ(saved["researchTaskSha256"], KEY);

  const std::string before = read_text(results() / file);
  // Empties only the index; the file stays, and the repeated run has to find it by its name and
  // put the row back.
  r.state_db().clear_result_index();
  const Json again = run_single(r, research_params());
  EXPECT_EQ(again, first);
  // One worker call and one snapshot after two runs prove that the second answer was read from
  // disk.
  EXPECT_EQ(f_.worker_calls, 1);
  EXPECT_EQ(snapshots_written_, 1);
  EXPECT_EQ(read_text(results() / file), before);
  EXPECT_EQ(r.state_db().list_results().size(), 1u);  // only the index row was written

  // The task key is the same and only the job differs, yet the run gets its own file: the name
  // depends on more than the key.
  Json changed = research_params();
  changed["jobId"] = "job-8";
  EXPECT_NE(run_single(r, changed)["file"], file);
  EXPECT_EQ(f_.worker_calls, 2);
}

TEST_F(SavedRunTest, TamperedOrMalformedResearchIsRefusedAndKept) {
  const Runner r = runner();
  // A capital letter, a missing digit and a number instead of a text are each refused, before the
  // worker is called.
  for (const Json& key : {Json(std::string(64, 'C')), Json(std::string(63, 'c')), Json(42)}) {
    Json p = params();
    p["_researchTaskKey"] = key;
    try {
      run_single(r, p);
      ADD_FAILURE() << "key " << key << " accepted";
    } catch (const InvalidInputError& error) {
      EXPECT_STREQ(error.what(), "Invalid private research task identity.");
    }
  }
  EXPECT_EQ(f_.worker_calls, 0);

  const std::string file = run_single(r, research_params())["file"];
  const fs::path path = results() / file;
  const std::string original = read_text(path);
  struct Case {
    const char* name;
    std::function<void()> tamper;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an edited identity",
       [&] {
         // Still 64 hex digits, so the shape passes; it no longer fits the identity that the run
         // works out for itself.
         Json doc = parse_json(original);
         doc["researchIdentitySha256"] = std::string(64, '0');
         std::ofstream(path) << write_json(doc);
       },
       "Research result identity changed; saved files were preserved."},
      {"an edited result",
       [&] {
         // The identity is left alone here, so it is the digest recorded in the snapshot that
         // gives the change away.
         Json doc = parse_json(original);
         doc["result"]["metrics"]["totalPnlPct"] = 999.0;
         std::ofstream(path) << write_json(doc);
       },
       "Research snapshot result changed."},
      {"a symbolic link",
       [&] {
         // Reading through the link gives the original bytes, so only the kind of the file can
         // cause the refusal.
         fs::rename(path, results() / "elsewhere.json");
         fs::create_symlink(results() / "elsewhere.json", path);
       },
       "Research result must be a regular owned file."},
  };
  for (const Case& c : cases) {
    c.tamper();
    const std::string tampered = read_text(path);
    try {
      run_single(r, research_params());
      ADD_FAILURE() << c.name << ": reused";
    } catch (const InvalidInputError& error) {
      EXPECT_EQ(error.what(), c.message) << c.name;
    }
    // A refusal must neither repair nor replace the saved file, and must not fall back to running
    // the work again.
    EXPECT_EQ(read_text(path), tampered) << c.name;
    EXPECT_EQ(f_.worker_calls, 1) << c.name;
    // Removes the link itself and not its target. Without this, the write below would go through
    // the link and the path would never be a regular file again.
    fs::remove(path);
    std::ofstream(path) << original;
  }
}

TEST_F(SavedRunTest, ACollidingRunIdDrawsAnotherAndKeepsTheSavedRun) {
  // The first run takes aaaaaaaa. The second draws it again, finds the file in place and goes on
  // to bbbbbbbb.
  std::vector<std::string> ids = {"aaaaaaaa", "aaaaaaaa", "bbbbbbbb"};
  RunnerServices s = services();
  s.new_id = [&ids] {
    std::string id = ids.front();
    ids.erase(ids.begin());
    return id;
  };
  const Runner r = f_.make(s);
  const Json first = run_single(r, params());
  const std::string saved = read_text(results() / "single_aaaaaaaa.json");
  const Json second = run_single(r, params());
  EXPECT_EQ(first["file"], "single_aaaaaaaa.json");
  EXPECT_EQ(second["file"], "single_bbbbbbbb.json");
  EXPECT_EQ(read_text(results() / "single_aaaaaaaa.json"), saved);
  EXPECT_EQ(parse_json(read_text(results() / "single_bbbbbbbb.json"))["summary"]["runId"], "bbbbbbbb");

  // The writer itself never replaces a file saved under a fresh identifier.
  Json other{{"kind", "single"}};
  EXPECT_THROW(r.save_result_output(other, "single_aaaaaaaa.json", false, WriteMode::NoReplace), ConflictError);
  EXPECT_EQ(read_text(results() / "single_aaaaaaaa.json"), saved);
}

// Another run takes the name between the check and the write: the run draws
// another name and saves, and answers, its whole result and candles there.
TEST_F(SavedRunTest, ANameTakenDuringTheSaveDrawsAnotherForTheWholeResult) {
  std::vector<std::string> ids = {"aaaaaaaa", "bbbbbbbb"};
  RunnerServices s = services();
  s.new_id = [&ids] {
    std::string id = ids.front();
    ids.erase(ids.begin());
    return id;
  };
  const std::string other = R"({"kind": "single"})";
  // Keeps the fixture's function in `save` before replacing it. The snapshot is saved after the
  // name was found free and before the result is written, so planting the file here makes that
  // write meet a taken name.
  s.save_snapshot = [save = s.save_snapshot, &other](const fs::path& dir, const std::string& filename,
                                                     const Json& result, const Json& candles,
                                                     const std::string& candles_digest) {
    if (filename == "single_aaaaaaaa.json") std::ofstream(dir / filename) << other;
    return save(dir, filename, result, candles, candles_digest);
  };
  const Runner r = f_.make(s);
  // A run without the collision, under its own random name, serves as the measure for the one that
  // had to change its name.
  const Json plain = run_single(runner(), params());
  const Json result = run_single(r, params());
  EXPECT_EQ(result["file"], "single_bbbbbbbb.json");
  EXPECT_EQ(read_text(results() / "single_aaaaaaaa.json"), other);
  const Json saved = parse_json(read_text(results() / "single_bbbbbbbb.json"));
  EXPECT_EQ(saved["result"], result);
  // Compared member by member, since the two results differ at least in their file names.
  for (const char* key : {"metrics", "trades", "equity", "candleCount", "timeRange"}) {
    EXPECT_EQ(result[key], plain[key]) << key;
  }
  // The digest covers the file name inside the result, so it matches only if the snapshot was made
  // again for the second name.
  EXPECT_EQ(saved["researchSnapshot"]["resultSha256"], provenance::stable_hash(result));
  EXPECT_EQ(saved["researchSnapshot"]["candlesSha256"], provenance::stable_hash(aligned_candles(60)));
}

TEST_F(SavedRunTest, AFailedSaveRemovesItsSnapshot) {
  f_.worker = [](const Json& body, const worker::BacktestWorkerOptions&) {
    Json reply = testing::stand_in_reply(body);
    reply["result"]["metrics"]["sharpe"] = std::numeric_limits<double>::quiet_NaN();  // the writer refuses it
    return reply;
  };
  EXPECT_THROW(run_single(runner(), params()), Error);
  // The snapshot is written before the result file, so the failing write leaves one behind that
  // the run has to take away. The folder itself may stay, but empty.
  EXPECT_EQ(snapshots_written_, 1);
  EXPECT_TRUE(result_files().empty());
  EXPECT_TRUE(fs::is_empty(results() / RESEARCH_SNAPSHOT_FOLDER));
}

TEST_F(SavedRunTest, TheListingFollowsTheFolder) {
  const Runner r = runner();
  // Listing a folder that does not exist yet creates it and is not an error.
  EXPECT_TRUE(list_results(r).empty());
  EXPECT_TRUE(fs::is_directory(results()));

  const std::string file = run_single(r, params())["file"];
  // A file copied in by hand, a malformed one, and a deleted one.
  Json copy = parse_json(read_text(results() / file));
  // A creation time of 1 ms makes the copy the oldest, so it is listed last. The copy still names
  // the original in its "file" member, while the listing shows the name it has in the folder.
  copy["summary"]["runId"] = "0000beef";
  copy["summary"]["createdAtMs"] = 1;
  copy["provenance"]["runTimestamp"] = 1;
  std::ofstream(results() / "single_0000beef.json") << write_json(copy);
  std::ofstream(results() / "single_broken.json") << "{not json";
  std::vector<std::string> listed;
  for (const Json& row : list_results(r)) listed.push_back(row["file"]);
  EXPECT_THAT(listed, ElementsAre(file, "single_0000beef.json"));
  // The malformed file is passed over without an entry in the error log.
  EXPECT_TRUE(f_.errors.empty());

  // The run had an index row of its own; once its file is gone the listing must drop it.
  fs::remove(results() / file);
  listed.clear();
  for (const Json& row : list_results(r)) listed.push_back(row["file"]);
  EXPECT_THAT(listed, ElementsAre("single_0000beef.json"));
}

TEST_F(SavedRunTest, AListingFailureIsRecordedAndGivesAnEmptyList) {
  fs::create_directories(f_.root.path());
  // A regular file at this path makes reading the folder fail. The caller gets an empty list, and
  // the failure is seen only in the recorded error with its folder.
  std::ofstream(results()) << "a file where the folder belongs";
  const Runner r = runner();
  EXPECT_TRUE(list_results(r).empty());
  ASSERT_EQ(f_.errors.size(), 1u);
  EXPECT_EQ(f_.errors[0].context, "list_results");
  EXPECT_EQ(f_.errors[0].extra, (Json{{"dir", results().string()}}));
}

}  // namespace
}  // namespace vexlo::runner
