/*
 * Folds the entry and exit legs of one closed position into a trade record, and writes legs and
 * records as ordered JSON. Both forms of _build_parent_trade_into set the last exit's private
 * index aside, place the legs in the record without it, then call summarise, which works from the
 * record's own legs. The totals are added onto whatever the record already holds, so it must be
 * freshly constructed.
 */
#include "backtest/trades.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/errors.h"
#include "common/text.h"

namespace vexlo::backtest {
namespace {

template <class Leg, class Qty, class Price>
double weighted_average(std::span<const Leg> legs, Qty qty_of, Price price_of) {
  double qty_total = 0.0;
  double weighted = 0.0;
  for (const Leg& leg : legs) {
    const double qty = to_double(qty_of(leg));
    // Written as a negated test so that a NaN quantity is skipped along with zero and negative
    // ones. Legs of 2 at 100 and 1 at 130 give 330 / 3 = 110.
    if (!(qty > 0.0)) continue;
    qty_total += qty;
    const double product = qty * to_double(price_of(leg));
    weighted += product;
  }
  if (!(qty_total > 0.0)) return 0.0;
  return weighted / qty_total;
}

// A zero, negative or NaN notional gives 0.0 rather than a division by it. An amount of 5 on a
// notional of 200 gives 0.025, then 2.5.
double percent_of(double amount, double notional) {
  if (!(notional > 0.0)) return 0.0;
  const double share = amount / notional;
  return share * 100.0;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// An object with room for `members`: a growing object copies its members
// (their values deep) rather than moving them.
Json object_of(std::size_t members) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

// Capacities for object_of, counting the optional keys "tag", "target" and "_exitIndex". They only
// size the reservation: a key added without raising its count is still written, at the cost of a
// regrowth.
constexpr std::size_t ENTRY_LEG_KEYS = 7;
constexpr std::size_t EXIT_LEG_KEYS = 15;
constexpr std::size_t TRADE_KEYS = 27;

// One step of _ordered_unique_strings: the trimmed text, when not empty and not yet listed.
template <class List>
void add_unique(List& out, std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return;
  // A linear search keeps first-seen order without a second container. Case matters: " sl " and
  // "sl" are one entry, "SL" another.
  if (std::find(out.begin(), out.end(), trimmed) == out.end()) out.emplace_back(trimmed);
}

}  // namespace

template <RunNumber N>
double _weighted_average_price(std::span<const EntryLeg<N>> legs) {
  // The explicit reference return type spares a copy of each amount; without it the lambda would
  // return N by value.
  return weighted_average(legs, [](const EntryLeg<N>& l) -> const N& { return l.qty; },
                          [](const EntryLeg<N>& l) -> const N& { return l.entry_price; });
}

template <RunNumber N>
double _weighted_average_price(std::span<const ExitLeg<N>> legs) {
  return weighted_average(legs, [](const ExitLeg<N>& l) -> const N& { return l.qty; },
                          [](const ExitLeg<N>& l) -> const N& { return l.exit_price; });
}

template <RunNumber N>
std::vector<ExitLeg<N>> _public_exit_legs(std::span<const ExitLeg<N>> exit_legs) {
  std::vector<ExitLeg<N>> out(exit_legs.begin(), exit_legs.end());
  for (ExitLeg<N>& leg : out) leg.exit_index.reset();
  return out;
}

std::vector<std::string> _ordered_unique_strings(std::span<const std::optional<std::string>> values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    if (value) add_unique(out, *value);
  }
  return out;
}

template <RunNumber N>
TradeRecord<N> _build_parent_trade(std::string direction, std::span<const EntryLeg<N>> entry_legs,
                                   std::span<const ExitLeg<N>> exit_legs, const N& mfe, const N& mae,
                                   std::int64_t entries) {
  TradeRecord<N> t;
  _build_parent_trade_into(t, direction, entry_legs, exit_legs, mfe, mae, entries);
  return t;
}

namespace {

// The record's summary, its legs being in place: `exit_index` is the private
// index of the last exit, which the public copies no longer hold.
template <RunNumber N>
void summarise(TradeRecord<N>& t, std::string_view direction, std::optional<std::int64_t> exit_index, const N& mfe,
               const N& mae, std::int64_t entries) {
  // front() and back() are undefined on an empty list, so callers must have placed at least one
  // leg of each kind.
  const EntryLeg<N>& first_entry = t.entry_legs.front();
  const ExitLeg<N>& last_exit = t.exit_legs.back();
  t.dir = direction;
  t.entry_time = first_entry.entry_time;
  t.exit_time = last_exit.exit_time;
  // Each amount becomes a double before it is added, so an Exact run also sums in doubles and in
  // list order.
  for (const EntryLeg<N>& leg : t.entry_legs) t.entry_notional += to_double(leg.entry_notional);
  for (const ExitLeg<N>& leg : t.exit_legs) {
    t.exit_notional += to_double(leg.exit_notional);
    t.fees += to_double(leg.fees);
    t.funding += to_double(leg.funding);
    t.gross_pnl += to_double(leg.gross_pnl);
    t.net_pnl += to_double(leg.net_pnl);
    // The record's quantity is what the exit legs closed, not what the entry legs opened.
    t.qty += to_double(leg.qty);
  }
  // Both percentages divide by the summed entry notional, so they must follow the loops above.
  t.gross_pnl_pct = percent_of(t.gross_pnl, t.entry_notional);
  t.net_pnl_pct = percent_of(t.net_pnl, t.entry_notional);
  t.pnl = t.net_pnl;
  t.pnl_pct = t.net_pnl_pct;
  // The spans are spelled out because template deduction does not look through a conversion from
  // InlineList to std::span.
  t.entry_price = _weighted_average_price(std::span<const EntryLeg<N>>(t.entry_legs));
  t.exit_price = _weighted_average_price(std::span<const ExitLeg<N>>(t.exit_legs));
  t.mfe = to_double(mfe);
  t.mae = to_double(mae);
  t.reason = last_exit.reason;
  t.market_exit = last_exit.market_exit;
  t.entries = entries;
  // An entry at bar 10 and a last exit at bar 14 give 4. A missing exit index counts as 0, and the
  // clamp then keeps the result from going negative.
  t.bars_held = std::max<std::int64_t>(0, exit_index.value_or(0) - first_entry.entry_index);
  for (const EntryLeg<N>& leg : t.entry_legs) {
    if (leg.tag) add_unique(t.entry_tags, *leg.tag);
  }
  for (const ExitLeg<N>& leg : t.exit_legs) add_unique(t.exit_reasons, leg.reason);
  // Counts legs, not distinct reasons: two exits for "tp" give a count of 2 beside a single entry
  // in exit_reasons.
  t.exit_count = static_cast<std::int64_t>(t.exit_legs.size());
}

}  // namespace

template <RunNumber N>
void _build_parent_trade_into(TradeRecord<N>& t, std::string_view direction, std::span<const EntryLeg<N>> entry_legs,
                              std::span<const ExitLeg<N>> exit_legs, const N& mfe, const N& mae,
                              std::int64_t entries) {
  // Tested before the record is touched, so a throw leaves it as it was.
  if (entry_legs.empty() || exit_legs.empty()) {
    throw InvalidInputError("Trade summary requires both entry and exit legs");
  }
  const std::optional<std::int64_t> exit_index = exit_legs.back().exit_index;
  // assign replaces legs already present, but that does not make a used record fit for reuse:
  // summarise would still add to its old totals.
  t.entry_legs.assign(entry_legs.begin(), entry_legs.end());
  t.exit_legs.assign(exit_legs.begin(), exit_legs.end());
  for (ExitLeg<N>& leg : t.exit_legs) leg.exit_index.reset();
  summarise(t, direction, exit_index, mfe, mae, entries);
}

template <RunNumber N>
void _build_parent_trade_into(TradeRecord<N>& t, std::string_view direction, EntryLeg<N>&& entry_leg,
                              ExitLeg<N>&& exit_leg, const N& mfe, const N& mae, std::int64_t entries) {
  // The index has to be read before the reset, and both must happen before the leg is moved away.
  // The legs are appended, so the record must hold none yet. The caller's legs are left
  // moved-from.
  const std::optional<std::int64_t> exit_index = exit_leg.exit_index;
  exit_leg.exit_index.reset();
  t.entry_legs.push_back(std::move(entry_leg));
  t.exit_legs.push_back(std::move(exit_leg));
  summarise(t, direction, exit_index, mfe, mae, entries);
}

template <RunNumber N>
Json to_json(const EntryLeg<N>& leg) {
  Json out = object_of(ENTRY_LEG_KEYS);
  out["qty"] = to_double(leg.qty);
  out["entryTime"] = leg.entry_time;
  out["entryPrice"] = to_double(leg.entry_price);
  out["entryNotional"] = to_double(leg.entry_notional);
  out["entryFee"] = to_double(leg.entry_fee);
  out["entryIndex"] = leg.entry_index;
  // Three outcomes: no key when has_tag is false, null when it is true without a text, otherwise
  // the text.
  if (leg.has_tag) out["tag"] = text_or_null(leg.tag);
  return out;
}

template <RunNumber N>
Json to_json(const ExitLeg<N>& leg, bool private_keys) {
  Json out = object_of(EXIT_LEG_KEYS);
  out["qty"] = to_double(leg.qty);
  out["exitTime"] = leg.exit_time;
  out["exitPrice"] = to_double(leg.exit_price);
  out["exitNotional"] = to_double(leg.exit_notional);
  out["fees"] = to_double(leg.fees);
  out["funding"] = to_double(leg.funding);
  out["grossPnl"] = to_double(leg.gross_pnl);
  out["netPnl"] = to_double(leg.net_pnl);
  out["pnlPct"] = to_double(leg.pnl_pct);
  out["reason"] = leg.reason;
  out["marketExit"] = leg.market_exit;
  out["barsHeld"] = leg.bars_held;
  out["remainingQtyAfter"] = to_double(leg.remaining_qty_after);
  if (leg.has_target) out["target"] = text_or_null(leg.target);
  if (private_keys && leg.exit_index) out["_exitIndex"] = *leg.exit_index;
  return out;
}

template <RunNumber N>
Json to_json(const TradeRecord<N>& t) {
  Json entry_legs = Json::array();
  entry_legs.get_ref<Json::array_t&>().reserve(t.entry_legs.size());
  for (const auto& leg : t.entry_legs) entry_legs.push_back(to_json(leg));
  Json exit_legs = Json::array();
  exit_legs.get_ref<Json::array_t&>().reserve(t.exit_legs.size());
  // Relies on the default private_keys = false, so "_exitIndex" stays out of a serialised trade
  // even if a leg still carries one.
  for (const auto& leg : t.exit_legs) exit_legs.push_back(to_json(leg));
  Json out = object_of(TRADE_KEYS);
  // The object keeps insertion order, so the order of these assignments is the key order of the
  // output.
  out["dir"] = t.dir;
  out["entryTime"] = t.entry_time;
  out["entryPrice"] = t.entry_price;
  out["exitTime"] = t.exit_time;
  out["exitPrice"] = t.exit_price;
  out["qty"] = t.qty;
  out["entryNotional"] = t.entry_notional;
  out["exitNotional"] = t.exit_notional;
  out["fees"] = t.fees;
  out["funding"] = t.funding;
  out["pnl"] = t.pnl;
  out["pnlPct"] = t.pnl_pct;
  out["grossPnl"] = t.gross_pnl;
  out["grossPnlPct"] = t.gross_pnl_pct;
  out["netPnl"] = t.net_pnl;
  out["netPnlPct"] = t.net_pnl_pct;
  out["mfe"] = t.mfe;
  out["mae"] = t.mae;
  out["reason"] = t.reason;
  out["marketExit"] = t.market_exit;
  out["entries"] = t.entries;
  out["barsHeld"] = t.bars_held;
  // Moved in, since copying would duplicate each leg object deeply.
  out["entryLegs"] = std::move(entry_legs);
  out["exitLegs"] = std::move(exit_legs);
  out["entryTags"] = t.entry_tags;
  Json exit_reasons = Json::array();
  for (const std::string& reason : t.exit_reasons) exit_reasons.push_back(reason);
  out["exitReasons"] = std::move(exit_reasons);
  out["exitCount"] = t.exit_count;
  return out;
}

// The template bodies live here and not in the header, so each one that other sources call must be
// listed for each number type; one left out fails at link time. Helpers such as summarise are
// instantiated through these.
#define VEXLO_TRADES_FOR(N)                                                                                    \
  template TradeRecord<N> _build_parent_trade<N>(std::string, std::span<const EntryLeg<N>>,                  \
                                                 std::span<const ExitLeg<N>>, const N&, const N&, std::int64_t); \
  template void _build_parent_trade_into<N>(TradeRecord<N>&, std::string_view, std::span<const EntryLeg<N>>,     \
                                            std::span<const ExitLeg<N>>, const N&, const N&, std::int64_t);      \
  template void _build_parent_trade_into<N>(TradeRecord<N>&, std::string_view, EntryLeg<N>&&, ExitLeg<N>&&,      \
                                            const N&, const N&, std::int64_t);                                   \
  template double _weighted_average_price<N>(std::span<const EntryLeg<N>>);                                   \
  template double _weighted_average_price<N>(std::span<const ExitLeg<N>>);                                    \
  template std::vector<ExitLeg<N>> _public_exit_legs<N>(std::span<const ExitLeg<N>>);                         \
  template Json to_json<N>(const EntryLeg<N>&);                                                               \
  template Json to_json<N>(const ExitLeg<N>&, bool);                                                          \
  template Json to_json<N>(const TradeRecord<N>&);
VEXLO_TRADES_FOR(double)
VEXLO_TRADES_FOR(Exact)
#undef VEXLO_TRADES_FOR

}  // namespace vexlo::backtest
