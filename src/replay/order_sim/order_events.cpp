// The session's configuration, its records, the trace and the order lifecycle:
// submit, cancel, replace, rejection, clock and expiry, exit reservations and
// one-cancels-all groups.
#include "replay/order_sim/order_events.h"

#include <algorithm>
#include <map>

#include "oxle/core/errors.h"
#include "replay/order_sim/trace_digest.h"

namespace vexlo::replay::order_sim {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw oxle::OxleError(message); }

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A key holding an explicit null counts as present here; `present_not_null` is the variant that
// treats null like an absent key.
bool present(const Json& event, std::string_view key) { return event.contains(key); }

bool present_not_null(const Json& event, std::string_view key) {
  const auto it = event.find(key);
  return it != event.end() && !it->is_null();
}

// A missing key yields a reference to one static null, so the caller can hand the result straight
// to a validator. A found key yields a reference into `event`, valid only as long as `event` is.
const Json& member(const Json& event, std::string_view key) {
  static const Json NONE = nullptr;
  const auto it = event.find(key);
  return it == event.end() ? NONE : *it;
}

// The string check must come first, because `get_ref` on a value of another type throws instead of
// returning false.
bool one_of(const Json& value, std::initializer_list<std::string_view> allowed) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

// The division is exact, so a value lies on the grid just when the reduced quotient has
// denominator 1. With step 0.1, 0.3 gives 3 and passes, while 0.25 gives 5/2 and fails. `step`
// must not be zero.
bool on_grid(const Rational& value, const Rational& step) {
  const Rational steps = value / step;
  return boost::multiprecision::denominator(steps) == 1;
}

}  // namespace

// The two prices need if/else because a rational and a JSON null are different types and cannot
// share one conditional expression. An absent price is written as null, so the key is present for
// every order type.
DualRecord Order::record() const {
  DualRecord r;
  r.add("id", Json(id)).add("revision", Json(revision)).add("action", Json(action)).add("side", Json(side));
  r.add("quantity", quantity).add("filled", filled).add("remaining", remaining).add("orderType", Json(order_type));
  if (limit_price) {
    r.add("limitPrice", *limit_price);
  } else {
    r.add("limitPrice", Json(nullptr));
  }
  if (stop_price) {
    r.add("stopPrice", *stop_price);
  } else {
    r.add("stopPrice", Json(nullptr));
  }
  r.add("targetLegId", text_or_null(target_leg_id)).add("ocaMode", Json(oca_mode)).add("ocaGroup", text_or_null(oca_group));
  r.add("expireAt", expire_at ? Json(*expire_at) : Json(nullptr)).add("status", Json(status));
  r.add("submittedSequence", Json(submitted_sequence));
  r.add("triggerSequence", trigger_sequence ? Json(*trigger_sequence) : Json(nullptr));
  r.add("eligible", Json(eligible)).add("tag", text_or_null(tag)).add("exitReason", Json(exit_reason));
  return r;
}

DualRecord Leg::record() const {
  DualRecord r;
  r.add("id", Json(id)).add("side", Json(side)).add("quantity", quantity).add("basis", basis).add("tag", text_or_null(tag));
  return r;
}

// Checks run before the configuration is stored, and a failed one throws, so no partly configured
// engine exists. Cash, step, minimum and rates are held as exact rationals taken from the
// configuration.
OxleOrderEvents::OxleOrderEvents(const Json& config, const OrderSimBounds& bounds)
    : bounds_(bounds), trace_digest_(std::make_unique<RunningListDigest>()) {
  _keys(config,
        {"profile", "positionMode", "instrument", "quantityStep", "minimumQuantity", "initialCapital", "commissionPct",
         "maintenanceMarginPct"},
        {"maxLeverage", "maxEvents"});
  if (config["profile"] != Json(PROFILE) || config["positionMode"] != Json("hedged-legs")) {
    refuse("Unsupported order-event profile/position mode.");
  }
  const Json& instrument = config["instrument"];
  _keys(instrument, {"exchange", "symbol", "market", "baseUnit", "quoteUnit", "pointValue"});
  for (const char* key : {"exchange", "symbol", "market", "baseUnit", "quoteUnit"}) _text(instrument[key], key);
  currency_ = instrument["quoteUnit"].get<std::string>();
  if (_number(instrument["pointValue"], "pointValue") != 1) {
    refuse("Order-event profile requires pointValue 1; no implicit contract/FX conversion.");
  }
  step_ = _number(config["quantityStep"], "quantityStep", true);
  minimum_ = _number(config["minimumQuantity"], "minimumQuantity", true);
  // The grid test divides by `step_`, so the step has to be read before this line.
  if (!on_grid(minimum_, step_)) refuse("Minimum quantity must be on the declared grid.");
  book_.cash = _number(config["initialCapital"], "initialCapital", true);
  // Percentages become fractions: a commissionPct of 0.05 is kept as 0.0005. The maintenance
  // figure below is scaled the same way and has to end up in the range from 0 up to, but not
  // including, 1.
  fee_rate_ = _number(config["commissionPct"], "commissionPct") / 100;
  maintenance_ = _number(config["maintenanceMarginPct"], "maintenanceMarginPct") / 100;
  if (fee_rate_ < 0 || maintenance_ < 0 || maintenance_ >= 1) refuse("Invalid fee or maintenance amount.");
  if (present_not_null(config, "maxLeverage")) leverage_ = _number(config["maxLeverage"], "maxLeverage", true);
  // Unlike maxLeverage, where null means the same as leaving it out, a null maxEvents is passed on
  // to `_integer`.
  if (present(config, "maxEvents")) {
    max_events_ = _integer(config["maxEvents"], "maxEvents", 1);
    if (max_events_ > MAX_EVENTS) refuse("Order-event maximum event bound exceeded.");
  }
  config_ = canonical_round_trip(config);
  engine_sha_ = std::string(engine_source_sha256());
}

