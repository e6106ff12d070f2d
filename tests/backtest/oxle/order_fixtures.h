#pragma once
// Inputs of the order-side tests: candles from plain price lists, hand-made
// order events, and an audit recorder.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "oxle/eval/program/output_records.h"
#include "oxle_fixtures.h"

namespace vexlo::backtest::oxle_driver::testing {

inline constexpr std::int64_t HOUR_MS = 3'600'000;

// One bar per close an hour apart, each one point either side of its close.
inline Json closes(std::initializer_list<double> values) {
  Json rows = Json::array();
  std::int64_t i = 0;
  for (const double c : values) {
    rows.push_back(Json{{"time", HOUR_MS * i++}, {"open", c}, {"high", c + 1}, {"low", c - 1}, {"close", c},
                        {"volume", 10.0}});
  }
  return rows;
}

// One bar per (open, high, low, close).
inline Json ohlc(std::initializer_list<std::array<double, 4>> values) {
  Json rows = Json::array();
  std::int64_t i = 0;
  for (const auto& [o, h, l, c] : values) {
    rows.push_back(Json{{"time", HOUR_MS * i++}, {"open", o}, {"high", h}, {"low", l}, {"close", c},
                        {"volume", 10.0}});
  }
  return rows;
}

struct EventSpec {
  std::int64_t rule_id = 0;
  std::string action = "enter";
  std::string side = "long";
  std::optional<std::string> order_type{};
  std::optional<double> price{};
  std::optional<std::int64_t> expire_after{};
  std::optional<std::string> target{};
  std::optional<std::string> size_type{};
  std::optional<double> size{};
  std::optional<double> stoploss{};
  std::optional<double> takeprofit{};
};

inline oxle::OxleOrderEvent order_event(const EventSpec& s, std::int64_t index = 0) {
  oxle::OxleOrderEvent e;
  e.index = index;
  e.rule_id = s.rule_id;
  e.action = s.action;
  e.side = s.side;
  e.order_type = s.order_type;
  e.price_value = s.price;
  e.expire_after = s.expire_after;
  e.target_value = s.target;
  e.size_type = s.size_type;
  e.size_value = s.size;
  e.stoploss = s.stoploss;
  e.takeprofit = s.takeprofit;
  return e;
}

// Opens a run whose audit records land in `records`.
template <RunNumber N = double>
std::unique_ptr<OxleRun<N>> audited_run(const Json& rows, const BacktestConfig& cfg, const Json& strategy,
                                        std::vector<Json>& records) {
  OxleBacktestArgs args{.cfg = cfg, .strategy = strategy};
  args.audit = [&records](const Json& record) { records.push_back(record); };
  return open_oxle_run<N>(rows, args);
}

inline std::vector<Json> of_kind(const std::vector<Json>& records, std::string_view kind) {
  std::vector<Json> out;
  for (const Json& r : records) {
    if (r["kind"] == kind) out.push_back(r);
  }
  return out;
}

}  // namespace vexlo::backtest::oxle_driver::testing
