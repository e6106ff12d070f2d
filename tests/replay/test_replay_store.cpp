// The durable replay store: idempotent receipts, retained checkpoints and
// recovery, limits, the states of a store root, the lease, and crashes of a
// real child process that holds the store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "oxle/core/errors.h"
#include "replay/replay_store.h"
#include "store_fixtures.h"

// POSIX leaves the declaration of environ to the program. The child's environment is built from
// it.
extern char** environ;

namespace vexlo::replay {
namespace {

using namespace replay_test;

// Runs f and gives back the message of the OxleError it throws, or the sentinel "<no error>" when
// f returns. One EXPECT_EQ can therefore assert a refusal or a success. An exception of another
// type passes through and fails the test in the framework.
template <class F>
std::string replay_store_refusal(F&& f) {
  try {
    f();
  } catch (const oxle::OxleError& e) {
    return e.message();
  }
  return "<no error>";
}

// Checks the exception type where a caller depends on the type and not on the text. A thrown E, or
// a type derived from it, gives true; another exception or a normal return gives false.
template <class E, class F>
bool raises(F&& f) {
  try {
    f();
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

// --- the child process: pushes under the store and dies where it is told ---

// Made by a looping child once its first push has committed.
constexpr const char* CHILD_PUSHED = "child-pushed";

// Continues from whatever revision the store holds, so a looping child can take over where a
// killed one stopped. On a session that was just created it reads revision 0 and sequence -1, and
// so pushes uuid(1) with bar(0, 100.0) at sequence 0. The parent tests repeat exactly that push as
// their retry, so a change to these formulas must be made there too.
[[noreturn]] void child_main(const char* root) {
  services();
  // The flags count by presence alone; their value is not read.
  const bool loop = std::getenv("VEXLO_REPLAY_LOOP") != nullptr;
  const bool kill_in_commit = std::getenv("VEXLO_REPLAY_KILL_IN_COMMIT") != nullptr;
  const bool kill_after = std::getenv("VEXLO_REPLAY_KILL_AFTER") != nullptr;
  const fs::path journal = fs::path(root) / "oxle-replay" / "replay.sqlite3-journal";
  // The marker lies beside the store directory, not inside it, so the store's own files stay as
  // the store made them.
  const fs::path pushed = fs::path(root) / CHILD_PUSHED;
  OxleReplayStore store(fs::path(root) / "oxle-replay");
  // Inside the write transaction the rollback journal exists: the check just
  // before COMMIT is the only one that sees it.
  const CancelProbe probe = [&] {
    // SIGKILL cannot be caught, so no destructor and no rollback runs and the journal stays on
    // disk as a crash would leave it. Probe calls made before the transaction find no journal and
    // let the push go on.
    if (kill_in_commit && fs::exists(journal)) ::raise(SIGKILL);
    return false;
  };
  do {
    const Json view = store.get(SESSION);
    const std::int64_t revision = view["revision"].get<std::int64_t>();
    const std::int64_t sequence = view["receipt"]["sequence"].get<std::int64_t>();
    store.push(SESSION, revision, uuid(static_cast<std::uint64_t>(revision + 1)), bar(sequence + 1, 100.0 + (revision % 5)),
               sequence + 1, {}, probe);
    // The push has returned, so its change is committed, but the process dies before anyone
    // outside could be told of the receipt.
    if (kill_after) ::raise(SIGKILL);
    // Written after the push returns, so a parent that sees the marker knows of at least one
    // commit by this child. Later rounds of the loop find the marker and leave it alone.
    if (loop && !fs::exists(pushed)) std::ofstream(pushed) << revision + 1;
  } while (loop);
  // Ends the process without static destructors or exit handlers, because it is still inside
  // static initialisation when this runs.
  std::_Exit(0);
}

// The initialiser runs before main, which turns a re-executed test binary into the child before
// the test framework starts. child_main does not return, so no test runs in that process. In an
// ordinary run the variable is unset and the value is false.
const bool CHILD_MODE = [] {
  if (const char* root = std::getenv("VEXLO_REPLAY_CHILD")) child_main(root);
  return false;
}();

// Starts this same binary again as a fresh process with VEXLO_REPLAY_CHILD naming the directory
// that holds the store. Each flag is passed as a variable set to 1, for example
// VEXLO_REPLAY_LOOP=1. The caller must reap the returned pid with wait_child.
pid_t spawn_child(const fs::path& base, const std::vector<std::string>& flags) {
  std::vector<std::string> env = {"VEXLO_REPLAY_CHILD=" + base.string()};
  for (const std::string& f : flags) env.push_back(f + "=1");
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // The pointers refer into the strings of env, so they are taken after env has its last entry.
  // Growing env later could move the strings and leave the pointers dangling. The list must end in
  // a null pointer.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  pid_t pid = 0;
  // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
  EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

// Reaps the child and returns the raw wait status; callers decode it with WIFSIGNALED and
// WTERMSIG.
int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The framework builds a new fixture object for each test, so every test gets its own temporary
// root. open() may be called again on the same root once the earlier store has gone out of scope,
// which is how the crash tests look at what a child left. create() uses the fixed operation ID
// uuid(0), so a second call with the same source is an identical retry.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { services(); }
  TempRoot tmp;
  fs::path db() const { return tmp.root() / "replay.sqlite3"; }
  OxleReplayStore open() { return OxleReplayStore(tmp.root()); }
  Json create(OxleReplayStore& s, const std::string& code = SCRIPT) {
    return s.create(SESSION, uuid(0), create_request(code));
  }
};

TEST_F(StoreTest, FreshSessionReceipt) {
  OxleReplayStore s = open();
  const Json r = create(s);
  EXPECT_EQ(r["revision"], 0);
  // No event has been accepted yet, so the sequence stands one below the first valid value, 0. The
  // result is null, and its hash is that of the four-letter text null.
  EXPECT_EQ(r["sequence"], -1);
  EXPECT_EQ(r["resultSha256"], sha256_hex("null"));
  EXPECT_EQ(r["resultEncoding"], "oxle-runtime-json-1");
  EXPECT_EQ(r["sessionId"], SESSION);
  EXPECT_FALSE(r.contains("appendEvaluation"));
  const Json view = s.get(SESSION);
  EXPECT_EQ(view["receipt"], r);
  EXPECT_TRUE(view["result"].is_null());
  EXPECT_EQ(view["source"], SCRIPT);
  EXPECT_EQ(view["profile"], "oxle-visual-prefix-1");
  EXPECT_EQ(view["executionConfiguration"], (Json{{"mode", "live_preview"}}));
  EXPECT_EQ(view["retainedRevisions"], Json::array({0}));
  EXPECT_EQ(replay_store_refusal([&] { create(s); }), "<no error>");  // identical retry
  // The session is the same but the operation ID is new, so this is a second creation and not a
  // retry.
  EXPECT_EQ(replay_store_refusal([&] { s.create(SESSION, uuid(77), create_request()); }),
            "Replay session already exists; it was not overwritten.");
  EXPECT_EQ(replay_store_refusal([&] { s.create("ABC", uuid(0), create_request()); }),
            "Replay session and operation identifiers must be canonical UUIDs.");
  // One byte above the limit.
  EXPECT_EQ(replay_store_refusal([&] { s.create(SESSION, uuid(0), create_request(std::string(200001, ' '))); }),
            "Replay source must be at most 200000 bytes.");
}

// A known operation ID must be looked up before the expected revision is compared. The repeated
// first push still expects revision 0 while the store is at 3, and it gets its old receipt instead
// of a revision conflict. It adds no revision either.
TEST_F(StoreTest, IdenticalRetryAnswersItsFirstReceipt) {
  OxleReplayStore s = open();
  create(s);
  const Json first = s.push(SESSION, 0, uuid(1), bar(0, 100.0), 0);
  s.push(SESSION, 1, uuid(2), bar(1, 101.0), 1);
  s.push(SESSION, 2, uuid(3), bar(2, 102.0), 2);
  EXPECT_EQ(s.push(SESSION, 0, uuid(1), bar(0, 100.0), 0), first);
  EXPECT_EQ(s.get(SESSION)["revision"], 3);
  // Same operation ID, but the close is 100.5 instead of 100.0, so the stored request hash no
  // longer matches.
  EXPECT_EQ(replay_store_refusal([&] { s.push(SESSION, 0, uuid(1), bar(0, 100.5), 0); }),
            "Operation ID was already used for different replay parameters.");
  Json whole = bar(3, 100.0);
  whole["volume"] = 10;  // 10 and 10.0 are different requests
  s.push(SESSION, 3, uuid(4), whole, 3);
  EXPECT_TRUE(raises<ReplayConflict>([&] { s.push(SESSION, 3, uuid(4), bar(3, 100.0), 3); }));
  // Four pushes have committed, so a new operation that expects 3 is out of date.
  EXPECT_EQ(replay_store_refusal([&] { s.push(SESSION, 3, uuid(5), bar(4, 100.0), 4); }),
            "Replay revision changed: expected 3, current 4.");
  EXPECT_EQ(replay_store_refusal([&] { s.push(uuid(42, '9'), 0, uuid(1), bar(0, 100.0), 0); }), "Replay session was not found.");
  EXPECT_EQ(replay_store_refusal([&] { s.push(SESSION, -1, uuid(9), bar(4, 100.0), 4); }),
            "Expected revision must be a nonnegative integer.");
  // uuid(9) was refused just above with other parameters. That it works now shows that a refused
  // push does not use up its operation ID.
  EXPECT_EQ(replay_store_refusal([&] { s.push(SESSION, 4, uuid(9), bar(4, 100.0), 4); }) , "<no error>");
}

// Creation and nine pushes make revisions 0 to 9, of which the newest eight, 2 to 9, keep a
// checkpoint. Recovery does not rewind the counter: it writes the old state as revision 10, and
// the window moves on to 3 to 10.
TEST_F(StoreTest, RetainedCheckpointsAndRecovery) {
  OxleReplayStore s = open();
  create(s);
  for (int i = 1; i <= 9; ++i) s.push(SESSION, i - 1, uuid(i), bar(i - 1, 100.0 + i), i - 1);
  EXPECT_EQ(s.get(SESSION)["retainedRevisions"], Json::array({2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(replay_store_refusal([&] { s.recover(SESSION, 9, uuid(20), 1); }), "Requested replay checkpoint is not retained.");
  // A Boolean is not taken as the integer 1.
  EXPECT_EQ(replay_store_refusal([&] { s.recover(SESSION, 9, uuid(20), true); }), "Expected revision must be a nonnegative integer.");
  const Json r = s.recover(SESSION, 9, uuid(21), 2);
  EXPECT_EQ(r["revision"], 10);
  EXPECT_EQ(r["sequence"], 1);  // checkpoint 2 held two bars
  const Json view = s.get(SESSION);
  EXPECT_EQ(view["retainedRevisions"], Json::array({3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(view["checkpoint"]["payload"]["rows"].size(), 2u);
  // One creation, nine pushes and one recovery. The two refused recoveries left no record, and
  // operations are not pruned along with the checkpoints.
  EXPECT_EQ(count_rows(db(), "SELECT count(*) FROM operations"), 11);
}

// The current document and the retained checkpoints are separate rows, so recovery still works
// when the current document fails its checksum. Reads and pushes refuse until the caller names a
// checkpoint; the store does not pick one by itself.
TEST_F(StoreTest, DamagedCurrentDocumentBlocksAllButRecovery) {
  OxleReplayStore s = open();
  create(s);
  s.push(SESSION, 0, uuid(1), bar(0, 100.0), 0);
  s.push(SESSION, 1, uuid(2), bar(1, 100.0), 1);
  exec_sql(db(), "UPDATE sessions SET sha = 'bad'");
  const std::string checksum = "Replay checkpoint checksum failed; use explicit retained-checkpoint recovery.";
  EXPECT_EQ(replay_store_refusal([&] { s.push(SESSION, 2, uuid(3), bar(2, 100.0), 2); }), checksum);
  EXPECT_TRUE(raises<ReplayRecoveryRequired>([&] { s.get(SESSION); }));
  const Json r = s.recover(SESSION, 2, uuid(4), 1);
  EXPECT_EQ(r["revision"], 3);
  EXPECT_EQ(s.get(SESSION)["revision"], 3);
  // Checkpoint 1 held one bar at sequence 0, so the session goes on with bar 1 at sequence 1,
  // although a bar 1 had been pushed before the damage.
  EXPECT_EQ(replay_store_refusal([&] { s.push(SESSION, 3, uuid(5), bar(1, 100.0), 1); }), "<no error>");
  // The hash now matches the damaged text, so the checksum passes and the check of the document's
  // shape has to catch it.
  exec_sql(db(), "UPDATE sessions SET document = '{\"source\":1}', sha = '" + sha256_hex("{\"source\":1}") + "'");
  EXPECT_EQ(replay_store_refusal([&] { s.get(SESSION); }), "Stored replay checkpoint is malformed; originals were preserved.");
}

// The limit applies to the serialised text, quotes included: room plus two bytes is exactly the
// maximum, and one more letter is refused. Integers and doubles must serialise differently, since
// request comparison depends on it, and non-ASCII letters are written as escapes.
TEST_F(StoreTest, DocumentSizeLimit) {
  const std::size_t room = MAX_DOCUMENT_BYTES - 2;  // the quotes
  EXPECT_EQ(_json(Json(std::string(room, 'a'))).size(), MAX_DOCUMENT_BYTES);
  EXPECT_EQ(replay_store_refusal([&] { _json(Json(std::string(room + 1, 'a'))); }), "Replay document exceeds the 64 MiB limit.");
  EXPECT_EQ(replay_store_refusal([] { _json(Json(std::nan(""))); }), "Replay payload must be finite JSON.");
  EXPECT_NE(_json(Json(1)), _json(Json(1.0)));
  EXPECT_EQ(_json(Json("é")), "\"\\u00e9\"");
}

// The creation and 9,998 inserted rows make 9,999, so one more push reaches 10,000 and the next
// new operation is refused. Retries of recorded operations must still be answered at the limit, or
// a client could not learn whether its last push had committed.
TEST_F(StoreTest, OperationCapacityStillAnswersRetries) {
  OxleReplayStore s = open();
  create(s);
  // 9,998 earlier operations, recorded directly: with the creation 9,999.
  {
    SQLite::Database d(db().string(), SQLite::OPEN_READWRITE);
    // One transaction for all rows saves a separate commit for each of the 9,998 inserts.
    d.exec("BEGIN");
    SQLite::Statement ins(d, "INSERT INTO operations (session_id, id, request_sha, receipt) VALUES (?, ?, 'x', '{}')");
    for (int i = 0; i < 9998; ++i) {
      ins.bind(1, SESSION);
      // These IDs start at 100000 and so cannot collide with the small ones used by the creation
      // and the pushes.
      ins.bind(2, uuid(100000 + i));
      ins.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      ins.reset();
    }
    d.exec("COMMIT");
  }
  const Json last = s.push(SESSION, 0, uuid(1), bar(0, 100.0), 0);
  EXPECT_EQ(count_rows(db(), "SELECT count(*) FROM operations"), 10000);
  EXPECT_EQ(replay_store_refusal([&] { s.push(SESSION, 1, uuid(2), bar(1, 100.0), 1); }),
            "Replay operation capacity reached; preserve this session and start a new session explicitly.");
  EXPECT_EQ(s.push(SESSION, 0, uuid(1), bar(0, 100.0), 0), last);
  EXPECT_EQ(s.get(SESSION)["revision"], 1);
}

// All 32 sessions are created with the operation ID uuid(0), which works because operation IDs are
// scoped to their session. A full store refuses a new session again on retry and evicts no old
// one.
TEST_F(StoreTest, SessionCapacityRemovesNothing) {
  OxleReplayStore s = open();
  for (int i = 0; i < 32; ++i) s.create(uuid(i, '9'), uuid(0), create_request());
  const std::string full = "Replay session capacity reached; no sessions were removed.";
  EXPECT_EQ(replay_store_refusal([&] { s.create(uuid(99, '9'), uuid(0), create_request()); }), full);
  EXPECT_EQ(replay_store_refusal([&] { s.create(uuid(99, '9'), uuid(0), create_request()); }), full);
  EXPECT_EQ(count_rows(db(), "SELECT count(*) FROM sessions"), 32);
  EXPECT_EQ(s.create(uuid(5, '9'), uuid(0), create_request())["revision"], 0);  // a retry still answers
}

// The probe answers true once the rollback journal exists, so the push passes its earlier checks
// and is cancelled inside the write transaction. The one checkpoint and one operation that remain
// are those of the creation.
TEST_F(StoreTest, CancellationBeforeCommitLeavesNothing) {
  OxleReplayStore s = open();
  create(s);
  const fs::path journal = tmp.root() / "replay.sqlite3-journal";
  const CancelProbe in_transaction = [&] { return fs::exists(journal); };
  EXPECT_EQ(replay_store_refusal([&] { s.push(SESSION, 0, uuid(1), bar(0, 100.0), 0, {}, in_transaction); }),
            "Replay operation cancelled; no new revision was acknowledged.");
  EXPECT_EQ(count_rows(db(), "SELECT count(*) FROM checkpoints"), 1);
  EXPECT_EQ(count_rows(db(), "SELECT count(*) FROM operations"), 1);
  EXPECT_EQ(s.get(SESSION)["revision"], 0);
  EXPECT_EQ(replay_store_refusal([&] { s.create(uuid(2, '9'), uuid(0), create_request(), {}, [] { return true; }); }),
            "Replay operation cancelled; no new revision was acknowledged.");
}

TEST_F(StoreTest, AppendEvaluationInReceipts) {
  OxleReplayStore s = open();
  Json req = create_request();
  req["optimization"] = "common-indicator-append-1";
  s.create(SESSION, uuid(0), req);
  s.push(SESSION, 0, uuid(1), bar(0, 100.0), 0);
  const Json r = s.push(SESSION, 1, uuid(2), bar(1, 101.0), 1);
  // Fatal, because the next line reads a key that must exist.
  ASSERT_TRUE(r.contains("appendEvaluation"));
  EXPECT_EQ(r["appendEvaluation"]["scope"], std::string(APPEND_SCOPE));
  EXPECT_EQ(s.get(SESSION)["executionConfiguration"]["optimization"], "common-indicator-append-1");
}

// --- store root states ---

TEST_F(StoreTest, RootStates) {
  const std::string existing = "Replay database is missing from an existing store; explicit recovery is required.";
  {
    TempRoot t;
    fs::create_directories(t.root());
    // A directory with contents but no database is not taken for a fresh root, and the refusal
    // must not create the database.
    std::ofstream(t.root() / "stray.txt") << "x";
    EXPECT_EQ(replay_store_refusal([&] { OxleReplayStore x(t.root()); }), existing);
    EXPECT_FALSE(fs::exists(t.root() / "replay.sqlite3"));
  }
  {
    TempRoot t;
    fs::create_directories(t.root());
    // The marker has to be a directory; a regular file of that name counts as damage.
    std::ofstream(t.root() / ".replay-initialized") << "";
    EXPECT_EQ(replay_store_refusal([&] { OxleReplayStore x(t.root()); }), "Replay initialization marker is damaged; originals preserved.");
  }
  {
    TempRoot t;
    fs::create_directories(t.root() / ".replay-initialized");
    EXPECT_EQ(replay_store_refusal([&] { OxleReplayStore x(t.root()); }), existing);
  }
  {
    TempRoot t;
    // Both markers are present but the database is not, which gets a message of its own, different
    // from the case with the completed marker alone.
    fs::create_directories(t.root() / ".replay-initializing");
    fs::create_directories(t.root() / ".replay-initialized");
    EXPECT_EQ(replay_store_refusal([&] { OxleReplayStore x(t.root()); }),
              "Replay database is missing from an initialized store; explicit recovery is required.");
  }
  {
    TempRoot t;
    { OxleReplayStore x(t.root()); }
    exec_sql(t.root() / "replay.sqlite3", "PRAGMA user_version = 2");
    // Whole file bytes are compared, so even a harmless-looking write during a refused open would
    // show.
    const std::string before = file_bytes(t.root() / "replay.sqlite3");
    EXPECT_EQ(replay_store_refusal([&] { OxleReplayStore x(t.root()); }), "Replay schema 2 is unsupported; originals were preserved.");
    EXPECT_EQ(file_bytes(t.root() / "replay.sqlite3"), before);
  }
  {
    // interrupted with an empty database: initialised
    TempRoot t;
    fs::create_directories(t.root() / ".replay-initializing");
    // Creates the database as a file of zero bytes, which SQLite reads as an empty database.
    std::ofstream(t.root() / "replay.sqlite3").close();
    { OxleReplayStore x(t.root()); }
    EXPECT_TRUE(fs::is_directory(t.root() / ".replay-initialized"));
    EXPECT_EQ(count_rows(t.root() / "replay.sqlite3", "PRAGMA user_version"), 1);
  }
  {
    // interrupted after the schema was complete: accepted unchanged
    TempRoot t;
    { OxleReplayStore x(t.root()); }
    // The marker for a started initialisation stays behind, so the root looks as if the process
    // had stopped just before its final step.
    fs::remove(t.root() / ".replay-initialized");
    const std::string before = file_bytes(t.root() / "replay.sqlite3");
    { OxleReplayStore x(t.root()); }
    EXPECT_EQ(file_bytes(t.root() / "replay.sqlite3"), before);
    EXPECT_TRUE(fs::is_directory(t.root() / ".replay-initialized"));
  }
  {
    // interrupted with something else in the database: refused
    TempRoot t;
    fs::create_directories(t.root() / ".replay-initializing");
    exec_sql(t.root() / "replay.sqlite3", "CREATE TABLE other (x)");
    EXPECT_EQ(replay_store_refusal([&] { OxleReplayStore x(t.root()); }),
              "Interrupted replay initialization is not safely recoverable; originals preserved.");
  }
  {
    TempRoot t;
    fs::create_directories(t.base() / "elsewhere");
    // Creating the link needs the root path to be still free, so the root is not made first here.
    fs::create_directory_symlink(t.base() / "elsewhere", t.root());
    EXPECT_EQ(replay_store_refusal([&] { OxleReplayStore x(t.root()); }), "Replay root cannot be a symbolic link.");
  }
  {
    TempRoot t;
    { OxleReplayStore x(t.root()); }
    fs::remove(t.root() / ".replay.lock");
    // Nothing is created at the link's target, so a check that follows links would see no file at
    // all.
    fs::create_symlink(t.base() / "lock", t.root() / ".replay.lock");
    EXPECT_EQ(replay_store_refusal([&] { OxleReplayStore x(t.root()); }), "Replay storage cannot use symbolic links.");
  }
}

// Both markers remain after a completed initialisation. The root is open to its owner alone, mode
// 0700, and the database is 0600. The delete journal mode matters to the other tests here: they
// take the presence of replay.sqlite3-journal as the sign of an open write transaction.
TEST_F(StoreTest, FreshRootMarkersAndModes) {
  { OxleReplayStore x(tmp.root()); }
  EXPECT_TRUE(fs::is_directory(tmp.root() / ".replay-initializing"));
  EXPECT_TRUE(fs::is_directory(tmp.root() / ".replay-initialized"));
  EXPECT_EQ(fs::status(tmp.root()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(db()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  SQLite::Database d(db().string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(d, "PRAGMA journal_mode");
  q.executeStep();
  EXPECT_EQ(q.getColumn(0).getString(), "delete");
}

// --- the lease and crashes ---

TEST_F(StoreTest, LeaseHeldPastTenSecondsIsBusy) {
  // The forked process takes the lock, then writes one byte to the pipe. The parent blocks on that
  // byte, so its clock starts when the lease is surely held.
  OxleReplayStore s = open();
  create(s);
  const fs::path lock = tmp.root() / ".replay.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that stopped early
    // flock belongs to the open file description, so the child opens the lock file itself and gets
    // a lock that conflicts with the store's.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_APPEND);
    ::flock(fd, LOCK_EX);
    const char c = 'x';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();  // holds the lease until killed
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(replay_store_refusal([&] { s.push(SESSION, 0, uuid(1), bar(0, 100.0), 0); }),
            "Replay store is busy; retry the same operation ID.");
  // The bound sits 100 ms below ten seconds to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9900));
  ::kill(pid, SIGKILL);
  // kill merely sends the signal. Waiting makes sure that the process is gone, and its lock with
  // it, before the same operation is retried.
  wait_child(pid);
  ::close(ready[0]);
  ::close(ready[1]);
  // the lock went with the process
  EXPECT_EQ(s.push(SESSION, 0, uuid(1), bar(0, 100.0), 0)["revision"], 1);
}

// The store is closed before the child starts, so parent and child do not hold it at the same
// time.
TEST_F(StoreTest, ChildKilledBeforeCommitLeavesNoRevision) {
  { OxleReplayStore s = open(); create(s); }
  const int status = wait_child(spawn_child(tmp.base(), {"VEXLO_REPLAY_KILL_IN_COMMIT"}));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Checked before the store is opened again, since SQLite rolls a hot journal back and removes it
  // on the next access.
  EXPECT_TRUE(fs::exists(tmp.root() / "replay.sqlite3-journal"));  // a hot journal
  OxleReplayStore s = open();
  EXPECT_EQ(s.get(SESSION)["revision"], 0);
  EXPECT_EQ(count_rows(db(), "SELECT count(*) FROM checkpoints"), 1);
  EXPECT_EQ(count_rows(db(), "SELECT count(*) FROM operations"), 1);
  // the retry runs anew
  EXPECT_EQ(s.push(SESSION, 0, uuid(1), bar(0, 100.0), 0)["revision"], 1);
}

// The client's view of a lost reply: the change is durable but the receipt was not delivered.
// Repeating the same operation returns the stored receipt, while a new operation ID with the old
// expected revision is refused, so the bar cannot be applied twice.
TEST_F(StoreTest, ChildKilledAfterCommitLeavesTheChangeAndItsReceipt) {
  { OxleReplayStore s = open(); create(s); }
  const int status = wait_child(spawn_child(tmp.base(), {"VEXLO_REPLAY_KILL_AFTER"}));
  ASSERT_TRUE(WIFSIGNALED(status));
  OxleReplayStore s = open();
  const Json view = s.get(SESSION);
  EXPECT_EQ(view["revision"], 1);
  const Json again = s.push(SESSION, 0, uuid(1), bar(0, 100.0), 0);
  EXPECT_EQ(again, view["receipt"]);
  EXPECT_EQ(s.get(SESSION)["revision"], 1);
  EXPECT_EQ(replay_store_refusal([&] { s.push(SESSION, 0, uuid(2), bar(0, 100.0), 0); }),
            "Replay revision changed: expected 0, current 1.");
}

TEST_F(StoreTest, ChildKilledAtRandomPointsLeavesASoundStore) {
  { OxleReplayStore s = open(); create(s); }
  // The fixed seed repeats the same delays from run to run; where they land inside a push still
  // varies.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> delay(30, 400);
  const fs::path pushed = tmp.base() / CHILD_PUSHED;
  for (int round = 0; round < 6; ++round) {
    // A marker left by the previous round would end the wait before this child has pushed.
    fs::remove(pushed);
    const pid_t pid = spawn_child(tmp.base(), {"VEXLO_REPLAY_LOOP"});
    // The random point falls inside the child's pushes, not in its start-up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(pushed) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    wait_child(pid);
    // Asserted after the child is killed and reaped, so a failure here leaves no process behind.
    ASSERT_TRUE(fs::exists(pushed)) << round;
    OxleReplayStore s = open();  // a checked open: quick_check passes
    const Json view = s.get(SESSION);
    const std::int64_t revision = view["revision"].get<std::int64_t>();
    // In round 2, for example, three children have each committed at least one push, so the
    // revision is at least 3.
    EXPECT_GT(revision, round) << round;  // every child committed at least once
    // Every revision after 0 comes from one push, and the creation adds one more operation. A push
    // torn apart by the kill would break this equality or the next one.
    EXPECT_EQ(count_rows(db(), "SELECT count(*) FROM operations"), revision + 1) << round;
    EXPECT_EQ(count_rows(db(), "SELECT max(revision) FROM checkpoints"), revision) << round;
    EXPECT_EQ(view["receipt"]["sequence"], revision - 1) << round;
  }
}

}  // namespace
}  // namespace vexlo::replay
