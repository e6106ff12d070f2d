#pragma once
// An order-script session: a version-2 Oxle strategy run closed bar by closed
// bar against a supplied-execution order simulator it owns. The client pushes
// closed candles and the events only it can know (observations, executions,
// rejections, funding, cancels, replaces, finish); at every closed bar the
// script is evaluated causally against the account state recorded before that
// bar's decisions, rising edges of its trade and protect rules become orders
// through the admission policy and the global risk gate, and every held leg's
// managed stop-loss and take-profit orders follow the leg.
//
//   OxleOrderScript session(config, {{"code", code}, {"timeframeMs", 60000}, {"ruleBindings", ...}});
//   Json receipt = session.push(bar_event, 0);
//   OxleOrderScript again = OxleOrderScript::restore(session.checkpoint());
//
// The session never fills an order itself. Every refusal is an OxleError and
// leaves the session exactly as it was, simulator included.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "replay/order_sim/order_events.h"
#include "replay/replay_session.h"

namespace vexlo::replay::order_script {

inline constexpr std::string_view SCRIPT_PROFILE = "oxle-order-script-1";
inline constexpr std::size_t MAX_BARS = 1024;
inline constexpr std::size_t MAX_RECEIPT_BYTES = 16777216;
inline constexpr std::size_t MAX_BINDING_ID_CHARS = 100;

// The name-ordered map of the order-script sources to their SHA-256, fixed
// when the library is built; a checkpoint of another build is refused.
const Json& implementation_identity();

class OxleOrderScript final : public ReplaySession {
 public:
  OxleOrderScript(const Json& config, const Json& strategy);
  ~OxleOrderScript() override;
  OxleOrderScript(OxleOrderScript&&) noexcept;
  OxleOrderScript& operator=(OxleOrderScript&&) noexcept;
  OxleOrderScript(const OxleOrderScript&) = delete;
  OxleOrderScript& operator=(const OxleOrderScript&) = delete;

  // Applies one client event at `sequence` and returns a copy of its receipt;
  // an exact retry of an accepted sequence returns the stored receipt.
  Json push(const Json& event, const Json& sequence, const ReplayControl& control = {});
  Json snapshot() const;
  Json checkpoint() const override;
  static OxleOrderScript restore(const Json& checkpoint, const ReplayControl& control = {});

  std::int64_t sequence() const noexcept override;
  const order_sim::OxleOrderEvents& engine() const noexcept;
  const std::vector<Json>& signal_trace() const noexcept;
  const std::vector<Json>& history() const noexcept;
  // The position metrics recorded when bar `bar` arrived, as JSON.
  Json recorded_state(std::size_t bar) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexlo::replay::order_script
