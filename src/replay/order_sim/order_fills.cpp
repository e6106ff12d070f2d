// The market side of the order simulator (observations, executions, funding,
// the margin check and the terminal mark) and its session protocol: push with
// retries and receipts, snapshots, checkpoints and their replayed restore.
#include <algorithm>

#include "common/json.h"
#include "oxle/core/errors.h"
#include "replay/order_sim/order_events.h"
#include "replay/order_sim/trace_digest.h"

namespace vexlo::replay::order_sim {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw oxle::OxleError(message); }

constexpr std::string_view PROGRESS_LABEL = "Order events";

// Kinds whose (kind, id) identity must be new.
bool identity_kind(std::string_view kind) {
  return kind == "rejection" || kind == "clock" || kind == "observation" || kind == "execution" || kind == "funding" ||
         kind == "finish";
}

bool known_kind(std::string_view kind) {
  return kind == "submit" || kind == "cancel" || kind == "replace" || identity_kind(kind);
}

// Gives a short the opposite sign of a long, for profit and for net exposure alike: a price rise
// of 5 on 2 units is 10 for a long and -10 for a short.
Rational signed_for(const std::string& side, const Rational& value) { return side == "long" ? value : Rational(-value); }

}  // namespace

// Takes the supplied price as the new mark, expires orders that are due, then works out again
// which orders may be filled. Eligibility is recomputed at each observation, so a limit order that
// was eligible loses it when the mark moves back past its limit.
void OxleOrderEvents::_observation(const Json& event) {
  _keys(event, {"id", "kind", "time", "price"});
  book_.mark = _number(event["price"], "price", true);
  // _execution compares this with an order's submitted_sequence to prove that a price was seen
  // after the order arrived.
  book_.observation_sequence = book_.sequence;
  _expire_due();
  const Rational& mark = *book_.mark;
  for (Order& o : book_.orders) {
    if (!is_active(o.status)) continue;
    const bool stop_kind = o.order_type == "stop" || o.order_type == "stop_limit";
    // The trigger latches: once trigger_sequence is set, a later mark on the other side of the
    // stop price does not clear it here.
    if (stop_kind && !o.trigger_sequence) {
      // Touching the stop price is enough. A buy stop at 105 is reached by a mark of 105 but not
      // 104.99, and a sell stop at 95 by 95 or lower.
      const bool reached = o.buy() ? mark >= *o.stop_price : mark <= *o.stop_price;
      if (reached) {
        o.trigger_sequence = book_.sequence;
        o.status = "triggered";
        DualRecord d;
        d.add("orderId", Json(o.id)).add("revision", Json(o.revision));
        _emit("activated", d);
      }
    }
    if (o.order_type == "market") {
      o.eligible = true;
    } else if (o.order_type == "limit") {
      o.eligible = _limit_ok(o, mark);
    } else if (o.order_type == "stop") {
      o.eligible = o.trigger_sequence.has_value();
    } else {
      // A stop-limit needs an observation after the one that triggered it.
      o.eligible = o.trigger_sequence && *o.trigger_sequence < book_.sequence && _limit_ok(o, mark);
    }
  }
  // Runs after the activations but before the observation record, so a liquidation caused by this
  // price stands ahead of the observation in the trace.
  _margin();
  DualRecord d;
  d.add("observationId", event["id"]).add("price", mark);
  _emit("observation", d);
}

