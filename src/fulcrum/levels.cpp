// Pivot levels: detected in one of three modes, followed bar by bar, and broken
// into alternating signals. Reproduces the chart study's arrows with its
// alternation option on; its fixed settings are the module constants.
#include <cmath>
#include <cstdint>
#include <optional>

#include "common/errors.h"
#include "fulcrum/engine.h"

namespace vexlo::fulcrum {

namespace {

enum class DetMode { structure, slope, pivot };

struct PivotLevel {
  double price = 0.0;
  bool is_high = false;
  double born_time = 0.0;  // NaN: created on a bar without a time, never expires by age
  bool broken = false;
  std::int64_t beyond = 0;  // consecutive evaluated closes beyond the level
};

// One bar adds at most two levels (structure) before the cap trims the list.
constexpr std::size_t LEVEL_CAPACITY = MAX_LVLS + 8;

}  // namespace

std::vector<PivotSignal> _pivot_signals(const Candles& rows, std::span<const double> atr,
                                        std::string_view det_mode, std::int64_t pivot_len,
                                        std::int64_t min_run, double break_val) {
  const std::size_t n = rows.size;
  if (atr.size() < n) {
    throw InvalidInputError("The ATR series is shorter than the candle rows.");
  }
  // Any text other than the two named modes takes the register path; the
  // register is filled for "pivot" only, so an unknown mode finds no level.
  const DetMode mode = det_mode == "structure" ? DetMode::structure
                       : det_mode == "slope"   ? DetMode::slope
                                               : DetMode::pivot;
  std::vector<PivotRecord> pivots;
  if (det_mode == "pivot") {
    pivots = _find_symmetric_pivots(rows, pivot_len);
  }
  // Records come in ascending index order, hence ascending confirmation order:
  // a cursor replaces a register keyed by confirmation bar.
  std::size_t next_pivot = 0;

  std::vector<PivotSignal> signals;
  signals.reserve(2 * SIGNAL_RETAIN);
  std::vector<PivotLevel> levels;
  levels.reserve(LEVEL_CAPACITY);

  std::optional<bool> last_sig_up;
  std::int64_t hh_run = 0;
  std::int64_t ll_run = 0;
  const double ema_alpha = 2.0 / (static_cast<double>(SLOPE_LEN) + 1.0);
  const double first_close = n > 0 ? candle_value(rows.close, 0) : std::nan("");
  double ema_v = present(first_close) ? first_close : 0.0;
  double prev_ema = ema_v;
  int dir_s = 0;

  auto add_level = [&](double price, bool is_high, std::size_t i) {
    if (!present(price) || price <= 0) {
      return;
    }
    const double space_tol = SPACE_VAL * atr_at(atr, i);
    for (std::size_t k = levels.size(); k-- > 0;) {
      PivotLevel& level = levels[k];
      if (!level.broken && level.is_high == is_high && std::fabs(level.price - price) <= space_tol) {
        level.price = price;  // merge: keeps born_time, so a refreshed level still ages
        return;
      }
    }
    levels.push_back({price, is_high, candle_value(rows.time, i), false, 0});
  };

  auto emit = [&](std::size_t i, bool up) {
    if (signals.size() == 2 * SIGNAL_RETAIN) {
      signals.erase(signals.begin(), signals.begin() + SIGNAL_RETAIN);
    }
    signals.push_back({static_cast<std::int64_t>(i), up});
    last_sig_up = up;
  };

  for (std::size_t i = 0; i < n; ++i) {
    const double close = candle_value(rows.close, i);
    const double high = candle_value(rows.high, i);
    const double low = candle_value(rows.low, i);
    const double t = candle_value(rows.time, i);
    const double atr_now = atr_at(atr, i);

    if (i >= 1) {
      const double ph = candle_value(rows.high, i - 1);
      const double pl = candle_value(rows.low, i - 1);
      switch (mode) {
        case DetMode::structure:
          // The runs are those up to the previous bar: it is the swing point.
          if (present(high) && present(ph) && high < ph && hh_run >= min_run) {
            add_level(ph, true, i);
          }
          if (present(low) && present(pl) && low > pl && ll_run >= min_run) {
            add_level(pl, false, i);
          }
          break;
        case DetMode::slope:
          if (present(close)) {
            ema_v = ema_v + ema_alpha * (close - ema_v);
            const double slope = ema_v - prev_ema;
            prev_ema = ema_v;
            const int new_dir = slope > 0 ? 1 : slope < 0 ? -1 : dir_s;
            const bool turn_dn = new_dir == -1 && dir_s == 1;
            const bool turn_up = new_dir == 1 && dir_s == -1;
            dir_s = new_dir;
            if (turn_dn || turn_up) {
              const std::size_t first = i + 1 >= SLOPE_LEN ? i + 1 - SLOPE_LEN : 0;
              double extreme = std::nan("");
              for (std::size_t j = first; j <= i; ++j) {
                const double v = turn_dn ? candle_value(rows.high, j) : candle_value(rows.low, j);
                if (present(v) && (!present(extreme) || (turn_dn ? v > extreme : v < extreme))) {
                  extreme = v;
                }
              }
              if (present(extreme)) {
                add_level(extreme, turn_dn, i);
              }
            }
          }
          break;
        case DetMode::pivot:
          while (next_pivot < pivots.size() &&
                 pivots[next_pivot].confirmation_index == static_cast<std::int64_t>(i)) {
            add_level(pivots[next_pivot].price, pivots[next_pivot].is_high, i);
            ++next_pivot;
          }
          break;
      }
      if (present(high) && present(ph)) {
        hh_run = high > ph ? hh_run + 1 : 0;
      }
      if (present(low) && present(pl)) {
        ll_run = low < pl ? ll_run + 1 : 0;
      }
    }

    // Newest first: when one close breaks several levels, the newest signals
    // first and the latch makes the rest alternate.
    const bool evaluable = present(close) && present(high) && present(low);
    for (std::size_t k = levels.size(); k-- > 0;) {
      PivotLevel& level = levels[k];
      if (!level.broken && evaluable) {
        const double break_tol = break_val * atr_now;
        const double up_lvl = level.price + break_tol;
        const double dn_lvl = level.price - break_tol;
        const bool beyond = level.is_high ? close > up_lvl : close < dn_lvl;
        level.beyond = beyond ? level.beyond + 1 : 0;
        if (!beyond) {
          // A failed break: the wick that pierced the level becomes the level.
          if (level.is_high && high > level.price) {
            level.price = high;
          } else if (!level.is_high && low < level.price) {
            level.price = low;
          }
        }
        if (level.beyond == SIG_BARS && (!last_sig_up || *last_sig_up != level.is_high)) {
          emit(i, level.is_high);
        }
        if (level.beyond >= RM_BARS) {
          level.broken = true;
          levels.erase(levels.begin() + static_cast<std::ptrdiff_t>(k));
          continue;
        }
      }
      if (CLEAR_MIN > 0 && present(t) && present(level.born_time) &&
          t - level.born_time > CLEAR_MIN * MINUTE_MS) {
        levels.erase(levels.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
    while (levels.size() > MAX_LVLS) {
      levels.erase(levels.begin());
    }
  }

  if (signals.size() > SIGNAL_RETAIN) {
    signals.erase(signals.begin(), signals.end() - static_cast<std::ptrdiff_t>(SIGNAL_RETAIN));
  }
  return signals;
}

}  // namespace vexlo::fulcrum
