// The result record's text written from its records against write_json of the
// tree to_json builds of the same records: the same bytes, for both number
// types, under the writer options the system writes results with.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "backtest/result_text.h"
#include "common/errors.h"

namespace vexlo::backtest {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// has_tag is separate from tag, so a leg can carry a tag that is null, as the second of the three
// entries below does.
template <RunNumber N>
EntryLeg<N> entry(double qty, double price, std::optional<std::string> tag, bool has_tag) {
  return {.qty = N(qty), .entry_time = 1'700'000'000'000, .entry_price = N(price), .entry_notional = N(qty * price),
          .entry_fee = N(0.1), .entry_index = 3, .has_tag = has_tag, .tag = std::move(tag)};
}

// As with tags, has_target tells a null target from none at all. The profit, fee and funding
// figures are not meant to add up; they vary in form, from 1/3, which has no finite binary
// expansion, to the small 1e-7.
template <RunNumber N>
ExitLeg<N> exit_leg(double qty, double price, std::string reason, bool has_target, std::optional<std::string> target,
                    std::optional<std::int64_t> index) {
  return {.qty = N(qty), .exit_time = 1'700'000'900'000, .exit_price = N(price), .exit_notional = N(qty * price),
          .fees = N(0.2), .funding = N(-0.015625), .gross_pnl = N(1.0 / 3.0), .net_pnl = N(0.1), .pnl_pct = N(1e-7),
          .reason = std::move(reason), .market_exit = true, .bars_held = 4, .remaining_qty_after = N(0.0),
          .has_target = has_target, .target = std::move(target), .exit_index = index};
}

// Trades of every shape the records hold: one leg each, several legs with tags
// and targets (text and null), a short closed at the end, and texts that need
// escapes or lie past ASCII.
template <RunNumber N>
std::vector<TradeRecord<N>> result_text_trades() {
  std::vector<TradeRecord<N>> out;
  const std::vector<EntryLeg<N>> one_entry = {entry<N>(1.5, 100.25, std::nullopt, false)};
  const std::vector<ExitLeg<N>> one_exit = {exit_leg<N>(1.5, 101.0, "signal", false, std::nullopt, 9)};
  out.push_back(_build_parent_trade<N>("long", one_entry, one_exit, N(2.5), N(-0.75), 1));
  // These texts bring in a null tag, a two-byte UTF-8 letter, quotes and a newline. Under
  // ensure_ascii the letter has to be escaped as well, so both writers must agree on more than
  // plain copying.
  const std::vector<EntryLeg<N>> entries = {entry<N>(1.0, 100.0, "core", true),
                                            entry<N>(0.5, 99.5, std::nullopt, true),
                                            entry<N>(0.25, 98.0, "caf\xc3\xa9 \"add\"\n", true)};
  // Quantities balance: 1.0 + 0.5 + 0.25 go in and 0.75 + 0.5 + 0.5 come out, 1.75 each way. Keep
  // that when changing a leg.
  const std::vector<ExitLeg<N>> exits = {exit_leg<N>(0.75, 103.0, "take", true, "t1", 12),
                                         exit_leg<N>(0.5, 104.0, "stop\t", true, std::nullopt, 13),
                                         exit_leg<N>(0.5, 1e21, "end", false, std::nullopt, 14)};
  out.push_back(_build_parent_trade<N>("short", entries, exits, N(1e-300), N(-123456789.125), 3));
  return out;
}

// The odd value is placed twice, as a plain double in the metrics and as an N in the equity list,
// so it passes through the writing of both.
template <RunNumber N>
BacktestResult<N> result(bool depleted, double odd) {
  BacktestResult<N> r;
  r.metrics.initial_capital = 10000.0;
  r.metrics.final_equity = 10123.456789;
  r.metrics.total_pnl = 123.456789;
  r.metrics.total_trades = 2;
  r.metrics.wins = 1;
  r.metrics.profit_factor = depleted ? std::nullopt : std::optional<double>(1.75);
  r.metrics.sharpe_ratio = odd;
  r.metrics.sortino_ratio = std::nullopt;
  // Negative zero has a sign that both writers must treat alike.
  r.metrics.avg_loss = -0.0;
  r.metrics.exposure_pct = 1e15;
  r.metrics.drawdown_duration_bars = 7;
  for (std::int64_t i = 0; i < 300; ++i) {
    r.equity.push_back({1'700'000'000'000 + i * 60'000, N(10000.0 + static_cast<double>(i) / 7.0)});
  }
  // Continues the minute steps: 300 points of 60,000 ms end just before the offset 18,000,000.
  r.equity.push_back({1'700'018'000'000, N(odd)});
  r.trades = result_text_trades<N>();
  r.warnings = {"one", "two \xe2\x82\xac"};
  if (depleted) {
    // The depleting point must be in the list before the annotation runs, since that call looks
    // through the equity as it stands. It adds the depletion record and a further warning.
    r.equity.push_back({1'700'018'060'000, N(-5.0)});
    _annotate_capital_depletion(r);
  }
  return r;
}

// finish is called before the text is read, so that the stream is complete when the string is
// returned.
std::string streamed(const auto& record, const JsonWriteOptions& options) {
  std::string text;
  JsonStream out(text, options);
  stream_json(out, record);
  out.finish();
  return text;
}

const JsonWriteOptions WRITE_OPTIONS[] = {
    {},
    {.ensure_ascii = true},
    {.non_finite = NonFinite::Names},
    {.spaced = true, .non_finite = NonFinite::Null},
    {.indent = 2, .non_finite = NonFinite::Null},
};

template <typename T>
class ResultText : public ::testing::Test {};
using NumberTypes = ::testing::Types<double, Exact>;
TYPED_TEST_SUITE(ResultText, NumberTypes);

TYPED_TEST(ResultText, StreamedRecordsAreTheBytesOfTheirTrees) {
  using N = TypeParam;
  for (const bool depleted : {false, true}) {
    // Besides a plain 0.5 these are a large whole number, the smallest positive double, NaN and
    // negative infinity.
    for (const double odd : {0.5, 1e15, 5e-324, NaN, -INF}) {
      if (std::same_as<N, Exact> && !std::isfinite(odd)) continue;  // no exact amount is
      const BacktestResult<N> r = result<N>(depleted, odd);
      ASSERT_EQ(r.capital_depletion.has_value(), depleted);
      for (const JsonWriteOptions& options : WRITE_OPTIONS) {
        SCOPED_TRACE(::testing::Message() << "depleted " << depleted << " odd " << odd << " indent "
                                          << options.indent << " ascii " << options.ensure_ascii);
        const bool finite = std::isfinite(odd);
        // When the options refuse non-finite numbers, both ways must throw the same error type.
        // There is then no text to compare, so the rest of the round is skipped.
        if (!finite && options.non_finite == NonFinite::Refuse) {
          EXPECT_THROW(streamed(r, options), InvalidInputError);
          EXPECT_THROW(write_json(to_json(r), options), InvalidInputError);
          continue;
        }
        EXPECT_EQ(streamed(r, options), write_json(to_json(r), options));
        // Trades and exit legs are also written alone, as the root of a text, where indentation
        // starts from the outermost level and not from inside a result.
        for (const TradeRecord<N>& trade : r.trades) {
          EXPECT_EQ(streamed(trade, options), write_json(to_json(trade), options));
          for (const ExitLeg<N>& leg : trade.exit_legs) {
            // Written out in full because streamed passes only the record, while a leg takes a
            // further argument, which must be the same for the tree.
            std::string text;
            JsonStream out(text, options);
            stream_json(out, leg, true);
            out.finish();
            EXPECT_EQ(text, write_json(to_json(leg, true), options));
          }
        }
      }
    }
  }
}

// The splices in a tree: a record whose lists are placeholders writes the
// bytes of the whole tree, and hands the sink the same blocks (the frames a
// worker cuts from them stay the same), here over lists longer than a block.
TYPED_TEST(ResultText, SplicedListsWriteTheWholeTreeInTheSameBlocks) {
  using N = TypeParam;
  // The finite 0.5 keeps every set of options from refusing the record. The loops bring it to 2 +
  // 12 * 2 = 26 trades and 301 + 20,000 = 20,301 points.
  BacktestResult<N> r = result<N>(false, 0.5);
  for (int k = 0; k < 12; ++k) {
    std::vector<TradeRecord<N>> more = result_text_trades<N>();
    r.trades.insert(r.trades.end(), more.begin(), more.end());
  }
  // These times start again at 0 and so run backwards after the earlier points, which does not
  // matter here: only the text is compared.
  for (std::int64_t i = 0; i < 20'000; ++i) r.equity.push_back({i, N(static_cast<double>(i) * 1.1)});
  const Json tree = Json{{"result", to_json(r)}, {"meta", {{"name", "x"}}}};

  // A copy of the finished tree, so that everything but the two replaced lists is identical on
  // both sides.
  Json spliced = tree;
  const auto equity = std::make_shared<const EquitySplice<N>>(r.equity);
  const auto trade_list = std::make_shared<const TradesSplice<N>>(r.trades);
  spliced["result"]["equity"] = splice_json(equity);
  spliced["result"]["trades"] = splice_json(trade_list);

  // Keeps the bytes of each write call as a string of their own, so comparing two sinks compares
  // where the blocks were cut as well as what they hold. The bytes are copied because a
  // string_view owns nothing.
  struct Blocks final : TextSink {
    std::vector<std::string> seen;
    void write(std::string_view bytes) override { seen.emplace_back(bytes); }
  };
  for (const JsonWriteOptions& options : WRITE_OPTIONS) {
    Blocks whole;
    Blocks parts;
    write_json(tree, whole, options);
    write_json(spliced, parts, options);
    // Guards the comparison below: a text that fitted in a single block would show nothing about
    // where the cuts fall.
    ASSERT_GT(whole.seen.size(), 4u);
    EXPECT_EQ(parts.seen, whole.seen);
  }
}

}  // namespace
}  // namespace vexlo::backtest
