#pragma once
// The durable store of order-event sessions: plain supplied-execution
// simulator sessions and order-script sessions, in the "oxle-order-events"
// root, on the shared replay store machinery (lease, revisions, receipts,
// idempotent operation ids, retained checkpoints, explicit recovery).
//
//   OxleOrderEventsStore store(state_dir / "oxle-order-events");
//   store.create(session_id, operation_id, config);             // a plain session
//   store.create(session_id, operation_id, config, strategy);   // an order-script session
//   store.push(session_id, 0, next_operation_id, event, 0);
//
// A stored document names one of two fixed adapters, never code or a path:
// "order_events" (the simulator) and "oxle_script" (the order script).
#include <filesystem>

#include "common/json.h"
#include "replay/replay_store.h"

namespace vexlo::replay {

inline constexpr std::string_view ORDER_EVENTS_ROOT = "oxle-order-events";
inline constexpr std::string_view ADAPTER_ORDER_EVENTS = "order_events";
inline constexpr std::string_view ADAPTER_ORDER_SCRIPT = "oxle_script";

class OxleOrderEventsStore final : public OxleReplayStore {
 public:
  explicit OxleOrderEventsStore(const std::filesystem::path& root);

  // A plain simulator session from `config`.
  Json create(const Json& session_id, const Json& operation_id, const Json& config, const ReplayControl& control = {},
              const CancelProbe& cancelled = {}) override;
  // `strategy` null: a plain session; an object: an order-script session.
  Json create(const Json& session_id, const Json& operation_id, const Json& config, const Json& strategy,
              const ReplayControl& control = {}, const CancelProbe& cancelled = {});

  // restore_database for this family: every session of the backup must decode.
  static Json restore_database(const std::filesystem::path& root, const Json& backup_id, const Json& sha256);
  // This family's reading of a stored row: the session its document rebuilds
  // through its adapter, or ReplayRecoveryRequired for a row whose digest fails
  // or whose document is malformed, and the adapters' own OxleErrors.
  static DecodedSession decode_order_events(const StoredRow& row, const ReplayControl& control);

 protected:
  std::string _document(const ReplaySession& session) const override;
  DecodedSession _decode(const StoredRow& row, const ReplayControl& control) const override;
  Json _result(const ReplaySession& session) const override;
  void _apply(ReplaySession& session, const std::string& kind, const Json& value, const Json& sequence,
              const ReplayControl& control) const override;
  Json _extras(const ReplaySession& session) const override;
};

}  // namespace vexlo::replay
