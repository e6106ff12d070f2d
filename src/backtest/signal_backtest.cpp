#include "backtest/signal_backtest.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "backtest/costs.h"
#include "backtest/numeric.h"
#include "common/errors.h"
#include "common/text.h"

namespace vexlo::backtest {
namespace {

// Bars whose equity points are folded into the drawdown and the curve's walk at
// once, while they are in cache (32 KiB of double points).
constexpr std::size_t FOLD_BLOCK = 2048;
// Bars of columns checked at once, a whole number of fold blocks: long enough
// for the hardware to stream the six columns, short enough (768 KiB) that the
// loop then reads them from cache.
constexpr std::size_t CHECK_BLOCK = 8 * FOLD_BLOCK;

// The most trade records reserved up front; a run with more grows the list.
constexpr std::size_t MAX_RESERVED_TRADES = 1 << 16;

constexpr std::string_view SAME_CLOSE_WARNING = "Execution model same_close uses same-bar close fills and is optimistic.";
constexpr std::string_view DROPPED_SIGNAL_WARNING = " final-bar signal(s) could not execute under next_open mode.";

inline double magnitude(double v) noexcept { return std::abs(v); }
inline Exact magnitude(const Exact& v) { return v.abs(); }

// Python-style max/min over three: the first of equal values wins, and a NaN
// after the first argument is passed over. The last two are compared first, so
// that a running first argument waits on one comparison per call, not two;
// the pick is the same in every case, NaN included.
template <class N>
N max3(const N& a, const N& b, const N& c) {
  const N& bc = c > b || !(b == b) ? c : b;
  return bc > a ? bc : a;
}
template <class N>
N min3(const N& a, const N& b, const N& c) {
  const N& bc = c < b || !(b == b) ? c : b;
  return bc < a ? bc : a;
}

// A percentage setting as the side uses it: the side's own value when present,
// else the shared one; active only above zero.
std::optional<ConfigNumber> side_pct(const std::optional<ConfigNumber>& own,
                                     const std::optional<ConfigNumber>& shared) {
  const std::optional<ConfigNumber>& taken = own ? own : shared;
  if (!taken || !(taken->value() > 0)) return std::nullopt;
  return taken;
}

// An optional configuration number active only above zero.
template <RunNumber N>
std::optional<N> positive(const std::optional<ConfigNumber>& value) {
  if (!value || !(value->value() > 0)) return std::nullopt;
  return value->as<N>();
}

// Price levels of one side, as factors of the average entry.
template <RunNumber N>
struct Levels {
  std::optional<N> stop_factor;    // long 1 - p/100, short 1 + p/100
  std::optional<N> target_factor;  // long 1 + p/100, short 1 - p/100
};

template <RunNumber N>
Levels<N> side_levels(const BacktestFields& f, bool is_long) {
  Levels<N> out;
  const auto sl = side_pct(is_long ? f.long_sl_pct : f.short_sl_pct, f.sl_pct);
  const auto tp = side_pct(is_long ? f.long_tp_pct : f.short_tp_pct, f.tp_pct);
  if (sl) {
    const N share = sl->as<N>() / 100.0;
    out.stop_factor = is_long ? N(1 - share) : N(1 + share);
  }
  if (tp) {
    const N share = tp->as<N>() / 100.0;
    out.target_factor = is_long ? N(1 + share) : N(1 - share);
  }
  return out;
}

// The drawdown state and the curve's walk, folded over the equity points in
// sampling order a block at a time, while the block is still in cache.
template <RunNumber N>
class EquityFold {
 public:
  explicit EquityFold(const N& initial_equity) { dd_.peak_equity = initial_equity; }

  void add_all(std::span<const EquityPoint<N>> points) {
    walk_.add_points(points);
    // On locals, as the walk: the members would put the maxima through memory.
    Drawdown<N> dd = dd_;
    N stretch_fall = stretch_fall_;
    bool has_stretch_fall = has_stretch_fall_;
    for (const EquityPoint<N>& point : points) track(point.equity, dd, stretch_fall, has_stretch_fall);
    dd_ = dd;
    stretch_fall_ = stretch_fall;
    has_stretch_fall_ = has_stretch_fall;
  }

  const Drawdown<N>& drawdown() const noexcept { return dd_; }
  const EquityWalk<N>& walk() const noexcept { return walk_; }

