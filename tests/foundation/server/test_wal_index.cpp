// The watch over the state database's shared-memory index, on files that
// SQLite itself wrote and that another program then moved, copied, cut or
// zeroed; and the state database's own calls, each the first one after such
// damage, which end the process before SQLite reads its mapping.
#include "foundation/server/wal_index.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "foundation/server/state_db.h"
#include "../../file_edits.h"
#include "server_fixtures.h"

namespace vexlo::foundation {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::server_settings;
using testing::TempDir;
using ::vexlo::testing::replace_with_copy;
using ::vexlo::testing::zero_file_range;

void write_index_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

enum class IndexLog { frames, many_frames, restarted };

// A new database of small pages in WAL mode with one table `t (x BLOB)`, whose
// log only a checkpoint of the test's own empties.
SQLite::Database small_page_log(const fs::path& database) {
  SQLite::Database db(database.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("PRAGMA page_size = 512");
  db.exec("PRAGMA synchronous = OFF");
  db.exec("PRAGMA journal_mode = WAL");
  db.exec("PRAGMA wal_autocheckpoint = 0");
  db.exec("CREATE TABLE t (x BLOB)");
  return db;
}

// The index SQLite keeps for a log of `rows` small writes, as it stood while
// the connection was open; a restarted log was checkpointed to its start, so
// its header counts no frames over the old entries.
std::string index_as_sqlite_wrote_it(const fs::path& folder, IndexLog log) {
  const fs::path database = folder / "source.db";
  std::string bytes;
  {
    SQLite::Database db = small_page_log(database);
    // Past the first region's 4,062 entries, the index takes a second region.
    const int rows = log == IndexLog::many_frames ? 4500 : 5;
    for (int i = 0; i < rows; ++i) db.exec("INSERT INTO t VALUES (zeroblob(100))");
    if (log == IndexLog::restarted) db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    bytes = file_bytes(database.string() + "-shm");
  }
  fs::remove(database);
  return bytes;
}

struct IndexFileState {
  const char* name;
  IndexLog log;
  std::function<void(const fs::path& shm, WalIndexWatch& watch)> apply;
  WalIndexDamage seen;
};

TEST(WalIndexWatch, SeesEveryWayAnotherProgramMovesCutsOrZeroesTheFile) {
  using D = WalIndexDamage;
  const IndexFileState states[] = {
      {"untouched", IndexLog::frames, [](const fs::path&, WalIndexWatch&) {}, D::none},
      {"untouched, two regions", IndexLog::many_frames, [](const fs::path&, WalIndexWatch&) {}, D::none},
      {"deleted", IndexLog::frames, [](const fs::path& shm, WalIndexWatch&) { fs::remove(shm); }, D::removed},
      {"renamed over by a copy", IndexLog::frames, [](const fs::path& shm, WalIndexWatch&) { replace_with_copy(shm); },
       D::removed},
      {"moved aside and copied back", IndexLog::frames,
       [](const fs::path& shm, WalIndexWatch&) {
         const fs::path aside = shm.string() + ".bak";
         fs::rename(shm, aside);
         fs::copy_file(aside, shm);
       },
       D::removed},
      {"hard-linked, then replaced", IndexLog::frames,
       [](const fs::path& shm, WalIndexWatch&) {
         fs::create_hard_link(shm, shm.string() + ".link");
         replace_with_copy(shm);
       },
       D::removed},
      {"cut to 0 bytes", IndexLog::frames, [](const fs::path& shm, WalIndexWatch&) { fs::resize_file(shm, 0); },
       D::cut_short},
      {"cut to 100 bytes", IndexLog::frames, [](const fs::path& shm, WalIndexWatch&) { fs::resize_file(shm, 100); },
       D::cut_short},
      {"grown to two regions, then cut back to one", IndexLog::frames,
       [](const fs::path& shm, WalIndexWatch& watch) {
         fs::resize_file(shm, 2 * WAL_INDEX_REGION_BYTES);
         ASSERT_EQ(watch.look(), D::none);
         fs::resize_file(shm, WAL_INDEX_REGION_BYTES);
       },
       D::cut_short},
      {"cut to 100 bytes and grown back", IndexLog::frames,
       [](const fs::path& shm, WalIndexWatch&) {
         fs::resize_file(shm, 100);
         fs::resize_file(shm, WAL_INDEX_REGION_BYTES);
       },
       D::zeroed},
      {"zeroed behind its header in place", IndexLog::frames,
       [](const fs::path& shm, WalIndexWatch&) { zero_file_range(shm, 96, WAL_INDEX_REGION_BYTES); }, D::zeroed},
      {"second region zeroed in place", IndexLog::many_frames,
       [](const fs::path& shm, WalIndexWatch&) { zero_file_range(shm, WAL_INDEX_REGION_BYTES, 2 * WAL_INDEX_REGION_BYTES); },
       D::zeroed},
      // SQLite finds an uninitialised header and rebuilds the index itself.
      {"zero-filled whole", IndexLog::frames,
       [](const fs::path& shm, WalIndexWatch&) { zero_file_range(shm, 0, WAL_INDEX_REGION_BYTES); }, D::none},
      // A header that counts no frames looks no entry up.
      {"restarted log zeroed behind its header", IndexLog::restarted,
       [](const fs::path& shm, WalIndexWatch&) { zero_file_range(shm, 96, WAL_INDEX_REGION_BYTES); }, D::none},
  };
  for (const IndexFileState& state : states) {
    SCOPED_TRACE(state.name);
    TempDir dir;
    const std::string bytes = index_as_sqlite_wrote_it(dir.path(), state.log);
    ASSERT_GE(bytes.size(), static_cast<std::size_t>(WAL_INDEX_REGION_BYTES));
    const fs::path database = dir.path() / "vexlo_node.db";
    const fs::path shm = database.string() + "-shm";
    write_index_bytes(shm, bytes);
    const std::unique_ptr<WalIndexWatch> watch = WalIndexWatch::open(database);
    ASSERT_NE(watch, nullptr);
    ASSERT_EQ(watch->look(), WalIndexDamage::none);
    state.apply(shm, *watch);
    EXPECT_EQ(watch->look(), state.seen);
  }
}

// SQLite restarts a log that a checkpoint copied whole: its next write
// rewrites the header and zeroes the old frames' page numbers. A look that
// read the header of a long log (past what its first read of the file holds),
// then the last frame's page number after such a restart, finds a zero under
// a header that counts it, and only its second read of the header tells that
// from damage. With both threads on one CPU the writer runs while the look
// is held off, often between its reads.
TEST(WalIndexWatch, ALogRestartedDuringALookIsNotTakenForZeros) {
  TempDir dir;
  const fs::path database = dir.path() / "vexlo_node.db";
  SQLite::Database db = small_page_log(database);
  // A row a page: writing new values into all of them logs over a thousand
  // frames (a value written over with the same bytes logs none).
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
          "INSERT INTO t SELECT zeroblob(400) FROM n");
  const std::unique_ptr<WalIndexWatch> watch = WalIndexWatch::open(database);
  ASSERT_NE(watch, nullptr);

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  const auto pin = [cpu] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
  };

