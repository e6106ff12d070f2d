#pragma once
// The recorded-observation broker replay: a warm-up seed of closed bars and the
// provenance of a recording, then trade prints delivered one at a time. Each
// print is folded into the bar it falls in, so the history is always causal:
// the seed, then bars built only from prints received so far, the last one
// possibly still forming. Every print re-runs the whole backtest, orders decided
// at one print filling at a later one.
//
//   OxleRecordedBrokerReplay session(strategy, cfg, 60000, seed, provenance);
//   Json receipt = session.push(print, 0);
//
// recorded_steps is also the step source the backtest driver walks in a
// recorded run (RecordedStepsFactory), so the session and the driver see the
// very same bars.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backtest/oxle/captures.h"
#include "replay/broker_replay.h"

namespace vexlo::replay {

inline constexpr std::string_view RECORDED_PROFILE = "oxle-recorded-observation-broker-1";
inline constexpr std::int64_t MAX_OBSERVATIONS = 20000;
inline constexpr std::int64_t MAX_RECORDED_PREFIX_WORK = 2000000;

// The steps of a seed and its observations, validated as they are taken: the
// seed with the first request, each observation when its step is reached.
// With `snapshots` false the steps carry no bar-list copy (bars stays null),
// for callers that only need the walk's checks and lengths.
class RecordedSteps final : public backtest::oxle_driver::RecordedStepSource {
 public:
  // Borrows `seed` and `observations`, which must outlive the walk.
  RecordedSteps(const Json& seed, const Json& observations, std::int64_t interval_ms, bool snapshots = true);
  // Owns them.
  RecordedSteps(Json&& seed, Json&& observations, std::int64_t interval_ms, bool snapshots = true);
  RecordedSteps(const RecordedSteps&) = delete;
  RecordedSteps& operator=(const RecordedSteps&) = delete;
  std::optional<backtest::oxle_driver::RecordedStep> next() override;
  // The length of the bar list after the last step taken.
  std::size_t bar_count() const noexcept { return bars_.size(); }
  const Json& bars() const noexcept { return bars_; }

 private:
  void start();
  Json owned_seed_;
  Json owned_observations_;
  const Json& seed_;
  const Json& observations_;
  std::int64_t interval_ms_;
  bool snapshots_;
  bool started_ = false;
  std::size_t next_ = 0;
  Json bars_ = Json::array();
  std::set<std::string> ids_;
  std::int64_t previous_time_ = -1;
  std::int64_t previous_observed_ = -1;
};

std::unique_ptr<RecordedSteps> recorded_steps(Json seed, Json observations, std::int64_t interval_ms);

// The driver's step factory over recorded_steps.
class RecordedStepsFactory final : public backtest::oxle_driver::RecordedStepFactory {
 public:
  std::unique_ptr<backtest::oxle_driver::RecordedStepSource> steps(
      const backtest::oxle_driver::RecordedRun& recorded) const override;
};

// Walks the steps without snapshots and refuses once the summed bar-list
// lengths pass MAX_RECORDED_PREFIX_WORK; returns that sum.
std::int64_t recorded_prefix_work(const Json& seed, const Json& observations, std::int64_t interval_ms);

struct RecordedBrokerOptions {
  ContextMerger merge_context_refs{};
  BrokerBacktest backtest{};
};

class OxleRecordedBrokerReplay final : public ReplaySession {
 public:
  OxleRecordedBrokerReplay(const Json& strategy, const backtest::BacktestConfig& cfg, const Json& timeframe_ms,
                           const Json& seed, const Json& provenance, const RecordedBrokerOptions& options = {});
  ~OxleRecordedBrokerReplay() override;
  OxleRecordedBrokerReplay(OxleRecordedBrokerReplay&&) noexcept;
  OxleRecordedBrokerReplay& operator=(OxleRecordedBrokerReplay&&) noexcept;

  Json push(const Json& observation, const Json& sequence, const ReplayControl& control = {});
  Json finish(const Json& sequence, const ReplayControl& control = {});
  Json checkpoint() const override;
  static OxleRecordedBrokerReplay restore(const Json& checkpoint, const BrokerRestoreOptions& options = {});

  std::int64_t sequence() const noexcept override;
  const backtest::BacktestConfig& config() const noexcept;
  const Json& strategy() const noexcept;
  const Json& seed() const noexcept;
  const Json& provenance() const noexcept;
  const Json& observations() const noexcept;
  const Json& trace() const noexcept;
  bool finished() const noexcept;
  const Json& last_receipt() const noexcept;

 private:
  struct State;
  explicit OxleRecordedBrokerReplay(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace vexlo::replay