// Checks the supplied fill against the order, books it on a leg, updates the order and then its
// one-cancels-other siblings. Reservations and margin come last, on the finished state. A refusal
// can come after the book has changed, because apply puts the saved book back.
void OxleOrderEvents::_execution(const Json& event) {
  _keys(event, {"id", "kind", "time", "price", "orderId", "quantity", "revision"});
  const std::string order_id = _text(event["orderId"], "orderId");
  Order* found = find_order(order_id);
  // Matching the revision stops a fill meant for earlier terms from landing on an order that has
  // since been replaced.
  if (found == nullptr || !is_active(found->status) || !is_integer_equal(event["revision"], found->revision)) {
    refuse("Execution requires the current active order revision.");
  }
  Order& o = *found;
  // The comparison is strict: an order submitted at sequence 5 needs an observation at 6 or later.
  if (!o.eligible || book_.observation_sequence <= o.submitted_sequence) {
    refuse("Order is not eligible after a later observation.");
  }
  // The expiry time itself is already too late: with expire_at 100, a fill at 99 passes and one at
  // 100 is refused. The test is needed here because this handler does not call _expire_due.
  if (o.expire_at && book_.time >= *o.expire_at) refuse("Execution is at or after expiry.");
  // The minimum is not asked for, so a partial fill may be smaller than the smallest order, though
  // it must still lie on the quantity grid.
  const Rational quantity = _quantity(event["quantity"], false);
  const Rational price = _number(event["price"], "price", true);
  if (quantity > o.remaining) refuse("Execution exceeds remaining order quantity.");
  // Eligibility was judged on the observed mark, while the fill has its own price, so the limit is
  // tested again on that price.
  if (!_limit_ok(o, price)) refuse("Execution violates the limit price.");
  // Set before the leverage and margin checks, so both value the held legs at the fill price.
  book_.mark = price;
  const std::string execution_id = event["id"].get<std::string>();
  if (o.action == "entry") {
    const Rational fee = quantity * price * fee_rate_;
    // Gross exposure adds longs and shorts without netting, and the fee is taken off equity first.
    // With cash 1000, no legs, leverage 2 and fee rate 0.001, buying 20 at 100 gives gross 2000
    // against (1000 - 2) * 2 = 1996 and is refused.
    if (leverage_) {
      Rational gross = quantity * price;
      for (const Leg& l : book_.legs) gross += l.quantity * price;
      const Rational equity = book_.cash + unrealized();
      if (gross > (equity - fee) * *leverage_) refuse("Execution exceeds configured gross leverage.");
    }
    // A leg takes the ID of its entry order, so the partial fills of one entry gather in one leg.
    Leg* held = find_leg(o.id);
    if (held == nullptr) {
      // The index is the size before push_back, which is where the new leg lands. The push may
      // move the whole vector, so pointers to legs taken earlier must not be used after it.
      book_.leg_index.emplace(o.id, book_.legs.size());
      book_.legs.push_back(Leg{o.id, o.side, Rational(0), Rational(0), o.tag});
      held = &book_.legs.back();
    }
    // Average cost weighted by what is held now: 2 at 100 and then 3 at 110 give (200 + 330) / 5 =
    // 106. A new leg starts at zero quantity and basis, so its first fill sets the basis to the
    // fill price. The basis must be computed before the quantity grows.
    held->basis = (held->basis * held->quantity + quantity * price) / (held->quantity + quantity);
    held->quantity += quantity;
    // Cash is collateral: an entry takes only the fee from it, not the cost of the position, whose
    // gain or loss reaches cash on exit.
    book_.cash -= fee;
    book_.fees += fee;
    DualRecord d;
    d.add("executionId", Json(execution_id)).add("orderId", Json(o.id)).add("legId", Json(held->id));
    d.add("action", Json("entry")).add("side", Json(o.side)).add("quantity", quantity).add("price", price);
    d.add("fee", fee).add("reason", Json("entry")).add("tag", held->tag ? Json(*held->tag) : Json(nullptr));
    _emit("fill", d);
  } else {
    _exit(*find_leg(*o.target_leg_id), quantity, price, o.exit_reason, execution_id, Json(o.id));
  }
  // Both change together so that quantity stays equal to filled plus remaining.
  o.filled += quantity;
  o.remaining -= quantity;
  o.status = o.remaining == 0 ? "filled" : "partially-filled";
  {
    DualRecord d;
    d.add("orderId", Json(o.id)).add("revision", Json(o.revision)).add("remaining", o.remaining);
    _emit(o.status, d);
  }
  // The filled order's own mode decides what happens to active siblings of its group, and a
  // partial fill is enough to act on them.
  if (o.oca_mode != "none") {
    for (Order& sibling : book_.orders) {
      if (&sibling == &o || !is_active(sibling.status) || sibling.oca_group != o.oca_group) continue;
      DualRecord d;
      if (o.oca_mode == "cancel") {
        sibling.status = "cancelled";
        sibling.eligible = false;
        d.add("orderId", Json(sibling.id)).add("reason", Json("oca")).add("byOrderId", Json(o.id));
        _emit("cancelled", d);
      } else {
        // Capped at what the sibling has left: a fill of 3 takes a sibling with 5 remaining to 2,
        // and one with 2 remaining to 0, which cancels it. Its quantity drops by the same amount,
        // so filled plus remaining still adds up to it.
        const Rational removed = std::min(quantity, sibling.remaining);
        sibling.remaining -= removed;
        sibling.quantity -= removed;
        if (sibling.remaining == 0) {
          sibling.status = "cancelled";
          sibling.eligible = false;
        }
        d.add("orderId", Json(sibling.id)).add("byOrderId", Json(o.id)).add("quantity", removed);
        d.add("remaining", sibling.remaining);
        _emit("reduced", d);
      }
    }
  }
  // Must wait for the sibling loop: an exit has already shrunk the leg, while the siblings that
  // reserve it shrink or go only in that loop.
  _validate_reservations();
  _margin();
}