OxleOrderEvents::~OxleOrderEvents() = default;
OxleOrderEvents::OxleOrderEvents(OxleOrderEvents&&) noexcept = default;
OxleOrderEvents& OxleOrderEvents::operator=(OxleOrderEvents&&) noexcept = default;

// The index stores positions in `book_.orders`, so entries must not be erased or reordered without
// rebuilding it. Do not keep the pointer across an insertion, which may move the orders.
const Order* OxleOrderEvents::order(std::string_view id) const {
  const auto it = book_.order_index.find(std::string(id));
  return it == book_.order_index.end() ? nullptr : &book_.orders[it->second];
}

const Leg* OxleOrderEvents::leg(std::string_view id) const {
  const auto it = book_.leg_index.find(std::string(id));
  return it == book_.leg_index.end() ? nullptr : &book_.legs[it->second];
}

// The const_cast is sound because this non-const method runs on a non-const object; it only spares
// a second copy of the lookup.
Order* OxleOrderEvents::find_order(std::string_view id) { return const_cast<Order*>(order(id)); }
Leg* OxleOrderEvents::find_leg(std::string_view id) { return const_cast<Leg*>(leg(id)); }

// Off-grid amounts are refused, never rounded. `_order` passes `minimum` as false since it has its
// own exception for closing a whole leg; `_replace` passes true.
Rational OxleOrderEvents::_quantity(const Json& value, bool minimum) const {
  const Rational q = _number(value, "quantity", true);
  if (!on_grid(q, step_) || (minimum && q < minimum_)) {
    refuse("Quantity must satisfy explicit grid/minimum; no silent rounding.");
  }
  return q;
}

// Each leg is valued as if long and the sign is flipped for shorts. A short of 2 from 100 with the
// mark at 90 gives 2 * -10 = -20, which is subtracted and adds 20. Before any mark is known the
// result is zero.
Rational OxleOrderEvents::unrealized() const {
  Rational total = 0;
  if (!book_.mark) return total;
  for (const Leg& l : book_.legs) {
    const Rational value = l.quantity * (*book_.mark - l.basis);
    if (l.side == "long") {
      total += value;
    } else {
      total -= value;
    }
  }
  return total;
}

// Equity is cash plus the open result at the current mark, so it equals cash while there is no
// mark.
DualRecord OxleOrderEvents::_account() const {
  const Rational open = unrealized();
  DualRecord r;
  r.add("cash", book_.cash).add("equity", Rational(book_.cash + open)).add("realizedGross", book_.realized);
  r.add("unrealized", open).add("totalFees", book_.fees).add("totalFunding", book_.funding);
  r.add("currency", Json(currency_));
  return r;
}

// The account is read at the moment of the call, so callers change the book first and emit
// afterwards. Details sit between the common header fields and the account.
void OxleOrderEvents::_emit(std::string_view kind, const DualRecord& details) {
  if (trace_.size() >= bounds_.trace) refuse("Order trace limit exceeded.");
  DualRecord r;
  // The size before the push serves as the index, so entries are numbered from 0 without gaps.
  r.add("eventIndex", Json(trace_.size())).add("commandSequence", Json(book_.sequence)).add("time", Json(book_.time));
  r.add("kind", Json(std::string(kind)));
  r.append(details);
  r.add("account", _account());
  Json entry = Json::object();
  entry["values"] = r.values();
  entry["exact"] = r.exact();
  // The digest takes the entry before it is moved into the trace. Both must receive the same
  // entries in the same order for `trace_hash` to describe the trace.
  trace_digest_->append(_json(entry));
  trace_.push_back(std::move(entry));
}