 private:
  // _track_drawdown without a division on most bars: under one peak the
  // percentage rises with the fall (a correctly rounded division and product
  // keep the order), so it is formed only when the fall passes the largest one
  // since the peak was set (`stretch_fall`). Same comparisons, same results.
  static void track(const N& equity, Drawdown<N>& state, N& stretch_fall, bool& has_stretch_fall) {
    if (equity > state.peak_equity) {
      state.peak_equity = equity;
      has_stretch_fall = false;
    }
    const N dd = state.peak_equity - equity;
    if (dd > state.max_drawdown) state.max_drawdown = dd;
    // A NaN fall forms a NaN percentage, which changes nothing: it is skipped
    // and never becomes the largest fall.
    if (state.peak_equity > 0 && (has_stretch_fall ? dd > stretch_fall : dd == dd)) {
      stretch_fall = dd;
      has_stretch_fall = true;
      const N dd_pct = dd / state.peak_equity * 100.0;
      if (dd_pct > state.max_drawdown_pct) state.max_drawdown_pct = dd_pct;
    }
  }

  EquityWalk<N> walk_;
  Drawdown<N> dd_{};
  N stretch_fall_{};  // the largest fall since the peak was set, once one is seen
  bool has_stretch_fall_ = false;
};

// The bar loop's two inputs, candle rows and stored columns. The check of
// rows rides on the loop's own read of each row (`plain_row`); that of columns
// runs a block at a time just before the loop reads the block, so that both
// read it from cache.
struct RowBars {
  static constexpr bool CHECKED_BY_ROW = true;
  std::span<const Candle> rows;
  std::size_t size() const noexcept { return rows.size(); }
  bool plain_block(std::size_t, std::size_t) const noexcept { return true; }
  // _plain_candle of row i, `prev_time` carried from row to row.
  bool plain_row(std::size_t i, std::int64_t& prev_time) const noexcept {
    const bool ok = _plain_candle(rows[i], prev_time);
    prev_time = rows[i].time;
    return ok;
  }
  std::int64_t time(std::size_t i) const noexcept { return rows[i].time; }
  double open(std::size_t i) const noexcept { return rows[i].open; }
  double high(std::size_t i) const noexcept { return rows[i].high; }
  double low(std::size_t i) const noexcept { return rows[i].low; }
  double close(std::size_t i) const noexcept { return rows[i].close; }
};

struct ColumnBars {
  static constexpr bool CHECKED_BY_ROW = false;
  const CandleColumns* columns = nullptr;
  std::size_t count = 0;
  const std::int64_t* times = nullptr;
  const double* opens = nullptr;
  const double* highs = nullptr;
  const double* lows = nullptr;
  const double* closes = nullptr;

  explicit ColumnBars(const CandleColumns& c)
      : columns(&c), count(c.size()), times(c.time.data()), opens(c.open.data()), highs(c.high.data()),
        lows(c.low.data()), closes(c.close.data()) {}
  std::size_t size() const noexcept { return count; }
  bool plain_block(std::size_t begin, std::size_t end) const noexcept {
    return _plain_column_bars(*columns, begin, end);
  }
  bool plain_row(std::size_t, std::int64_t&) const noexcept { return true; }
  std::int64_t time(std::size_t i) const noexcept { return times[i]; }
  double open(std::size_t i) const noexcept { return opens[i]; }
  double high(std::size_t i) const noexcept { return highs[i]; }
  double low(std::size_t i) const noexcept { return lows[i]; }
  double close(std::size_t i) const noexcept { return closes[i]; }
};

// One call's run state and the position operations bound to it.
template <RunNumber N, class Bars>
class SignalRun {
 public:
  SignalRun(Bars bars, const BacktestConfig& cfg, const SignalList& longs, const SignalList& shorts)
      : candles_(bars), cfg_(cfg), f_(cfg.fields()), longs_(longs), shorts_(shorts),
        fee_rate_(_effective_fee_rate<N>(f_.commission_pct, f_.fee_discount_pct)),
        cash_(f_.initial_capital.as<N>()),
        slippage_(f_.slippage_pct.as<N>()),
        funding_rate_(f_.funding_rate_per_bar.as<N>()),
        // A zero rate moves no cash whatever the position (the cash flow is
        // then zero or a dropped non-finite product).
        funding_active_(!(funding_rate_ == 0)),
        max_leverage_(positive<N>(f_.max_leverage)),
        maintenance_(positive<N>(f_.maintenance_margin_pct)),
        long_levels_(side_levels<N>(f_, true)),
        short_levels_(side_levels<N>(f_, false)),
        next_open_(f_.execution_model == "next_open"),
        tp_first_(f_.stop_tp_policy == "tp_first"),
        fixed_base_(f_.size_type == "fixed_base"),
        max_entries_(std::max<std::int64_t>(1, f_.pyramiding_max_entries.as_integer())),
        margin_active_(maintenance_.has_value()),
        long_guarded_(long_levels_.stop_factor || long_levels_.target_factor),
        short_guarded_(short_levels_.stop_factor || short_levels_.target_factor) {
    if (f_.commission_cash_per_order) {
      cash_fee_ = f_.commission_cash_per_order->as<N>() * (1 - f_.fee_discount_pct.as<N>() / 100);
    }
    // Every trade opens on a signal bar, so their count bounds the trades.
    const std::size_t n = candles_.size();
    const std::size_t both = std::min({n, longs_.size(), shorts_.size()});
    std::size_t signal_bars = 0;
    for (std::size_t i = 0; i < both; ++i) signal_bars += (longs_[i] | shorts_[i]) != 0;
    for (std::size_t i = both; i < std::min(n, longs_.size()); ++i) signal_bars += longs_[i] != 0;
    for (std::size_t i = both; i < std::min(n, shorts_.size()); ++i) signal_bars += shorts_[i] != 0;
    trades_.reserve(std::min(signal_bars, MAX_RESERVED_TRADES));
  }

