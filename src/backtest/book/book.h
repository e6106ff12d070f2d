#pragma once
// The position book's operations that change a run's account: entry admission
// and the reversal transaction (every entry goes through open_or_add), closing
// (every exit goes through close_position), protection, excursions and stop
// checks, liquidation at the maintenance margin, funding, the daily risk state
// and the hedging and reversal policy of an entry. A Book works on the cells and driver of one run (run_cells.h) and
// keeps nothing of its own beyond a reused scratch list and the configuration
// values it converts once.
//
//   Book<double> book(cells, driver);
//   book._maybe_liquidate_at(open, time_ms, i);
//   book.apply_funding(cells.long_pos, close, i);
//   book.close_position(cells.long_pos, {.exit_price = px, .exit_time = t, .reason = "exit",
//                                        .market = true, .exit_index = i, .qty_to_close = q});
//   EntryOutcome got = book.open_or_add(cells.long_pos, {.price = px, .time_ms = t, .event = &event,
//                                                        .entry_index = i});
//   status_text(got.status);                          // what the driver acts on
//   book.update_mfe_mae(cells.long_pos, high, low);   // then check_stops, long before short
//   book.check_stops(cells.long_pos, {.open = o, .high = high, .low = low, .time_ms = t, .bar_index = i});
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backtest/book/admission.h"
#include "backtest/book/position.h"
#include "backtest/book/run_cells.h"
#include "backtest/numeric.h"

namespace vexlo::oxle {
struct OxleOrderEvent;
}  // namespace vexlo::oxle

namespace vexlo::backtest::book {

// Exit reasons every exit leg and its "fill" audit record carry.
inline constexpr std::string_view REASON_STOP = "sl";
inline constexpr std::string_view REASON_TARGET = "tp";
inline constexpr std::string_view REASON_LIQUIDATION = "liq";
inline constexpr std::string_view REASON_REVERSE = "reverse";
inline constexpr std::string_view REASON_EXIT = "exit";
inline constexpr std::string_view REASON_END = "end";

// One exit fill. Without qty_to_close, target and predicate the record closes
// completely.
template <RunNumber N>
struct CloseOrder {
  N exit_price{};  // the fill, after any slippage the caller applies
  std::int64_t exit_time = 0;
  std::string_view reason;
  bool market = true;
  std::int64_t exit_index = 0;
  std::optional<N> qty_to_close{};                // nothing closes every selected leg
  std::optional<std::string_view> target{};       // select the legs of one tag
  LegPredicate<N> predicate{};                    // select the legs it answers true for
  std::optional<std::string_view> exit_target{};  // written as each exit leg's target; else the leg's tag
};

// What _sync_daily_risk_state found; entry admission reads entry_halted. The
// two texts stay valid until the book's next sync.
template <RunNumber N>
struct DailyRiskState {
  std::string_view reset_tz;
  std::string_view halt_mode;
  std::optional<N> daily_loss_limit;
  std::optional<std::int64_t> daily_trade_limit;
  bool entry_halted = false;
};

// One entry fill as the driver hands it over.
template <RunNumber N>
struct EntryRequest {
  N price{};  // the reference price, before slippage
  std::int64_t time_ms = 0;
  const oxle::OxleOrderEvent* event = nullptr;  // required
  bool allow_script_stops = true;               // evaluate the event's stop and take expressions
  std::int64_t entry_index = 0;
  std::optional<N> resolved_stoploss{};  // decided earlier; wins over the event's stop
  std::optional<N> resolved_takeprofit{};
  bool pending_fill = false;  // a resting order fills; admission does not read it
};

// One bar as the stop checks see it.
template <RunNumber N>
struct StopBar {
  N open{};
  N high{};
  N low{};
  std::int64_t time_ms = 0;
  std::int64_t bar_index = 0;
  bool allow_global_tp_sl = true;  // the configuration's percentage levels stand in for missing leg levels
  bool allow_script_stops = true;  // the legs' own levels count
};

template <RunNumber N>
class Book {
 public:
  Book(RunCells<N>& cells, RunDriver<N>& driver);