// Books a full or partial close of a leg, for exit orders and forced closes alike; a forced close
// passes a null order_id. The basis stays as it was, and a leg closed to zero remains in the list.
void OxleOrderEvents::_exit(Leg& leg, const Rational& quantity, const Rational& price, const std::string& reason,
                            const std::string& execution_id, const Json& order_id) {
  if (quantity > leg.quantity) refuse("Execution exceeds held position.");
  const Rational fee = quantity * price * fee_rate_;
  // Example: closing 2 of a short with basis 100 at 90 gives 2 * (90 - 100) = -20, turned to +20
  // for a short. At fee rate 0.001 the fee is 0.18, so cash gains 19.82 while realized gains the
  // full 20.
  const Rational gross = signed_for(leg.side, quantity * (price - leg.basis));
  book_.cash += gross - fee;
  book_.fees += fee;
  book_.realized += gross;
  leg.quantity -= quantity;
  DualRecord d;
  d.add("executionId", Json(execution_id)).add("orderId", order_id).add("legId", Json(leg.id));
  d.add("action", Json("exit")).add("side", Json(leg.side)).add("quantity", quantity).add("price", price);
  d.add("fee", fee).add("grossPnl", gross).add("reason", Json(reason));
  d.add("tag", leg.tag ? Json(*leg.tag) : Json(nullptr));
  _emit("fill", d);
}

void OxleOrderEvents::_fund(const Json& event) {
  _keys(event, {"id", "kind", "rate", "time", "price", "periodId"});
  const std::string period = _text(event["periodId"], "periodId");
  // The period is checked apart from the event ID, so a new event with a fresh ID cannot charge
  // the same period again.
  if (periods_.count(period) > 0) refuse("Funding period already applied.");
  const Rational rate = _number(event["rate"], "funding rate");
  const Rational price = _number(event["price"], "price", true);
  if (abs(rate) > 1) refuse("Funding rate must be a signed fraction between -1 and 1.");
  book_.mark = price;
  Rational exposure = 0;
  for (const Leg& l : book_.legs) exposure += signed_for(l.side, l.quantity);
  // Longs and shorts net out, and a positive rate charges the net long side. Long 3 and short 1 at
  // price 100 and rate 0.01 give exposure 2 and an amount of -2; equal sides pay nothing.
  const Rational amount = -(exposure * price * rate);
  book_.cash += amount;
  book_.funding += amount;
  // Held back until apply accepts the event, because periods_ is not part of the saved Book and
  // would keep the period after a refusal.
  new_period_ = period;
  DualRecord d;
  d.add("periodId", Json(period)).add("amount", amount).add("rate", rate).add("price", price);
  _emit("funding", d);
  _margin();
}

