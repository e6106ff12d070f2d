#pragma once
// Test support for the position book: run configurations for both number types,
// a leg builder standing in for the entry commit, and a driver fake that records
// audit records with the account as it stood at each call.
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backtest/book/book.h"
#include "backtest/book/position.h"
#include "backtest/book/run_cells.h"
#include "backtest/book/valuation.h"
#include "common/errors.h"
#include "common/exact.h"
#include "fixtures.h"
#include "oxle/eval/program/output_records.h"
#include "oxle/syntax/program.h"

namespace vexlo::backtest::book::testing {

using RunTypes = ::testing::Types<double, Exact>;

// A configuration for a run in N: the base fields with the overrides, and the
// exact profile when N is Exact (tolerance 0 there, 1e-12 in a plain double run).
template <RunNumber N>
BacktestConfig run_config(Json overrides = Json::object()) {
  if constexpr (std::same_as<N, Exact>) overrides["arithmetic_profile"] = "decimal-origin-rational-1";
  return backtest::testing::config_with(overrides);
}

// An exact value from its decimal text, so that tests state amounts as written.
template <RunNumber N>
N num(double value) {
  return number<N>(value);
}

// Exact runs must hit the decimal amount exactly; double runs its nearest value
// up to the rounding of a few operations.
template <RunNumber N>
void expect_amount(const N& actual, double expected, const char* what = "") {
  if constexpr (std::same_as<N, Exact>) {
    EXPECT_TRUE(actual == Exact(expected)) << what << ": " << actual.display() << " != " << expected;
  } else {
    EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::abs(expected))) << what;
  }
}

template <RunNumber N>
void expect_amount(const std::optional<N>& actual, double expected, const char* what = "") {
  ASSERT_TRUE(actual.has_value()) << what;
  expect_amount(*actual, expected, what);
}

struct LegSpec {
  double qty = 1.0;
  double price = 100.0;
  double fee = 0.0;
  std::int64_t index = 0;
  std::int64_t time = 0;
  std::optional<std::string> tag{};
  std::optional<double> stop{};
  std::optional<double> take{};
  std::optional<double> risk{};  // initial risk per unit
};

template <RunNumber N>
OpenLeg<N> open_leg(const LegSpec& s) {
  OpenLeg<N> leg;
  leg.qty = num<N>(s.qty);
  leg.entry_time = s.time;
  leg.entry_price = num<N>(s.price);
  leg.entry_notional = num<N>(s.qty) * num<N>(s.price);
  leg.entry_fee = num<N>(s.fee);
  leg.entry_index = s.index;
  leg.has_tag = true;
  leg.tag = s.tag;
  leg.remaining_qty = num<N>(s.qty);
  leg.remaining_entry_fee = num<N>(s.fee);
  if (s.stop) leg.stoploss = leg.initial_stop = num<N>(*s.stop);
  if (s.take) leg.takeprofit = num<N>(*s.take);
  if (s.risk) leg.initial_risk_abs = num<N>(*s.risk);
  return leg;
}

// Appends both copies of an entry leg as the entry commit does, and derives the
// record's summary.
template <RunNumber N>
OpenLeg<N>& add_leg(Position<N>& pos, const LegSpec& s, double eps) {
  if (pos.qty == N{}) {
    pos.entry_time = s.time;
    pos.entry_index = s.index;
  }
  OpenLeg<N> leg = open_leg<N>(s);
  pos.entry_legs.push_back(static_cast<const EntryLeg<N>&>(leg));
  pos.active_legs.push_back(leg);
  pos.entries += 1;
  pos.entry_notional = pos.entry_notional + leg.entry_notional;
  pos.entry_fee = pos.entry_fee + leg.entry_fee;
  _recalc_position_qty(pos, eps);
  return pos.active_legs.back();
}

// One audit record as the fake received it, amounts as display doubles, with
// its sequence number and the account at the time of the call.
struct Audit {
  std::string kind;
  std::int64_t bar_index = 0;
  double mark = 0.0;
  Json details;  // ordered keys as given
  double cash = 0.0;
  double total_fees = 0.0;
  double equity = 0.0;
  std::int64_t sequence = 0;
};

