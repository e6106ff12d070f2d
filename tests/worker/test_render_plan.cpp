// The render plan's colour rules, series conversion and heat colours.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../refusal.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"
#include "worker/studies/render_plan.h"

using namespace vexlo;
using namespace vexlo::worker;
using oxle::Column;
using oxle::Value;
using oxle::ValueMap;
using vexlo::testing::refusal;

namespace {

// Each pair is low then high, and bars are one minute apart. The rows carry no open or close.
Json rows_of(const std::vector<std::pair<double, double>>& ranges) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    rows.push_back(Json{{"time", static_cast<std::int64_t>(i) * 60000}, {"low", ranges[i].first},
                        {"high", ranges[i].second}});
  }
  return rows;
}

// With the same range on each bar, a heat window spans 90 to 110 whatever its length, so the
// number of touches equals the number of bars in the window.
Json flat_rows(std::size_t n) { return rows_of(std::vector<std::pair<double, double>>(n, {90.0, 110.0})); }

Column numbers(std::vector<double> v) { return Column::numbers(std::move(v)); }

// Hex colours, palette names and input names are all written in this one form; the renderer has to
// tell them apart by the text.
ValueMap literal(std::string value) { return ValueMap{{"type", Value("literal")}, {"value", Value(std::move(value))}}; }

// The middle value of x is NaN, so each plan that draws x also passes through a missing bar.
// render() reads the members when called, so a test can change them and render again.
struct Plan {
  oxle::OxleProgram program;
  Json rows = flat_rows(3);
  ValueMap inputs;
  SeriesValues series{{"x", numbers({1.0, NAN, 3.0})}};

  Json render() { return render_evaluated_visual({.program = program, .rows = rows, .inputs = inputs, .series = series}); }
  // Gives the text of the refusal. A render that succeeds gives the helper's own marker, which
  // matches no expected message.
  std::string refused() {
    return refusal<oxle::OxleError>([&] { render(); });
  }
};

Plan one_draw(ValueMap draw) {
  Plan p;
  p.program.render.push_back(Value(std::move(draw)));
  return p;
}