  // Whether every candle the run read passed _validate_candles' checks. Rows
  // are checked as the loop reads them; over columns the run stops at the
  // first block that fails, before reading it, and its result is then empty.
  bool candles_plain() const noexcept { return candles_plain_; }

  BacktestResult<N> run() {
    const std::size_t n = candles_.size();
    // Room for a point per bar and the closing one.
    equity_curve_.reserve(n + 1);
    EquityFold<N> fold(cash_);
    if (!loop(n, fold)) {
      candles_plain_ = false;
      return {};
    }
    if (finish(n)) {
      equity_curve_.push_back(EquityPoint<N>{candles_.time(n - 1), cash_});
      fold.add_all(std::span<const EquityPoint<N>>(equity_curve_).last(1));
    }
    const Drawdown<N>& dd = fold.drawdown();
    const EquityWalk<N>& walk = fold.walk();

    BacktestResult<N> result;
    MetricsInput<N> in{f_.initial_capital.as<N>(), cash_, dd.max_drawdown, dd.peak_equity, total_fees_,
                       total_funding_, exposure_bars_, static_cast<std::int64_t>(n), dd.max_drawdown_pct};
    result.metrics = _build_metrics<N>(in, tally_, equity_curve_, walk);
    result.equity = std::move(equity_curve_);
    result.trades = std::move(trades_);
    result.warnings = std::move(warnings_);
    _annotate_capital_depletion(result, walk);
    return result;
  }

 private:
  // The position state the bar loop reads on every bar, held by value in the
  // loop so that it stays in registers; the members hold it only while the
  // position operations run.
  struct Hot {
    N cash;
    N qty;
    N avg_entry;
    N mfe;
    N mae;
    int pending;
  };
  // Moved, not copied, both ways (an Exact copy allocates): between a take and
  // the next store the members are not read.
  Hot take() {
    return Hot{std::move(cash_), std::move(position_qty_), std::move(avg_entry_), std::move(trade_mfe_),
               std::move(trade_mae_), pending_side_};
  }
  void store(Hot&& h) {
    cash_ = std::move(h.cash);
    position_qty_ = std::move(h.qty);
    avg_entry_ = std::move(h.avg_entry);
    trade_mfe_ = std::move(h.mfe);
    trade_mae_ = std::move(h.mae);
    pending_side_ = h.pending;
  }
  bool guarded(const N& qty) const { return qty > 0 ? long_guarded_ : short_guarded_; }

  // The row check's state, carried from row to row.
  struct RowCheck {
    bool plain;
    std::int64_t prev_time;
  };

