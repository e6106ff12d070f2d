#pragma once
// The trade record: one closed position of one side, from its first entry fill
// to the exit that left it flat, built only by _build_parent_trade. Every
// backtest lists its trade records in closing order; metrics, panel logs, chart
// panels, digests and replays read them.
//
// Legs keep their producer's number type N (double, or Exact in an exact Oxle
// run); every top-level amount of the record is a double summed from the legs'
// display values in list order, never rounded.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/inline_list.h"
#include "backtest/numeric.h"
#include "common/json.h"

namespace vexlo::backtest {

// One entry fill (the position book), or the whole position (the signal-list
// backtest: total quantity, average price, summed notional and fees, time and
// index of the first fill, and no "tag" key).
template <RunNumber N>
struct EntryLeg {
  N qty{};
  std::int64_t entry_time = 0;
  N entry_price{};
  N entry_notional{};
  N entry_fee{};
  std::int64_t entry_index = 0;
  bool has_tag = false;  // the "tag" key is written (text or null)
  std::optional<std::string> tag;

  bool operator==(const EntryLeg&) const = default;
};

// One exit fill (signal-list) or one closed entry leg (position book).
// `exit_index` is the private "_exitIndex": set on the producer's legs, absent
// on the public copies a trade record keeps.
template <RunNumber N>
struct ExitLeg {
  N qty{};
  std::int64_t exit_time = 0;
  N exit_price{};
  N exit_notional{};
  N fees{};     // entry fee of the closed quantity plus the exit fee
  N funding{};  // positive when received
  N gross_pnl{};
  N net_pnl{};  // gross_pnl - fees + funding
  N pnl_pct{};
  std::string reason;
  bool market_exit = false;
  std::int64_t bars_held = 0;
  N remaining_qty_after{};
  bool has_target = false;  // position book only: the "target" key is written
  std::optional<std::string> target;
  std::optional<std::int64_t> exit_index;

  bool operator==(const ExitLeg&) const = default;
};

// The 27 keys of the serialised record, in order.
template <RunNumber N>
struct TradeRecord {
  std::string dir;  // "long" or "short"
  std::int64_t entry_time = 0;
  double entry_price = 0.0;
  std::int64_t exit_time = 0;
  double exit_price = 0.0;
  double qty = 0.0;
  double entry_notional = 0.0;
  double exit_notional = 0.0;
  double fees = 0.0;
  double funding = 0.0;
  double pnl = 0.0;      // == net_pnl
  double pnl_pct = 0.0;  // == net_pnl_pct
  double gross_pnl = 0.0;
  double gross_pnl_pct = 0.0;
  double net_pnl = 0.0;
  double net_pnl_pct = 0.0;
  double mfe = 0.0;
  double mae = 0.0;
  std::string reason;
  bool market_exit = false;
  std::int64_t entries = 0;
  std::int64_t bars_held = 0;
  // Room for one leg and one reason in place: most trades have no more.
  InlineList<EntryLeg<N>> entry_legs;
  InlineList<ExitLeg<N>> exit_legs;  // public copies
  std::vector<std::string> entry_tags;
  InlineList<std::string> exit_reasons;
  std::int64_t exit_count = 0;

  bool operator==(const TradeRecord&) const = default;
};

// Builds the record from the legs. InvalidInputError "Trade summary requires
// both entry and exit legs" when either list is empty. The inputs are unchanged.
template <RunNumber N>
TradeRecord<N> _build_parent_trade(std::string direction, std::span<const EntryLeg<N>> entry_legs,
                                   std::span<const ExitLeg<N>> exit_legs, const N& mfe, const N& mae,
                                   std::int64_t entries);

// The same into a fresh record `out` (a default-constructed one, such as the
// back of a reserved trade list), so that the record is built where it stays.
template <RunNumber N>
void _build_parent_trade_into(TradeRecord<N>& out, std::string_view direction, std::span<const EntryLeg<N>> entry_legs,
                              std::span<const ExitLeg<N>> exit_legs, const N& mfe, const N& mae,
                              std::int64_t entries);

// The same for one entry and one exit, moved into the record: the signal-list
// backtest's case, with no copy of the legs.
template <RunNumber N>
void _build_parent_trade_into(TradeRecord<N>& out, std::string_view direction, EntryLeg<N>&& entry_leg,
                              ExitLeg<N>&& exit_leg, const N& mfe, const N& mae, std::int64_t entries);

// Quantity-weighted average price over legs with a quantity above 0; 0.0 when
// no quantity remains.
template <RunNumber N>
double _weighted_average_price(std::span<const EntryLeg<N>> legs);
template <RunNumber N>
double _weighted_average_price(std::span<const ExitLeg<N>> legs);

// Copies without the private keys.
template <RunNumber N>
std::vector<ExitLeg<N>> _public_exit_legs(std::span<const ExitLeg<N>> exit_legs);

// Distinct trimmed non-empty texts in first-seen order; nothing counts as "".
std::vector<std::string> _ordered_unique_strings(std::span<const std::optional<std::string>> values);

// Ordered serialisers; Exact amounts as their display doubles. The private
// "_exitIndex" is written only when `private_keys` is true.
template <RunNumber N>
Json to_json(const EntryLeg<N>& leg);
template <RunNumber N>
Json to_json(const ExitLeg<N>& leg, bool private_keys = false);
template <RunNumber N>
Json to_json(const TradeRecord<N>& trade);

}  // namespace vexlo::backtest