// Liquidates everything when equity falls below the maintenance share of gross exposure at the
// mark. Equity equal to the requirement survives: with gross 1000 and maintenance 0.05, 50 stays
// open and 49.99 is closed.
void OxleOrderEvents::_margin() {
  if (maintenance_ == 0 || !book_.mark) return;
  Rational gross = 0;
  for (const Leg& l : book_.legs) gross += l.quantity * *book_.mark;
  // The zero test matters when no position is held: negative cash would otherwise start a
  // liquidation with no leg to close.
  if (gross == 0 || book_.cash + unrealized() >= gross * maintenance_) return;
  DualRecord d;
  d.add("model", Json("observed-price-full-liquidation"));
  _emit("liquidation", d);
  _close_all("liquidation", "liquidation:" + std::to_string(book_.sequence));
}

// Cancels active orders first, then closes each open leg at the mark, so no active exit order is
// left behind on a closed leg. The caller must have set book_.mark, which is read here without a
// check.
void OxleOrderEvents::_close_all(const std::string& reason, const std::string& event_id) {
  for (Order& o : book_.orders) {
    if (!is_active(o.status)) continue;
    o.status = "cancelled";
    o.eligible = false;
    DualRecord d;
    d.add("orderId", Json(o.id)).add("reason", Json(reason));
    _emit("cancelled", d);
  }
  for (Leg& l : book_.legs) {
    if (l.quantity == 0) continue;
    // The copy is needed because _exit takes the quantity by reference and subtracts it from the
    // leg. Passing l.quantity itself would turn it to zero before the fill record is written.
    const Rational whole = l.quantity;
    _exit(l, whole, *book_.mark, reason, event_id + ":" + l.id, Json(nullptr));
  }
}

// Closes the session at a supplied mark. Once finished is set, apply refuses further sequences but
// still answers retries of accepted ones.
void OxleOrderEvents::_finish(const Json& event) {
  _keys(event, {"id", "kind", "time", "price"});
  book_.mark = _number(event["price"], "price", true);
  _close_all("terminal-mark", event["id"].get<std::string>());
  book_.finished = true;
  DualRecord d;
  d.add("price", *book_.mark).add("observedExecution", Json(false));
  _emit("finished", d);
}

// Writes account, orders and legs twice, as display numbers and as exact fractions. The result
// goes into each receipt and into the checkpoint's stateHash, so changing a key or a fixed text
// here makes earlier checkpoints fail their replay comparison.
Json OxleOrderEvents::build_snapshot() const {
  Json snap = Json::object();
  snap["profile"] = PROFILE;
  snap["positionMode"] = "hedged-legs";
  snap["sequence"] = book_.sequence;
  snap["time"] = book_.time;
  snap["finished"] = book_.finished;
  const DualRecord account = _account();
  snap["account"] = account.values();
  snap["exactAccount"] = account.exact();
  Json orders = Json::array();
  Json exact_orders = Json::array();
  for (const Order& o : book_.orders) {
    DualRecord r = o.record();
    orders.push_back(r.values());
    exact_orders.push_back(r.exact());
  }
  snap["orders"] = std::move(orders);
  snap["exactOrders"] = std::move(exact_orders);
  Json legs = Json::array();
  Json exact_legs = Json::array();
  for (const Leg& l : book_.legs) {
    DualRecord r = l.record();
    legs.push_back(r.values());
    exact_legs.push_back(r.exact());
  }
  snap["legs"] = std::move(legs);
  snap["exactLegs"] = std::move(exact_legs);
  Json reserved = Json::object();
  const std::vector<Rational> amounts = reservations();
  for (std::size_t i = 0; i < amounts.size(); ++i) reserved[book_.legs[i].id] = _display(amounts[i]);
  snap["reservations"] = std::move(reserved);
  Json assumptions = Json::object();
  assumptions["account"] = "quote-collateral-mark-to-market";
  assumptions["positionMode"] = "hedged-legs";
  assumptions["grossLeverageCap"] = leverage_ ? _display(*leverage_) : Json(nullptr);
  assumptions["maintenanceFraction"] = _display(maintenance_);
  assumptions["fills"] = "supplied-executions";
  assumptions["slippage"] = "already-in-supplied-price";
  assumptions["funding"] = "explicit-period";
  assumptions["margin"] = "observed-price-full-liquidation";
  assumptions["pointValue"] = "1";
  assumptions["currency"] = currency_;
  assumptions["stopLimit"] = "later-observation-after-trigger";
  assumptions["terminal"] = "explicit-mark-not-observed-fill";
  snap["assumptions"] = std::move(assumptions);
  return snap;
}