  RunCells<N>& cells() noexcept { return cells_; }

  // Takes the quantity from the selected open legs in entry order and writes one
  // exit leg and one "fill" audit record per leg reduced. Cash receives each
  // leg's gross result less its exit fee; the closed share of the leg's entry fee
  // and funding moves into the exit leg and the daily net, never into cash. A
  // cash commission is spread over the legs by closed quantity. Under the grid
  // profile the quantity is first admitted onto the policy's grid, with a
  // "sizing" record. When the record goes flat it becomes one trade record and
  // is reset. Nothing selected, a quantity not finite or not above zero, or an
  // admitted quantity at or below eps changes nothing.
  void close_position(Position<N>& pos, const CloseOrder<N>& order);

  // Liquidates both sides (long first, each at the price slipped against it,
  // reason "liq") when the mark-to-market equity at `price` is strictly below
  // exposure x maintenance_margin_pct (a plain fraction). False without a
  // positive maintenance margin or with nothing open.
  bool _maybe_liquidate_at(const N& price, std::int64_t time_ms, std::int64_t bar_index);
  void _liquidate_all(const N& fill_ref, std::int64_t time_ms, std::int64_t bar_index);

  // One bar of funding for an open record: -(signed qty x mark x rate) into cash
  // and total_funding, one "funding" record, and each open leg's share by its
  // quantity over the record's qty. A zero cash flow changes nothing.
  void apply_funding(Position<N>& pos, const N& mark_price, std::int64_t bar_index);

  // Moves the daily counters to the day of `time_ms` in the risk block's reset
  // zone (restarting them, and clearing the halt in "day" mode, on a new day),
  // then sets entry_halted when the realised net reached the loss limit (net <=
  // -limit - eps) or the committed entries reached the trade limit.
  DailyRiskState<N> _sync_daily_risk_state(std::int64_t idx, std::int64_t time_ms, const N& equity);
  // The same for a caller that reads no state back: without a risk block a
  // time inside the UTC day already synced changes nothing, and returns here.
  void sync_daily_risk(std::int64_t idx, std::int64_t time_ms, const N& equity) {
    if (cells_.risk_block == nullptr && utc_day_ && time_ms >= utc_day_->begin && time_ms < utc_day_->end &&
        cells_.daily_bucket == utc_day_->bucket) {
      return;
    }
    _sync_daily_risk_state(idx, time_ms, equity);
  }

  // With hedging off and the opposite side open: false when reversal is off,
  // else that side is closed completely (reason "reverse", at `price` slipped
  // against it) and the entry may go on.
  bool allow_entry(Side side, const N& price, std::int64_t time_ms, std::int64_t bar_index);

  // Every entry fill. An entry that reverses the open opposite side (reversal
  // on, hedging off) under the "causal-1" semantics or a cash commission is all
  // or nothing: unless it fills, the book, the daily counters, the audit
  // numbering and the runtime state are put back as they were (the expression
  // cache emptied) and its held-back audit records are dropped; when it fills
  // under a cash commission, the one commission is spread over the closed exit
  // legs and the new leg by quantity, and the records are corrected before
  // delivery. Warnings and diagnostics counts of a refused attempt stay. Every
  // other entry passes straight to the attempt.
  EntryOutcome open_or_add(Position<N>& pos, const EntryRequest<N>& request);

  // Gates, sizes, caps, admits and commits one entry; every outcome is counted
  // through the driver's record_entry. Only a fill changes cash, fees, the daily
  // trade count or `pos`; the daily sync, the runtime refresh and a reversal
  // close in allow_entry may have run before a refusal.
  EntryOutcome _open_or_add_attempt(Position<N>& pos, const EntryRequest<N>& request);