// One attempt as the strategy diagnostics counted it.
struct EntryCount {
  std::string status;
  std::string reason;
  bool operator==(const EntryCount&) const = default;
};

template <RunNumber N>
class FakeDriver final : public RunDriver<N> {
 public:
  explicit FakeDriver(const RunCells<N>& cells) : cells_(cells) {}

  // What the expressions evaluate to.
  std::optional<std::string> zone;                // reset_tz_expr
  std::optional<N> loss_value;                    // the daily loss limit's expression
  std::optional<std::int64_t> trade_limit;        // daily_trade_limit_expr
  DayBucket bucket{2024, 1, 1};                   // the day every time falls in
  std::function<DayBucket(std::int64_t)> bucket_at;  // when set, the day of a time instead
  // Values of particular expressions (stop, take, count and budget expressions),
  // by node identity; a listed node with no value reads as missing.
  std::map<const oxle::ExprNode*, std::optional<double>> values;
  std::vector<std::string> zones_asked;
  std::vector<Audit> audits;  // delivered to the run's audit callback
  bool has_callback = true;   // without one, records are dropped at emission
  std::vector<EntryCount> entries;

  // The audit numbering and the evaluation context's runtime state and cache.
  std::int64_t sequence = 0;
  std::optional<std::int64_t> last_fill_seen;
  std::optional<std::int64_t> observation_time;  // the live observation's time, when one is current
  std::int64_t runtime_index = -1;
  Json runtime_state = Json::object();
  Json cache = Json::object();
  // Thrown by the next record_entry (after the attempt's outcome), when set.
  std::optional<std::string> entry_failure;

  oxle::ExprPtr expr(std::optional<double> value) {
    oxle::ExprPtr node = oxle::make_expr(oxle::ExprNumber{value.value_or(0.0)});
    values[node.get()] = value;
    return node;
  }

  std::optional<N> eval_stop_expr(const oxle::ExprPtr& expr, std::int64_t) override {
    if (!expr) return std::nullopt;
    const auto it = values.find(expr.get());
    if (it == values.end() || !it->second) return std::nullopt;
    return number<N>(*it->second);
  }
  std::optional<std::int64_t> eval_int_expr(const oxle::ExprPtr& expr, std::int64_t) override {
    if (!expr) return std::nullopt;
    if (const auto it = values.find(expr.get()); it != values.end()) {
      if (!it->second || !std::isfinite(*it->second)) return std::nullopt;
      return static_cast<std::int64_t>(*it->second);
    }
    return trade_limit;
  }
  std::optional<std::string> eval_stringish(const oxle::ExprPtr& expr, std::int64_t,
                                            std::optional<std::string_view> fallback) override {
    if (!expr) return fallback ? std::optional<std::string>(std::string(*fallback)) : std::nullopt;
    return zone;
  }
  std::optional<N> eval_budget_spec(const oxle::OxleBudgetSpec* spec, std::int64_t, const N& equity) override {
    if (!spec) return std::nullopt;
    std::optional<N> raw = loss_value;
    if (const auto it = values.find(spec->expr.get()); it != values.end()) {
      raw = it->second ? std::optional<N>(number<N>(*it->second)) : std::nullopt;
    }
    return _budget_amount(std::optional<std::string_view>(spec->spec_type), raw, equity);
  }
  DayBucket day_bucket(std::int64_t time_ms, std::string_view name) override {
    zones_asked.emplace_back(name);
    return bucket_at ? bucket_at(time_ms) : bucket;
  }
  void emit_audit(std::string_view kind, std::int64_t bar_index, const N& mark_price,
                  std::span<const AuditDetail<N>> details) override {
    if (kind == "fill" && observation_time) last_fill_seen = observation_time;
    if (!has_callback) return;
    Audit a{std::string(kind), bar_index, to_double(mark_price), Json::object(), to_double(cells_.cash),
            to_double(cells_.total_fees), to_double(mark_to_market_equity(cells_, mark_price)), sequence++};
    for (const AuditDetail<N>& d : details) a.details[std::string(d.key)] = detail_json(d.value);
    (holding_ ? held : audits).push_back(std::move(a));
  }
  // Stands in for the metrics map: enough to tell one refresh from another.
  void refresh_runtime_state(std::int64_t bar_index, const N& ref_price) override {
    runtime_index = bar_index;
    runtime_state = Json{{"position_metrics",
                          {{"long", to_double(cells_.long_pos.qty)}, {"short", to_double(cells_.short_pos.qty)},
                           {"ref", to_double(ref_price)}}}};
    cache["bar" + std::to_string(bar_index)] = to_double(ref_price);
  }

