// Order management of an order-script session: triggered rules become
// simulator orders through admission and the risk gate, supplied events get
// their two entry checks, managed protection follows every held leg, the daily
// risk latch is kept, and the position metrics of each bar are recorded.
#include <algorithm>
#include <cmath>
#include <utility>

#include "oxle/core/errors.h"
#include "oxle/eval/core/call_args.h"
#include "oxle/eval/core/expr_entry.h"
#include "oxle/eval/core/series_eval.h"
#include "replay/order_script/order_script_impl.h"
#include "replay/order_sim/order_validators.h"

namespace vexlo::replay::order_script {

namespace sim = order_sim;
using oxle::Value;
using oxle::ValueMap;

namespace {

[[noreturn]] void refuse(const std::string& message) { throw oxle::OxleError(message); }

// Multiplying a price difference by this makes a gain positive on both sides. Any text other than
// "short" counts as long.
int side_sign(std::string_view side) { return side == "short" ? -1 : 1; }

// A null value counts as absent and a record that is not an object has no keys, so callers may
// pass the null meta of an unknown order.
bool present(const Json& record, std::string_view key) {
  if (!record.is_object()) return false;
  const auto it = record.find(key);
  return it != record.end() && !it->is_null();
}

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The order matters in sync_protection: a leg's stop is handled, and takes its serial number,
// before its take-profit.
const char* const REASONS[] = {"sl", "tp"};

}  // namespace

InstrumentPolicy OxleOrderScript::Impl::policy() const {
  return InstrumentPolicy{engine->step(), engine->minimum(), engine->fee_rate(), engine->leverage()};
}

// With stops, a leg carries the price of its working stop order, not the wish in the book. A stop
// that is suppressed, ended or smaller than the leg leaves the field empty, so the risk gate sees
// that leg without a stop.
std::vector<PolicyLeg> OxleOrderScript::Impl::policy_legs(bool with_stops) const {
  std::vector<PolicyLeg> out;
  for (const sim::Leg& l : engine->legs()) {
    PolicyLeg p{l.id, l.side, l.quantity, l.tag, l.basis, std::nullopt};
    if (with_stops) {
      const Json stop = active_protection(l.id, "sl");
      if (stop.is_string()) p.stoploss = stop.get<std::string>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Cash plus the open profit of each leg at the given price. With cash 1000 and a short leg of 2 at
// basis 50, a price of 45 adds 2 * (45 - 50) * -1 = 10 and gives 1010.
Rational OxleOrderScript::Impl::equity_at(const Rational& price) const {
  Rational equity = engine->cash();
  for (const sim::Leg& l : engine->legs()) equity += l.quantity * (price - l.basis) * side_sign(l.side);
  return equity;
}

// Sends an event straight to the simulator, without the entry checks of command(). The sequence is
// read from the engine on each call, so one rule can send several events in a row.
Json OxleOrderScript::Impl::raw(const Json& event) {
  return engine->push(event, Json(engine->sequence() + 1), control ? *control : ReplayControl{});
}

// A protect rule only edits the wishes in the book and syncs them. Entry and exit rules pass
// admission, are traced, and are then sent as one or more submit or replace events.
void OxleOrderScript::Impl::submit_rule(std::size_t position, std::int64_t index, oxle::EvalContext& ctx,
                                        std::int64_t time, const Json& rule_values) {
  const oxle::OxleOrderRule& rule = program.execute[position];
  const Json b = binding(position);
  if (rule.action == "protect") {
    std::map<std::string, std::set<std::string>> rearm;
    for (const PolicyLeg& leg : matching_legs(rule_values, b, policy_legs(false))) {
      if (!book.protections.contains(leg.id)) {
        // Both keys are created as null because the sync reads both, even when the rule sets just
        // one.
        book.protections[leg.id] = Json{{"stoploss", nullptr}, {"takeprofit", nullptr}};
      }
      Json& wanted = book.protections[leg.id];
      const std::pair<const char*, const char*> prices[] = {{"stoploss", "sl"}, {"takeprofit", "tp"}};
      for (const auto& [key, reason] : prices) {
        // A price that is missing or null leaves the earlier wish in place, so a rule that gives
        // only a stop does not drop the leg's take-profit.
        if (!present(rule_values, key)) continue;
        wanted[key] = decimal_text(amount(rule_values[key], key));
        // Setting a price again lifts the suppression left by a cancel or rejection, and the rearm
        // entry lets the sync submit a new order where the previous one has ended.
        book.protection_suppressed[leg.id].erase(reason);
        rearm[leg.id].insert(reason);
      }
    }
    sync_protection(time, rearm);
    return;
  }
  const bool entry = rule.action == "enter";
  const std::vector<PolicyLeg> legs = policy_legs(false);
  const Json& reference = rule_values["referencePrice"];
  const Rational price = amount(reference, "referencePrice");
  Decision d = admit(rule_values, b, equity_at(price), legs, policy());
  // Only entries pass the risk gate, so a halt on entries does not stop a rule from closing a
  // position. The gate gets the legs with their working stops, which admission does not.
  if (entry) d = risk_gate(d, equity_at(price), policy_legs(true), rule.side, reference, time);
  // The decision is traced before the return below, so a refused rule also leaves its reason in
  // the trace.
  book.policy_trace.push_back(Json{{"time", time},
                                   {"ruleId", position},
                                   {"admitted", d.admitted},
                                   {"reason", text_or_null(d.rejection_reason)},
                                   {"quantity", text_or_null(d.quantity)},
                                   {"warnings", d.warnings}});
  if (!d.admitted) return;

  Json command = Json::object();
  command["kind"] = "submit";
  command["time"] = time;
  command["revision"] = 1;
  command["action"] = entry ? "entry" : "exit";
  command["side"] = rule.side;
  command["quantity"] = *d.quantity;
  command["orderType"] = rule.order_type.value_or("market");
  command["ocaMode"] = b.contains("ocaMode") ? b["ocaMode"] : Json("none");
  const std::string order_type = command["orderType"].get<std::string>();
  // These two types take their price from the rule's reference price. A float has its own
  // conversion to text, while integers and strings go through amount; the text must then pass the
  // simulator's number check.
  if (order_type == "limit" || order_type == "stop") {
    if (reference.is_null() || reference.is_boolean() || !(reference.is_number() || reference.is_string())) {
      refuse("Order price is missing or not numeric.");
    }
    const std::string text = reference.is_number_float() ? positional_text(reference.get<double>())
                                                         : decimal_text(amount(reference, "order price"));
    sim::_number(Json(text), "order price", true);
    command[order_type == "limit" ? "limitPrice" : "stopPrice"] = text;
  }
  // For a stop rule the stopPrice set above stays, and this adds the limit, so the order carries
  // both prices.
  if (present(b, "stopLimitPrice")) {
    command["orderType"] = "stop_limit";
    command["limitPrice"] = decimal_text(amount(b["stopLimitPrice"], "stopLimitPrice"));
  }
  if (present(b, "ocaGroup")) command["ocaGroup"] = b["ocaGroup"];
  if (entry && d.tag) command["tag"] = *d.tag;
  if (rule.expire_after_expr) {
    const Value v = oxle::eval_expr_at(rule.expire_after_expr, index, ctx);
    // A value that is not numeric becomes 0 here and is refused below. The upper bound is 2^53 -
    // 1, up to which a double holds every whole number exactly, so the cast to an integer loses
    // nothing.
    const double n = v.is_int() ? static_cast<double>(v.as_int()) : v.is_double() ? v.as_double() : 0.0;
    if (!v.is_numeric() || !std::isfinite(n) || n < 1 || std::floor(n) != n || n > 9007199254740991.0) {
      refuse("expire_after must be a positive integral closed-bar count.");
    }
    // With time 60000, a timeframe of 60000 and a count of 3, the order expires at 240000. The sum
    // is a Rational, so a huge count cannot overflow before it is compared with the limit.
    const Rational expire = Rational(time) + Rational(static_cast<std::int64_t>(n)) * timeframe;
    if (expire > sim::MAX_INTEGER) refuse("expire_after must be a positive integral closed-bar count.");
    command["expireAt"] = expire.convert_to<std::int64_t>();
  }

  // The pieces: one for an entry, one per addressed leg (oldest first) for an exit.
  std::vector<std::pair<std::optional<std::string>, Rational>> pieces;
  const Rational admitted = amount(Json(*d.quantity));
  if (entry) {
    pieces.emplace_back(std::nullopt, admitted);
  } else {
    // An admitted quantity of 5 over legs of 3 and 4 gives pieces of 3 and 2. Each piece is capped
    // at its leg's quantity.
    Rational left = admitted;
    for (const PolicyLeg& leg : matching_legs(rule_values, b, legs)) {
      if (left <= 0) break;
      const Rational take = std::min(left, leg.quantity);
      if (take > 0) pieces.emplace_back(leg.id, take);
      left -= take;
    }
  }
  const bool replace_pending = b.contains("replacePending") && b["replacePending"] == Json(true);
  for (const auto& [leg_id, quantity] : pieces) {
    Json piece = command;
    piece["quantity"] = decimal_text(quantity);
    if (leg_id) {
      piece["targetLegId"] = *leg_id;
      if (book.protections.contains(*leg_id)) {
        // An exit aimed at a protected leg joins the group "<leg id>:p", the same one
        // sync_protection gives the leg's stop and take-profit. An order has one group, so a group
        // named by the binding is refused instead of being silently replaced.
        if (present(b, "ocaGroup")) refuse("Explicit source exit OCA cannot override managed protection group.");
        piece["ocaMode"] = "reduce";
        piece["ocaGroup"] = *leg_id + ":p";
      }
    }
    // The book keeps one current order per rule, the last one submitted. It can be replaced only
    // while it is still active and aims at the same leg; an ended order leads to a new submit.
    const auto current = book.current.find(position);
    const sim::Order* pending = current != book.current.end() ? engine->order(current->second) : nullptr;
    std::string id;
    if (replace_pending && pending != nullptr && sim::is_active(pending->status)) {
      if (pending->target_leg_id != leg_id) refuse("Pending replacement cannot silently change target leg.");
      Json changes = Json::object();
      // Only these four fields can change in a replacement; the side, order type, tag and group
      // stay as first submitted.
      for (const char* key : {"quantity", "limitPrice", "stopPrice", "expireAt"}) {
        if (piece.contains(key)) changes[key] = piece[key];
      }
      id = pending->id;
      raw(Json{{"kind", "replace"},
               {"time", time},
               {"id", id},
               {"expectedRevision", pending->revision},
               {"revision", pending->revision + 1},
               {"changes", changes}});
    } else {
      // The counter belongs to the rule and grows with each new submit, so a binding ID "x" yields
      // "x:1" and then "x:2". A replacement keeps its id and does not use up a number.
      const std::int64_t ordinal = ++book.ordinals[position];
      id = sim::_text(b["id"], "binding ID") + ":" + std::to_string(ordinal);
      book.current[position] = id;
      piece["id"] = id;
      raw(piece);
    }
    // A replacement comes back with an id that is already listed, so the search keeps each order
    // once.
    std::vector<std::string>& made = book.rule_orders[position];
    if (std::find(made.begin(), made.end(), id) == made.end()) made.push_back(id);
    if (entry) {
      // command() reads this record when the entry is executed, to check the stop and to start
      // protection. A replaced entry overwrites it with the values of the new decision.
      book.order_meta[id] = Json{{"stoploss", text_or_null(d.stoploss)},
                                 {"takeprofit", text_or_null(d.takeprofit)},
                                 {"tag", text_or_null(d.tag)},
                                 {"sourceValues", rule_values}};
    }
  }
}

// Takes one supplied event. The checks on entry executions run before the engine sees it, so a
// refused event changes no order or leg. Afterwards the event's effect on protection is recorded,
// and the protection orders are synced if a leg may have changed.
void OxleOrderScript::Impl::command(const Json& event) {
  std::map<std::string, Rational> before;
  for (const sim::Leg& l : engine->legs()) before[l.id] = l.quantity;
  const bool execution = event.is_object() && event.value("kind", Json()) == Json("execution");
  const sim::Order* order = nullptr;
  Json meta;
  // Only an execution that names a known order gets past this point with an order, and only an
  // order created by an entry rule has meta; in other cases meta stays null and the checks that
  // need it are skipped.
  if (execution && event.contains("orderId") && event["orderId"].is_string()) {
    order = engine->order(event["orderId"].get<std::string>());
    if (order != nullptr && book.order_meta.contains(order->id)) meta = book.order_meta[order->id];
  }
  const bool entry_order = order != nullptr && order->action == "entry";
  std::string entry_id;
  std::string entry_side;
  if (entry_order) {
    // The id and side are copied so that nothing below reads the order pointer once the engine has
    // taken the event.
    entry_id = order->id;
    entry_side = order->side;
  }
  if (entry_order && present(meta, "stoploss")) {
    const Rational price = sim::_number(event.value("price", Json()), "price");
    const Rational stop = amount(meta["stoploss"], "stoploss");
    // A fill exactly at the stop is refused too: for a long with its stop at 95, a price of 95
    // gives 0. A short with its stop at 105 filled at 104 gives (104 - 105) * -1 = 1 and passes.
    if ((price - stop) * side_sign(entry_side) <= 0) {
      refuse("Supplied entry execution crosses its source stop; event rejected atomically.");
    }
  }
  if (entry_order && program.risk) {
    const Json price_value = event.value("price", Json());
    const Rational price = sim::_number(price_value, "price");
    const Rational quantity = sim::_number(event.value("quantity", Json()), "quantity");
    // The fill is put to the gate as an already admitted entry with its real price and quantity.
    // The gate may answer with a smaller quantity, and that counts as a breach: a fill of 5 with
    // room for 3 is refused whole, not cut down.
    Decision proposal;
    proposal.admitted = true;
    proposal.quantity = decimal_text(quantity);
    if (present(meta, "stoploss")) proposal.stoploss = meta["stoploss"].get<std::string>();
    if (present(meta, "tag")) proposal.tag = meta["tag"].get<std::string>();
    const std::int64_t time = sim::_integer(event.value("time", Json()), "time");
    const Decision d =
        risk_gate(proposal, equity_at(price), policy_legs(true), entry_side, Json(decimal_text(price)), time);
    if (!d.admitted || amount(Json(*d.quantity)) < quantity) {
      refuse("Supplied entry execution violates current global risk limits; no fill recorded.");
    }
  }
  raw(event);
  const std::string kind = event["kind"].get<std::string>();
  // When a supplied event cancels or rejects a protection order, that reason is suppressed for the
  // leg, so the sync does not put the order back. Cancels sent by the sync itself go through raw
  // and do not reach this code.
  if (kind == "cancel" || kind == "rejection") {
    const Json& named = event[kind == "cancel" ? "id" : "orderId"];
    if (named.is_string()) {
      for (const auto& [leg, children] : book.protection_children) {
        for (const auto& [reason, child] : children) {
          if (child == named.get<std::string>()) book.protection_suppressed[leg].insert(reason);
        }
      }
    }
  }
  const std::int64_t time = engine->time();
  std::map<std::string, std::set<std::string>> rearm;
  if (execution && entry_order && !meta.is_null()) {
    // The leg opened by an entry carries the id of its entry order, which is why the order id
    // finds both the leg and its wishes.
    const sim::Leg* leg = engine->leg(entry_id);
    if (leg != nullptr) {
      Json wanted{{"stoploss", meta["stoploss"]}, {"takeprofit", meta["takeprofit"]}};
      // A target has to lie on the gain side of the leg's basis. For a long with basis 100, a take
      // of 99 gives -1, so it is dropped with a warning in the trace while the stop is kept.
      if (wanted["takeprofit"].is_string() &&
          (amount(wanted["takeprofit"], "takeprofit") - leg->basis) * side_sign(leg->side) <= 0) {
        wanted["takeprofit"] = nullptr;
        book.policy_trace.push_back(
            Json{{"time", time}, {"orderId", entry_id}, {"warning", "take-on-wrong-side-of-executed-basis-dropped"}});
      }
      // Only the first fill stores the wishes. A later partial fill keeps what is there, which a
      // protect rule may have changed in the meantime, but rearms both reasons so the larger leg
      // can be covered again.
      if (!book.protections.contains(entry_id)) book.protections[entry_id] = wanted;
      rearm[entry_id] = {"sl", "tp"};
    }
  }
  // Other events sync only when a leg is new or has another quantity. A leg that has gone is not
  // looked for, since the sync would skip it anyway.
  bool changed = execution;
  for (const sim::Leg& l : engine->legs()) {
    const auto it = before.find(l.id);
    if (it == before.end() || it->second != l.quantity) changed = true;
  }
  if (changed) sync_protection(time, rearm);
}

// Brings each leg's stop and take-profit orders in line with the wishes in the book. An active
// order is cancelled, replaced or left alone; without one, a new order is submitted if none
// existed before or the reason is rearmed.
void OxleOrderScript::Impl::sync_protection(std::int64_t time,
                                            const std::map<std::string, std::set<std::string>>& rearm) {
  if (engine->finished()) return;
  std::vector<std::string> leg_ids;
  for (auto it = book.protections.begin(); it != book.protections.end(); ++it) leg_ids.push_back(it.key());
  for (const std::string& leg_id : leg_ids) {
    const sim::Leg* found = engine->leg(leg_id);
    // Wishes outlive their leg in the book, so a closed leg is passed over here.
    if (found == nullptr) continue;
    // The leg is copied because the events sent below go to the engine that owns it.
    const sim::Leg leg = *found;
    const Json wanted = book.protections[leg_id];
    const std::vector<Json> proposals =
        protection_orders(PolicyLeg{leg.id, leg.side, leg.quantity, leg.tag, leg.basis, std::nullopt},
                          wanted["stoploss"], wanted["takeprofit"], time, Json(leg_id + ":p"));
    for (const char* reason : REASONS) {
      const auto& children = book.protection_children[leg_id];
      const auto child = children.find(reason);
      const sim::Order* old = child != children.end() ? engine->order(child->second) : nullptr;
      std::optional<Json> proposal;
      // A suppressed reason gets no proposal, so a still active order for it is cancelled below
      // and no new one is submitted.
      if (book.protection_suppressed[leg_id].count(reason) == 0) {
        for (const Json& p : proposals) {
          if (p["exitReason"] == Json(reason)) proposal = p;
        }
      }
      const char* price_key = std::string_view(reason) == "sl" ? "stopPrice" : "limitPrice";
      if (old != nullptr && sim::is_active(old->status)) {
        const std::string old_id = old->id;
        const std::int64_t revision = old->revision;
        if (!proposal) {
          raw(Json{{"kind", "cancel"}, {"time", time}, {"id", old_id}, {"expectedRevision", revision}});
          continue;
        }
        const std::optional<Rational>& old_price =
            std::string_view(reason) == "sl" ? old->stop_price : old->limit_price;
        const Rational wanted_price = amount((*proposal)[price_key], price_key);
        // An order that already has the right size and price gets no event, so repeated syncs do
        // not raise its revision.
        if (old->remaining != leg.quantity || !old_price || *old_price != wanted_price) {
          // The quantity of an order includes what has been filled. With 2 filled and a leg of 3,
          // the new quantity is 5, which leaves 3 to fill.
          Json changes{{"quantity", decimal_text(Rational(old->filled + leg.quantity))},
                       {price_key, (*proposal)[price_key]}};
          raw(Json{{"kind", "replace"},
                   {"time", time},
                   {"id", old_id},
                   {"expectedRevision", revision},
                   {"revision", revision + 1},
                   {"changes", changes}});
        }
        continue;
      }
      if (!proposal) continue;
      const auto armed = rearm.find(leg_id);
      const bool rearmed = armed != rearm.end() && armed->second.count(reason) > 0;
      // An earlier order for this reason has ended. Without a rearm it stays ended; otherwise each
      // later sync would submit it again.
      if (child != children.end() && !rearmed) continue;
      // The serial is shared by all legs of the session, so a second stop for the same leg gets a
      // new id, for example "a:1:p:7:sl" for leg "a:1".
      const std::string id = leg_id + ":p:" + std::to_string(++book.protection_serial) + ":" + reason;
      Json submit = *proposal;
      submit["id"] = sim::_text(Json(id), "protection order ID");
      raw(submit);
      // Recorded after the engine has taken the order, so an order it throws on does not become
      // the leg's current child.
      book.protection_children[leg_id][reason] = id;
    }
  }
}

// Gives the price of a protection order only while it truly covers the leg: not suppressed, still
// active, and with at least the leg's quantity remaining. A stop with 2 remaining on a leg of 3
// gives null.
Json OxleOrderScript::Impl::active_protection(const std::string& leg_id, const std::string& reason) const {
  const auto suppressed = book.protection_suppressed.find(leg_id);
  if (suppressed != book.protection_suppressed.end() && suppressed->second.count(reason) > 0) return Json(nullptr);
  const auto children = book.protection_children.find(leg_id);
  if (children == book.protection_children.end()) return Json(nullptr);
  const auto child = children->second.find(reason);
  if (child == children->second.end()) return Json(nullptr);
  const sim::Order* o = engine->order(child->second);
  const sim::Leg* leg = engine->leg(leg_id);
  if (o == nullptr || leg == nullptr || !sim::is_active(o->status) || o->remaining < leg->quantity) {
    return Json(nullptr);
  }
  const std::optional<Rational>& price = reason == "sl" ? o->stop_price : o->limit_price;
  return price ? Json(decimal_text(*price)) : Json(nullptr);
}

// Evaluates the risk settings at one bar and keeps them in the book, where risk_gate uses them
// until the next call. It then updates the daily halt from the account's state, even if no order
// is submitted on this bar.
void OxleOrderScript::Impl::risk_at(std::int64_t index, oxle::EvalContext& ctx, std::int64_t time) {
  if (!program.risk) return;
  const oxle::OxleRiskBlock& risk = *program.risk;
  std::string zone = "UTC";
  if (risk.reset_tz_expr)
    zone = oxle::_arg_stringish(risk.reset_tz_expr, index, ctx, std::string("UTC")).value_or("UTC");
  // The daily state is counted by day in this zone, so a different zone in mid-session would move
  // the day boundary under a halt already in force.
  if (book.risk_timezone && *book.risk_timezone != zone) {
    refuse("Risk reset timezone is frozen per session; changing it requires a new session.");
  }
  book.risk_timezone = zone;
  const auto value_at = [&](const oxle::ExprPtr& expr) -> Json {
    if (!expr) return Json(nullptr);
    return oxle::value_to_json(oxle::eval_expr_at(expr, index, ctx));
  };
  const auto budget = [&](const std::optional<oxle::OxleBudgetSpec>& spec) -> Json {
    if (!spec) return Json(nullptr);
    return Json{{"spec_type", spec->spec_type}, {"value", value_at(spec->expr)}};
  };
  Json values = Json::object();
  // Only a filler for the gate call below; risk_gate puts the real side of the order in its place.
  values["side"] = "long";
  values["halt_on_breach"] = risk.halt_on_breach;
  values["reset_tz"] = zone;
  values["max_open_positions"] = value_at(risk.max_open_positions_expr);
  values["max_open_positions_long"] = value_at(risk.max_open_positions_long_expr);
  values["max_open_positions_short"] = value_at(risk.max_open_positions_short_expr);
  values["daily_trade_limit"] = value_at(risk.daily_trade_limit_expr);
  values["max_open_notional"] = budget(risk.max_open_notional);
  values["max_open_risk"] = budget(risk.max_open_risk);
  values["daily_loss_limit"] = budget(risk.daily_loss_limit);
  book.risk_values = values;
  ReplayState state = risk_replay(engine->trace(), Json(time), Json(zone));
  // A new day lifts the halt only in "day" mode; with another setting it carries over. The kept
  // flag must go into the state before the gate runs, because the replayed trace does not supply
  // it here.
  if (Json(state.day_key) != book.risk_day && risk.halt_on_breach == "day") book.entry_halted = false;
  state.entry_halted = book.entry_halted;
  const Json& close = bars[static_cast<std::size_t>(index)]["close"];
  const Rational equity = _decode_exact(engine->_account().exact()["equity"]);
  // The gate runs with an empty decision and no legs, since only its halt flag is kept.
  const Decision d = gate(values, Decision{}, equity, {}, state, policy(), close);
  book.risk_day = state.day_key;
  book.entry_halted = d.entry_halted;
}

// Judges one entry against the limits last evaluated by risk_at. Without a risk block the
// admission comes back unchanged. The day and halt flag are written back even when the entry is
// refused, so a breach found here also holds for later entries.
Decision OxleOrderScript::Impl::risk_gate(const Decision& admission, const Rational& equity,
                                          const std::vector<PolicyLeg>& legs, const std::string& side,
                                          const Json& price, std::int64_t time) {
  if (!program.risk) return admission;
  const std::string zone = book.risk_timezone.value_or("UTC");
  ReplayState state = risk_replay(engine->trace(), Json(time), Json(zone));
  bool halted = book.entry_halted;
  // The same day change as in risk_at is applied here, since an order or a supplied fill can be
  // the first thing to happen on a new day.
  if (Json(state.day_key) != book.risk_day && program.risk->halt_on_breach == "day") halted = false;
  state.entry_halted = halted;
  Json values = book.risk_values.is_object() ? book.risk_values : Json::object();
  values["side"] = side;
  const Decision d = gate(values, admission, equity, legs, state, policy(), price);
  book.risk_day = state.day_key;
  book.entry_halted = d.entry_halted;
  return d;
}

// Builds one map per side with entries for the whole side, for each leg and for each tag, all
// computed by the same bucket function.
Value OxleOrderScript::Impl::metrics(std::int64_t index) const {
  // The time of each leg's first entry fill.
  std::map<std::string, std::int64_t> first_fill;
  for (const Json& entry : engine->trace()) {
    const Json& v = entry["values"];
    if (v.value("kind", Json()) == Json("fill") && v.value("action", Json()) == Json("entry") &&
        v["legId"].is_string() && !first_fill.count(v["legId"].get<std::string>())) {
      first_fill[v["legId"].get<std::string>()] = v["time"].get<std::int64_t>();
    }
  }
  const double close = bars.empty() ? 0.0 : amount(bars.back()["close"], "close").convert_to<double>();
  // Averages prices by quantity and leaves legs without a price out of both sums. A leg of 2 at 90
  // beside a leg of 3 with no price gives 90; if no leg has a price, the result is empty.
  const auto weighted = [](const std::vector<std::pair<Rational, Json>>& parts) -> Value {
    Rational total = 0;
    Rational weight = 0;
    for (const auto& [q, price] : parts) {
      if (!price.is_string()) continue;
      total += q * amount(price, "price");
      weight += q;
    }
    if (weight == 0) return Value();
    return Value(to_double(total / weight));
  };
  std::vector<ValueMap::Entry> side_entries;
  for (const char* side : {"long", "short"}) {
    std::vector<const sim::Leg*> held;
    for (const sim::Leg& l : engine->legs()) {
      if (l.side == side && l.quantity > 0) held.push_back(&l);
    }
    const auto bucket = [&](const std::vector<const sim::Leg*>& legs) -> Value {
      Rational qty = 0;
      Rational cost = 0;
      std::vector<std::pair<Rational, Json>> initial;
      std::vector<std::pair<Rational, Json>> stops;
      std::vector<std::pair<Rational, Json>> takes;
      std::int64_t bars_held = 0;
      for (const sim::Leg* l : legs) {
        qty += l->quantity;
        cost += l->basis * l->quantity;
        const Json meta = book.order_meta.contains(l->id) ? book.order_meta[l->id] : Json();
        // The initial stop comes from the entry's record, so it does not move when a protect rule
        // changes the working stop that is read next.
        initial.emplace_back(l->quantity, meta.is_object() ? meta["stoploss"] : Json());
        stops.emplace_back(l->quantity, active_protection(l->id, "sl"));
        takes.emplace_back(l->quantity, active_protection(l->id, "tp"));
        const auto fill = first_fill.find(l->id);
        if (fill != first_fill.end()) {
          for (std::size_t k = 0; k < bars.size(); ++k) {
            // Counts from the first bar whose end reaches the fill. With bars at 0, 60000 and
            // 120000 and a timeframe of 60000, a fill at 60000 belongs to bar 0, so at index 2 the
            // leg has been held for 2 bars. The longest-held leg sets the bucket's value.
            if (bars[k]["time"].get<std::int64_t>() + timeframe >= fill->second) {
              bars_held = std::max(bars_held, index - static_cast<std::int64_t>(k));
              break;
            }
          }
        }
      }
      const Value avg = qty == 0 ? Value() : Value(to_double(cost / qty));
      const Value initial_stop = weighted(initial);
      Value initial_risk;
      Value open_r;
      if (avg.is_double() && initial_stop.is_double()) {
        // With an average entry of 100 and an initial stop of 95 the risk is 5, so a long at a
        // close of 110 has an open_r of 2. A distance of 0 leaves open_r empty instead of dividing
        // by it.
        const double r = std::fabs(avg.as_double() - initial_stop.as_double());
        initial_risk = Value(r);
        if (r != 0) open_r = Value((close - avg.as_double()) * side_sign(side) / r);
      }
      return Value(ValueMap{{"qty", Value(to_double(qty))},
                            {"avg_entry", avg},
                            {"stop", weighted(stops)},
                            {"take", weighted(takes)},
                            {"initial_stop", initial_stop},
                            {"initial_risk", initial_risk},
                            {"open_r", open_r},
                            {"bars", Value(static_cast<double>(bars_held))}});
    };
    std::vector<std::pair<std::string, Value>> buckets;
    // A repeated key overwrites the value in its old position, so later calls win: a tag equal to
    // a leg id replaces that leg's entry.
    const auto put = [&buckets](const std::string& key, Value v) {
      for (auto& [k, existing] : buckets) {
        if (k == key) {
          existing = std::move(v);
          return;
        }
      }
      buckets.emplace_back(key, std::move(v));
    };
    put(std::string(oxle::UNTAGGED_POSITION_KEY), bucket(held));
    for (const sim::Leg* l : held) put(l->id, bucket({l}));
    std::vector<std::string> tags;
    for (const sim::Leg* l : held) {
      if (l->tag && std::find(tags.begin(), tags.end(), *l->tag) == tags.end()) tags.push_back(*l->tag);
    }
    for (const std::string& tag : tags) {
      std::vector<const sim::Leg*> tagged;
      for (const sim::Leg* l : held) {
        if (l->tag == tag) tagged.push_back(l);
      }
      put(tag, bucket(tagged));
    }
    side_entries.emplace_back(side, Value(ValueMap(std::vector<ValueMap::Entry>(buckets.begin(), buckets.end()))));
  }
  return Value(ValueMap{{"position_metrics", Value(ValueMap(std::move(side_entries)))}});
}

// Lists the wishes beside the prices of the orders now working. A leg that has closed keeps its
// desired values but shows null for both prices.
Json OxleOrderScript::Impl::managed_protection() const {
  Json out = Json::object();
  for (auto it = book.protections.begin(); it != book.protections.end(); ++it) {
    out[it.key()] = Json{{"stoploss", active_protection(it.key(), "sl")},
                         {"takeprofit", active_protection(it.key(), "tp")},
                         {"desired", it.value()}};
  }
  return out;
}

}  // namespace vexlo::replay::order_script