Json OxleOrderEvents::snapshot() const {
  Json snap = build_snapshot();
  _json(snap);  // a receipt checks its own text, which holds the snapshot
  return snap;
}

Json OxleOrderEvents::last_receipt() const {
  return receipts_.empty() ? Json(nullptr) : parse_order_json(receipts_.back());
}

Json OxleOrderEvents::push(const Json& event, const Json& sequence, const ReplayControl& control) {
  return apply(event, sequence, control, true);
}

// Answers retries first, makes the checks that need no handler, then runs the handler and builds
// the receipt. The history, receipts and identities are extended only after the last refusal.
Json OxleOrderEvents::apply(const Json& event_in, const Json& sequence_in, const ReplayControl& control,
                            bool hand_out) {
  const std::int64_t seq = _integer(sequence_in, "sequence");
  // Brings the event to the form history_ holds, so a retry is compared like with like.
  const Json event = canonical_round_trip(event_in);
  // Accepted sequences run 0, 1, 2 without gaps, so a sequence is also the position of its event
  // and receipt. This comes before the finished test, which lets a finished session still answer
  // retries.
  if (seq <= book_.sequence) {
    const std::size_t at = static_cast<std::size_t>(seq);
    if (!same_json_value(history_[at], event)) refuse("Conflicting order-event retry.");
    return parse_order_json(receipts_[at]);
  }
  if (seq != book_.sequence + 1 || book_.finished) refuse("Order-event sequence gap or finished session.");
  if (static_cast<std::int64_t>(history_.size()) >= max_events_) refuse("Order-event count limit exceeded.");
  if (!event.is_object()) refuse("Order event must be an object.");
  const std::int64_t time = _integer(event.contains("time") ? event["time"] : Json(nullptr), "time");
  // Equal times pass, so several events may share one time.
  if (time < book_.time) refuse("Stale order-event time.");
  const Json& kind_value = event.contains("kind") ? event["kind"] : Json(nullptr);
  if (!kind_value.is_string() || !known_kind(kind_value.get_ref<const std::string&>())) {
    refuse("Unsupported order-event kind.");
  }
  const std::string kind = kind_value.get<std::string>();
  const std::string id = _text(event.contains("id") ? event["id"] : Json(nullptr), "event ID");
  const bool identity = identity_kind(kind);
  // The identity is the pair of kind and ID: an observation and an execution may share an ID, but
  // two observations may not.
  if (identity && ids_.count({kind, id}) > 0) refuse("Repeated event identity at a new sequence.");
  if (control) control(PROGRESS_LABEL, seq, max_events_);

  // The handlers work on the session itself; what they may change is kept
  // aside and put back if anything refuses the event.
  Book saved = book_;
  // The trace only grows while a handler runs, so its old length is enough to undo it; the running
  // digest cannot be shortened and is copied instead.
  const std::size_t trace_mark = trace_.size();
  const RunningListDigest saved_digest = *trace_digest_;
  new_period_.reset();
  try {
    // Set before the handler, which stamps the current sequence on what it changes.
    book_.sequence = seq;
    book_.time = time;
    if (kind == "submit") {
      _order(event);
    } else if (kind == "cancel") {
      _cancel(event);
    } else if (kind == "replace") {
      _replace(event);
    } else if (kind == "rejection") {
      _rejection(event);
    } else if (kind == "clock") {
      _clock(event);
    } else if (kind == "observation") {
      _observation(event);
    } else if (kind == "execution") {
      _execution(event);
    } else if (kind == "funding") {
      _fund(event);
    } else {
      _finish(event);
    }
    Json receipt = Json::object();
    receipt["profile"] = PROFILE;
    receipt["sequence"] = seq;
    receipt["status"] = kind == "finish" ? "finished" : "accepted";
    Json written = Json::array();
    for (std::size_t i = trace_mark; i < trace_.size(); ++i) written.push_back(trace_[i]);
    receipt["events"] = std::move(written);
    receipt["result"] = build_snapshot();
    receipt["traceHash"] = trace_hash();
    std::string text = _json(receipt);
    if (text.size() + receipt_bytes_ > MAX_BYTES) refuse("Order-event retained receipt byte limit exceeded.");
    const std::string event_text = _json(event);
    // Counts the comma between events. Starting from 2 for the brackets, a first event of 100
    // bytes gives 102 and a second of 50 gives 153.
    const std::size_t history_bytes = history_bytes_ + event_text.size() + (history_.empty() ? 0 : 1);
    if (history_bytes > MAX_BYTES) refuse("Order-event JSON byte limit exceeded.");
    // Still inside the try block, so a control that throws here undoes the event.
    if (control) control(PROGRESS_LABEL, seq + 1, max_events_);
    // Handed out as a retry would be: read back from its canonical text.
    Json handed = hand_out ? parse_order_json(text) : Json(nullptr);
    // Nothing below refuses: the event is accepted.
    if (identity) ids_.emplace(kind, id);
    if (new_period_) periods_.insert(*new_period_);
    history_.push_back(event);
    history_bytes_ = history_bytes;
    receipt_bytes_ += text.size();
    receipts_.push_back(std::move(text));
    return handed;
  } catch (...) {
    // Reached for any exception, including one from the control callback, and rethrown once the
    // book, trace and digest are back.
    book_ = std::move(saved);
    trace_.resize(trace_mark);
    *trace_digest_ = saved_digest;
    new_period_.reset();
    throw;
  }
}

