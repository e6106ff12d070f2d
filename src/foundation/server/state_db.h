#pragma once
// The server's SQLite database of operational state: meta values, job
// snapshots, the index of saved result files and sweep checkpoints. One
// instance per path in a process (get_state_db), never closed. Every write is
// one immediate transaction; every value reaches SQL as a bound parameter.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "foundation/settings.h"

namespace SQLite {
class Database;
}

namespace vexlo::foundation {

class WalIndexWatch;

inline constexpr int STATE_DB_BUSY_TIMEOUT_MS = 5000;
inline constexpr std::int64_t STATE_DB_LIST_JOBS_DEFAULT = 50;
inline constexpr std::size_t JOB_SCHEMA_EXAMPLES = 5;
inline constexpr std::string_view DB_SCHEMA_VERSION_KEY = "dbSchemaVersion";

// JSON text of a value as the database stores it: NaN and the infinities as
// their names, values without a JSON form as their text.
std::string state_json_dumps(const Json& value);
// The decoded text, or `fallback` for a missing, empty or unreadable text. Reads
// the NaN, Infinity and -Infinity tokens back.
Json state_json_loads(const std::optional<std::string>& text, const Json& fallback = Json());

// The index entry of a result payload; throws when the payload's members have
// the wrong shape or its strategy is refused.
struct ResultIndexEntry {
  std::string kind;
  Json title, exchange, symbol, bar, score_pct, trade_count, sweep_id, job_id, total_jobs, completed, errors,
      elapsed_seconds;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};
ResultIndexEntry result_payload_meta(const Json& payload);

struct SweepCheckpointState {
  std::set<std::string> processed_keys;
  std::int64_t completed_count = 0;
  std::int64_t error_count = 0;
  std::int64_t tested_count = 0;
  std::vector<Json> results;
  std::vector<Json> errors;
};

class StateDB {
 public:
  // Opens or creates state_dir/vexlo_node.db (directory 0700, file 0600).
  explicit StateDB(const RuntimeSettings& settings);
  ~StateDB();
  StateDB(const StateDB&) = delete;
  StateDB& operator=(const StateDB&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const RuntimeSettings& settings() const { return settings_; }
  // The database's shared-memory index, watched; null when the database keeps
  // none or it could not be opened. Every read and write looks at it first.
  WalIndexWatch* wal_index() noexcept { return wal_index_.get(); }
  // Ends the process (stop_for_damaged_wal_index) when the index was removed,
  // replaced, cut short or zeroed; for a reading connection of the process's own.
  void require_intact_wal_index();

  Json get_meta(const std::string& key, const Json& fallback = Json());
  void set_meta(const std::string& key, const Json& value);
  void delete_meta(const std::string& key);
  // All keys of `values` written and all of `remove` deleted in one durable
  // (synchronous=FULL) transaction, or nothing changed.
  void replace_meta(const Json& values, const std::vector<std::string>& remove = {});

  void upsert_job(const Json& snapshot);
  std::optional<Json> get_job(const std::string& job_id);
  std::vector<Json> list_jobs(std::int64_t limit = STATE_DB_LIST_JOBS_DEFAULT);
  void delete_job(const std::string& job_id);
  Json job_schema_summary(const std::set<std::string>& compatible);

  // StorageFullError when the disk has no room for the row.
  void upsert_result_index_from_payload(const std::string& file, const Json& payload, double size_mb);
  void sync_result_index_from_files(const std::filesystem::path& results_dir);
  std::vector<Json> list_results();
  void remove_result_index(const std::string& file);
  void clear_result_index();

  Json meta_summary();

  void record_sweep_checkpoint(const std::string& job_id, const std::string& run_key, const std::string& status,
                               std::optional<double> score = std::nullopt, const Json& result = Json(),
                               const Json& error = Json());
  void clone_sweep_checkpoints(const std::string& source_job_id, const std::string& target_job_id);
  SweepCheckpointState get_sweep_checkpoint_state(const std::string& job_id, std::int64_t result_limit,
                                                  std::int64_t error_limit);

 private:
  // (device, inode, size, mtime ns, ctime ns)
  using FileSignature = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;

  void create_schema_locked();
  // After meta rows were removed: no earlier page image keeps their bytes.
  void drop_old_page_images_locked();

  RuntimeSettings settings_;
  std::filesystem::path path_;
  std::recursive_mutex lock_;
  std::mutex result_sync_lock_;
  std::map<std::string, FileSignature> result_file_signatures_;
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<WalIndexWatch> wal_index_;
};

// The process's instance for the settings' state directory; the first call
// for a path builds it, later calls return it whatever settings they carry.
StateDB& get_state_db(const RuntimeSettings& settings);

}  // namespace vexlo::foundation
