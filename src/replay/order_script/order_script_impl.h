#pragma once
// The state of an order-script session, shared by its session protocol
// (order_script.cpp) and its order management (order_management.cpp). Not for
// other callers.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "oxle/core/value.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/syntax/program.h"
#include "replay/order_script/order_policy.h"
#include "replay/order_script/order_script.h"
#include "replay/order_sim/order_events.h"

namespace vexlo::replay::order_script {

// What order management changes during one client event; a refused event
// puts the copy taken before it back.
struct OrderBook {
  std::vector<bool> previous;                  // rule condition at the previous decision bar
  std::map<std::size_t, std::string> current;  // rule -> latest newly submitted order
  std::map<std::size_t, std::vector<std::string>> rule_orders;
  std::map<std::size_t, std::int64_t> ordinals;
  Json order_meta = Json::object();   // entry order id -> {stoploss, takeprofit, tag, sourceValues}
  Json protections = Json::object();  // leg id -> {stoploss, takeprofit}, insertion order
  std::map<std::string, std::map<std::string, std::string>> protection_children;  // leg -> reason -> order
  std::map<std::string, std::set<std::string>> protection_suppressed;
  std::int64_t protection_serial = 0;
  std::vector<Json> policy_trace;
  std::optional<std::string> risk_timezone;
  Json risk_day = Json(nullptr);  // the latch's dayKey
  bool entry_halted = false;
  Json risk_values = Json(nullptr);
};

struct OxleOrderScript::Impl {
  Json spec;
  oxle::OxleProgram program;
  oxle::OxleProgram plain_program;  // the program evaluated before the per-bar passes
  std::string source_sha;
  bool reference_profile = false;
  bool scalar_account_keeps = false;
  std::int64_t timeframe = 0;
  std::unique_ptr<order_sim::OxleOrderEvents> engine;
  Json bindings;
  oxle::Value inputs_value;
  oxle::Value stream_candles;
  std::set<std::string> runtime_names;
  std::vector<oxle::OxleAssignment> runtime_derives;

  std::vector<Json> bars;
  std::vector<oxle::Value> states;
  std::vector<Json> signal_trace;
  std::vector<Json> alert_trace;
  std::vector<Json> history;
  std::vector<Json> receipts;
  std::int64_t sequence = -1;
  std::size_t retained_bytes = 0;
  Json identity;
  OrderBook book;

  // The control of the push under way.
  const ReplayControl* control = nullptr;

  // --- session protocol (order_script.cpp) ---
  void bar(const Json& event);
  std::unique_ptr<oxle::EvalContext> context();
  Json values(std::size_t rule, std::int64_t index, oxle::EvalContext& ctx) const;
  Json snapshot() const;
  Json binding(std::size_t rule) const { return bindings[std::to_string(rule)]; }

  // --- order management (order_management.cpp) ---
  void submit_rule(std::size_t position, std::int64_t index, oxle::EvalContext& ctx, std::int64_t time,
                   const Json& rule_values);
  void command(const Json& event);
  Json raw(const Json& event);
  void sync_protection(std::int64_t time, const std::map<std::string, std::set<std::string>>& rearm = {});
  Json active_protection(const std::string& leg_id, const std::string& reason) const;
  void risk_at(std::int64_t index, oxle::EvalContext& ctx, std::int64_t time);
  Decision risk_gate(const Decision& admission, const Rational& equity, const std::vector<PolicyLeg>& legs,
                     const std::string& side, const Json& price, std::int64_t time);
  oxle::Value metrics(std::int64_t index) const;
  InstrumentPolicy policy() const;
  std::vector<PolicyLeg> policy_legs(bool with_stops) const;
  Rational equity_at(const Rational& price) const;
  Json managed_protection() const;
};

}  // namespace vexlo::replay::order_script
