#pragma once
// The durable broker replay store: closed-bar and recorded-observation broker
// sessions in their own store root (oxle-replay-broker), on the shared replay
// store machinery (lease, revisions, idempotent receipts, retained checkpoints,
// recovery).
//
//   OxleBrokerReplayStore store(state_dir / "oxle-replay-broker");
//   store.create_broker(session_id, op0, strategy, cfg_fields, 60000);
//   store.push(session_id, 0, op1, bar, 0);
//   store.finish(session_id, 1, op2, 1);
//
// Only the two session classes of a fixed allowlist are stored. A stored
// document names its adapter, never code, and is rebuilt by that adapter's own
// checkpoint restore, which re-runs the backtest over the stored history.
#include <array>
#include <filesystem>
#include <string_view>

#include "backtest/config.h"
#include "replay/broker_replay.h"
#include "replay/replay_store.h"

namespace vexlo::replay {

inline constexpr std::string_view CLOSED_BAR_ADAPTER = "closed_bar";
inline constexpr std::string_view RECORDED_ADAPTER = "recorded_observations";
inline constexpr std::array<std::string_view, 2> BROKER_ADAPTERS = {CLOSED_BAR_ADAPTER, RECORDED_ADAPTER};

struct BrokerCreateOptions {
  Json profile = std::string(CLOSED_BAR_ADAPTER);
  Json max_bars = MAX_BROKER_BARS;
  Json seed = nullptr;
  Json provenance = nullptr;
  ReplayControl control{};
  CancelProbe cancelled{};
};

class OxleBrokerReplayStore : public OxleReplayStore {
 public:
  // `backtest` replaces the backtest the sessions run (tests count runs with it).
  explicit OxleBrokerReplayStore(const std::filesystem::path& root, BrokerBacktest backtest = {});

  // Always refused: a broker session needs its simulation profile.
  Json create(const Json& session_id, const Json& operation_id, const Json& request, const ReplayControl& control = {},
              const CancelProbe& cancelled = {}) override;
  // `cfg` is a map of BacktestConfig field names. The receipt of revision 0.
  Json create_broker(const Json& session_id, const Json& operation_id, const Json& strategy, const Json& cfg,
                     const Json& timeframe_ms, const BrokerCreateOptions& options = {});
  Json create_broker(const Json& session_id, const Json& operation_id, const Json& strategy,
                     const backtest::BacktestConfig& cfg, const Json& timeframe_ms,
                     const BrokerCreateOptions& options = {});
  Json finish(const Json& session_id, const Json& expected_revision, const Json& operation_id, const Json& sequence,
              const ReplayControl& control = {}, const CancelProbe& cancelled = {});

  // The restore of a backup, every broker session of it decoded first.
  static Json restore_database(const std::filesystem::path& root, const Json& backup_id, const Json& sha256);

 protected:
  std::string _document(const ReplaySession& session) const override;
  DecodedSession _decode(const StoredRow& row, const ReplayControl& control) const override;
  Json _result(const ReplaySession& session) const override;
  void _apply(ReplaySession& session, const std::string& kind, const Json& value, const Json& sequence,
              const ReplayControl& control) const override;
  Json _extras(const ReplaySession& session) const override;

 private:
  Json create_checked(const Json& session_id, const Json& operation_id, const Json& strategy,
                      const backtest::BacktestConfig& cfg, const Json& timeframe_ms, const BrokerCreateOptions& options,
                      const std::string& sid, const std::string& oid, const ReplayControl& check);
  BrokerBacktest backtest_;
};

}  // namespace vexlo::replay