  // Sets each present, finite level on the open legs the target selects (all
  // open legs without one) and re-derives the record's levels.
  void apply_protection(Position<N>& pos, const std::optional<N>& stoploss, const std::optional<N>& takeprofit,
                        std::optional<std::string_view> target);

  // Folds a bar's range into the record's excursions: the gross result at the
  // high and at the low with the current qty and average entry, plus the gross
  // already realised. A flat record is left alone.
  // Inline: every step with an open record calls it.
  void update_mfe_mae(Position<N>& pos, const N& high, const N& low) {
    if (pos.qty == N{}) return;
    const N& q = pos.qty;
    const N& a = pos.avg_entry;
    const N& r = pos.realized_gross;
    const bool is_long = pos.side == Side::Long;
    const N first = is_long ? N(r + q * (high - a)) : N(r + q * (a - low));
    const N second = is_long ? N(r + q * (low - a)) : N(r + q * (a - high));
    for (const N* candidate : {&first, &second}) {
      if (*candidate > pos.mfe) pos.mfe = *candidate;
      if (*candidate < pos.mae) pos.mae = *candidate;
    }
  }

  // Closes, leg by leg in list order, every open leg whose stop or target the
  // bar reached: a stop at the stop or the worse open, slipped against the
  // position; a target at _tp_fill. When one bar reaches both, "tp_first" takes
  // the target and any other policy the stop.
  void check_stops(Position<N>& pos, const StopBar<N>& bar);
  // Whether the configuration gives any leg a stop or target of its own
  // percentage (check_stops' levels beside the legs' own).
  bool percent_levels();

  // The target under the gap policy: "limit" the target; after an open at or
  // beyond the target, "open" the open and "best" the better of the two.
  N _tp_fill(const N& tp_price, const N& open_price, Side side) const;

 private:
  struct EntrySnapshot;
  EntrySnapshot save_entry_state();
  void restore_entry_state(EntrySnapshot& snapshot);
  void reallocate_cash_fee(Position<N>& pos, std::vector<FeeCapture<N>>& captured);
  EntryOutcome finish_entry(const oxle::OxleOrderEvent& event, AdmissionCode code, std::int64_t time_ms);
  void warn_cap(EntryCap cap, std::int64_t time_ms, std::string_view detail = {});
  bool admit_entry_quantity(const Position<N>& pos, const EntryRequest<N>& request, const N& fill, N& qty,
                            N& notional);
  std::optional<N> percent_level(bool is_long, bool stop, const N& entry_price);

  void admit_on_grid(const Position<N>& pos, const CloseOrder<N>& order, const N& held, N& close_qty);

  RunCells<N>& cells_;
  RunDriver<N>& driver_;
  // Converted at first use, so that a value the number type refuses fails
  // only the operation that needs it.
  const N& slippage_pct();
  const N& funding_rate();
  std::optional<N> slippage_pct_;
  std::optional<N> funding_rate_;
  // The configured stop and target percentages as fractions, by (long, stop):
  // the stop checks read them at every bar with an open leg.
  struct LevelFraction {
    bool known = false;
    std::optional<N> fraction;  // nothing: no level
  };
  std::array<LevelFraction, 4> level_fractions_{};
  void resolve_level(LevelFraction& level, bool is_long, bool stop);
  bool grid_ = false;
  std::vector<std::size_t> selection_;  // reused by every close
  // The daily sync runs at every bar: the evaluated zone is held here, and the
  // halt mode is normalised again only when the risk block's text differs.
  std::string reset_zone_;
  std::string halt_source_;
  std::string halt_mode_;
  // Without a risk block the reset day is the UTC day: a day whose first and
  // last millisecond have one bucket has it throughout, and the bars inside it
  // ask the driver nothing.
  struct UtcDay {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    DayBucket bucket;
  };
  std::optional<UtcDay> utc_day_;
  DayBucket utc_day_bucket(std::int64_t time_ms);
};

}  // namespace vexlo::backtest::book
