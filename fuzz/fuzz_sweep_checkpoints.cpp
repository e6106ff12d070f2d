// Arbitrary bytes as a damaged sweep checkpoint row: four lines give its raw
// status, score, result text and error text, stored as they are in the state
// store beside a sound completed row of the same sweep. Only the resumption is
// run: the rows read back into the sweep's state, then ranked and merged into
// the result document's rows, which must be writable as the saved file would
// be. The reading may refuse with one of the system's errors; any other
// exception, a crash or undefined behaviour is a fault.
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "foundation/machine_profile.h"
#include "foundation/server/state_db.h"
#include "foundation/settings.h"
#include "runner/runner.h"
#include "runner/sweep.h"
#include "scratch.h"
#include "worker/engine/backtest_worker.h"

namespace {

namespace fs = std::filesystem;
using vexlo::Json;
namespace runner = vexlo::runner;
namespace foundation = vexlo::foundation;

constexpr std::string_view JOB_ID = "fuzz";
constexpr std::string_view DAMAGED_KEY = "run-damaged";
constexpr std::string_view SOUND_KEY = "run-sound";
constexpr std::int64_t PROCESSED_AT_MS = 1'699'999'200'000;

// A resumption always sees both rows, whatever the damaged one holds.
constexpr std::int64_t ROWS = 2;

struct World {
  fs::path root = vexlo::fuzz::scratch_folder("sweeps");
  std::unique_ptr<runner::Runner> host;
  std::unique_ptr<SQLite::Database> db;
  std::unique_ptr<SQLite::Statement> insert;
  std::int64_t max_rows = 0;

  World() {
    const std::map<std::string, std::string> env = {{"DATA_DIR", (root / "data").string()},
                                                    {"RESULTS_DIR", (root / "results").string()},
                                                    {"STATE_DIR", (root / "state").string()}};
    foundation::MachineProfile machine;
    machine.raw_cpu_count = 8;
    machine.effective_cpu_count = 8;
    machine.memory_limit_bytes = std::int64_t{64} << 30;
    machine.memory_source = "cgroup_v2";
    const foundation::RuntimeSettings settings = foundation::settings_from(
        [env](const std::string& name) -> std::optional<std::string> {
          const auto it = env.find(name);
          return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        machine);
    max_rows = settings.max_result_rows;
    runner::RunnerServices services = runner::default_services();
    services.machine_profile = [machine] { return machine; };
    services.record_error = [](std::string_view, std::string_view, const Json&) {};
    host = std::make_unique<runner::Runner>(settings, std::move(services));
    // The store's own opening creates the file and its tables.
    host->state_db().record_sweep_checkpoint(
        std::string(JOB_ID), std::string(SOUND_KEY), "completed", 4.5,
        Json{{"runKey", std::string(SOUND_KEY)}, {"exchange", "okx"}, {"metrics", {{"totalPnlPct", 4.5}, {"totalPnl", 2}}}},
        Json());
    db = std::make_unique<SQLite::Database>(host->state_db().path().string(), SQLite::OPEN_READWRITE);
    db->setBusyTimeout(5000);
    // Nothing here must outlive a power cut: each commit skips its flush.
    db->exec("PRAGMA synchronous = OFF");
    insert = std::make_unique<SQLite::Statement>(*db,
                                                 "INSERT OR REPLACE INTO sweep_checkpoint_runs(job_id, run_key, status, "
                                                 "score, result_json, error_json, processed_at_ms) VALUES (?, ?, ?, ?, "
                                                 "?, ?, ?)");
    insert->bind(1, std::string(JOB_ID));
    insert->bind(2, std::string(DAMAGED_KEY));
    insert->bind(7, PROCESSED_AT_MS);
  }

  void store(const std::string& status, const std::string& score, const std::string& result,
             const std::string& error) {
    SQLite::Transaction tx(*db);
    insert->reset();
    insert->bind(3, status);
    if (score.empty()) {
      insert->bind(4);
    } else {
      insert->bind(4, score);
    }
    insert->bind(5, result);
    insert->bind(6, error);
    insert->exec();
    tx.commit();
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

std::string_view next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string status(next_line(rest));
  const std::string score(next_line(rest));
  const std::string result(next_line(rest));
  const std::string error(rest);
  w.store(status, score, result, error);
  try {
    foundation::SweepCheckpointState state = runner::resume_checkpoint(*w.host, std::string(JOB_ID));
    const std::int64_t completed = status == "completed" ? 2 : 1;
    if (state.tested_count != ROWS || state.processed_keys.size() != static_cast<std::size_t>(ROWS) ||
        state.completed_count != completed || state.error_count != (status == "error" ? 1 : 0) ||
        state.results.size() > static_cast<std::size_t>(completed) || state.errors.size() > runner::SWEEP_ERROR_ROWS) {
      __builtin_trap();
    }
    const std::size_t kept = state.results.size();
    Json output = Json::object();
    runner::add_sweep_rows(output, state.results, state.errors, w.max_rows);
    if (output["resultsByPnl"].size() != kept || output["resultsByRoi"].size() != kept ||
        output["results"].size() > 2 * kept) {
      __builtin_trap();
    }
    static_cast<void>(vexlo::write_json(output));
  } catch (const vexlo::Error&) {
  }
  return 0;
}
