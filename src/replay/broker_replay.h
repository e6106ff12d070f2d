#pragma once
// Broker replays: a strategy run through the local backtest broker as a client
// delivers history, one closed bar at a time (OxleBrokerReplay) or one recorded
// trade print at a time (OxleRecordedBrokerReplay, broker_recorded.h). No
// exchange is contacted; every fill is simulated by the backtest driver.
//
//   OxleBrokerReplay session(strategy, cfg, 60000);
//   Json receipt = session.push(bar, 0);        // "awaiting-two-bars"
//   receipt = session.push(next_bar, 1);        // "ready", with a result
//   Json saved = session.checkpoint();
//   OxleBrokerReplay again = OxleBrokerReplay::restore(saved);
//
// A session keeps no simulated account between calls: every event re-runs the
// whole backtest over the accepted history and is accepted only when every
// earlier trace event comes out again unchanged and in the same order. A
// refused or failed call leaves the session as it was. Receipts and
// checkpoints are deep copies; every digest is `digest` (canonical ASCII JSON).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backtest/config.h"
#include "backtest/oxle/run_frame.h"
#include "backtest/oxle/run_result.h"
#include "common/json.h"
#include "replay/replay_session.h"

namespace vexlo::replay {

inline constexpr std::string_view BROKER_PROFILE = "oxle-broker-closed-replay-1";
inline constexpr std::int64_t MAX_BROKER_BARS = 100000;
inline constexpr std::int64_t MIN_BROKER_TIMEFRAME_MS = 60000;

// Inline contexts (a map) merged with saved snapshot references into one map of
// contexts; its errors pass through.
using ContextMerger = std::function<Json(const Json& inline_contexts, const Json& references)>;
// The backtest the sessions run; run_oxle_backtest unless a caller replaces it.
using BrokerBacktest = std::function<backtest::oxle_driver::OxleBacktestOutcome(
    const Json& candles, const backtest::oxle_driver::OxleBacktestArgs& args,
    const backtest::oxle_driver::OxleRunServices& services)>;

// The configuration rules of a broker replay, over the field map of a
// configuration (config_dict form): nothing is converted, so a text or a
// Boolean is never a number. Returns the map, or OxleError.
const Json& validate_broker_config(const Json& fields);
const backtest::BacktestConfig& validate_broker_config(const backtest::BacktestConfig& cfg);

// The bar as the broker keeps it: time (integer), open, high, low, close,
// volume, final true; every other key dropped. OxleError for anything else.
Json closed_row(const Json& bar, std::int64_t interval_ms);

struct BrokerReplayOptions {
  Json max_bars = MAX_BROKER_BARS;
  // Resolves "streamContextRefs"; without it a strategy with references is refused.
  ContextMerger merge_context_refs{};
  BrokerBacktest backtest{};
};

// What a restore may be given besides the checkpoint.
struct BrokerRestoreOptions {
  ReplayControl control{};
  BrokerBacktest backtest{};
};

class OxleBrokerReplay final : public ReplaySession {
 public:
  OxleBrokerReplay(const Json& strategy, const backtest::BacktestConfig& cfg, const Json& timeframe_ms,
                   const BrokerReplayOptions& options = {});
  ~OxleBrokerReplay() override;
  OxleBrokerReplay(OxleBrokerReplay&&) noexcept;
  OxleBrokerReplay& operator=(OxleBrokerReplay&&) noexcept;

  Json push(const Json& bar, const Json& sequence, const ReplayControl& control = {});
  Json finish(const Json& sequence, const ReplayControl& control = {});
  // {payload, sha256}; the session is unchanged.
  Json checkpoint() const override;
  // Rebuilds the session by re-running its history and proves it by the digests.
  static OxleBrokerReplay restore(const Json& checkpoint, const BrokerRestoreOptions& options = {});

  std::int64_t sequence() const noexcept override;
  const backtest::BacktestConfig& config() const noexcept;
  const Json& strategy() const noexcept;  // the merged strategy map
  const Json& engine() const noexcept;    // the engine identity record
  std::int64_t timeframe_ms() const noexcept;
  const Json& rows() const noexcept;   // the accepted closed bars
  const Json& trace() const noexcept;  // without "checkpoint" events
  bool finished() const noexcept;
  const Json& last_receipt() const noexcept;  // null before the first event

 private:
  struct State;
  explicit OxleBrokerReplay(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

namespace broker_detail {

// One evaluation of a bar list: the result (null without a run), the strategy
// metadata, the trace records past the accepted ones (never a "checkpoint"
// event), their canonical texts joined by ",", and the digest of the whole
// new trace.
struct Evaluation {
  Json result;
  Json meta;
  Json added = Json::array();
  std::string text;
  std::string hash;
};

// The digest of an empty trace.
const std::string& empty_trace_hash();

// Runs the backtest over `rows` (fewer than two: no run) and applies the trace
// prefix rule against `accepted`, refusing with `changed` when it fails. The
// records of the proven prefix are compared as they arrive and not kept again,
// and the prefix keeps its canonical text, `accepted_text`, so only the new
// records are written out for the digest.
Evaluation evaluate(const BrokerBacktest& backtest, const Json& rows, const backtest::BacktestConfig& cfg,
                    const Json& strategy, bool finalize, std::optional<backtest::oxle_driver::RecordedRun> recorded,
                    const backtest::oxle_driver::OxleRunServices& services, const ReplayControl& control,
                    const Json& accepted, const std::string& accepted_text, std::string_view changed);

// Appends an accepted evaluation's records and text to a trace.
void extend(Json& trace, std::string& text, Evaluation& e);

// What a broker session has accepted so far, and the two steps every push
// and finish end with.
struct AcceptedTrace {
  Json trace = Json::array();
  std::string trace_text;
  std::string trace_hash = empty_trace_hash();
  std::int64_t sequence = -1;
  Json last_event;
  Json last_receipt;

  // The receipt of an evaluation under `profile`; takes the result and
  // metadata out of `e`.
  static Json receipt(std::string_view profile, std::int64_t seq, std::string_view status, Evaluation& e);
  void accept(Evaluation& e, std::int64_t seq, Json event, const Json& receipt);
};

// Equality of two JSON values with object keys in any order (stored documents
// come back with their keys sorted); an integer never equals a fractional
// number, so equal values have equal canonical texts.
bool same(const Json& a, const Json& b);

// A whole number of a JSON value (never a Boolean), when it is one.
std::optional<std::int64_t> whole(const Json& value);

// The reference state of a receipt's result, or null when it has none.
Json receipt_reference_state(const Json& receipt);
// {payload, sha256} of a session's checkpoint payload, with the reference
// state of its last receipt's result when there is one.
Json sealed_checkpoint(Json payload, const Json& last_receipt);

// The refusals of one checkpoint family, each an OxleError.
struct CheckpointWords {
  std::string_view checksum;   // the payload does not have its digest
  std::string_view schema;     // another schema or profile, or no finished flag
  std::string_view engine;     // sealed under another engine
  std::string_view reference;  // the rebuilt reference state is not the sealed one
};
// The payload of a sealed checkpoint of `profile` once its digest, schema and
// engine pass; a missing member throws std::out_of_range.
Json opened_checkpoint(const Json& checkpoint, std::string_view profile, const CheckpointWords& words);
// Refuses unless the rebuilt session's last receipt has the payload's reference state.
void check_reference_state(const Json& payload, const Json& last_receipt, const CheckpointWords& words);

}  // namespace broker_detail

}  // namespace vexlo::replay