// Saves the configuration and the accepted events, not the state itself; the two hashes let
// restore prove that its replay ended in the same place.
Json OxleOrderEvents::checkpoint() const {
  Json payload = Json::object();
  payload["schema"] = 1;
  payload["profile"] = PROFILE;
  payload["engineSha256"] = engine_sha_;
  payload["config"] = config_;
  Json events = Json::array();
  for (const Json& e : history_) events.push_back(e);
  payload["events"] = std::move(events);
  payload["stateHash"] = _digest(build_snapshot());
  payload["traceHash"] = trace_hash();
  Json out = Json::object();
  out["payload"] = payload;
  out["sha256"] = _digest(payload);
  return canonical_round_trip(out);
}

// Checks form, checksum and engine before replaying, then rebuilds the session by applying each
// event through the same checks as push. An event refused on the way ends the restore with that
// refusal.
OxleOrderEvents OxleOrderEvents::restore(const Json& checkpoint, const ReplayControl& control) {
  _keys(checkpoint, {"payload", "sha256"});
  const Json payload = canonical_round_trip(checkpoint["payload"]);
  _keys(payload, {"config", "events", "schema", "profile", "stateHash", "traceHash", "engineSha256"});
  if (!is_integer_equal(payload["schema"], 1) || payload["profile"] != Json(PROFILE) ||
      Json(_digest(payload)) != checkpoint["sha256"]) {
    refuse("Order checkpoint schema/checksum mismatch.");
  }
  OxleOrderEvents session(payload["config"]);
  if (Json(session.engine_sha_) != payload["engineSha256"]) refuse("Order checkpoint engine mismatch.");
  const Json& events = payload["events"];
  if (!events.is_array() || static_cast<std::int64_t>(events.size()) > session.max_events_) {
    refuse("Order checkpoint event bound exceeded.");
  }
  // The position in the list serves as the sequence, and passing false spares parsing a receipt
  // that nobody reads.
  for (std::size_t i = 0; i < events.size(); ++i) session.apply(events[i], Json(i), control, false);
  // The state hash covers the final snapshot and the trace hash the path to it, so both must
  // match.
  if (Json(_digest(session.build_snapshot())) != payload["stateHash"] ||
      Json(session.trace_hash()) != payload["traceHash"]) {
    refuse("Order checkpoint replay mismatch.");
  }
  return session;
}

}  // namespace vexlo::replay::order_sim
