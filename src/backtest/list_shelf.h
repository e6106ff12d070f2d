#pragma once
// A per-thread shelf for the storage of a run's two long lists, its equity
// points and its trade records. The lists of a run dropped on a thread lend
// their capacity to the next run there, which then writes into memory already
// mapped instead of faulting in fresh pages point by point and trade by trade.
// Only the storage is lent: the records are destroyed when a list is handed
// back, and a run fills the list from empty as it would fill a new one.
#include <cstddef>
#include <vector>

#include "backtest/equity.h"
#include "backtest/numeric.h"
#include "backtest/trades.h"

namespace vexlo::backtest {

// Storage below this costs little to allocate fresh and is never kept; above
// the upper bound it is freed, so that a thread keeps at most that much per list.
inline constexpr std::size_t LIST_SHELF_MIN_BYTES = std::size_t{64} << 10;
inline constexpr std::size_t LIST_SHELF_MAX_BYTES = std::size_t{64} << 20;

// An empty list with room for at least `n` points: the storage this thread
// kept where it has the room (and `n` is not below the shelf's least size),
// else new storage reserved for `n`.
template <RunNumber N>
std::vector<EquityPoint<N>> equity_points_storage(std::size_t n);

// An empty list with the storage of the trade list this thread kept; without
// one, an empty list that has not allocated.
template <RunNumber N>
std::vector<TradeRecord<N>> trade_records_storage() noexcept;

// Lists no longer needed: their records destroyed and their storage kept for
// the next run on this thread where it is within bounds and more than the
// shelf holds already, else freed. Once the thread's keeper is gone (its
// exit), the storage is simply freed.
template <RunNumber N>
void give_back_equity_points(std::vector<EquityPoint<N>>&& points) noexcept;
template <RunNumber N>
void give_back_trade_records(std::vector<TradeRecord<N>>&& trades) noexcept;

}  // namespace vexlo::backtest
