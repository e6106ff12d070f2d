#pragma once
// The alert store: the one durable record of the local alert system, in
// `alerts.sqlite3` under its folder. Alert definitions with their immutable
// revisions, idempotent commands with their first receipts, the evaluator's
// commits and retained candles, events with their in-app and macOS outboxes,
// monitor history and the host's power state, each scoped to an owner.
//
//   AlertStore store(state_dir / "oxle-alerts");
//   Json receipt = store.create(owner, alert_id, operation_id, definition, true);
//
// Every call runs in one or two short transactions: a new connection (WAL,
// synchronous FULL, 5 s busy timeout) and BEGIN IMMEDIATE, under one
// re-entrant lock per store object. Two store objects, in one process or two,
// may share a folder; SQLite's locking orders them. Every document is
// canonical ASCII JSON beside its digest and verified on every read.
// Refusals are InvalidInputError with the system's texts; SQLite failures
// pass through as SQLite::Exception.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"

namespace SQLite {
class Database;
}

namespace vexlo::research {

inline constexpr std::string_view ALERT_DATABASE = "alerts.sqlite3";
inline constexpr std::string_view CHECKSUM_FAILED = "Alert storage checksum failed; existing records were preserved.";
inline constexpr std::string_view MALFORMED_RECORD =
    "Alert storage holds a malformed record; existing records were preserved.";

// `value` when it is a canonical UUID text (lower-case 8-4-4-4-12); else
// InvalidInputError "A canonical UUID is required."
std::string identifier(const Json& value);
// `value` when it is text of at most 256 characters that is not blank; else
// InvalidInputError "An authenticated alert owner is required."
std::string owner_key(const Json& value);
// The record of a stored document after its digest matched `sha`.
Json verified_document(std::string_view text, std::string_view sha);

// The SQL with which pending_deliveries selects due rows of a channel's outbox
// (parameters: now, the attempt bound, the limit); `indexed` false keeps it off
// the due-delivery index, for comparing the two.
std::string pending_deliveries_query(std::string_view channel, bool indexed = true);

struct DeliveryTarget {
  std::string owner;
  std::string alert;
  std::string event;
  friend bool operator==(const DeliveryTarget&, const DeliveryTarget&) = default;
};

struct MonitorRecord {
  std::string owner;
  std::string alert;
  Json state;
};

class AlertStore {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the Unix epoch
  // Hands the event record to the operating system and returns at once.
  using Sender = std::function<Json(const Json& event)>;

  // Creates the folder (0700) and the schema; refuses links and other schemas.
  explicit AlertStore(std::filesystem::path root, Clock clock = {});
  AlertStore(const AlertStore&) = delete;
  AlertStore& operator=(const AlertStore&) = delete;
  ~AlertStore();

  const std::filesystem::path& database() const noexcept { return database_; }
  // The store's clock, in milliseconds since the Unix epoch.
  std::int64_t clock_ms() const { return now(); }

  // One transaction: commits when `body` returns, rolls back when it throws.
  void connection(const std::function<void(SQLite::Database& db)>& body);

  // Definitions and commands.
  Json create(const Json& owner, const Json& identity, const Json& operation, const Json& raw,
              const Json& enabled = false);
  Json read(const Json& owner, const Json& identity, const Json& revision = nullptr);
  Json listing(const Json& owner, const Json& limit = 16, const Json& offset = 0);
  Json control(const Json& owner, const Json& identity, const Json& operation, const Json& action,
               const Json& expected_revision);
  Json edit(const Json& owner, const Json& identity, const Json& operation, const Json& raw,
            const Json& expected_revision);
  Json update(const Json& owner, const Json& identity, const Json& operation, const Json& raw,
              const Json& expected_revision);

  // Events and the owner's views.
  Json events(const Json& owner, const Json& alert, const Json& limit = 16, const Json& offset = 0);
  Json event_history(const Json& owner, const Json& limit = 16, const Json& offset = 0, const Json& before = nullptr);
  Json event(const Json& owner, const Json& alert, const Json& event);
  Json event_chart(const Json& owner, const Json& alert, const Json& event);
  Json feed(const Json& owner, const Json& after = nullptr, const Json& limit = 16);
  Json acknowledge_in_app(const Json& owner, const Json& alert, const Json& event);
  Json test_delivery(const Json& owner, const Json& alert, const Json& operation);
  Json open_requests(const Json& owner);
  Json acknowledge_open(const Json& owner, const Json& alert, const Json& event);

  // The delivery side (the native notification service).
  std::vector<DeliveryTarget> pending_deliveries(std::string_view channel = "macos", const Json& limit = 8);
  Json lease_delivery(const Json& owner, const Json& alert, const Json& event, std::string_view channel = "in_app");
  std::optional<Json> request_native_submission(const Json& owner, const Json& alert, const Json& event,
                                                const Json& token, const Sender& sender);
  bool finish_delivery(const Json& owner, const Json& alert, const Json& event, const Json& token,
                       const Json& error = nullptr, std::string_view channel = "in_app");
  void mark_native_opened(const Json& owner, const Json& alert, const Json& event);

  // The evaluator side.
  Json claim_evaluator(const Json& owner, const Json& alert);
  Json commit_sample(const Json& owner, const Json& alert, const Json& revision, const Json& epoch, const Json& raw,
                     const Json& baseline = false, const Json& checkpoint = nullptr,
                     const Json& history = Json::array(), bool compact = false);
  // The live commit transaction (alerts/live.h), without and with a forming-bar calculation.
  Json commit_live_price(const Json& owner, const Json& alert, const Json& revision, const Json& epoch,
                         const Json& sample);
  Json commit_live_oxle(const Json& owner, const Json& alert, const Json& revision, const Json& epoch,
                        const Json& sample, const Json& calculation);
  void retain_history(const Json& owner, const Json& alert, const Json& revision, const Json& epoch,
                      const Json& rows);
  Json history_rows(const Json& owner, const Json& alert, const Json& revision);
  // Every alert whose state verifies; a damaged one is logged and left out.
  std::vector<MonitorRecord> monitor_records();
  bool host_suspended();
  // Fences the enabled alerts' evaluators; a damaged alert is logged and left as stored.
  void power_event(std::string_view kind);
  bool monitor_status(const Json& owner, const Json& alert, const Json& epoch, std::string_view status,
                      const Json& error = nullptr, bool connected = false, const Json& event = nullptr);
  Json monitor_history(const Json& owner, const Json& alert, const Json& limit = 16, const Json& offset = 0);
  // Fences every evaluator of the previous run and queues held leases again;
  // a damaged alert is logged, left exactly as stored, and the others go on.
  void recover();

 private:
  Json edit_step(const std::string& owner, const std::string& id, const std::string& operation, const Json& spec,
                 const Json& expected_revision, const std::string& request_sha);
  std::int64_t now() const;

  std::filesystem::path root_;
  std::filesystem::path database_;
  Clock clock_;
  std::recursive_mutex mutex_;
};

}  // namespace vexlo::research