  // The bars, with the fold fed each equity point as it is made. Over most
  // bars nothing but the mark to market can happen: those run on the local
  // state, the rest through the position operations. False when a block of
  // columns fails the candle check (nothing of it is read).
  bool loop(std::size_t n, EquityFold<N>& fold) {
    // The list grows by a block at a time (reserved, so in place): its zero
    // fill brings the block's lines into cache, where the bars write their
    // points and the fold reads them, and no point is copied again.
    Hot h = take();
    std::int64_t exposure = 0;
    std::int64_t dropped = 0;
    const std::uint8_t* const longs = longs_.data();
    const std::uint8_t* const shorts = shorts_.data();
    const std::size_t long_count = std::min(n, longs_.size());
    const std::size_t short_count = std::min(n, shorts_.size());
    const std::size_t both_count = std::min(long_count, short_count);
    const bool margin_active = margin_active_;
    const bool funding_active = funding_active_;
    // Whether the open position needs the position operations on every bar
    // (funding, a stop or a target); set again after each of them.
    bool watched = !(h.qty == 0) && (funding_active || guarded(h.qty));
    RowCheck rc{true, n != 0 ? candles_.time(0) : 0};
    for (std::size_t begin = 0; begin < n; begin += FOLD_BLOCK) {
      const std::size_t end = std::min(n, begin + FOLD_BLOCK);
      if (begin % CHECK_BLOCK == 0 && !candles_.plain_block(begin, std::min(n, begin + CHECK_BLOCK))) return false;
      equity_curve_.resize(end);
      EquityPoint<N>* const points = equity_curve_.data() + begin;
      for (std::size_t i = begin; i < end; ++i) {
        if (!(margin_active || h.pending != 0 || watched) && i < both_count) {
          // The bars up to the next signal can do nothing but mark to market.
          i = plain_bars(i, std::min(end, both_count), begin, h, exposure, rc, points);
          if (i == end) break;
        }
        if constexpr (Bars::CHECKED_BY_ROW) rc.plain &= candles_.plain_row(i, rc.prev_time);
        const auto index = static_cast<std::int64_t>(i);
        const std::int64_t t = candles_.time(i);
        if (margin_active || h.pending != 0 || watched) {
          store(std::move(h));
          const double o_raw = open_at(i);
          before_sample(number<N>(o_raw), number<N>(price_at(candles_.high(i), o_raw)),
                        number<N>(price_at(candles_.low(i), o_raw)), close_at(i), t, index);
          h = take();
          watched = !(h.qty == 0) && (funding_active || guarded(h.qty));
        } else if (!(h.qty == 0)) {
          excursions(i, h);
        }
        const bool holding = !(h.qty == 0);
        const N unreal = holding ? N(h.qty * (close_at(i) - h.avg_entry)) : N(0.0);
        points[i - begin] = EquityPoint<N>{t, h.cash + unreal};
        exposure += holding;

        const bool want_long = i < long_count && longs[i] != 0;
        const bool want_short = i < short_count && shorts[i] != 0;
        const int next_side = want_long ? 1 : want_short ? -1 : 0;
        if (next_open_) {
          if (i + 1 < n) {
            h.pending = next_side;
          } else if (next_side != 0) {
            ++dropped;
          }
          continue;
        }
        if (next_side == 0) continue;
        store(std::move(h));
        fill_same_close(want_long, next_side, close_at(i), t, index);
        h = take();
        watched = !(h.qty == 0) && (funding_active || guarded(h.qty));
      }
      fold.add_all(std::span<const EquityPoint<N>>(points, end - begin));
    }
    store(std::move(h));
    exposure_bars_ = exposure;
    dropped_signal_count_ = dropped;
    candles_plain_ = rc.plain;
    return true;
  }

  // protect without levels: the excursions only.
  void excursions(std::size_t i, Hot& h) const { excursions(candles_, i, h); }
  static void excursions(const Bars& bars, std::size_t i, Hot& h) {
    const N pnl_high = h.qty * (number<N>(price_or_open(bars, bars.high(i), i)) - h.avg_entry);
    const N pnl_low = h.qty * (number<N>(price_or_open(bars, bars.low(i), i)) - h.avg_entry);
    h.mfe = max3(h.mfe, pnl_high, pnl_low);
    h.mae = min3(h.mae, pnl_high, pnl_low);
  }

