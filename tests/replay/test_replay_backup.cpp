// Backup and restore of a replay store root: verified copies, capacity, and
// restores that refuse without touching the current database.
#include <gtest/gtest.h>

#include <fstream>

#include "common/sha256.h"
#include "oxle/core/errors.h"
#include "replay/replay_store.h"
#include "store_fixtures.h"

namespace vexlo::replay {
namespace {

using namespace replay_test;

// Returns the message of the OxleError that f throws, so a test can compare the exact wording. A
// call that returns normally yields "<no error>", which matches no expected message and so shows
// up plainly in the failure output. Exceptions of other types are not caught here and fail the
// test themselves.
template <class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const oxle::OxleError& e) {
    return e.message();
  }
  return "<no error>";
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services();
    // The tests below start from this state: create gives revision 0 and the two pushes, made
    // against expected revisions 0 and 1, leave the session at revision 2. The local store is
    // destroyed when SetUp returns, so each test opens its own.
    OxleReplayStore s(tmp.root());
    s.create(SESSION, uuid(0), create_request());
    s.push(SESSION, 0, uuid(1), bar(0, 100.0), 0);
    s.push(SESSION, 1, uuid(2), bar(1, 101.0), 1);
  }
  TempRoot tmp;
  fs::path db() const { return tmp.root() / "replay.sqlite3"; }
  // Builds the path from the record's backupId, which lets tests hash, query or damage the copy
  // directly on disk.
  fs::path backup_file(const Json& record) const {
    return tmp.root() / "backups" / (record["backupId"].get<std::string>() + ".sqlite3");
  }
};