TEST(RenderPlan, MainColourRules) {
  struct Case {
    const char* name;
    std::optional<std::string> colour;  // literal value; nullopt: no colour member
    std::string expected;               // the colour, or the refusal
  };
  // The text has two uses: it is the expected message, and the loop compares against it to decide
  // whether a case should render or be refused.
  const std::string refused = "Local draw colors must be hex colors, color inputs or supported palette names.";
  // A palette name wins over an input with the same name: text gives #94a3b8 although the input
  // holds #000000. Hex colours and input values come back as written, with their letter case and
  // short form kept.
  const Case cases[] = {
      {"default", std::nullopt, "#60a5fa"},
      {"palette up", "up", "#04b97d"},
      {"palette bear", "bear", "#f13c54"},
      {"palette shadows an input", "text", "#94a3b8"},
      {"input", "tint", "#abc"},
      {"six digits", "#A0B1C2", "#A0B1C2"},
      {"eight digits refused", "#a0b1c2ff", refused},
      {"transparent refused", "transparent", refused},
      {"plain name refused", "purple", refused},
  };
  for (const auto& c : cases) {
    ValueMap draw{{"type", Value("line")}, {"series", Value("x")}};
    // with() returns the extended map, so its result has to be assigned back. The default case
    // skips this and leaves the member out.
    if (c.colour) draw = draw.with("color", Value(literal(*c.colour)));
    Plan p = one_draw(draw);
    p.inputs = ValueMap{{"tint", Value("#abc")}, {"text", Value("#000000")}};
    const std::string got = c.expected == refused ? p.refused() : p.render()[0]["color"].get<std::string>();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Colours other than the main one also take eight-digit hex and transparent. Those texts pass
// through unchanged, while a palette name such as down is replaced by its hex value.
TEST(RenderPlan, IndependentColoursTakeAlphaAndTransparent) {
  for (const char* text : {"#a0b1c2ff", "transparent", "#fff", "down"}) {
    Plan p = one_draw({{"type", Value("label")}, {"at", Value("x")}, {"textColor", Value(literal(text))}});
    const Json entry = p.render()[0];
    EXPECT_EQ(entry["textColor"], std::string(text) == "down" ? "#f13c54" : text);
  }
  Plan bad = one_draw({{"type", Value("line")}, {"series", Value("x")}, {"borderColor", Value(literal("nope"))}});
  EXPECT_EQ(bad.refused(), "Independent drawing colors require hex colors, transparent, palette names or color inputs.");
  // An unknown name and a heat map are refused with different messages, so both are needed.
  Plan heat = one_draw({{"type", Value("line")},
                        {"series", Value("x")},
                        {"backgroundColor", Value(ValueMap{{"type", Value("heat")}, {"series", Value("x")}})}});
  EXPECT_EQ(heat.refused(),
            "Independent drawing colors require a hex literal, palette name or color input; heat() belongs in color=.");
}

TEST(RenderPlan, HorizontalLevelRefusesTypedAndHeatColour) {
  Plan typed = one_draw({{"type", Value("hline")},
                         {"series", Value("x")},
                         {"color", Value(ValueMap{{"type", Value("series")}, {"series", Value("c")}})}});
  // The series has to exist here, or the refusal would be about a missing series and not about the
  // level having one colour.
  typed.series["c"] = Column::from_values({Value(oxle::OxleColor::solid(0x112233ff)), Value(), Value()});
  EXPECT_EQ(typed.refused(), "A horizontal level has one colour; use a bar-indexed line for typed colour series.");
  Plan heat = one_draw({{"type", Value("hline")},
                        {"series", Value("x")},
                        {"color", Value(ValueMap{{"type", Value("heat")}, {"series", Value("x")}})}});
  EXPECT_EQ(heat.refused(), "A horizontal level has one color; heat() requires a bar-indexed draw.");
}

TEST(RenderPlan, TypedColourSeries) {
  Plan p = one_draw({{"type", Value("line")},
                     {"series", Value("x")},
                     {"color", Value(ValueMap{{"type", Value("series")}, {"series", Value("c")}})}});
  // One cell of each kind: a solid colour becomes eight-digit hex, an empty cell becomes null, and
  // a colour built from two values becomes an object marked with oxleColor.
  p.series["c"] = Column::from_values(
      {Value(oxle::OxleColor::solid(0x112233ff)), Value(), Value(oxle::OxleColor(0x112233ff, 0xffffffff))});
  const Json entry = p.render()[0];
  EXPECT_EQ(entry["colorMode"], "oxle-typed-color-1");
  EXPECT_EQ(entry["color"][0], "#112233ff");
  EXPECT_TRUE(entry["color"][1].is_null());
  EXPECT_EQ(entry["color"][2]["oxleColor"], 1);
  // The text is a valid hex colour, yet it is refused: a colour series must hold typed colours.
  p.series["c"] = Column::from_values({Value("#fff"), Value(), Value()});
  EXPECT_EQ(p.refused(), "Drawing colours require typed colour values; use color_hex for text.");
  p.series.erase("c");
  EXPECT_EQ(p.refused(), "Drawing colour series is unavailable: c");
}

TEST(RenderPlan, SeriesShapesAndLabels) {
  Plan p;
  // The 257-character text becomes null in the plan, while the short text and the boolean pass
  // through with their kinds kept.
  p.series["t"] = Column::from_values({Value(std::string(257, 'a')), Value("ok"), Value(true)});
  // A condition may be a boolean or a number: 1 counts as true and 0 as false, and the plan holds
  // plain booleans.
  p.series["cond"] = Column::from_values({Value(true), Value(1), Value(0)});
  p.series["btc.low"] = numbers({NAN, 2.0, 3.0});
  p.series["flow"] = numbers({1.0, 2.0, 3.0});
  p.program.render = {Value(ValueMap{{"type", Value("label")}, {"at", Value("btc.low")}, {"when", Value("cond")},
                                     {"textSeries", Value("t")}, {"labelStyle", Value("minimal")}}),
                      Value(ValueMap{{"type", Value("label")}, {"at", Value("flow")}}),
                      Value(ValueMap{{"type", Value("line")}, {"series", Value("x")}, {"pane", Value("lower")}})};
  const Json plan = p.render();
  EXPECT_EQ(plan[0]["when"], Json::array({false, true, false}));  // null anchor hides a true condition
  EXPECT_EQ(plan[0]["textSeries"], Json::array({nullptr, "ok", true}));
  // The label gives no alignment of its own; up follows from an anchor whose name ends in .low.
  EXPECT_EQ(plan[0]["align"], "up");
  EXPECT_EQ(plan[0]["labelCustomColor"], false);
  EXPECT_FALSE(plan[1].contains("align"));  // "flow" ends in "low" without a dot
  EXPECT_EQ(plan[2]["series"], Json::array({1.0, nullptr, 3.0}));
  EXPECT_EQ(plan[2]["pane"], "lower");
  // Asking for the lower pane also sets the scale, and a draw that names no pane goes to the pane
  // called oxle.
  EXPECT_EQ(plan[2]["scale"], "oxle");
  EXPECT_EQ(plan[1]["pane"], "oxle");
  p.program.render = {Value(ValueMap{{"type", Value("line")}, {"series", Value("missing")}})};
  EXPECT_EQ(p.refused(), "Draw references unavailable series: missing");
}

TEST(RenderPlan, DrawAndColourCellBounds) {
  Plan p;
  for (int i = 0; i < 33; ++i) p.program.render.push_back(Value(ValueMap{{"type", Value("line")}, {"series", Value("x")}}));
  EXPECT_EQ(p.refused(), "A chart indicator needs between 1 and 32 draw statements.");
  // 32 draws with four typed or heat colours each: 128 colour cells per row.
  Plan heat;
  // The series c is never added and x has just three values for 39,063 rows. The limit error is
  // still the one raised, so the cell count must be checked before the series are read.
  const Value series_colour(ValueMap{{"type", Value("series")}, {"series", Value("c")}});
  for (int i = 0; i < 32; ++i) {
    heat.program.render.push_back(Value(ValueMap{{"type", Value("line")},
                                                 {"series", Value("x")},
                                                 {"color", Value(ValueMap{{"type", Value("heat")}, {"series", Value("x")}})},
                                                 {"textColor", series_colour},
                                                 {"backgroundColor", series_colour},
                                                 {"borderColor", series_colour}}));
  }
  // This is the first row count above five million cells; one row fewer gives 39,062 x 128 =
  // 4,999,936.
  heat.rows = flat_rows(39063);  // 39,063 x 128 = 5,000,064 cells
  EXPECT_EQ(refusal<oxle::OxleLimitError>([&] { heat.render(); }),
            "Oxle heat-color output exceeds the series-cell budget; narrow the data range or reduce heat draws.");
}

TEST(HeatColours, ExactTextsAtThresholdAndFullGradient) {
  const Json rows = flat_rows(13);
  const Column values = numbers(std::vector<double>(13, 100.0));
  // No direction column is passed, and the colours come out bullish. At bar 2 the opacity is (20 +
  // 3) / 100 = 0.23 with no shift along the gradient; at bar 12 the shift is (13 - 3) / 10 = 1,
  // the far end.
  const Json colours = heat_colors(rows, values, nullptr, {}, {});
  EXPECT_EQ(colours[2], "rgba(22,163,74,0.23)");  // 3 touches, threshold 3, bullish
  EXPECT_EQ(colours[12], "rgba(9,255,0,1)");      // 13 touches
  const Column bearish = numbers(std::vector<double>(13, -1.0));
  EXPECT_EQ(heat_colors(rows, values, &bearish, {}, {})[2], "rgba(127,29,29,0.23)");
}

TEST(HeatColours, ParametersAndNullRows) {
  const Json rows = flat_rows(4);
  const Column values = Column::from_values({Value(100.0), Value(), Value(100.0), Value(100.0)});
  EXPECT_TRUE(heat_colors(rows, values, nullptr, {}, {})[1].is_null());
  // A window whose high equals its low cannot be divided into levels, so the bar gets no colour.
  EXPECT_TRUE(heat_colors(rows_of({{1.0, 1.0}}), numbers({1.0}), nullptr, {}, {})[0].is_null());  // flat window
  // Text is refused even when it reads as a number, and so are booleans and NaN; nothing is
  // converted.
  for (const Value& bad : {Value("3"), Value(true), Value(std::nan(""))}) {
    EXPECT_EQ(refusal<oxle::OxleError>([&] { heat_colors(rows, values, nullptr, ValueMap{{"heat_len", bad}}, {}); }),
              "Heat parameters must be finite numbers.");
  }
  // heat_len 1.9 is raised to 2: the window of row 3 holds rows 2 and 3 only.
  const Json short_window = heat_colors(rows, values, nullptr, ValueMap{{"heat_len", Value(1.9)}, {"heat_thresh", Value(1)}}, {});
  // Two touches against a threshold of 1 give a shift of 0.1. Red is 22 - 1.3 = 20.7, rounded to
  // 21; green 163 + 9.2 gives 172; blue 74 - 7.4 gives 67. The opacity is 0.22 + 0.78 x 0.1 =
  // 0.298.
  EXPECT_EQ(short_window[3], "rgba(21,172,67,0.298)");
}

// Touches by scanning every window row; the same colour formula.
std::vector<std::string> brute_heat(const std::vector<double>& lows, const std::vector<double>& highs,
                                    const std::vector<double>& values, const std::vector<double>& dirs,
                                    std::int64_t length, std::int64_t levels, std::int64_t threshold) {
  std::vector<std::string> out;
  // Bars before the first usable direction are coloured as bullish.
  double previous = 1.0;
  for (std::size_t i = 0; i < lows.size(); ++i) {
    // The window holds the last length bars, bar i included, and is cut off at the first row. With
    // length 5, bar 6 starts at 2 and bar 2 starts at 0. Comparing first keeps the unsigned
    // subtraction from wrapping round.
    const std::size_t first = i + 1 >= static_cast<std::size_t>(length) ? i + 1 - static_cast<std::size_t>(length) : 0;
    double hi = -INFINITY, lo = INFINITY;
    for (std::size_t j = first; j <= i; ++j) {
      hi = std::max(hi, highs[j]);
      lo = std::min(lo, lows[j]);
    }
    // A NaN or zero direction keeps the last one. This runs before the null check, so a bar
    // without a colour can still change the direction for the bars after it.
    if (std::isfinite(dirs[i]) && dirs[i] != 0.0) previous = dirs[i];
    if (std::isnan(values[i]) || hi <= lo) {
      out.emplace_back("null");
      continue;
    }
    const double step = (hi - lo) / static_cast<double>(levels);
    // Picks the level nearest the value among lo, lo + step and so on; hi itself is not a level.
    // The strict comparison leaves a tie with the lower one: for 90 to 110 in 4 levels, 97.5 lies
    // midway between 95 and 100 and takes 95.
    double level = lo, best = std::fabs(values[i] - lo);
    for (std::int64_t k = 1; k < levels; ++k) {
      const double c = lo + step * static_cast<double>(k);
      if (std::fabs(values[i] - c) < best) {
        best = std::fabs(values[i] - c);
        level = c;
      }
    }
    std::int64_t touches = 0;
    // Both ends count, so a bar whose high or low lies exactly on the level is a touch.
    for (std::size_t j = first; j <= i; ++j) touches += lows[j] <= level && highs[j] >= level ? 1 : 0;
    // With a threshold of 3, three touches give 0, eight give 0.5 and thirteen or more give 1.
    const double t = std::clamp(static_cast<double>(touches - threshold) / 10.0, 0.0, 1.0);
    const double alpha = std::clamp((20.0 + static_cast<double>(touches)) / 100.0, 0.0, 1.0);
    const bool bull = previous == 1.0;
    const int from[3] = {bull ? 22 : 127, bull ? 163 : 29, bull ? 74 : 29};
    const int to[3] = {bull ? 9 : 255, bull ? 255 : 0, bull ? 0 : 0};
    int ch[3];
    // Adding 0.5 and taking the floor rounds halves upward, and the texts are compared exactly, so
    // another rounding rule would show as a mismatch.
    for (int c = 0; c < 3; ++c) ch[c] = static_cast<int>(std::floor(from[c] + (to[c] - from[c]) * t + 0.5));
    char text[96];
    // Twelve significant digits without trailing zeros print 0.23 and 1 in short form and hide the
    // last bits of floating-point error. The opacity also moves toward 1 as the shift grows.
    std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%.12g)", ch[0], ch[1], ch[2], alpha + (1.0 - alpha) * t);
    out.emplace_back(text);
  }
  return out;
}

TEST(HeatColours, FenwickEqualsBruteForceOnRandomData) {
  // The fixed seed makes a failing trial repeatable; the assertion prints the trial and the bar.
  std::mt19937_64 random(41);
  for (int trial = 0; trial < 20; ++trial) {
    // Sizes run from 50 to 449 bars, with windows of 2 to 61 bars, 2 to 15 levels and thresholds
    // of 1 to 6. A window can thus be longer than the data, which tests the cut at the first row.
    const std::size_t n = 50 + random() % 400;
    const std::int64_t length = 2 + static_cast<std::int64_t>(random() % 60);
    const std::int64_t levels = 2 + static_cast<std::int64_t>(random() % 14);
    const std::int64_t threshold = 1 + static_cast<std::int64_t>(random() % 6);
    std::vector<double> lows(n), highs(n), values(n), dirs(n);
    std::vector<std::pair<double, double>> ranges;
    std::uniform_int_distribution<int> tick(0, 40);  // a coarse grid makes ties and shared prices common
    for (std::size_t i = 0; i < n; ++i) {
      // Prices are quarter steps from 100 to 110, which doubles hold exactly, so the ties are real
      // ones. Equal draws give a bar with no height.
      const double a = 100.0 + tick(random) * 0.25, b = 100.0 + tick(random) * 0.25;
      lows[i] = std::min(a, b);
      highs[i] = std::max(a, b);
      values[i] = random() % 10 == 0 ? NAN : 100.0 + tick(random) * 0.25;
      // About a third of the bars set a direction of 1 or -1; the others hold NaN or 0, so the
      // carried direction is used often.
      dirs[i] = random() % 3 == 0 ? (random() % 2 ? 1.0 : -1.0) : (random() % 2 ? NAN : 0.0);
      ranges.emplace_back(lows[i], highs[i]);
    }
    // These names are spelled differently from heat_len and heat_thresh in the test above;
    // heat_colors reads both spellings.
    const ValueMap inputs{{"heatLen", Value(length)}, {"heatLevels", Value(levels)}, {"heatThresh", Value(threshold)}};
    const Column value_column = numbers(values);
    const Column dir_column = numbers(dirs);
    const Json fast = heat_colors(rows_of(ranges), value_column, &dir_column, inputs, {});
    const auto slow = brute_heat(lows, highs, values, dirs, length, levels, threshold);
    // The sizes must agree before the loop indexes both results.
    ASSERT_EQ(fast.size(), slow.size());
    for (std::size_t i = 0; i < n; ++i) {
      // A null colour is turned into the same marker text the scan writes, so missing bars are
      // compared along with the coloured ones.
      ASSERT_EQ(fast[i].is_null() ? std::string("null") : fast[i].get<std::string>(), slow[i]) << trial << " " << i;
    }
  }
}

}  // namespace