  // Bars from `i` that are neither watched nor pending, up to the first with a
  // signal or `stop`: the excursions and the equity point of each, the same
  // steps as the loop's. Returns the first bar not taken. Out of line and on
  // local copies (the bars' pointers too, which the point stores would
  // otherwise have read again), so that its few values stay in registers.
  [[gnu::noinline]] std::size_t plain_bars(std::size_t i, std::size_t stop, std::size_t begin, Hot& hot,
                                           std::int64_t& exposure, RowCheck& check, EquityPoint<N>* points) const {
    const Bars bars = candles_;
    const std::uint8_t* const longs = longs_.data();
    const std::uint8_t* const shorts = shorts_.data();
    Hot h = std::move(hot);
    RowCheck rc = check;
    const std::size_t from = i;
    if (h.qty == 0) {
      const N equity = h.cash + N(0.0);
      for (; i < stop && (longs[i] | shorts[i]) == 0; ++i) {
        if constexpr (Bars::CHECKED_BY_ROW) rc.plain &= bars.plain_row(i, rc.prev_time);
        points[i - begin] = EquityPoint<N>{bars.time(i), equity};
      }
      hot = std::move(h);
      check = rc;
      return i;
    }
    for (; i < stop && (longs[i] | shorts[i]) == 0; ++i) {
      if constexpr (Bars::CHECKED_BY_ROW) rc.plain &= bars.plain_row(i, rc.prev_time);
      excursions(bars, i, h);
      const N close = number<N>(price_or_open(bars, bars.close(i), i));
      points[i - begin] = EquityPoint<N>{bars.time(i), h.cash + N(h.qty * (close - h.avg_entry))};
    }
    exposure += static_cast<std::int64_t>(i - from);
    hot = std::move(h);
    check = rc;
    return i;
  }

  // Zero reads as absent: the open stands in for a missing high, low or close.
  static double open_at(const Bars& bars, std::size_t i) noexcept {
    const double o = bars.open(i);
    return o == 0.0 ? 0.0 : o;
  }
  double open_at(std::size_t i) const noexcept { return open_at(candles_, i); }
  static double price_at(double value, double open_raw) noexcept { return value == 0.0 ? open_raw : value; }
  // The same reading the open only where it stands in.
  static double price_or_open(const Bars& bars, double value, std::size_t i) noexcept {
    return value == 0.0 ? open_at(bars, i) : value;
  }
  N close_at(std::size_t i) const { return number<N>(price_or_open(candles_, candles_.close(i), i)); }

  bool open() const { return !(position_qty_ == 0); }
  bool is_long() const { return position_qty_ > 0; }
  std::string_view exit_side() const { return is_long() ? "sell" : "buy"; }
  N slip(const N& price, std::string_view side) const { return _apply_slippage<N>(price, side, slippage_); }

  // A bar's steps before its equity sample: margin call, pending entry, margin
  // call, stops and targets, funding.
  void before_sample(const N& o, const N& h, const N& l, const N& cl, std::int64_t t, std::int64_t index) {
    maybe_liquidate(o, t, index);
    if (next_open_ && pending_side_ != 0) {
      enter_pending(o, t, index);
      pending_side_ = 0;
    }
    maybe_liquidate(o, t, index);
    if (open()) protect(o, h, l, t, index);
    if (funding_active_ && open()) {
      const N funding = _funding_cashflow<N>(position_qty_, cl, funding_rate_);
      if (!(funding == 0)) {
        cash_ += funding;
        total_funding_ += funding;
        trade_funding_ += funding;
      }
    }
  }

  // A same_close signal, after the bar's equity sample.
  void fill_same_close(bool want_long, int next_side, const N& cl, std::int64_t t, std::int64_t index) {
    if (open() && is_long() != want_long) {
      if (!f_.reverse_enabled) return;
      close_position(slip(cl, exit_side()), t, REASON_REVERSE, true, index);
    }
    if (!open()) {
      open_or_add(next_side, cl, t, index);
    } else if (f_.pyramiding_enabled && entries_ < max_entries_) {
      open_or_add(next_side, cl, t, index);
    }
  }

  void enter_pending(const N& o, std::int64_t t, std::int64_t index) {
    if (open() && is_long() != (pending_side_ > 0)) {
      if (!f_.reverse_enabled) return;
      close_position(slip(o, exit_side()), t, REASON_REVERSE, true, index);
    }
    if (!open()) {
      open_or_add(pending_side_, o, t, index);
    } else if (f_.pyramiding_enabled && entries_ < max_entries_ && is_long() == (pending_side_ > 0)) {
      open_or_add(pending_side_, o, t, index);
    }
  }

