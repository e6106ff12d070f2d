// Panel rendering: limits, account rows, cell rules, trade logs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../refusal.h"
#include "oxle/core/errors.h"
#include "oxle/core/nodes.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/syntax/expr_parser.h"
#include "worker/studies/panels.h"

using namespace vexlo;
using namespace vexlo::worker;
using oxle::Value;
using vexlo::testing::refusal;

namespace {

oxle::ExprPtr ident(const char* name) { return oxle::make_expr(oxle::ExprIdent{.name = name}); }

// Metric keys follow the position in the list: m0, m1 and so on. The rendered columns are numbered
// by the same position, as in panelValue0.
oxle::OxlePanel panel(std::string name, std::vector<oxle::ExprPtr> metrics) {
  oxle::OxlePanel p;
  p.name = std::move(name);
  for (std::size_t k = 0; k < metrics.size(); ++k) {
    p.metrics.push_back({.key = "m" + std::to_string(k), .expr = metrics[k]});
  }
  return p;
}

// Builds n one-minute bars whose close is 100, 101, 102 and so on, so expected cells can be read
// off the bar index. Tests change rows, series and program between renders, and the next render
// picks the changes up.
struct PanelsFixture {
  Json rows = Json::array();
  std::shared_ptr<oxle::SeriesTable> series = std::make_shared<oxle::SeriesTable>();
  oxle::OxleProgram program;

