// The session state the owner's view polls, over 40 stored backtest jobs of
// its workspace (32 are listed), two live jobs and 50 audit rows among 5,000
// of other sessions, beside reading and parsing the same rows with plain
// SQLite statements prepared once: what the state adds is its assembly.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "agent/action_service.h"
#include "agent/state/state.h"
#include "agent/store/canonical.h"
#include "common/json.h"

namespace {

namespace fs = std::filesystem;
using vexlo::Json;

constexpr int STORED_JOBS = 40;
constexpr int OTHER_AUDIT_ROWS = 5000;

// A completed backtest's public view of about 60 KB: trades, an equity curve
// and the metrics, as the agent jobs store it.
Json job_document(int n) {
  Json trades = Json::array();
  for (int i = 0; i < 40; ++i) {
    // Each trade lasts five minutes and a new one starts every ten. The profit cycles through
    // -1.75, 0 and 1.75, so losing, flat and winning trades all occur.
    trades.push_back({{"entryTime", 1699999980000 + i * 600000},
                      {"exitTime", 1699999980000 + i * 600000 + 300000},
                      {"side", i % 2 ? "long" : "short"},
                      {"entryPrice", 100.0 + i * 0.25},
                      {"exitPrice", 100.5 + i * 0.25},
                      {"qty", 0.125},
                      {"pnl", (i % 3 - 1) * 1.75},
                      {"reason", "signal"}});
  }
  Json equity = Json::array();
  // These 2,000 values, with the 3,000 characters of code below, make up much of the document that
  // each read has to parse.
  for (int i = 0; i < 2000; ++i) equity.push_back(10000.0 + i * 0.37 - (i % 7) * 1.25);
  Json metrics = Json::object();
  for (int i = 0; i < 30; ++i) metrics["metric" + std::to_string(i)] = i * 1.5 + 0.125;
  return Json{{"jobId", "job" + std::to_string(n)},
              {"kind", "backtest"},
              {"status", "complete"},
              {"source", {{"scriptId", "s"}, {"revision", 1}, {"sha256", std::string(64, 'a')}}},
              {"dataSelection", {{"candleCount", 2000}, {"timeframeMs", 60000}, {"sha256", std::string(64, 'b')}}},
              {"chartDisplay", {{"status", "available"}, {"target", "[\"w\",0,\"x\",\"BTC\",\"1m\",\"spot\"]"}}},
              {"result", {{"result", {{"trades", trades}, {"equity", equity}, {"metrics", metrics}}},
                          {"meta", {{"code", std::string(3000, 'c')}, {"inputs", Json::object()}}}}}};
}

struct Fixture {
  // Named by process id so that concurrent runs do not share a database.
  fs::path root = fs::temp_directory_path() / ("vexlo-bench-agent-state-" + std::to_string(::getpid()));
  std::unique_ptr<vexlo::agent::ActionService> service;
  std::string session;
  std::string workspace;