  // Excursions, then at most one of the stop and the take-profit exit.
  void protect(const N& o, const N& h, const N& l, std::int64_t t, std::int64_t index) {
    const N pnl_high = position_qty_ * (h - avg_entry_);
    const N pnl_low = position_qty_ * (l - avg_entry_);
    trade_mfe_ = max3(trade_mfe_, pnl_high, pnl_low);
    trade_mae_ = min3(trade_mae_, pnl_high, pnl_low);
    const bool long_side = is_long();
    const Levels<N>& levels = long_side ? long_levels_ : short_levels_;
    std::optional<N> sl_price, tp_price;
    if (levels.stop_factor) sl_price = avg_entry_ * *levels.stop_factor;
    if (levels.target_factor) tp_price = avg_entry_ * *levels.target_factor;
    const bool stop_hit = sl_price && (long_side ? l <= *sl_price : h >= *sl_price);
    const bool target_hit = tp_price && (long_side ? h >= *tp_price : l <= *tp_price);
    if (stop_hit && !(target_hit && tp_first_)) {
      const N stop_fill = sl_fill(*sl_price, o, position_qty_);
      close_position(slip(stop_fill, exit_side()), t, REASON_STOP, true, index);
    } else if (target_hit) {
      close_position(tp_fill(*tp_price, o, position_qty_), t, REASON_TARGET, false, index);
    }
  }

  // Closes what is still open and adds the warnings; true when the closing
  // needs its own equity point.
  bool finish(std::size_t n) {
    bool closed = false;
    if (open()) {
      const double last_close = candles_.close(n - 1);
      // Unlike inside the loop, a last close of zero stays zero.
      const N cl = number<N>(last_close == 0.0 ? 0.0 : last_close);
      close_position(slip(cl, exit_side()), candles_.time(n - 1), REASON_END, true,
                     static_cast<std::int64_t>(n - 1));
      closed = true;
    }
    if (!next_open_) {
      warnings_.emplace_back(SAME_CLOSE_WARNING);
    } else if (dropped_signal_count_ != 0) {
      warnings_.push_back(std::to_string(dropped_signal_count_) + std::string(DROPPED_SIGNAL_WARNING));
    }
    return closed;
  }

  // ---- Position handling ----

  N current_exposure(const N& price) const { return magnitude(position_qty_) * price; }

  N marked_equity(const N& price) const {
    if (open()) return cash_ + position_qty_ * (price - avg_entry_);
    return cash_ + 0.0;
  }

  static N sl_fill(const N& sl_price, const N& open_price, const N& side) {
    if (side > 0 && open_price <= sl_price) return open_price;
    if (side < 0 && open_price >= sl_price) return open_price;
    return sl_price;
  }

  N tp_fill(const N& tp_price, const N& open_price, const N& side) const {
    const std::string& policy = f_.tp_gap_policy;
    if (policy == "limit") return tp_price;
    if (side > 0) {
      if (open_price >= tp_price) return policy == "open" ? open_price : (tp_price > open_price ? tp_price : open_price);
      return tp_price;
    }
    if (open_price <= tp_price) return policy == "open" ? open_price : (tp_price < open_price ? tp_price : open_price);
    return tp_price;
  }

  bool maybe_liquidate(const N& open_price, std::int64_t time_ms, std::int64_t bar_index) {
    if (!maintenance_) return false;
    const N equity = marked_equity(open_price);
    const N exposure = current_exposure(open_price);
    if (!(exposure > 0)) return false;
    if (!(equity < exposure * *maintenance_)) return false;
    close_position(slip(open_price, exit_side()), time_ms, REASON_LIQUIDATION, true, bar_index);
    return true;
  }

