#include "foundation/server/state_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/durable_file.h"
#include "common/errors.h"
#include "../../common/file_size_limit.h"
#include "server_fixtures.h"

namespace vexlo::foundation {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::server_settings;
using testing::TempDir;

Json job(std::string id, std::int64_t created, Json extra = Json::object()) {
  Json s{{"jobId", id}, {"kind", "sweep"}, {"status", "completed"}, {"createdAtMs", created}, {"updatedAtMs", created}};
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

class StateDbTest : public ::testing::Test {
 protected:
  TempDir dir;
  RuntimeSettings settings = server_settings(dir.path());
  StateDB db{settings};
};

TEST_F(StateDbTest, FreshDatabaseIsPrivateAndRecordsItsSchemaVersion) {
  struct stat st {};
  ASSERT_EQ(::stat(db.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(settings.state_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(db.get_meta("dbSchemaVersion"), Json(1));  // the stored text "1" decodes as JSON
  const Json summary = db.meta_summary();
  EXPECT_EQ(summary["schemaVersion"], "1");
  EXPECT_EQ(summary["path"], db.path().string());
  SQLite::Database raw(db.path().string());
  EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST_F(StateDbTest, MetaValuesRoundTripAndReplaceIsAllOrNothing) {
  db.set_meta("link", Json{{"ref", "member-ab"}, {"n", std::nan("")}});
  EXPECT_TRUE(std::isnan(db.get_meta("link")["n"].get<double>()));
  EXPECT_EQ(db.get_meta("absent", "fallback"), "fallback");
  db.replace_meta(Json{{"a", 1}, {"b", "two"}}, {"link"});
  EXPECT_EQ(db.get_meta("a"), 1);
  EXPECT_TRUE(db.get_meta("link").is_null());
  db.delete_meta("a");
  db.delete_meta("never-there");
  EXPECT_TRUE(db.get_meta("a").is_null());
  SQLite::Database raw(db.path().string(), SQLite::OPEN_READWRITE);
  raw.exec("INSERT INTO meta(key, value) VALUES ('broken', '{not json')");
  EXPECT_EQ(db.get_meta("broken", 7), 7);
  EXPECT_THROW(db.replace_meta(Json{{"x", 1}, {"y", std::string("\xff")}}), Error);  // not UTF-8
  EXPECT_TRUE(db.get_meta("x").is_null());
  EXPECT_EQ(raw.execAndGet("PRAGMA synchronous").getInt(), 2);  // this connection's own default
}

// A token that legacy storage left in the clear is moved out of meta (into the
// vault, by replace_meta) or cleared (delete_meta); neither the database file
// nor its write-ahead log may keep its bytes afterwards, whether or not the
// page holding it had already been checkpointed into the database file.
TEST(StateDbSecrets, RemovedMetaValuesLeaveNoTraceInTheFiles) {
  const std::string secret = "vxq-legacy-token-7f3a9c0e5b1d4a26";
  for (const bool checkpointed : {false, true}) {
    for (const bool by_replace : {true, false}) {
      SCOPED_TRACE(std::string(checkpointed ? "checkpointed" : "in the log") + (by_replace ? ", replace" : ", delete"));
      TempDir dir;
      const RuntimeSettings settings = server_settings(dir.path());
      StateDB db(settings);
      db.set_meta("link", Json{{"ref", "member-ab"}});
      db.set_meta("bootstrapToken", secret);
      db.set_meta("other", "kept");
      if (checkpointed) {
        SQLite::Database raw(db.path().string(), SQLite::OPEN_READWRITE);
        raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_NE(file_bytes(db.path()).find(secret), std::string::npos);
      } else {
        ASSERT_NE(file_bytes(db.path().string() + "-wal").find(secret), std::string::npos);
      }
      if (by_replace) {
        db.replace_meta(Json{{"bootstrapRef", "vault-ref-1"}}, {"bootstrapToken"});
      } else {
        db.delete_meta("bootstrapToken");
      }
      EXPECT_TRUE(db.get_meta("bootstrapToken").is_null());
      EXPECT_EQ(db.get_meta("other"), "kept");
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        EXPECT_EQ(file_bytes(db.path().string() + suffix).find(secret), std::string::npos) << suffix;
      }
    }
  }
}

TEST_F(StateDbTest, JobSnapshotsRoundTripWithDerivedKeys) {
  db.upsert_job(job("with-null", 1, {{"result", nullptr}}));
  db.upsert_job(job("absent", 2));
  for (const char* id : {"with-null", "absent"}) {
    const Json s = *db.get_job(id);
    EXPECT_TRUE(s["result"].is_null());
    EXPECT_TRUE(s["summary"].is_null());
    EXPECT_EQ(s["progress"], Json::object());
    EXPECT_EQ(s["warnings"], Json::array());
  }
  SQLite::Database raw(db.path().string());
  EXPECT_EQ(raw.execAndGet("SELECT result_json FROM jobs WHERE job_id = 'with-null'").getString(), "null");
  EXPECT_TRUE(raw.execAndGet("SELECT result_json FROM jobs WHERE job_id = 'absent'").isNull());

  db.upsert_job(job("resumable", 3, {{"status", "interrupted"}, {"payload", {{"ranges", 1}}},
                                     {"result", {{"result", {{"summary", {{"cancelled", true}}}}}}}}));
  Json s = *db.get_job("resumable");
  EXPECT_TRUE(s["canResume"]);
  EXPECT_EQ(s["summary"], (Json{{"cancelled", true}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "jobId", "kind", "status", "createdAtMs", "startedAtMs",
                                            "finishedAtMs", "updatedAtMs", "progress", "warnings", "error",
                                            "resultFile", "recoveredFromDisk", "canResume", "resumeFromJobId",
                                            "payload", "summary", "result"}));
  db.upsert_job(job("resumable", 3, {{"status", "completed"}, {"payload", {{"ranges", 1}}}}));
  EXPECT_FALSE((*db.get_job("resumable"))["canResume"]);
  db.upsert_job(job("no-payload", 4, {{"status", "interrupted"}}));
  EXPECT_FALSE((*db.get_job("no-payload"))["canResume"]);

  EXPECT_THROW(db.upsert_job(Json{{"kind", "sweep"}, {"createdAtMs", 1}, {"updatedAtMs", 1}}), InvalidInputError);
  EXPECT_THROW(db.upsert_job(Json{{"jobId", "x"}, {"updatedAtMs", 1}}), std::exception);
  EXPECT_FALSE(db.get_job("x"));
  EXPECT_FALSE(db.get_job("missing"));
  const std::vector<Json> listed = db.list_jobs(2);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["jobId"], "no-payload");
  EXPECT_EQ(listed[1]["jobId"], "resumable");
}

TEST_F(StateDbTest, JobIdsAndTextsNeverReachTheSqlText) {
  const std::string hostile = "x'); DROP TABLE jobs; --";
  db.upsert_job(job(hostile, 1, {{"error", hostile}}));
  EXPECT_EQ((*db.get_job(hostile))["error"], hostile);
  db.delete_job(hostile);
  EXPECT_FALSE(db.get_job(hostile));
  EXPECT_EQ(db.meta_summary()["jobRows"], 0);
}

TEST_F(StateDbTest, SchemaSummaryCountsAndGivesFiveNewestExamples) {
  db.upsert_job(job("ok", 100, {{"schemaVersion", "1"}}));
  for (int i = 0; i < 7; ++i) db.upsert_job(job("old" + std::to_string(i), i, {{"schemaVersion", "0"}}));
  SQLite::Database raw(db.path().string(), SQLite::OPEN_READWRITE);
  raw.exec("UPDATE jobs SET schema_version = '' WHERE job_id = 'old6'");
  const Json summary = db.job_schema_summary({"1"});
  EXPECT_EQ(summary["compatible"], 1);
  EXPECT_EQ(summary["incompatible"], 7);
  EXPECT_EQ(summary["unreadable"], 0);
  ASSERT_EQ(summary["examples"].size(), 5u);
  EXPECT_EQ(summary["examples"][0], (Json{{"file", "old6"}, {"schemaVersion", "missing"}}));
  EXPECT_EQ(summary["examples"][4]["file"], "old2");
}

TEST_F(StateDbTest, CheckpointsOrderLimitCloneAndDeleteWithTheJob) {
  db.upsert_job(job("src", 1));
  db.record_sweep_checkpoint("src", "a", "completed", 5.0, Json{{"run", "a"}});
  db.record_sweep_checkpoint("src", "b", "completed", std::nullopt, Json{{"run", "b"}});
  db.record_sweep_checkpoint("src", "c", "completed", 7.0, Json{{"run", "c"}});
  db.record_sweep_checkpoint("src", "d", "error", std::nullopt, Json(), Json{{"message", "bad"}});
  db.record_sweep_checkpoint("src", "e", "completed", 9.0);  // no result: dropped after the limit
  SweepCheckpointState state = db.get_sweep_checkpoint_state("src", 3, 10);
  EXPECT_EQ(state.tested_count, 5);
  EXPECT_EQ(state.completed_count, 4);
  EXPECT_EQ(state.error_count, 1);
  EXPECT_EQ(state.processed_keys, (std::set<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(state.results, (std::vector<Json>{Json{{"run", "c"}}, Json{{"run", "a"}}}));
  EXPECT_EQ(state.errors, (std::vector<Json>{Json{{"message", "bad"}}}));

  db.record_sweep_checkpoint("dst", "a", "error", std::nullopt, Json(), Json{{"message", "old"}});
  db.clone_sweep_checkpoints("src", "dst");
  state = db.get_sweep_checkpoint_state("dst", 2, 10);
  EXPECT_EQ(state.tested_count, 5);
  EXPECT_EQ(state.error_count, 1);
  db.delete_job("src");
  EXPECT_EQ(db.get_sweep_checkpoint_state("src", 10, 10).tested_count, 0);
  EXPECT_EQ(db.meta_summary()["checkpointRows"], 5);
}

TEST(StateDbUpgrade, OldTablesGainTheirColumns) {
  TempDir dir;
  const RuntimeSettings settings = server_settings(dir.path());
  fs::create_directories(settings.state_dir);
  {
    SQLite::Database old((settings.state_dir / "vexlo_node.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE jobs (job_id TEXT PRIMARY KEY, schema_version TEXT NOT NULL, kind TEXT NOT NULL, status TEXT "
        "NOT NULL, created_at_ms INTEGER NOT NULL, started_at_ms INTEGER, finished_at_ms INTEGER, updated_at_ms "
        "INTEGER NOT NULL, progress_json TEXT, warnings_json TEXT, error TEXT, result_json TEXT, result_file TEXT, "
        "recovered_from_disk INTEGER NOT NULL DEFAULT 0)");
    old.exec(
        "CREATE TABLE result_index (file TEXT PRIMARY KEY, schema_version TEXT NOT NULL, sweep_id TEXT, job_id TEXT, "
        "total_jobs INTEGER, completed INTEGER, errors INTEGER, elapsed_seconds REAL, warning_count INTEGER NOT NULL "
        "DEFAULT 0, size_mb REAL NOT NULL DEFAULT 0, created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL)");
    old.exec("INSERT INTO result_index(file, schema_version, created_at_ms, updated_at_ms) VALUES ('a.json', '1', 1, 1)");
  }
  StateDB db(settings);
  const std::vector<Json> rows = db.list_results();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["kind"], "sweep");
  EXPECT_TRUE(rows[0]["title"].is_null());
  db.upsert_job(job("j", 1, {{"payload", {{"p", 1}}}, {"resumeFromJobId", "i"}}));
  EXPECT_EQ((*db.get_job("j"))["resumeFromJobId"], "i");
}

TEST(StateDbInstances, OnePerPathWhateverTheSettings) {
  TempDir dir;
  RuntimeSettings a = server_settings(dir.path());
  RuntimeSettings b = a;
  b.schema_version = "9";
  StateDB& first = get_state_db(a);
  EXPECT_EQ(&first, &get_state_db(b));
  EXPECT_EQ(get_state_db(b).meta_summary()["schemaVersion"], "1");
}

struct TitleCase {
  const char* name;
  Json payload;
  Json title;
  Json trade_count;
};

// A file size limit reached by the write-ahead log, at a frame's start (a
// refused write SQLite reports as a plain write error) or inside a frame (a
// short write it reports as a full disk): an index row that finds no room is
// refused as storage full, the rows before it stay, and with room again the
// same row is taken. SQLite's write error carries no system error by the time
// it is read, so the storage's own state tells it apart: the last row puts
// the limit past the database file's reach, where the log alone is near it.
TEST(StateDbStorage, AnIndexRowWithoutRoomIsRefusedAsStorageFull) {
  // The largest page SQLite writes, with a log frame's header.
  constexpr std::uintmax_t PAGE_REACH = 65536 + 24;
  enum class Limit { at_the_log, inside_a_frame, past_the_database };
  for (const Limit where : {Limit::at_the_log, Limit::inside_a_frame, Limit::past_the_database}) {
    SCOPED_TRACE("limit " + std::to_string(static_cast<int>(where)));
    TempDir dir;
    const RuntimeSettings settings = server_settings(dir.path());
    StateDB db(settings);
    const Json payload{{"result", {{"strategy", {{"type", "ema_cross"}}}, {"tradesCount", 4}}}};
    db.upsert_result_index_from_payload("kept.json", payload, 0.01);
    const fs::path log = db.path().string() + "-wal";
    const std::uintmax_t log_size = fs::file_size(log);
    ASSERT_GT(log_size, 0u);
    std::uintmax_t bytes = log_size;
    if (where == Limit::inside_a_frame) bytes += 100;
    if (where == Limit::past_the_database) {
      bytes = fs::file_size(db.path()) + PAGE_REACH + 1;
      ASSERT_GT(bytes, log_size);
      ASSERT_LT(bytes, log_size + PAGE_REACH);
    }
    // A payload whose row needs new pages of the log.
    Json large = payload;
    large["result"]["strategy"]["name"] = std::string(20000, 'n');
    {
      vexlo::testing::FileSizeLimit limit(bytes);
      try {
        db.upsert_result_index_from_payload("refused.json", large, 0.02);
        ADD_FAILURE() << "the row was taken";
      } catch (const StorageFullError& e) {
        EXPECT_EQ(std::string(e.what()), STORAGE_FULL_MESSAGE);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "another failure: " << e.what();
      }
    }
    std::vector<std::string> files;
    for (const Json& row : db.list_results()) files.push_back(row["file"]);
    EXPECT_EQ(files, std::vector<std::string>{"kept.json"});
    db.upsert_result_index_from_payload("refused.json", large, 0.02);
    EXPECT_EQ(db.list_results().size(), 2u);
  }
}

TEST(ResultPayloadMeta, TitlesAndCountsOfSingleAndSweepPayloads) {
  const std::vector<TitleCase> cases = {
      {"ema defaults", Json{{"result", {{"strategy", {{"type", "ema_cross"}}}, {"tradesCount", 4}}}}, "EMA 50/200", 4},
      {"ema lengths", Json{{"kind", " Single "}, {"result", {{"strategy", {{"type", "ema_cross"}, {"fast", 5}, {"slow", 9}}},
                                                              {"metrics", {{"totalTrades", 3}}}}}},
       "EMA 5/9", 3},
      {"oxle unnamed", Json{{"result", {{"strategy", {{"type", "oxle_v1"}, {"code", ""}}}, {"metrics", {{"totalTrades", 0}}}}}},
       "Oxle Strategy", nullptr},
      {"oxle named", Json{{"result", {{"strategy", {{"type", "oxle_v1"}, {"code", ""}, {"name", "Mine"}}}}}}, "Mine", nullptr},
      {"no strategy", Json{{"result", Json::object()}}, "Single Backtest", nullptr},
      {"sweep empty", Json{{"summary", {{"totalJobs", 12}}}, {"results", Json::array()}}, "12 jobs", nullptr},
      {"sweep bare", Json::object(), "Sweep", nullptr},
      {"sweep best", Json{{"results", {{{"exchange", "okx"}, {"symbol", ""}, {"bar", "1h"}, {"metrics", {{"totalTrades", 8}}}}}}},
       "okx / 1h", 8},
  };
  for (const TitleCase& c : cases) {
    const ResultIndexEntry e = result_payload_meta(c.payload);
    EXPECT_EQ(e.title, c.title) << c.name;
    EXPECT_EQ(e.trade_count, c.trade_count) << c.name;
  }
  const ResultIndexEntry timed = result_payload_meta(
      Json{{"summary", {{"createdAtMs", 0}}}, {"provenance", {{"runTimestamp", 17.9}}}, {"results", Json::array()}});
  EXPECT_EQ(timed.created_at_ms, 17);
  EXPECT_EQ(timed.updated_at_ms, 17);
  EXPECT_THROW(result_payload_meta(Json{{"results", {1}}}), Error);
  EXPECT_THROW(result_payload_meta(Json{{"summary", {{"createdAtMs", "soon"}}}}), Error);
  EXPECT_THROW(result_payload_meta(Json{{"result", {{"strategy", {{"type", "martingale"}}}}}}), Error);
}

class ResultSyncTest : public StateDbTest {
 protected:
  fs::path results = settings.results_dir;
  void write(const std::string& name, const Json& payload) { write_file_atomic(results / name, write_json(payload)); }
  std::map<std::string, Json> rows() {
    std::map<std::string, Json> out;
    for (const Json& r : db.list_results()) out[r["file"].get<std::string>()] = r;
    return out;
  }
};

TEST_F(ResultSyncTest, SyncIndexesNewFilesKeepsMalformedOnesAndDropsVanishedOnes) {
  fs::create_directories(results);
  write("sweep_a.json", Json{{"summary", {{"totalJobs", 3}, {"createdAtMs", 5}}}, {"warnings", {"w1", "w2"}}});
  write("sweep_b.json", Json{{"summary", {{"totalJobs", 4}}}});
  write_file_atomic(results / "notes.txt", "ignored");
  db.sync_result_index_from_files(results);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r["sweep_a.json"]["title"], "3 jobs");
  EXPECT_EQ(r["sweep_a.json"]["warnings"], 2);
  EXPECT_EQ(r["sweep_a.json"]["sizeMb"], 0.0);

  write_file_atomic(results / "sweep_a.json", "{broken");
  fs::remove(results / "sweep_b.json");
  write_file_atomic(results / "sweep_c.json", "[1, 2");
  db.sync_result_index_from_files(results);
  r = rows();
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r["sweep_a.json"]["title"], "3 jobs");  // the old row stays
}

TEST_F(ResultSyncTest, UnchangedIndexedFilesAreNotReadAgain) {
  fs::create_directories(results);
  write("sweep_a.json", Json{{"summary", {{"totalJobs", 3}}}});
  db.sync_result_index_from_files(results);
  db.remove_result_index("sweep_a.json");
  db.sync_result_index_from_files(results);  // not indexed any more: read again
  ASSERT_EQ(rows().size(), 1u);
  SQLite::Database raw(db.path().string(), SQLite::OPEN_READWRITE);
  raw.exec("UPDATE result_index SET title = 'marker'");
  db.sync_result_index_from_files(results);  // same signature: the row is left alone
  EXPECT_EQ(rows()["sweep_a.json"]["title"], "marker");
  write("sweep_a.json", Json{{"summary", {{"totalJobs", 5}}}});
  db.sync_result_index_from_files(results);
  EXPECT_EQ(rows()["sweep_a.json"]["title"], "5 jobs");
  db.clear_result_index();
  EXPECT_TRUE(rows().empty());
}

TEST_F(ResultSyncTest, FileRewrittenWhileReadIsSkippedUntilTheNextPass) {
  fs::create_directories(results);
  const fs::path file = results / "sweep_r.json";
  write("sweep_r.json", Json{{"summary", {{"totalJobs", 1}}}});
  db.sync_result_index_from_files(results);
  ASSERT_EQ(rows()["sweep_r.json"]["title"], "1 jobs");

  // A named pipe lets the test act in the middle of the read: once the sync
  // has opened it, the content arrives and the path is replaced before the
  // end of the text.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open(file.c_str(), O_WRONLY);
    const std::string text = write_json(Json{{"summary", {{"totalJobs", 9}}}});
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    write_file_atomic(file, write_json(Json{{"summary", {{"totalJobs", 2}}}}));
    ::close(fd);
  });
  db.sync_result_index_from_files(results);
  writer.join();
  EXPECT_EQ(rows()["sweep_r.json"]["title"], "1 jobs");
  db.sync_result_index_from_files(results);
  EXPECT_EQ(rows()["sweep_r.json"]["title"], "2 jobs");
}

}  // namespace
}  // namespace vexlo::foundation