  void record_entry(const oxle::OxleOrderEvent&, std::string_view status, std::string_view reason) override {
    entries.push_back({std::string(status), std::string(reason)});
    if (entry_failure) throw InvalidInputError(*std::exchange(entry_failure, std::nullopt));
  }
  AuditMark audit_mark() override { return {sequence, last_fill_seen}; }
  void restore_audit_mark(const AuditMark& mark) override {
    sequence = mark.sequence;
    last_fill_seen = mark.last_fill_seen;
  }
  struct Runtime final : RuntimeSnapshot {
    std::int64_t index;
    Json state;
    Runtime(std::int64_t i, Json s) : index(i), state(std::move(s)) {}
  };
  std::unique_ptr<RuntimeSnapshot> save_runtime() override {
    return std::make_unique<Runtime>(runtime_index, runtime_state);
  }
  void restore_runtime(std::unique_ptr<RuntimeSnapshot> snapshot) override {
    auto& saved = dynamic_cast<Runtime&>(*snapshot);
    runtime_index = saved.index;
    runtime_state = std::move(saved.state);
    cache = Json::object();
  }
  void hold_audits() override {
    holding_ = true;
    ++holds;
  }
  void adjust_held_audits(FunctionRef<void(HeldAudit<N>&)> adjust) override {
    for (Audit& a : held) {
      HeldAudit<N> h{a.kind, std::nullopt, std::nullopt, number<N>(a.cash), number<N>(a.equity),
                     number<N>(a.total_fees)};
      if (a.details.contains("quantity")) h.quantity = number<N>(a.details["quantity"].get<double>());
      if (a.details.contains("fee")) h.fee = number<N>(a.details["fee"].get<double>());
      adjust(h);
      if (h.fee) a.details["fee"] = to_double(*h.fee);
      a.cash = to_double(h.cash);
      a.equity = to_double(h.equity);
      a.total_fees = to_double(h.total_fees);
    }
  }
  void release_audits(bool deliver) override {
    holding_ = false;
    if (deliver) audits.insert(audits.end(), held.begin(), held.end());
    held.clear();
  }
  std::vector<Audit> held;
  int holds = 0;

 private:
  static Json detail_json(const AuditValue<N>& value) {
    struct Visit {
      Json operator()(std::monostate) const { return Json(); }
      Json operator()(bool b) const { return Json(b); }
      Json operator()(std::int64_t i) const { return Json(i); }
      Json operator()(const N& n) const { return Json(to_double(n)); }
      Json operator()(std::string_view s) const { return Json(std::string(s)); }
      Json operator()(const ExactNode* node) const { return exact::to_json(*node); }
    };
    return std::visit(Visit{}, value);
  }

  const RunCells<N>& cells_;
  bool holding_ = false;
};

// An entry order event on a side, sized by the configuration unless changed.
inline oxle::OxleOrderEvent enter_event(std::string side = "long") {
  oxle::OxleOrderEvent e;
  e.action = "enter";
  e.side = std::move(side);
  e.order_type = "market";
  e.rule_id = 4;
  return e;
}

// One run's cells, driver and book.
template <RunNumber N>
struct BookRun {
  explicit BookRun(BacktestConfig cfg) : cells(std::move(cfg)), driver(cells), book(cells, driver) {}
  RunCells<N> cells;
  FakeDriver<N> driver;
  Book<N> book;
};

}  // namespace vexlo::backtest::book::testing