  void close_position(const N& exit_price, std::int64_t exit_time, std::string_view reason, bool market,
                      std::int64_t exit_index) {
    if (!open()) return;
    const N qty = magnitude(position_qty_);
    const N exit_notional = qty * exit_price;
    const N exit_fee = cash_fee_ ? *cash_fee_ : N(exit_notional * fee_rate_);
    const N gross_pnl = position_qty_ * (exit_price - avg_entry_);
    cash_ += gross_pnl - exit_fee;
    total_fees_ += exit_fee;
    const N net_pnl = gross_pnl - trade_entry_fee_ - exit_fee + trade_funding_;

    EntryLeg<N> entry{qty,         entry_time_, avg_entry_, trade_entry_notional_, trade_entry_fee_,
                      entry_index_, false,       std::nullopt};
    ExitLeg<N> exit;
    exit.qty = qty;
    exit.exit_time = exit_time;
    exit.exit_price = exit_price;
    exit.exit_notional = exit_notional;
    exit.fees = trade_entry_fee_ + exit_fee;
    exit.funding = trade_funding_;
    exit.gross_pnl = gross_pnl;
    exit.net_pnl = net_pnl;
    exit.pnl_pct = trade_entry_notional_ > 0.0 ? N(net_pnl / trade_entry_notional_ * 100.0) : N(0.0);
    exit.reason = reason;
    exit.market_exit = market;
    exit.bars_held = std::max<std::int64_t>(0, exit_index - entry_index_);
    exit.remaining_qty_after = N(0.0);
    exit.exit_index = exit_index;
    _build_parent_trade_into<N>(trades_.emplace_back(), is_long() ? "long" : "short", std::move(entry),
                                std::move(exit), trade_mfe_, trade_mae_, entries_);
    tally_.add(trades_.back());

    position_qty_ = N(0.0);
    avg_entry_ = N(0.0);
    entry_time_ = 0;
    entry_index_ = -1;
    entries_ = 0;
    trade_mae_ = N(0.0);
    trade_mfe_ = N(0.0);
    trade_entry_notional_ = N(0.0);
    trade_entry_fee_ = N(0.0);
    trade_funding_ = N(0.0);
  }

  void open_or_add(int side, const N& price, std::int64_t time_ms, std::int64_t entry_index) {
    const bool buy = side > 0;
    const std::string_view fill_side = buy ? "buy" : "sell";
    const N fill = slip(price, fill_side);
    const N equity = marked_equity(price);
    const std::optional<N> unit_fill = fixed_base_ ? std::optional<N>(fill) : std::nullopt;
    // Sizing comes first: fixed_base refuses a fill at or below zero with its
    // own error, which ends the run.
    const N notional = _notional_from_size<N>(cfg_, equity, cash_, unit_fill);
    // Under the other sizes such a fill (a zero price, a sell slipped by 100
    // percent or more) is no entry: it would divide by zero or turn a short
    // into a long.
    if (!(fill > 0)) return;
    if (notional <= 0) return;
    if (max_leverage_) {
      const N current_notional = magnitude(position_qty_) * price;
      if (current_notional + notional > equity * *max_leverage_) return;
    }
    const N qty_delta = notional / fill * (buy ? 1.0 : -1.0);
    if (!is_finite_number(qty_delta) || qty_delta == 0) return;
    const N fee = cash_fee_ ? *cash_fee_ : N(magnitude(qty_delta) * fill * fee_rate_);
    cash_ -= fee;
    total_fees_ += fee;
    if (!open()) {
      position_qty_ = qty_delta;
      avg_entry_ = fill;
      entry_time_ = time_ms;
      entry_index_ = entry_index;
      entries_ = 1;
      trade_mfe_ = N(0.0);
      trade_mae_ = N(0.0);
      trade_entry_notional_ = magnitude(qty_delta) * fill;
      trade_entry_fee_ = fee;
      trade_funding_ = N(0.0);
      return;
    }
    const N prev_size = magnitude(position_qty_);
    const N add_size = magnitude(qty_delta);
    const N total_qty = prev_size + add_size;
    avg_entry_ = (prev_size * avg_entry_ + add_size * fill) / total_qty;
    position_qty_ = position_qty_ + qty_delta;
    ++entries_;
    trade_entry_notional_ += add_size * fill;
    trade_entry_fee_ += fee;
  }

  const Bars candles_;
  const BacktestConfig& cfg_;
  const BacktestFields& f_;
  const std::span<const std::uint8_t> longs_;
  const std::span<const std::uint8_t> shorts_;

  const N fee_rate_;
  std::optional<N> cash_fee_;
  N cash_;
  const N slippage_;
  const N funding_rate_;
  const bool funding_active_;
  const std::optional<N> max_leverage_;
  const std::optional<N> maintenance_;
  const Levels<N> long_levels_;
  const Levels<N> short_levels_;
  const bool next_open_;
  const bool tp_first_;
  const bool fixed_base_;
  const std::int64_t max_entries_;
  const bool margin_active_;
  const bool long_guarded_;   // a stop or a target on long positions
  const bool short_guarded_;

  N total_fees_{};
  N position_qty_{};
  N avg_entry_{};
  std::int64_t entry_time_ = 0;
  std::int64_t entry_index_ = -1;
  std::int64_t entries_ = 0;
  N trade_mfe_{};
  N trade_mae_{};
  N trade_entry_notional_{};
  N trade_entry_fee_{};
  N trade_funding_{};
  std::vector<TradeRecord<N>> trades_;
  TradeTally tally_;  // of trades_, kept as each record is made

