#pragma once
// The result record's text written straight from its records: each writer
// gives the bytes write_json gives for to_json of the same record (result.h,
// trades.h, metrics.h), without building the tree. The members are listed
// twice, here and in to_json; the byte-identity tests hold them in step.
//
// A run that hands its result on as text keeps the two long lists (the equity
// points and the trades) as splices: placeholders in the result tree that own
// their records and are written in place (JsonSplice in common/json.h).
#include <memory>
#include <span>
#include <vector>

#include "backtest/list_shelf.h"
#include "backtest/result.h"
#include "common/json.h"
#include "common/json_stream.h"

namespace vexlo::backtest {

void stream_json(JsonStream& out, const Metrics& metrics);
template <RunNumber N>
void stream_json(JsonStream& out, const EntryLeg<N>& leg);
template <RunNumber N>
void stream_json(JsonStream& out, const ExitLeg<N>& leg, bool private_keys = false);
template <RunNumber N>
void stream_json(JsonStream& out, const TradeRecord<N>& trade);
template <RunNumber N>
void stream_json(JsonStream& out, const CapitalDepletion<N>& depletion);
template <RunNumber N>
void stream_json(JsonStream& out, const BacktestResult<N>& result);
// The "equity" and "trades" lists of the result record.
template <RunNumber N>
void stream_equity_json(JsonStream& out, std::span<const EquityPoint<N>> equity);
template <RunNumber N>
void stream_trades_json(JsonStream& out, std::span<const TradeRecord<N>> trades);

// The splices of the two lists; each owns its list, and hands its storage
// back to the shelf of the thread that drops it (list_shelf.h).
template <RunNumber N>
class EquitySplice final : public JsonSplice {
 public:
  explicit EquitySplice(std::vector<EquityPoint<N>> points) : points_(std::move(points)) {}
  ~EquitySplice() override { give_back_equity_points<N>(std::move(points_)); }
  const std::vector<EquityPoint<N>>& points() const noexcept { return points_; }
  void write(JsonStream& out) const override { stream_equity_json<N>(out, points_); }

 private:
  std::vector<EquityPoint<N>> points_;
};

template <RunNumber N>
class TradesSplice final : public JsonSplice {
 public:
  explicit TradesSplice(std::vector<TradeRecord<N>> trades) : trades_(std::move(trades)) {}
  ~TradesSplice() override { give_back_trade_records<N>(std::move(trades_)); }
  const std::vector<TradeRecord<N>>& trades() const noexcept { return trades_; }
  void write(JsonStream& out) const override { stream_trades_json<N>(out, trades_); }

 private:
  std::vector<TradeRecord<N>> trades_;
};

}  // namespace vexlo::backtest