std::string OxleOrderEvents::trace_hash() const { return trace_digest_->hex(); }

// Gives, per leg and in leg order, how much of it active exits could still close. Members of one
// OCA group share a quantity, so only the largest counts. Ungrouped exits of 2 plus a group
// holding 3 and 5 reserve 2 + 5 = 7.
std::vector<Rational> OxleOrderEvents::reservations() const {
  // One pass: per leg the ungrouped remainders, and per group its largest.
  std::vector<Rational> loose(book_.legs.size());
  std::vector<std::map<std::string, Rational>> grouped(book_.legs.size());
  for (const Order& o : book_.orders) {
    if (o.action != "exit" || !is_active(o.status) || !o.target_leg_id) continue;
    const auto at = book_.leg_index.find(*o.target_leg_id);
    if (at == book_.leg_index.end()) continue;
    if (o.oca_mode == "none") {
      loose[at->second] += o.remaining;
    } else {
      // The map creates a missing group at zero, so the first positive remainder becomes the
      // largest. Reading `*o.oca_group` relies on `_order` requiring a group name for every mode
      // other than none.
      Rational& largest = grouped[at->second][*o.oca_group];
      if (o.remaining > largest) largest = o.remaining;
    }
  }
  for (std::size_t i = 0; i < loose.size(); ++i) {
    for (const auto& [group, amount] : grouped[i]) loose[i] += amount;
  }
  return loose;
}

// This works out the reservations of all legs to return one; call `reservations` directly when
// several legs are needed. An unknown leg reserves zero.
Rational OxleOrderEvents::_reserved(std::string_view leg_id) const {
  const auto at = book_.leg_index.find(std::string(leg_id));
  if (at == book_.leg_index.end()) return Rational(0);
  return reservations()[at->second];
}

// Reserving exactly the held quantity is allowed. On a leg of 5, a stop and a target of 5 each
// pass when they share a group, since they reserve 5; ungrouped they would reserve 10 and be
// refused.
void OxleOrderEvents::_validate_reservations() const {
  const std::vector<Rational> reserved = reservations();
  for (std::size_t i = 0; i < reserved.size(); ++i) {
    if (reserved[i] > book_.legs[i].quantity) refuse("Exit reservations exceed held target quantity.");
  }
}

// Finished orders are compared too, so a group name stays tied to its first mode, action and
// target leg while those orders are in the book. Entries have no target, so two entries match on
// that field.
void OxleOrderEvents::_validate_group(const Order& order) const {
  if (order.oca_mode == "none") return;
  for (const Order& other : book_.orders) {
    if (&other == &order || other.oca_group != order.oca_group) continue;
    if (other.oca_mode != order.oca_mode || other.action != order.action || other.target_leg_id != order.target_leg_id) {
      refuse("OCA group must share mode/action/exit target.");
    }
  }
}

// Common gate for cancel, reject and replace. The caller must name the current revision, so a
// command written against an older version of the order cannot act on a newer one.
Order& OxleOrderEvents::_lookup(const Json& order_id, const Json& expected_revision) {
  const std::string id = _text(order_id, "order ID");
  Order* o = find_order(id);
  if (o == nullptr || !is_active(o->status)) refuse("Order is not active.");
  // An order whose expiry has come is refused here even if `_expire_due` has not yet marked it
  // expired.
  if (o->expire_at && book_.time >= *o->expire_at) refuse("Order has reached expiry.");
  if (!is_integer_equal(expected_revision, o->revision)) refuse("Stale order revision.");
  return *o;
}

// A limit bounds the price on the unfavourable side and equality passes. With a limit of 100, a
// buy accepts 99 and a sell accepts 101, but not the reverse. Orders without a limit accept any
// price.
bool OxleOrderEvents::_limit_ok(const Order& order, const Rational& price) {
  if (!order.limit_price) return true;
  return order.buy() ? price <= *order.limit_price : price >= *order.limit_price;
}

// Expiry is inclusive: an order with expireAt 1000 expires when the book time is 1000. The status
// change makes a second call skip the order, so it gets one expired record. Records follow book
// order.
void OxleOrderEvents::_expire_due() {
  for (Order& o : book_.orders) {
    if (!is_active(o.status) || !o.expire_at || book_.time < *o.expire_at) continue;
    o.status = "expired";
    o.eligible = false;
    DualRecord d;
    d.add("orderId", Json(o.id)).add("revision", Json(o.revision));
    _emit("expired", d);
  }
}

