/*
 * Drives an order-script session through closed bars and client events, for tests that care about
 * the resulting orders and not about event bookkeeping. The strategy and configuration builders
 * feed the Script wrapper, which supplies the next sequence to each push and keeps the time of the
 * last bar as the default for client events. A test normally sends a bar first, then an
 * observation, then an execution of the order the bar created. The refusal helpers push an event
 * that must fail and compare the checkpoint digest and trace length on both sides.
 */
#pragma once
// An order-script session under test: closed bars by their close, the client
// events a test supplies, and the check that a refused event leaves nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "order_sim_fixtures.h"
#include "replay/order_script/order_script.h"
#include "replay/order_sim/order_validators.h"

namespace order_script_test {

using order_sim_test::js;
using order_sim_test::refusal;
using vexlo::Json;
using vexlo::replay::order_script::OxleOrderScript;

// One bar in milliseconds. strategy() writes the same value into timeframeMs, so the bars built
// here match the timeframe the script declares.
inline constexpr std::int64_t TF = 60000;

// A version-2 strategy whose bar section is `rules`.
inline Json strategy(std::string_view rules, std::string_view bindings, std::string_view more = "{}") {
  // `more` is parsed first and the three fixed keys are written over it, so it can add fields but
  // cannot replace code, timeframeMs or ruleBindings.
  Json s = js(more);
  s["code"] = "script(name='S', kind=strategy, version=2)\n" + std::string(rules);
  s["timeframeMs"] = TF;
  s["ruleBindings"] = js(bindings);
  return s;
}

inline Json sim_config() {
  return order_sim_test::config(R"({"quantityStep":"1","minimumQuantity":"1","initialCapital":"100000"})");
}

struct Script {
  OxleOrderScript s;
  // Index of the next bar. Only bar() advances it, so a refused bar can be built with this index
  // and the count stays right.
  std::int64_t bars = 0;
  std::int64_t time = 0;  // the latest decision time
  int ids = 0;
  std::int64_t origin = 0;  // open time of the first bar

  explicit Script(const Json& strategy, const Json& config = sim_config()) : s(config, strategy) {}

  std::int64_t next() const { return s.sequence() + 1; }
  // A negative low or high selects the default of one below or above the close. Index 1 at a close
  // of 101 opens at 60000 with high 102 and low 100.
  static Json bar_event(std::int64_t index, double close, double low = -1, double high = -1, std::int64_t origin = 0) {
    const std::int64_t open = origin + index * TF;
    Json candle{{"open", close},
                {"high", high < 0 ? close + 1 : high},
                {"low", low < 0 ? close - 1 : low},
                {"close", close},
                {"volume", 10},
                {"time", open}};
    // The event carries the closing time, one timeframe after the candle's own open time.
    return Json{{"kind", "bar"}, {"time", open + TF}, {"candle", candle}};
  }
  Json bar(double close, double low = -1, double high = -1) {
    Json e = bar_event(bars, close, low, high, origin);
    // If the push throws, neither `time` nor `bars` below has moved.
    Json r = s.push(e, Json(next()));
    time = e["time"].get<std::int64_t>();
    ++bars;
    return r;
  }
  Json event(const std::string& text) {
    Json e = js(text);
    // Explicit fields win; a cancel, for example, passes the order's own id.
    if (!e.contains("time")) e["time"] = time;
    if (!e.contains("id")) e["id"] = "c" + std::to_string(++ids);
    return s.push(e, Json(next()));
  }
  Json observe(const char* price) { return event(std::string(R"({"kind":"observation","price":")") + price + "\"}"); }
  Json execute(const std::string& order, const char* quantity, const char* price, std::int64_t revision = 1) {
    return event(R"({"kind":"execution","orderId":")" + order + R"(","quantity":")" + quantity + R"(","price":")" +
                 price + R"(","revision":)" + std::to_string(revision) + "}");
  }
  // The refusal of `e` at the next sequence, checking it changed nothing.
  std::string refused(const Json& e) {
    // The digest covers the session state in the checkpoint; the trace length is compared
    // separately.
    const std::string before = vexlo::replay::order_sim::_digest(s.checkpoint());
    const std::size_t trace = s.engine().trace().size();
    std::string message = refusal([&] { s.push(e, Json(next())); });
    EXPECT_EQ(vexlo::replay::order_sim::_digest(s.checkpoint()), before) << message;
    EXPECT_EQ(s.engine().trace().size(), trace) << message;
    return message;
  }
  std::string refused_text(const std::string& text) {
    Json e = js(text);
    if (!e.contains("time")) e["time"] = time;
    // Uses the next free id without claiming it, so the following accepted event gets that same
    // id.
    if (!e.contains("id")) e["id"] = "c" + std::to_string(ids + 1);
    return refused(e);
  }

  const vexlo::replay::order_sim::Order* order(std::string_view id) const { return s.engine().order(id); }
  Json snap() const { return s.snapshot(); }
};

}  // namespace order_script_test