  explicit PanelsFixture(std::size_t n) {
    std::vector<double> close;
    for (std::size_t i = 0; i < n; ++i) {
      rows.push_back(Json{{"time", static_cast<std::int64_t>(i) * 60000}});
      close.push_back(100.0 + static_cast<double>(i));
    }
    series->set("close", oxle::Column::numbers(close));
    program.version = "2";
  }
  // Builds a new evaluation context for each call. The frames are keyed by bar index, and a null
  // trades pointer means that no trade list is supplied.
  Json render(bool account = false, std::unordered_map<std::int64_t, Value> frames = {}, const Json* trades = nullptr) {
    oxle::EvalContext ctx = oxle::build_eval_context(series, std::make_shared<oxle::InputTable>(), Value("2"), "causal-1");
    return render_panels({.program = program, .rows = rows, .context = ctx, .account = account,
                          .runtime_frames = std::move(frames), .trades = trades});
  }
};

// Each step replaces the panel list, so a single rule is broken at a time: five panels against
// four, then 17 rows against 16, then two panels sharing a name.
TEST(Panels, StructuralLimits) {
  PanelsFixture f(3);
  for (int i = 0; i < 5; ++i) f.program.panels.push_back(panel("p" + std::to_string(i), {ident("close")}));
  EXPECT_EQ(refusal<oxle::OxleLimitError>([&] { f.render(); }), "At most four chart panels per script.");
  f.program.panels = {panel("big", std::vector<oxle::ExprPtr>(17, ident("close")))};
  EXPECT_EQ(refusal<oxle::OxleLimitError>([&] { f.render(); }), "At most 16 metric/status rows per chart panel.");
  f.program.panels = {panel("same", {ident("close")}), panel("same", {ident("close")})};
  EXPECT_EQ(refusal<oxle::OxleError>([&] { f.render(); }), "Chart panel identities must be unique: same");
}

TEST(Panels, CellBudget) {
  PanelsFixture f(100000);
  // Four panels of six metrics make 24 rows. Each row has a value and an error column, which gives
  // the 48, and the other 4 is one more column per panel.
  for (int i = 0; i < 4; ++i) f.program.panels.push_back(panel("p" + std::to_string(i), std::vector<oxle::ExprPtr>(6, ident("close"))));
  EXPECT_EQ(refusal<oxle::OxleLimitError>([&] { f.render(); }),  // 100,000 x (48 + 4) = 5,200,000
            "Panel columns exceed the series-cell budget; narrow the range or reduce panel rows.");
  f.program.panels.pop_back();  // 3 x 6 rows: 3,900,000 cells
  f.rows = Json::array({Json{{"time", 0}}});  // the bound is checked before any evaluation; keep the pass cheap
  EXPECT_EQ(refusal<oxle::OxleLimitError>([&] { f.render(); }), "<no refusal>");
}

TEST(Panels, AccountRowsAndCells) {
  PanelsFixture f(3);
  // One cell of each kind: text over 256 characters, a number that is not finite, and text that is
  // accepted.
  f.series->set("big", oxle::Column::from_values({Value(std::string(300, 'x')), Value(std::nan("")), Value("ok")}));
  // position_qty needs account history, so this one expression serves both the render without an
  // account and the one with it.
  const auto qty = oxle::make_expr(
      oxle::ExprCall{.name = "position_qty", .args = {{oxle::make_expr(oxle::ExprString{.value = "long"})}}});
  f.program.panels = {panel("acct", {qty, ident("close"), ident("big"),
                                     oxle::make_expr(oxle::ExprCall{.name = "REF_get", .args = {{ident("close")}}})})};
  const Json chart = f.render()[0];
  EXPECT_EQ(chart["id"], "panel:acct");
  EXPECT_EQ(chart["title"], "acct");
  EXPECT_EQ(chart["panelPhase"], "chart-observation");
  EXPECT_EQ(chart["panelRows"]["0"]["requiresAccount"], true);
  EXPECT_EQ(chart["panelRows"]["0"]["unavailable"], "Run a backtest for account history");
  // When the whole row is unavailable the reason stands once on the row, and both its value and
  // its error columns stay null.
  EXPECT_EQ(chart["panelValue0"], Json::array({nullptr, nullptr, nullptr}));
  EXPECT_EQ(chart["panelError0"], Json::array({nullptr, nullptr, nullptr}));
  EXPECT_EQ(chart["panelValue1"], Json::array({100.0, 101.0, 102.0}));
  const std::string cell = "Panel cells require finite numbers, booleans or text of at most 256 characters.";
  // A bad cell loses its value and gets the message at the same index, while the good cell in the
  // same column is kept.
  EXPECT_EQ(chart["panelValue2"], Json::array({nullptr, nullptr, "ok"}));
  EXPECT_EQ(chart["panelError2"], Json::array({cell, cell, nullptr}));
  // The reference call makes its own row unavailable; the panel's other rows are still rendered.
  EXPECT_EQ(chart["panelRows"]["3"]["unavailable"],
            "Panels cannot allocate or access reference cells; display an already calculated scalar alias.");

  // With account history, a bar without a runtime frame fails that bar only.
  const Json account = f.render(true, {{0, Value(oxle::ValueMap{})}, {2, Value(oxle::ValueMap{})}})[0];
  EXPECT_EQ(account["panelPhase"], "broker-decision-before-orders");
  // With an account the reason moves from the row to the bars it concerns. Bars 0 and 2 have empty
  // frames, and that is enough for them to evaluate without an error.
  EXPECT_FALSE(account["panelRows"]["0"].contains("unavailable"));
  EXPECT_EQ(account["panelError0"][1], "Run a backtest for account history");
  EXPECT_TRUE(account["panelError0"][0].is_null()) << account["panelError0"].dump();
  EXPECT_TRUE(account["panelError0"][2].is_null());
}

TEST(Panels, TradeLogs) {
  PanelsFixture f(2);
  oxle::OxlePanel p = panel("log", {ident("close")});
  p.trade_log_requested = true;
  f.program.panels = {p};
  // A missing trade list is reported inside the panel and does not throw. The limit of 5 on the
  // next line is the default, since the test has not set one yet.
  EXPECT_EQ(f.render()[0]["panelTradeUnavailable"], "Run a backtest for realized trades");
  EXPECT_EQ(f.render()[0]["panelTradeLimit"], 5);
  const Json trades = Json::array({{{"exitTime", 5}, {"dir", "long"}, {"netPnl", 1.5}, {"reason", "tp"}}});
  const Json shown = f.render(true, {}, &trades)[0];
  // Comparing the dumped text fixes the order of the members as well as their values. The row
  // number is added, and dir appears as side.
  EXPECT_EQ(shown["panelTrades"]["0"].dump(), R"({"number":1,"exitTime":5,"side":"long","netPnl":1.5,"reason":"tp"})");
  // 64 characters is the length of a SHA-256 digest written in hex.
  EXPECT_EQ(shown["panelTradeIdentity"].get<std::string>().size(), 64u);
  // One above the 20 rows allowed. The refusal is again text in the panel, so the render itself
  // succeeds.
  f.program.panels[0].trade_log_limit = 21;
  EXPECT_EQ(f.render(true, {}, &trades)[0]["panelTradeUnavailable"], "At most 20 displayed trade rows; reduce trade_log limit.");
  // Back within the row limit, so that the next message can only be about the number of trades:
  // 4,097 is one more than allowed.
  f.program.panels[0].trade_log_limit = 3;
  const Json many = Json(std::vector<Json>(4097, Json::object()));
  EXPECT_EQ(f.render(true, {}, &many)[0]["panelTradeUnavailable"],
            "Trade replay exceeds 4,096 events; the complete financial trade list remains available.");
}

}  // namespace