// Fields are checked in dependency order: action decides which optional fields are legal, the
// target leg must be known before the quantity rule, and the group is checked before insertion.
void OxleOrderEvents::_order(const Json& event) {
  _keys(event, {"id", "kind", "side", "time", "action", "quantity", "revision", "orderType"},
        {"tag", "ocaMode", "expireAt", "ocaGroup", "stopPrice", "exitReason", "limitPrice", "targetLegId"});
  Order o;
  o.id = _text(event["id"], "order ID");
  // Cancelled, rejected and expired orders keep their place in the book, so their IDs cannot be
  // reused and they still count towards the bound.
  if (order(o.id) != nullptr || book_.orders.size() >= bounds_.orders) refuse("Duplicate order ID or order bound exceeded.");
  if (!is_integer_equal(event["revision"], 1)) refuse("New order revision must be 1.");
  if (!one_of(event["action"], {"entry", "exit"}) || !one_of(event["side"], {"long", "short"})) {
    refuse("Invalid order action/position side.");
  }
  o.action = event["action"].get<std::string>();
  o.side = event["side"].get<std::string>();
  const bool entry = o.action == "entry";
  if (present_not_null(event, "tag")) {
    if (!entry) refuse("Only entry orders can carry a tag.");
    o.tag = _text(event["tag"], "tag");
  }
  if (present(event, "exitReason")) {
    if (entry) refuse("Only exit orders can carry an exit reason.");
    if (!one_of(event["exitReason"], {"exit", "sl", "tp", "reverse"})) refuse("Unsupported explicit exit reason.");
    o.exit_reason = event["exitReason"].get<std::string>();
  }
  if (!one_of(event["orderType"], {"market", "limit", "stop", "stop_limit"})) refuse("Unsupported order type.");
  o.order_type = event["orderType"].get<std::string>();
  const bool has_limit = o.order_type == "limit" || o.order_type == "stop_limit";
  const bool has_stop = o.order_type == "stop" || o.order_type == "stop_limit";
  // Presence has to match exactly in both directions, so a market order carrying limitPrice is
  // refused even when its value is null.
  if (present(event, "limitPrice") != has_limit || present(event, "stopPrice") != has_stop) {
    refuse("Price fields must match order type.");
  }
  const Leg* target = nullptr;
  if (!entry) {
    const std::string leg_id = _text(member(event, "targetLegId"), "targetLegId");
    target = leg(leg_id);
    // For an exit, `side` names the side of the position being closed, not the direction of the
    // trade: closing a long leg takes side "long".
    if (target == nullptr || target->side != o.side || target->quantity <= 0) {
      refuse("Exit requires an existing held leg of the same side.");
    }
    o.target_leg_id = leg_id;
  } else if (present_not_null(event, "targetLegId")) {
    refuse("Entry cannot target an exit leg.");
  }
  if (present(event, "ocaMode")) {
    if (!one_of(event["ocaMode"], {"none", "cancel", "reduce"})) refuse("Invalid OCA mode.");
    o.oca_mode = event["ocaMode"].get<std::string>();
  }
  if (o.oca_mode == "none") {
    if (present_not_null(event, "ocaGroup")) refuse("OCA group requires cancel or reduce mode.");
  } else {
    o.oca_group = _text(member(event, "ocaGroup"), "ocaGroup");
  }
  if (present_not_null(event, "expireAt")) {
    o.expire_at = _integer(event["expireAt"], "expireAt");
    if (*o.expire_at <= book_.time) refuse("Expiry must be later than submission.");
  }
  o.quantity = _quantity(event["quantity"], false);
  // An exit below the minimum passes only if it closes the leg completely. With a minimum of 1 and
  // a held leg of 0.4, an exit of 0.4 is accepted and one of 0.3 is refused. `target` is read only
  // for exits, where it is known to be set.
  if (o.quantity < minimum_ && (entry || o.quantity != target->quantity)) {
    refuse("Order quantity is below minimum; only exact full-held exit is exempt.");
  }
  if (has_limit) o.limit_price = _number(event["limitPrice"], "limitPrice", true);
  if (has_stop) o.stop_price = _number(event["stopPrice"], "stopPrice", true);
  o.remaining = o.quantity;
  o.filled = 0;
  o.submitted_sequence = book_.sequence;
  _validate_group(o);
  // The index entry is made first because the current size is the slot the order is about to take,
  // and because the next line moves `o` away.
  book_.order_index.emplace(o.id, book_.orders.size());
  book_.orders.push_back(std::move(o));
  // Reservations are computed from the book, so the new order has to be in it before the check can
  // count it.
  _validate_reservations();
  const Order& added = book_.orders.back();
  DualRecord d;
  d.add("orderId", Json(added.id)).add("revision", Json(1));
  _emit("created", d);
  _emit("accepted", d);
}