  constexpr int RESTARTS = 150;
  std::atomic<bool> written{false};
  std::atomic<bool> pinned{true};
  std::string write_failure;
  long looks = 0;
  long long_logs = 0;  // looks at a header past the first read's entries
  long zeroed = 0;
  long otherwise_damaged = 0;
  std::thread looker([&] {
    if (!pin()) pinned = false;
    while (!written.load()) {
      std::optional<WalIndexWatch::Header> header;
      const WalIndexDamage damage = watch->look(&header);
      ++looks;
      if (damage == WalIndexDamage::zeroed) {
        ++zeroed;
      } else if (damage != WalIndexDamage::none) {
        ++otherwise_damaged;
      }
      // The header's frame count, at byte 16.
      std::uint32_t frames = 0;
      if (header) std::memcpy(&frames, header->data() + 16, sizeof frames);
      if (frames > 1000) ++long_logs;
    }
  });
  std::thread writer([&] {
    if (!pin()) pinned = false;
    try {
      for (int restart = 0; restart < RESTARTS; ++restart) {
        db.exec("UPDATE t SET x = randomblob(400)");
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        db.exec("UPDATE t SET x = randomblob(400) WHERE rowid = 1");
      }
    } catch (const std::exception& error) {
      write_failure = error.what();
    }
    written = true;
  });
  writer.join();
  looker.join();
  ASSERT_TRUE(pinned);
  ASSERT_EQ(write_failure, "");
  EXPECT_EQ(zeroed, 0) << "in " << looks << " looks, " << long_logs << " of them at a log past the first read";
  EXPECT_EQ(otherwise_damaged, 0);
  EXPECT_GT(long_logs, 0);
}

