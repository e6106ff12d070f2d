// Protect instructions, excursions and the per-bar stop-loss and take-profit
// checks.
#include "backtest/book/book.h"
#include "backtest/costs.h"

namespace vexlo::backtest::book {
namespace {

constexpr std::string_view TP_FIRST = "tp_first";
constexpr std::string_view WORST_CASE = "worst_case";
constexpr std::string_view GAP_LIMIT = "limit";
constexpr std::string_view GAP_OPEN = "open";

}  // namespace

template <RunNumber N>
void Book<N>::apply_protection(Position<N>& pos, const std::optional<N>& stoploss, const std::optional<N>& takeprofit,
                               std::optional<std::string_view> target) {
  const bool set_stop = stoploss && is_finite_number(*stoploss);
  const bool set_take = takeprofit && is_finite_number(*takeprofit);
  matching_leg_indexes_into(pos, cells_.eps, target, {}, selection_);
  for (const std::size_t i : selection_) {
    OpenLeg<N>& leg = pos.active_legs[i];
    if (set_stop) leg.stoploss = *stoploss;
    if (set_take) leg.takeprofit = *takeprofit;
  }
  _recalc_position_qty(pos, cells_.eps);
}

// The configuration's stop (or target) for a leg entered at `entry_price`: the
// side's own percentage when configured (even 0, which switches it off), else
// the general one; nothing unless above 0.
template <RunNumber N>
void Book<N>::resolve_level(LevelFraction& level, bool is_long, bool stop) {
  const BacktestFields& f = cells_.cfg.fields();
  const std::optional<ConfigNumber>& own = is_long ? (stop ? f.long_sl_pct : f.long_tp_pct)
                                                   : (stop ? f.short_sl_pct : f.short_tp_pct);
  const std::optional<ConfigNumber>& pct = own ? own : (stop ? f.sl_pct : f.tp_pct);
  if (pct && pct->value() > 0) level.fraction = pct->template as<N>() / 100.0;
  level.known = true;
}

// Inline: the stop checks ask it for every open leg at every bar, and most
// runs configure no level.
template <RunNumber N>
inline std::optional<N> Book<N>::percent_level(bool is_long, bool stop, const N& entry_price) {
  LevelFraction& level = level_fractions_[(is_long ? 2 : 0) + (stop ? 1 : 0)];
  if (!level.known) [[unlikely]] resolve_level(level, is_long, stop);
  if (!level.fraction) return std::nullopt;
  const N& fraction = *level.fraction;
  // Below the entry for a long stop or a short target.
  const bool below = is_long == stop;
  return below ? N(entry_price * (1.0 - fraction)) : N(entry_price * (1.0 + fraction));
}

template <RunNumber N>
bool Book<N>::percent_levels() {
  for (const bool is_long : {true, false}) {
    for (const bool stop : {true, false}) {
      LevelFraction& level = level_fractions_[(is_long ? 2 : 0) + (stop ? 1 : 0)];
      if (!level.known) resolve_level(level, is_long, stop);
      if (level.fraction) return true;
    }
  }
  return false;
}

template <RunNumber N>
N Book<N>::_tp_fill(const N& tp_price, const N& open_price, Side side) const {
  const std::string& policy = cells_.cfg->tp_gap_policy;
  if (policy == GAP_LIMIT) return tp_price;
  if (side == Side::Long) {
    if (!(open_price >= tp_price)) return tp_price;
    if (policy == GAP_OPEN) return open_price;
    return open_price > tp_price ? open_price : tp_price;
  }
  if (!(open_price <= tp_price)) return tp_price;
  if (policy == GAP_OPEN) return open_price;
  return open_price < tp_price ? open_price : tp_price;
}

template <RunNumber N>
void Book<N>::check_stops(Position<N>& pos, const StopBar<N>& bar) {
  if (pos.qty == N{}) return;
  const double eps = cells_.eps;
  const bool is_long = pos.side == Side::Long;
  const std::string& policy = cells_.cfg->stop_tp_policy;
  // Walks the legs open at the start in list order without copying them. A
  // close drops closed legs (and any other leg at or below eps) from the list,
  // so after one the walk resumes by counting survivors: `kept` is the number of
  // legs before `i` that stay open.
  std::size_t i = 0;
  std::size_t kept = 0;
  while (i < pos.active_legs.size()) {
    OpenLeg<N>& leg = pos.active_legs[i];
    if (!above_eps(leg.remaining_qty, eps)) {
      ++i;
      continue;
    }
    std::optional<N> stop = bar.allow_script_stops ? leg.stoploss : std::nullopt;
    std::optional<N> target = bar.allow_script_stops ? leg.takeprofit : std::nullopt;
    if (!stop && bar.allow_global_tp_sl) stop = percent_level(is_long, true, leg.entry_price);
    if (!target && bar.allow_global_tp_sl) target = percent_level(is_long, false, leg.entry_price);
    bool stop_hit = stop && (is_long ? bar.low <= *stop : bar.high >= *stop);
    bool target_hit = target && (is_long ? bar.high >= *target : bar.low <= *target);
    if (stop_hit && target_hit) {
      if (policy == TP_FIRST) stop_hit = false;
      if (policy == WORST_CASE) target_hit = false;
    }
    if (!stop_hit && !target_hit) {
      ++i;
      ++kept;
      continue;
    }
    N exit_price{};
    if (stop_hit) {
      const bool gapped = is_long ? bar.open <= *stop : bar.open >= *stop;
      exit_price = _apply_slippage<N>(gapped ? bar.open : *stop, is_long ? "sell" : "buy", slippage_pct());
    } else {
      exit_price = _tp_fill(*target, bar.open, pos.side);
    }
    std::size_t open_after = 0;
    for (std::size_t j = i + 1; j < pos.active_legs.size(); ++j) {
      if (above_eps(pos.active_legs[j].remaining_qty, eps)) ++open_after;
    }
    const std::size_t size_before = pos.active_legs.size();
    const OpenLeg<N>* const selected = &leg;
    const auto is_selected = [selected](const OpenLeg<N>& candidate) { return &candidate == selected; };
    close_position(pos, {.exit_price = exit_price,
                         .exit_time = bar.time_ms,
                         .reason = stop_hit ? REASON_STOP : REASON_TARGET,
                         .market = stop_hit,
                         .exit_index = bar.bar_index,
                         .predicate = LegPredicate<N>(is_selected),
                         .exit_target = normalize_tag(leg.tag)});
    const std::size_t size_after = pos.active_legs.size();
    if (size_after == size_before) {
      ++i;
      ++kept;
    } else if (size_after >= kept + open_after) {
      const std::size_t survived = size_after - kept - open_after;  // 1 when the leg stayed open
      i = kept + survived;
      kept += survived;
    } else {
      return;  // the record went flat
    }
  }
}

#define VEXLO_BOOK_STOPS_FOR(N)                                                                                \
  template void Book<N>::apply_protection(Position<N>&, const std::optional<N>&, const std::optional<N>&,      \
                                          std::optional<std::string_view>);                                    \
  template void Book<N>::check_stops(Position<N>&, const StopBar<N>&);                                         \
  template bool Book<N>::percent_levels();                                                                     \
  template N Book<N>::_tp_fill(const N&, const N&, Side) const;
VEXLO_BOOK_STOPS_FOR(double)
VEXLO_BOOK_STOPS_FOR(Exact)
#undef VEXLO_BOOK_STOPS_FOR

}  // namespace vexlo::backtest::book