// The remaining quantity is kept for the record. The order stops reserving its leg because
// `reservations` skips orders that are not active.
void OxleOrderEvents::_cancel(const Json& event) {
  _keys(event, {"id", "kind", "time", "expectedRevision"});
  Order& o = _lookup(event["id"], event["expectedRevision"]);
  o.status = "cancelled";
  o.eligible = false;
  DualRecord d;
  d.add("orderId", Json(o.id)).add("revision", Json(o.revision)).add("remaining", o.remaining);
  _emit("cancelled", d);
}

// `id` identifies the rejection itself, while `orderId` and `revision` identify the order it hits.
void OxleOrderEvents::_rejection(const Json& event) {
  _keys(event, {"id", "kind", "time", "reason", "orderId", "revision"});
  const std::string reason = _text(event["reason"], "rejection reason");
  Order& o = _lookup(event["orderId"], event["revision"]);
  o.status = "rejected";
  o.eligible = false;
  DualRecord d;
  d.add("rejectionId", event["id"]).add("orderId", Json(o.id)).add("revision", Json(o.revision));
  d.add("remaining", o.remaining).add("reason", Json(reason)).add("observedRejection", Json(true));
  _emit("rejected", d);
}

// The order keeps its ID, filled amount and type; only expiry, total quantity and prices it
// already has can change.
void OxleOrderEvents::_replace(const Json& event) {
  _keys(event, {"id", "kind", "time", "changes", "revision", "expectedRevision"});
  Order& o = _lookup(event["id"], event["expectedRevision"]);
  if (!is_integer_equal(event["revision"], o.revision + 1)) refuse("Replacement revision must increment by one.");
  const Json& changes = event["changes"];
  _keys(changes, {}, {"expireAt", "quantity", "stopPrice", "limitPrice"});
  if (changes.empty()) refuse("Replacement requires changed fields.");
  // Applied in ascending key order, whatever order the client wrote.
  if (changes.contains("expireAt")) {
    const Json& value = changes["expireAt"];
    // An explicit null removes the expiry, while leaving the key out keeps the current one.
    if (value.is_null()) {
      o.expire_at.reset();
    } else {
      const std::int64_t at = _integer(value, "expireAt");
      if (at <= book_.time) refuse("Replacement expiry must be in the future.");
      o.expire_at = at;
    }
  }
  const auto price = [&changes](const char* key, std::optional<Rational>& field) {
    if (!changes.contains(key)) return;
    // An empty field means the order type has no such price, so a replacement cannot turn a market
    // order into a limit order.
    if (!field) refuse("Replacement price is not supported by this order type.");
    field = _number(changes[key], key, true);
  };
  price("limitPrice", o.limit_price);
  if (changes.contains("quantity")) {
    const Rational q = _quantity(changes["quantity"], true);
    // The new quantity is a total, not a remainder. With 3 already filled, a total of 4 leaves 1
    // remaining, and a total of 3 is refused because nothing would be left to work.
    if (q <= o.filled) refuse("Replacement total must exceed already-filled quantity; cancel residual instead.");
    o.quantity = q;
    o.remaining = q - o.filled;
  }
  price("stopPrice", o.stop_price);
  const std::int64_t previous = o.revision;
  o.revision = previous + 1;
  // The new revision starts afresh: an earlier trigger is forgotten and the submission sequence
  // becomes that of the replacing command.
  o.status = "active";
  o.eligible = false;
  o.trigger_sequence.reset();
  o.submitted_sequence = book_.sequence;
  // A larger quantity can push the leg's reservations past what is held, so the check runs on the
  // updated order.
  _validate_reservations();
  DualRecord d;
  d.add("orderId", Json(o.id)).add("previousRevision", Json(previous)).add("revision", Json(o.revision));
  d.add("remaining", o.remaining);
  _emit("replaced", d);
}

// `_expire_due` compares with `book_.time`, so the book's time must already stand at this event.
// Expired records come before the clock record, whose account snapshot is therefore taken after
// the expiries.
void OxleOrderEvents::_clock(const Json& event) {
  _keys(event, {"id", "kind", "time"});
  _expire_due();
  DualRecord d;
  d.add("clockId", event["id"]);
  _emit("clock", d);
}

}  // namespace vexlo::replay::order_sim
