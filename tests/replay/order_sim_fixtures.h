#pragma once
// A session under test with the sequence kept for it, and the checks that a
// refused event leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "oxle/core/errors.h"
#include "replay/order_sim/order_events.h"

namespace order_sim_test {

using vexlo::Json;
using vexlo::replay::order_sim::OxleOrderEvents;

inline Json js(std::string_view text) { return vexlo::replay::order_sim::parse_order_json(text); }

// The configuration the tests start from; `changes` (JSON text) overrides keys,
// and a key set to the text "<absent>" is removed.
inline Json config(std::string_view changes = "{}") {
  Json c = js(R"({"profile":"oxle-order-events-1","positionMode":"hedged-legs",
    "instrument":{"exchange":"x","symbol":"BTC/USDT","market":"spot","baseUnit":"BTC","quoteUnit":"USDT","pointValue":"1"},
    "quantityStep":"0.1","minimumQuantity":"0.1","initialCapital":"10000","commissionPct":"0","maintenanceMarginPct":"0"})");
  const Json more = js(changes);
  for (auto it = more.begin(); it != more.end(); ++it) {
    if (it.value() == Json("<absent>")) {
      c.erase(it.key());
    } else {
      c[it.key()] = it.value();
    }
  }
  return c;
}

template <class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const vexlo::oxle::OxleError& e) {
    return e.message();
  }
  return "<no error>";
}

// An exact form {"numerator", "denominator"} as "numerator/denominator".
inline std::string ratio(const Json& exact) {
  return exact["numerator"].get<std::string>() + "/" + exact["denominator"].get<std::string>();
}

struct Sim {
  OxleOrderEvents s;
  std::int64_t time = 0;

  explicit Sim(const Json& c = config(), const vexlo::replay::order_sim::OrderSimBounds& bounds = {}) : s(c, bounds) {}

  std::int64_t next_sequence() const { return s.sequence() + 1; }

  // Pushes `text` at the next sequence; "time" defaults to the clock here.
  Json push(std::string_view text) {
    Json e = js(text);
    if (!e.contains("time")) e["time"] = time;
    return s.push(e, next_sequence());
  }

  // The refusal of `text` at the next sequence, checking that it changed nothing.
  std::string refused(std::string_view text) {
    const std::string before = vexlo::replay::order_sim::_digest(s.checkpoint());
    const std::size_t trace = s.trace().size();
    const std::size_t bytes = s.receipt_bytes();
    std::string message = refusal([&] { push(text); });
    EXPECT_EQ(vexlo::replay::order_sim::_digest(s.checkpoint()), before) << message;
    EXPECT_EQ(s.trace().size(), trace);
    EXPECT_EQ(s.receipt_bytes(), bytes);
    return message;
  }

  // Common events; prices and quantities as decimal texts.
  Json entry(std::string_view id, std::string_view side, std::string_view qty, std::string_view more = "") {
    return push(std::string(R"({"kind":"submit","id":")") + std::string(id) + R"(","action":"entry","side":")" +
                std::string(side) + R"(","quantity":")" + std::string(qty) +
                R"(","revision":1,"orderType":"market")" + std::string(more) + "}");
  }
  Json exit(std::string_view id, std::string_view leg, std::string_view side, std::string_view qty,
            std::string_view more = "") {
    return push(std::string(R"({"kind":"submit","id":")") + std::string(id) + R"(","action":"exit","side":")" +
                std::string(side) + R"(","targetLegId":")" + std::string(leg) + R"(","quantity":")" +
                std::string(qty) + R"(","revision":1,"orderType":"market")" + std::string(more) + "}");
  }
  Json observe(std::string_view id, std::string_view price) {
    return push(std::string(R"({"kind":"observation","id":")") + std::string(id) + R"(","price":")" +
                std::string(price) + R"("})");
  }
  Json execute(std::string_view id, std::string_view order, std::string_view qty, std::string_view price,
               std::int64_t revision = 1) {
    return push(std::string(R"({"kind":"execution","id":")") + std::string(id) + R"(","orderId":")" +
                std::string(order) + R"(","quantity":")" + std::string(qty) + R"(","price":")" + std::string(price) +
                R"(","revision":)" + std::to_string(revision) + "}");
  }
  // An entry filled at `price`: submitted, observed, executed.
  void hold(std::string_view id, std::string_view side, std::string_view qty, std::string_view price) {
    entry(id, side, qty);
    observe(std::string("o-") + std::string(id), price);
    execute(std::string("x-") + std::string(id), id, qty, price);
  }

  const vexlo::replay::order_sim::Order& order(std::string_view id) const { return *s.order(id); }
  // The exact account field as "numerator/denominator".
  std::string account(std::string_view key) const {
    return ratio(s._account().exact()[std::string(key)]);
  }
};

// The kinds of the trace entries a receipt carries.
inline std::string kinds(const Json& receipt) {
  std::string out;
  for (const Json& e : receipt["events"]) {
    if (!out.empty()) out += ",";
    out += e["values"]["kind"].get<std::string>();
  }
  return out;
}

}  // namespace order_sim_test