TEST_F(BackupTest, BackupIsAVerifiedCopy) {
  OxleReplayStore s(tmp.root());
  const Json b = s.backup();
  EXPECT_EQ(b["schema"], 1);
  // The digest and size are measured again from the file, so a record that disagrees with what was
  // written fails.
  EXPECT_EQ(b["sha256"], sha256_file_hex(backup_file(b)));
  EXPECT_EQ(b["bytes"], static_cast<std::int64_t>(fs::file_size(backup_file(b))));
  EXPECT_EQ(fs::status(backup_file(b)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // One checkpoint each for revisions 0, 1 and 2: the create and the two pushes.
  EXPECT_EQ(count_rows(backup_file(b), "SELECT count(*) FROM checkpoints"), 3);
}

TEST_F(BackupTest, FifthBackupIsRefusedAndTheFourStay) {
  OxleReplayStore s(tmp.root());
  std::vector<Json> made;
  for (int i = 0; i < 4; ++i) made.push_back(s.backup());
  EXPECT_EQ(refusal([&] { s.backup(); }), "Replay backup capacity reached; existing backups remain preserved.");
  // Counts whatever is in the directory, not just finished backups, so a partial file left by the
  // refused fifth call would make this 5.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(tmp.root() / "backups")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 4u);
  for (const Json& b : made) EXPECT_EQ(sha256_file_hex(backup_file(b)), b["sha256"]);
}

TEST_F(BackupTest, RestoreReplacesAndPreservesTheOldDatabase) {
  OxleReplayStore s(tmp.root());
  const Json b = s.backup();
  // Moves the live database on to revision 3 after the backup, so the restored state and the
  // replaced one can be told apart.
  s.push(SESSION, 2, uuid(3), bar(2, 102.0), 2);
  // Must be read before the restore, since afterwards db() names the restored file.
  const std::string replaced = file_bytes(db());
  const Json r = OxleReplayStore::restore_database(tmp.root(), b["backupId"], b["sha256"]);
  EXPECT_EQ(r["backupId"], b["backupId"]);
  EXPECT_EQ(r["restored"], true);
  const fs::path kept = tmp.root() / ("preserved-" + r["preservedId"].get<std::string>() + ".sqlite3");
  EXPECT_EQ(file_bytes(kept), replaced);
  OxleReplayStore again(tmp.root());
  EXPECT_EQ(again.get(SESSION)["revision"], 2);
  // an operation committed after the backup runs anew against the restored revision
  EXPECT_EQ(again.push(SESSION, 2, uuid(3), bar(2, 102.0), 2)["revision"], 3);
}

TEST_F(BackupTest, RefusedRestoresLeaveTheDatabaseUnchanged) {
  OxleReplayStore s(tmp.root());
  const Json b = s.backup();
  const std::string before = file_bytes(db());
  // The digest has the right length but does not match, so the refusal comes from the comparison
  // and not from the format.
  EXPECT_EQ(refusal([&] { OxleReplayStore::restore_database(tmp.root(), b["backupId"], std::string(64, '0')); }),
            "Replay backup checksum mismatch; current database preserved.");
  EXPECT_EQ(refusal([&] { OxleReplayStore::restore_database(tmp.root(), "nope", b["sha256"]); }),
            "Replay session and operation identifiers must be canonical UUIDs.");
  // Unlike "nope", uuid(5) is a well-formed identifier, so it passes the format check and fails at
  // the lookup.
  EXPECT_EQ(refusal([&] { OxleReplayStore::restore_database(tmp.root(), uuid(5), b["sha256"]); }),
            "Verified replay backup was not found.");

  // a damaged copy whose digest the caller took after the damage
  const Json damaged = s.backup();
  {
    // Opening with both in and out keeps the existing content. The write replaces the first 8
    // bytes, where an SQLite file carries its format signature, and leaves the length as it was.
    std::fstream f(backup_file(damaged), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write("garbage!", 8);
  }
  // The digest is taken from the damaged file and therefore matches, so the refusal has to come
  // from looking at the content.
  EXPECT_EQ(refusal([&] {
              OxleReplayStore::restore_database(tmp.root(), damaged["backupId"], sha256_file_hex(backup_file(damaged)));
            }),
            "Unsupported or corrupt replay backup; current database preserved.");

  // a sound copy that holds one session with a wrong document digest
  const Json bad = s.backup();
  // The file stays a readable SQLite database and its digest is again taken after the edit, which
  // leaves the check of the stored sessions as the one that must refuse.
  exec_sql(backup_file(bad), "UPDATE sessions SET sha = 'bad'");
  EXPECT_EQ(refusal([&] {
              OxleReplayStore::restore_database(tmp.root(), bad["backupId"], sha256_file_hex(backup_file(bad)));
            }),
            "Replay checkpoint checksum failed; use explicit retained-checkpoint recovery.");
  // Checked once after all five refusals: the live file is byte for byte the same, and the loop
  // below finds that no attempt left a preserved copy behind.
  EXPECT_EQ(file_bytes(db()), before);
  for (const auto& e : fs::directory_iterator(tmp.root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("preserved-")) << e.path();
  }
}

TEST_F(BackupTest, RestoreIntoARootWithoutDatabase) {
  OxleReplayStore s(tmp.root());
  const Json b = s.backup();
  TempRoot other;
  fs::create_directories(other.root() / "backups");
  fs::copy_file(backup_file(b), other.root() / "backups" / backup_file(b).filename());
  fs::create_directories(other.root() / ".replay-initialized");
  // With the marker present but no database, opening has to refuse; starting an empty store here
  // would hide the loss.
  EXPECT_EQ(refusal([&] { OxleReplayStore x(other.root()); }),
            "Replay database is missing from an existing store; explicit recovery is required.");
  const Json r = OxleReplayStore::restore_database(other.root(), b["backupId"], b["sha256"]);
  // A preservedId is still returned in UUID length although there was no database to keep, so the
  // reply alone does not prove that a preserved file exists. The loop below confirms there is
  // none.
  EXPECT_EQ(r["preservedId"].get<std::string>().size(), 36u);
  for (const auto& e : fs::directory_iterator(other.root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("preserved-")) << e.path();
  }
  OxleReplayStore restored(other.root());
  EXPECT_EQ(restored.get(SESSION)["revision"], 2);
}

TEST_F(BackupTest, FifthRestoreIsRefusedWhileFourCopiesArePreserved) {
  OxleReplayStore s(tmp.root());
  const Json b = s.backup();
  // Each of these restores sets aside the database it replaces, so four of them use up the
  // capacity. The same backup can be restored repeatedly.
  for (int i = 0; i < 4; ++i) OxleReplayStore::restore_database(tmp.root(), b["backupId"], b["sha256"]);
  EXPECT_EQ(refusal([&] { OxleReplayStore::restore_database(tmp.root(), b["backupId"], b["sha256"]); }),
            "Recovery-copy capacity reached; original copies remain preserved.");
}

}  // namespace
}  // namespace vexlo::replay
