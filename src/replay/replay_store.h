#pragma once
// The durable replay store: client-driven replay sessions in one SQLite
// database per store root, each accepted event committed as a new revision with
// its checkpoint, its operation record and its receipt before the receipt is
// returned.
//
//   OxleReplayStore store(state_dir / "oxle-replay");
//   Json receipt = store.create(session_id, operation_id, {{"code", code}, {"timeframe_ms", 60000}});
//   receipt = store.push(session_id, 0, next_operation_id, candle, 0);
//
// A store object holds only its paths; every operation takes the root's
// cross-process lease (an exclusive flock on ".replay.lock", waited for at most
// 10 s), opens its own connection, and closes it before it returns. The
// machinery is shared by the session families: a family store overrides the
// hooks (_document, _decode, _result, _apply, _extras) and `create`.
//
// Refusals are OxleErrors; ReplayConflict (the state is sound, a retry, a
// fresh read or a new id resolves it) and ReplayRecoveryRequired (storage
// missing, damaged, of another schema or not durably written) are kinds of it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "oxle/core/errors.h"
#include "replay/replay_session.h"

namespace vexlo::replay {

class ReplayConflict : public oxle::OxleError {
 public:
  explicit ReplayConflict(std::string message) : OxleError(std::move(message)) {}
};

class ReplayRecoveryRequired : public oxle::OxleError {
 public:
  explicit ReplayRecoveryRequired(std::string message) : OxleError(std::move(message)) {}
};

inline constexpr std::int64_t SCHEMA = 1;
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 67108864;
inline constexpr std::int64_t MAX_DATABASE_BYTES = 536870912;
inline constexpr std::int64_t MAX_SESSIONS = 32;
inline constexpr std::int64_t MAX_OPERATIONS = 10000;
inline constexpr std::int64_t CHECKPOINTS = 8;
inline constexpr std::size_t MAX_BACKUPS = 4;
inline constexpr std::size_t MAX_SOURCE_BYTES = 200000;
inline constexpr std::chrono::milliseconds LEASE_WAIT{10000};
inline constexpr std::chrono::milliseconds LEASE_POLL{25};
inline constexpr std::string_view DATABASE_NAME = "replay.sqlite3";
inline constexpr std::string_view LOCK_NAME = ".replay.lock";
inline constexpr std::string_view INITIALIZING_MARKER = ".replay-initializing";
inline constexpr std::string_view INITIALIZED_MARKER = ".replay-initialized";
inline constexpr std::string_view BACKUP_DIRECTORY = "backups";
inline constexpr std::string_view APPEND_SCOPE =
    "Append calculation only. Durable requests reconstruct checkpoints first; prefix validation, hashing, copying "
    "and publication remain separate work.";

// The canonical ASCII JSON text of a value: OxleError "Replay payload must be
// finite JSON." for what the form refuses, "Replay document exceeds the 64 MiB
// limit." past MAX_DOCUMENT_BYTES.
std::string _json(const Json& value);
// Lower-case hex SHA-256 of the bytes.
std::string _sha(std::string_view text);
// The value when it is a canonical (lower-case, hyphenated) UUID text.
std::string _id(const Json& value);
// The value when it is a nonnegative integer (never a Boolean).
std::int64_t _revision(const Json& value);

// Answers true once the caller has given up.
using CancelProbe = std::function<bool()>;

// One stored revision as the hooks read it.
struct StoredRow {
  std::int64_t revision = 0;
  std::string document;
  std::string sha;
  std::string receipt;
};

struct DecodedSession {
  Json document;
  std::unique_ptr<ReplaySession> session;
};

struct Connection;  // one open SQLite connection under the lease

class OxleReplayStore {
 public:
  // Opens or initialises the root; ReplayRecoveryRequired for every state that
  // is not safely usable. Nothing found is deleted or overwritten.
  explicit OxleReplayStore(const std::filesystem::path& root);
  virtual ~OxleReplayStore();

  // Visual creation: `request` holds code, timeframe_ms and optionally inputs,
  // mode, max_bars, stream_candles (resolved contexts), libraries and
  // optimization. The receipt of revision 0.
  virtual Json create(const Json& session_id, const Json& operation_id, const Json& request,
                      const ReplayControl& control = {}, const CancelProbe& cancelled = {});
  Json push(const Json& session_id, const Json& expected_revision, const Json& operation_id, const Json& candle,
            const Json& sequence, const ReplayControl& control = {}, const CancelProbe& cancelled = {});
  Json update_contexts(const Json& session_id, const Json& expected_revision, const Json& operation_id,
                       const Json& contexts, const Json& sequence, const ReplayControl& control = {},
                       const CancelProbe& cancelled = {});
  // A new revision from the document of a retained checkpoint.
  Json recover(const Json& session_id, const Json& expected_revision, const Json& operation_id,
               const Json& checkpoint_revision, const ReplayControl& control = {}, const CancelProbe& cancelled = {});
  // The session view, its result recomputed from the rebuilt engine.
  Json get(const Json& session_id, const CancelProbe& cancelled = {});

  // A verified copy of the whole database in backups/<id>.sqlite3:
  // {backupId, sha256, bytes, schema}.
  Json backup();
  // Replaces the root's database by a verified backup, keeping the replaced
  // one as preserved-<id>.sqlite3: {backupId, restored, preservedId}. Works on
  // a root whose database is missing or damaged; every visual session of the
  // backup must decode.
  static Json restore_database(const std::filesystem::path& root, const Json& backup_id, const Json& sha256);

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path database_path() const { return root_ / std::string(DATABASE_NAME); }

  // The visual family's reading of a stored row: the session its document
  // rebuilds, or ReplayRecoveryRequired for a row whose digest fails or whose
  // document is malformed, and the restore's own OxleErrors.
  static DecodedSession decode_visual(const StoredRow& row, const ReplayControl& control);

 protected:
  // The hooks of a family.
  virtual std::string _document(const ReplaySession& session) const;
  virtual DecodedSession _decode(const StoredRow& row, const ReplayControl& control) const;
  // The session result in its runtime encoding (plain JSON data).
  virtual Json _result(const ReplaySession& session) const;
  virtual void _apply(ReplaySession& session, const std::string& kind, const Json& value, const Json& sequence,
                      const ReplayControl& control) const;
  virtual Json _extras(const ReplaySession& session) const;

  // The shared machinery.
  static ReplayControl _control(const ReplayControl& control, const CancelProbe& cancelled);
  Json _change(const std::string& kind, const Json& session_id, const Json& expected_revision,
               const Json& operation_id, const Json& value, const Json& sequence, const ReplayControl& control,
               const CancelProbe& cancelled);
  // Creation of revision 0 under the lease, after the idempotent lookup, the
  // existence and capacity checks; `build` makes the engine. A family may word
  // the existence and capacity refusals its own way.
  Json _create(const std::string& session_id, const std::string& operation_id, const std::string& request_sha,
               const std::function<std::unique_ptr<ReplaySession>()>& build, const ReplayControl& check,
               std::string_view exists_message = "Replay session already exists; it was not overwritten.",
               std::string_view capacity_message = "Replay session capacity reached; no sessions were removed.");
  Json _commit(Connection& db, const std::string& session_id, const std::string& operation_id,
               const std::string& request_sha, std::int64_t revision, const ReplaySession& session,
               const ReplayControl& check) const;
  // The restore with a family's decoding of each stored row.
  static Json restore_with(const std::filesystem::path& root, const Json& backup_id, const Json& sha256,
                           const std::function<void(const StoredRow&)>& decode);

 private:
  std::filesystem::path root_;
};

}  // namespace vexlo::replay