  N total_funding_{};
  std::vector<std::string> warnings_;
  std::int64_t exposure_bars_ = 0;
  std::vector<EquityPoint<N>> equity_curve_;
  int pending_side_ = 0;
  std::int64_t dropped_signal_count_ = 0;
  bool candles_plain_ = true;
};

void check_modes(const BacktestConfig& cfg) {
  if (cfg->arithmetic_profile) throw InvalidInputError("Exact financial arithmetic is Oxle-only");
  if (cfg->quantity_policy) throw InvalidInputError("explicit-step-v1 is Oxle-only; EMA backtester does not support it");
}

void check_run(std::size_t n, const BacktestConfig& cfg) {
  if (n < 2) throw InvalidInputError("Need at least 2 candles to backtest");
  if (!is_execution_model(cfg->execution_model)) {
    throw InvalidInputError("Unsupported executionModel: " + text::quote_repr(cfg->execution_model) +
                            " (expected next_open or same_close)");
  }
}

}  // namespace

namespace detail {
template <RunNumber N>
BacktestResult<N> run_signal_loop(std::span<const Candle> candles, const BacktestConfig& cfg,
                                  const SignalList& long_signals, const SignalList& short_signals) {
  return SignalRun<N, RowBars>(RowBars{candles}, cfg, long_signals, short_signals).run();
}
template BacktestResult<double> run_signal_loop<double>(std::span<const Candle>, const BacktestConfig&,
                                                        const SignalList&, const SignalList&);
template BacktestResult<Exact> run_signal_loop<Exact>(std::span<const Candle>, const BacktestConfig&,
                                                      const SignalList&, const SignalList&);
}  // namespace detail

BacktestResult<double> run_backtest(std::span<const Candle> candles, const BacktestConfig& cfg,
                                    const SignalList& long_signals, const SignalList& short_signals) {
  check_modes(cfg);
  if (candles.size() < 2 || !is_execution_model(cfg->execution_model)) {
    _validate_candles(candles);
    check_run(candles.size(), cfg);
  }
  // The candle check rides on the bar loop's own read of the candles. A bad
  // candle refuses the run as the check before it would: the loop's outcome,
  // or any error it raised on such a candle, is dropped for the check's refusal.
  SignalRun<double, RowBars> run(RowBars{candles}, cfg, long_signals, short_signals);
  std::optional<BacktestResult<double>> result;
  try {
    result.emplace(run.run());
  } catch (...) {
    _validate_candles(candles);
    throw;
  }
  if (!run.candles_plain()) _validate_candles(candles);
  return std::move(*result);
}

BacktestResult<double> run_backtest(const Json& candles, const BacktestConfig& cfg, const SignalList& long_signals,
                                    const SignalList& short_signals) {
  check_modes(cfg);
  const std::vector<Candle> rows = candles_from_json(candles);
  check_run(rows.size(), cfg);
  return detail::run_signal_loop<double>(rows, cfg, long_signals, short_signals);
}

BacktestResult<double> run_backtest(const CandleColumns& candles, const BacktestConfig& cfg,
                                    const SignalList& long_signals, const SignalList& short_signals) {
  check_modes(cfg);
  // The record-by-record conversion names the first refusal; columns it passes
  // (a case the column check is stricter on) run as rows.
  const auto run_as_rows = [&]() {
    const std::vector<Candle> rows = candles_from_columns(candles);
    check_run(rows.size(), cfg);
    return detail::run_signal_loop<double>(rows, cfg, long_signals, short_signals);
  };
  if (!_plain_column_shape(candles) || candles.size() < 2 || !is_execution_model(cfg->execution_model)) {
    return run_as_rows();
  }
  // The loop checks each block of columns before it reads it and stops at one
  // that fails. An error raised before that point gives way to the candle
  // refusal a later block may hold, as a check of every candle first would.
  SignalRun<double, ColumnBars> run(ColumnBars(candles), cfg, long_signals, short_signals);
  std::optional<BacktestResult<double>> result;
  try {
    result.emplace(run.run());
  } catch (...) {
    if (!_plain_columns(candles)) (void)candles_from_columns(candles);
    throw;
  }
  if (!run.candles_plain()) return run_as_rows();
  return std::move(*result);
}

}  // namespace vexlo::backtest