// What the shell asks before it opens a connection of its own: a file whose
// regions SQLite would grow back with zeros, or one already zeroed.
TEST(WalIndexUnsafeToOpen, RefusesAFileCutShortOrZeroedUnderItsHeader) {
  using D = WalIndexDamage;
  struct Case {
    const char* name;
    IndexLog log;
    std::function<void(const fs::path& shm)> apply;
    WalIndexDamage seen;
  };
  const Case cases[] = {
      {"as SQLite left it", IndexLog::frames, [](const fs::path&) {}, D::none},
      {"two whole regions", IndexLog::many_frames, [](const fs::path&) {}, D::none},
      {"absent", IndexLog::frames, [](const fs::path& shm) { fs::remove(shm); }, D::none},
      {"too short for a header", IndexLog::frames, [](const fs::path& shm) { fs::resize_file(shm, 50); }, D::none},
      {"cut to 100 bytes", IndexLog::frames, [](const fs::path& shm) { fs::resize_file(shm, 100); }, D::cut_short},
      {"cut to 40,000 bytes, above one region", IndexLog::many_frames,
       [](const fs::path& shm) { fs::resize_file(shm, 40000); }, D::cut_short},
      {"cut to 100 bytes and grown back", IndexLog::frames,
       [](const fs::path& shm) {
         fs::resize_file(shm, 100);
         fs::resize_file(shm, WAL_INDEX_REGION_BYTES);
       },
       D::zeroed},
      {"zeroed behind its header in place", IndexLog::frames,
       [](const fs::path& shm) { zero_file_range(shm, 96, WAL_INDEX_REGION_BYTES); }, D::zeroed},
      {"a pipe in its place", IndexLog::frames,
       [](const fs::path& shm) {
         fs::remove(shm);
         ASSERT_EQ(::mkfifo(shm.c_str(), 0600), 0);
       },
       D::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path database = dir.path() / "vexlo_node.db";
    const fs::path shm = database.string() + "-shm";
    write_index_bytes(shm, index_as_sqlite_wrote_it(dir.path(), c.log));
    c.apply(shm);
    EXPECT_EQ(wal_index_unsafe_to_open(database), c.seen);
  }
}

// The likely cause a supervisor names for a fault in the server child.
TEST(WalIndexShortOfRegions, EmptyOrPartRegionsOnly) {
  TempDir dir;
  const fs::path database = dir.path() / "vexlo_node.db";
  const fs::path shm = database.string() + "-shm";
  EXPECT_FALSE(wal_index_short_of_regions(database));
  for (const auto& [bytes, short_of] : {std::pair<std::uintmax_t, bool>{0, true}, {100, true},
                                        {WAL_INDEX_REGION_BYTES, false}, {2 * WAL_INDEX_REGION_BYTES - 1, true}}) {
    SCOPED_TRACE(bytes);
    write_index_bytes(shm, std::string(static_cast<std::size_t>(bytes), '\0'));
    EXPECT_EQ(wal_index_short_of_regions(database), short_of);
  }
}

// The keys of every row of the state database, table by table.
std::string state_rows(const fs::path& database) {
  SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
  std::string rows;
  for (const char* query : {"SELECT key FROM meta ORDER BY key", "SELECT job_id FROM jobs ORDER BY job_id",
                            "SELECT file FROM result_index ORDER BY file",
                            "SELECT job_id || '/' || run_key FROM sweep_checkpoint_runs ORDER BY 1"}) {
    SQLite::Statement q(db, query);
    while (q.executeStep()) rows += q.getColumn(0).getString() + " ";
    rows += "| ";
  }
  return rows;
}

// Every call of the state database, as the first one after another program
// removed or emptied its index, ends the process with the damage line before
// SQLite reads or writes through its mapping (which faults past an emptied
// file's end, and answers from an index nobody else shares after a removal).
TEST(StateDbDamagedIndex, EveryReadAndWriteLooksFirst) {
  const Json payload{{"result", {{"strategy", {{"type", "ema_cross"}}}, {"tradesCount", 4}}}};
  const std::pair<const char*, std::function<void(StateDB&, const fs::path& results)>> calls[] = {
      {"get_meta", [](StateDB& db, const fs::path&) { db.get_meta("a"); }},
      {"get_job", [](StateDB& db, const fs::path&) { db.get_job("j"); }},
      {"list_jobs", [](StateDB& db, const fs::path&) { db.list_jobs(); }},
      {"job_schema_summary", [](StateDB& db, const fs::path&) { db.job_schema_summary({"1"}); }},
      {"list_results", [](StateDB& db, const fs::path&) { db.list_results(); }},
      {"meta_summary", [](StateDB& db, const fs::path&) { db.meta_summary(); }},
      {"get_sweep_checkpoint_state", [](StateDB& db, const fs::path&) { db.get_sweep_checkpoint_state("j", 5, 5); }},
      {"sync_result_index_from_files",
       [](StateDB& db, const fs::path& results) { db.sync_result_index_from_files(results); }},
      {"set_meta", [](StateDB& db, const fs::path&) { db.set_meta("b", 2); }},
      {"delete_meta", [](StateDB& db, const fs::path&) { db.delete_meta("a"); }},
      {"replace_meta", [](StateDB& db, const fs::path&) { db.replace_meta(Json{{"c", 3}}, {"a"}); }},
      {"upsert_job",
       [](StateDB& db, const fs::path&) { db.upsert_job(Json{{"jobId", "k"}, {"kind", "sweep"}, {"createdAtMs", 2}, {"updatedAtMs", 2}}); }},
      {"delete_job", [](StateDB& db, const fs::path&) { db.delete_job("j"); }},
      {"upsert_result_index_from_payload",
       [&payload](StateDB& db, const fs::path&) { db.upsert_result_index_from_payload("b.json", payload, 0.01); }},
      {"remove_result_index", [](StateDB& db, const fs::path&) { db.remove_result_index("a.json"); }},
      {"clear_result_index", [](StateDB& db, const fs::path&) { db.clear_result_index(); }},
      {"record_sweep_checkpoint",
       [](StateDB& db, const fs::path&) { db.record_sweep_checkpoint("j", "r2", "completed", 1.0); }},
      {"clone_sweep_checkpoints", [](StateDB& db, const fs::path&) { db.clone_sweep_checkpoints("j", "k"); }},
  };
  const std::pair<const char*, std::function<void(const fs::path&)>> damages[] = {
      {"removed or replaced", [](const fs::path& shm) { fs::remove(shm); }},
      {"cut short", [](const fs::path& shm) { fs::resize_file(shm, 0); }},
  };
  for (const auto& [damage_name, damage] : damages) {
    for (const auto& [call_name, call] : calls) {
      SCOPED_TRACE(std::string(call_name) + " after the index was " + damage_name);
      TempDir dir;
      const RuntimeSettings settings = server_settings(dir.path());
      EXPECT_EXIT(
          {
            StateDB db(settings);
            db.set_meta("a", 1);
            db.upsert_job(Json{{"jobId", "j"}, {"kind", "sweep"}, {"createdAtMs", 1}, {"updatedAtMs", 1}});
            db.upsert_result_index_from_payload("a.json", payload, 0.01);
            db.record_sweep_checkpoint("j", "r", "completed", 1.0);
            damage(db.path().string() + "-shm");
            call(db, dir.path() / "results");
            std::_Exit(0);
          },
          ::testing::ExitedWithCode(WAL_INDEX_DAMAGED_EXIT_STATUS),
          "ERROR The state database's shared-memory index .* " + std::string(damage_name));
      // Nothing was written through the damaged index.
      EXPECT_EQ(state_rows(settings.state_dir / std::string(STATE_DATABASE_FILE)), "a dbSchemaVersion | j | a.json | j/r | ");
    }
  }
}

}  // namespace
}  // namespace vexlo::foundation