  Fixture() {
    fs::remove_all(root);
    // Comes before the direct inserts below, which rely on the service having created the database
    // and its tables.
    service = std::make_unique<vexlo::agent::ActionService>(root);
    session = service->session("owner", Json("bench"))["sessionId"];
    const std::string other = service->session("owner", Json("other"))["sessionId"];
    // Held to the end of the constructor, as the code below reads the service's sessions, uses its
    // database and fills its job table.
    std::lock_guard guard(service->lock());
    workspace = service->sessions.at(session).workspace;
    vexlo::agent::AgentDatabase& db = service->db();
    sqlite3* handle = nullptr;
    sqlite3_open(db.path().c_str(), &handle);
    // One transaction around all inserts, so that some 5,100 rows cost a single commit.
    sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(handle, "INSERT INTO completed_jobs VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < STORED_JOBS; ++i) {
      const std::string id = "job" + std::to_string(i);
      const std::string text = vexlo::agent::encoded(job_document(i));
      // SQLITE_TRANSIENT has SQLite copy the text, so the binding does not depend on strings that
      // end with this pass of the loop.
      sqlite3_bind_text(insert, 1, workspace.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      // The completion time rises with the index, so the newest 32 documents are job39 down to
      // job8.
      sqlite3_bind_double(insert, 3, 1000.0 + i);
      sqlite3_bind_text(insert, 4, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      // A stepped statement must be reset before it takes new bindings.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_prepare_v2(handle, "INSERT INTO audit (time, session, event, detail) VALUES (1, ?, ?, ?)", -1, &insert,
                       nullptr);
    for (int i = 0; i < OTHER_AUDIT_ROWS + 60; ++i) {
      // Among the first 5,000 rows every 80th belongs to the session, 63 in all from 0 to 4,960;
      // the 60 rows after them are all its own. That makes 123, more than the 50 that a read
      // takes.
      const bool mine = i % 80 == 0 || i >= OTHER_AUDIT_ROWS;
      const std::string detail = vexlo::agent::encoded(Json{{"id", std::string(32, 'f')}, {"tool", "vexlo_v1_compile"}});
      sqlite3_bind_text(insert, 1, (mine ? session : other).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, "tool.requested", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, detail.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    // Two live jobs: one replaces a stored document, one is appended.
    for (const char* id : {"job39", "live"}) {
      vexlo::agent::JobEntry entry;
      entry.session_id = session;
      // Both entries reuse the content of job 39 and differ in their id. "job39" meets a stored
      // document of the same id, "live" meets none.
      entry.record = job_document(39);
      entry.record["jobId"] = id;
      entry.record["sessionId"] = session;
      entry.record["workspace"] = workspace;
      service->jobs.emplace(id, std::move(entry));
    }
  }
  ~Fixture() {
    // The service goes before its folder, so the database is not removed while the service still
    // uses it.
    service.reset();
    fs::remove_all(root);
  }
};

Fixture& fixture() {
  // Built by whichever benchmark runs first and shared with the other, so both read the same rows;
  // it is torn down at program exit.
  static Fixture f;
  return f;
}

void BM_AgentState(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // The benchmark takes no service lock around this call, unlike the fixture's direct use of the
    // service's members.
    Json answer = vexlo::agent::state(*f.service, f.session, "owner");
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentState)->Unit(benchmark::kMicrosecond);

// The same two reads on a connection of its own, statements prepared once,
// each document and detail parsed.
void BM_PlainSqliteRows(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3* handle = nullptr;
  // Opened read-only, so this baseline cannot change the rows that the other benchmark reads.
  sqlite3_open_v2(f.service->db().path().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* jobs = nullptr;
  sqlite3_stmt* audit = nullptr;
  sqlite3_prepare_v2(handle, "SELECT id, document FROM completed_jobs WHERE workspace = ? ORDER BY completed DESC LIMIT 32",
                     -1, &jobs, nullptr);
  sqlite3_prepare_v2(handle, "SELECT sequence, event, detail FROM audit WHERE session = ? ORDER BY sequence DESC LIMIT 50",
                     -1, &audit, nullptr);
  for (auto _ : state) {
    Json rows = Json::array();
    // SQLITE_STATIC makes no copy; that holds because the fixture's string outlives the statement.
    sqlite3_bind_text(jobs, 1, f.workspace.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(jobs) == SQLITE_ROW) {
      // The column's bytes are valid until the next step, so they are parsed into a value of its
      // own before the loop moves on.
      rows.push_back(vexlo::parse_json(
          std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(jobs, 1)), sqlite3_column_bytes(jobs, 1))));
    }
    // Without the reset, the bind at the start of the next iteration would be refused.
    sqlite3_reset(jobs);
    sqlite3_bind_text(audit, 1, f.session.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(audit) == SQLITE_ROW) {
      rows.push_back(vexlo::parse_json(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(audit, 2)),
                                                        sqlite3_column_bytes(audit, 2))));
    }
    sqlite3_reset(audit);
    benchmark::DoNotOptimize(rows);
  }
  // Both statements are finalized first, because sqlite3_close refuses to close a connection that
  // still has open ones.
  sqlite3_finalize(jobs);
  sqlite3_finalize(audit);
  sqlite3_close(handle);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSqliteRows)->Unit(benchmark::kMicrosecond);

}  // namespace
