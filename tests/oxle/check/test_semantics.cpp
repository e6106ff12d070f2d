/*
 * Checks which error program validation raises first, and where it places it. Most tests parse a
 * short script, run validate_program on it and compare the outcome with an expected message, line
 * and column; others change the parsed program by hand to reach states that the script text does
 * not give. Since validation stops at the first error, programs with two errors show the order of
 * the steps. The tests of validate_and_prepare_program cover the changes it makes to draw colours.
 * The last group calls SemanticRun::fail directly to test how a position is found in a script or
 * in the source of a library.
 */
#include "oxle/check/semantics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "oxle/core/errors.h"
#include "oxle/parse_oxle.h"
#include "unvalidated_parse.h"
#include "oxle/placeholder_services.h"
#include "oxle/syntax/program.h"
#include "oxle/check/semantic_run.h"
#include "oxle/core/value.h"

namespace vexlo::oxle {
namespace {

// What a validation run raised: message and position, 0 for an absent line
// or column.
struct SemanticsOutcome {
  // Not explicit, so that the tables can write an outcome as a braced list. The defaults make
  // {"message"} alone stand for an error with no line, column or source id.
  SemanticsOutcome(std::string message, std::int64_t line = 0, std::int64_t col = 0,
          std::optional<std::string> source_id = std::nullopt)
      : message(std::move(message)), line(line), col(col), source_id(std::move(source_id)) {}

  std::string message;
  std::int64_t line = 0;
  std::int64_t col = 0;
  std::optional<std::string> source_id;

  // source_id is compared too: an expected outcome that leaves it out requires an error without
  // one, which is how the tests tell script errors from library errors.
  friend bool operator==(const SemanticsOutcome&, const SemanticsOutcome&) = default;
};

// Prints message, line and column. Two outcomes that differ in source_id alone print alike in a
// failure message.
std::ostream& operator<<(std::ostream& os, const SemanticsOutcome& o) {
  return os << "{\"" << o.message << "\", " << o.line << ", " << o.col << "}";
}

// Stands for a run that raised nothing, so success can sit in the same tables and be compared like
// an error.
const SemanticsOutcome PASSES{"<passes>"};

// Turns an absent line or column into 0. Positions count from 1 in these tests, so 0 cannot be
// confused with a real one.
SemanticsOutcome outcome_of(const OxleError& e) {
  return SemanticsOutcome{e.message(), e.line().value_or(0), e.col().value_or(0), e.source_id()};
}

class SemanticsTest : public ::testing::Test {
 protected:
  void SetUp() override { install_placeholder_services(); }

  // `libraries` is the registry that `use` lines are resolved against; null means that the script
  // is parsed without one.
  static OxleProgram parse(const std::string& source, const Value* libraries = nullptr) {
    return oxle::test_support::parse_unvalidated(source, {.libraries = libraries});
  }

  // Catches OxleError alone; an exception of another type leaves the helper and fails the test.
  // The source is passed separately from the program because it affects just the placing of
  // errors, and an empty one is allowed.
  static SemanticsOutcome validate(const OxleProgram& program, std::string_view source) {
    try {
      validate_program(program, source);
    } catch (const OxleError& e) {
      return outcome_of(e);
    }
    return PASSES;
  }

  // Parses `source` (placeholder validation) and validates it with the source.
  static SemanticsOutcome check(const std::string& source) { return validate(parse(source), source); }
};

struct SemanticsCase {
  std::string script;
  SemanticsOutcome expected;
};

// Takes the fixture's check as a plain function pointer, which works because check is static. A
// mismatch does not stop the loop, so one run reports every case that fails, each with its script.
void semantics_expect_cases(const std::vector<SemanticsCase>& cases, SemanticsOutcome (*check)(const std::string&)) {
  for (const SemanticsCase& c : cases) EXPECT_EQ(check(c.script), c.expected) << c.script;
}

TEST_F(SemanticsTest, VersionAndProfileAreCheckedFirstAtTheScriptStart) {
  OxleProgram v1 = parse("bar:\nx = close\n");
  EXPECT_EQ(validate(v1, "bar:\nx = close\n"), PASSES);

  OxleProgram bad_version = v1;
  bad_version.version = "3";
  bad_version.derive.front().expr = make_expr(ExprIdent{.name = "nosuch", .line = 2, .col = 5});
  const SemanticsOutcome version{"Unsupported Oxle version; use script(version = 1) or script(version = 2).", 1, 1};
  EXPECT_EQ(validate(bad_version, ""), version);  // placed even without a source

  OxleProgram v2 = parse("script(version=2)\nbar:\nx = close\n");
  EXPECT_EQ(validate(v2, ""), PASSES);
  OxleProgram v2_legacy = v2;
  // Version and execution profile have to agree: version 2 goes with causal-1 and version 1 with
  // legacy-1. Each half of the test sets the profile of the other version by hand.
  v2_legacy.settings = v2.settings.with("semantics", Value("legacy-1"));
  EXPECT_EQ(validate(v2_legacy, ""),
            (SemanticsOutcome{"Oxle version 2 requires causal-1; conflicting execution profile.", 1, 1}));
  OxleProgram v1_causal = v1;
  v1_causal.settings = v1.settings.with("semantics", Value("causal-1"));
  EXPECT_EQ(validate(v1_causal, ""),
            (SemanticsOutcome{"Oxle version 1 requires legacy-1; conflicting execution profile.", 1, 1}));
  // A version-1 program without the setting runs under legacy-1.
  OxleProgram v1_bare = v1;
  v1_bare.settings = ValueMap{};
  EXPECT_EQ(validate(v1_bare, ""), PASSES);
}

TEST_F(SemanticsTest, SettingsSwitchesAndAmounts) {
  const OxleProgram base = parse("script(kind=strategy)\nbar:\nx = close\n");
  const double inf = std::numeric_limits<double>::infinity();
  struct SettingCase {
    std::string key;
    Value value;
    std::string message;  // empty: passes
  };
  // Switches need a real boolean: the number 1, a text and null are all refused. Amounts need a
  // number that is finite and not negative, so true, \"1\", infinity and NaN are refused while 0
  // passes. Keys that belong to neither group, such as title or an unknown name, go unchecked even
  // with a value of -1 or a list.
  const std::vector<SettingCase> cases = {
      {"pyramiding", Value(1), "Script pyramiding must be true or false."},
      {"hedging", Value("yes"), "Script hedging must be true or false."},
      {"reverse", Value(), "Script reverse must be true or false."},
      {"overlay", Value(false), ""},
      {"size_pct", Value(true), "Script size_pct must be a nonnegative finite number."},
      {"initial_capital", Value(-1), "Script initial_capital must be a nonnegative finite number."},
      {"commission_pct", Value(inf), "Script commission_pct must be a nonnegative finite number."},
      {"slippage_pct", Value(std::nan("")), "Script slippage_pct must be a nonnegative finite number."},
      {"commission_cash_per_order", Value("1"),
       "Script commission_cash_per_order must be a nonnegative finite number."},
      {"max_entries", Value(0), ""},
      {"fee_discount_pct", Value(0.5), ""},
      {"whatever", Value(-1), ""},
      {"title", Value(ValueList{}), ""},
  };
  for (const SettingCase& c : cases) {
    OxleProgram p = base;
    p.settings = base.settings.with(c.key, c.value);
    const SemanticsOutcome expected = c.message.empty() ? PASSES : SemanticsOutcome{c.message, 1, 1};
    EXPECT_EQ(validate(p, ""), expected) << c.key;
  }
  // Settings are checked in map order: the first bad one is reported.
  OxleProgram two = base;
  // In alphabetical order hedging would come first; the expected message names size_pct, so the
  // order of the map decides.
  two.settings = base.settings.with("size_pct", Value(-2)).with("hedging", Value(3));
  EXPECT_EQ(validate(two, "").message, "Script size_pct must be a nonnegative finite number.");
}

TEST_F(SemanticsTest, ReferenceAndInputChecksRunBeforeTheSettings) {
  // Their own errors, unplaced, ahead of a bad setting.
  OxleProgram refs = parse("script(version=2)\nbar:\nc = ref_cell(1)\n");
  // Gives the program a bad setting besides its reference error. Getting the reference message
  // without a position, though a source is passed, shows that this check comes first and raises
  // its error by itself.
  refs.settings = refs.settings.with("hedging", Value(1));
  EXPECT_EQ(validate(refs, "x"),
            (SemanticsOutcome{"Reference builtins require script(references=\"bar-cells-1\", version=2)."}));
  // The default of 5 lies below the declared minimum of 10, so the input check fails before the
  // bad hedging value set next is looked at.
  OxleProgram inputs = parse("param n = int(5, min=10)\nbar:\nx = 1\n");
  inputs.settings = inputs.settings.with("hedging", Value(1));
  EXPECT_EQ(validate(inputs, "x"), (SemanticsOutcome{"n is outside its declared range."}));
  // Under the reference profile the reference builtins are typed.
  EXPECT_EQ(check("script(version=2, references=\"bar-cells-1\")\nbar:\nc = ref_cell(1)\nx = ref_read(c) + 1\n"),
            PASSES);
}

TEST_F(SemanticsTest, ModeAndTradeRulesInIndicators) {
  const std::string source = "script(kind=strategy)\nbar:\ntrade(when=close > open, enter=long)\n";
  const OxleProgram strategy = parse(source);
  EXPECT_EQ(check(source), PASSES);
  // The kind is overwritten after parsing, so the trade rule stays in the program. \"study\" fails
  // as an unknown mode before the rule matters; \"indicator\" is a valid mode and then fails
  // because of the rule.
  OxleProgram study = strategy;
  study.kind = "study";
  EXPECT_EQ(validate(study, source), (SemanticsOutcome{"Script mode must be strategy or indicator."}));
  OxleProgram indicator = strategy;
  indicator.kind = "indicator";
  EXPECT_EQ(validate(indicator, source), (SemanticsOutcome{"Indicator scripts cannot contain trade rules."}));
}

TEST_F(SemanticsTest, StreamsAndDeclarationCollisionsCarryNoPosition) {
  // A name may not be declared twice across inputs, chart sources, streams and calculations. With
  // volume and high both in conflict, high is reported although volume is declared first, so the
  // order of declaration does not decide. A keep counts as a calculation, and its conflict is
  // reported ahead of the one in the bar section. These collisions have no position, whereas the
  // unknown field s.stale is an ordinary typing error and gets one.
  semantics_expect_cases(
      {
          {"stream s = ohlcv(symbol='X', market='spot')\nbar:\nx = s.close\n",
           {"Explicit stream market selectors require Oxle V2."}},
          {"param close = int(1)\nbar:\nx = 1\n", {"Param name conflicts with chart source: close"}},
          {"stream btc = ohlcv(symbol='X')\nparam btc = int(1)\nbar:\nx = 1\n",
           {"Param name conflicts with chart source: btc"}},
          {"param volume = int(1)\nparam high = int(2)\nbar:\nx = 1\n",
           {"Param name conflicts with chart source: high"}},
          {"param n = int(2)\nbar:\nn = close\n", {"Calculation name conflicts with an input or chart source: n"}},
          {"keep time = 0\nbar:\nopen = 1\n", {"Calculation name conflicts with an input or chart source: time"}},
          {"stream btc = ohlcv(symbol='X')\nbar:\nbtc = 1\n",
           {"Calculation name conflicts with an input or chart source: btc"}},
          // Stream fields are symbols; causal-1 adds availability and age.
          {"stream s = ohlcv(symbol='X')\nbar:\nx = s.close + s.volume - s.time\n", PASSES},
          {"script(version=2)\nstream s = ohlcv(symbol='X', market='spot')\nbar:\nx = s.available and not s.stale\n"
           "y = s.age_ms + s.open\n",
           PASSES},
          {"stream s = ohlcv(symbol='X')\nbar:\nx = s.stale\n",
           {"Unknown symbol: s.stale. Did you mean s.time?", 3, 5}},
      },
      &check);

  OxleProgram csv = parse("stream s = ohlcv(symbol='X')\nbar:\nx = 1\n");
  // Set by hand after parsing, so that the validator's own check of the stream type is reached.
  csv.streams.front().type = "csv";
  EXPECT_EQ(validate(csv, "x"), (SemanticsOutcome{"Unsupported stream type: csv"}));
}

TEST_F(SemanticsTest, CalcShadowing) {
  // SMA is refused in capitals, so the case of a calc name does not hide a clash. The list of
  // protected names depends on the version: array_map may be redefined in version 1 but not in
  // version 2. Names such as supertrend and color_mix stay open to scripts in the cases shown. The
  // check looks at the definition, so a calc that is never called is refused as well.
  semantics_expect_cases(
      {
          {"calc SMA(x):\n  return x\nbar:\ny = 1\n", {"Calc name shadows builtin: SMA"}},
          {"calc htf(x):\n  return x\nbar:\ny = 1\n", {"Calc name shadows builtin: htf"}},
          {"calc supertrend(x):\n  return x + 1\nbar:\ny = supertrend(close)\n", PASSES},
          {"script(version=2)\ncalc color_mix(a):\n  return a\nbar:\ny = color_mix(close) * 2\n", PASSES},
          {"calc array_map(x):\n  return x + 1\nbar:\ny = array_map(close) * 2\n", PASSES},
          {"script(version=2)\ncalc array_map(x):\n  return x\nbar:\ny = 1\n",
           {"Calc name shadows builtin: array_map"}},
          {"script(version=2)\ncalc object_keys(x):\n  return x\nbar:\ny = 1\n",
           {"Calc name shadows builtin: object_keys"}},
      },
      &check);
}

TEST_F(SemanticsTest, LoopBudgetCountsLoweredCalcStatements) {
  OxleProgram p = parse("script(version=2)\nbar:\nx = 1\n");
  // A call to $bounded_range in the body is what marks a calc as a lowered loop. Just the calcs
  // with such a call count towards the budget.
  const ExprPtr range =
      make_expr(ExprCall{.name = "$bounded_range", .args = {{make_expr(ExprNumber{0})}, {make_expr(ExprNumber{1})}}});
  OxleFunction lowered{.params = {}, .body = {}, .return_exprs = {make_expr(ExprNumber{1})}};
  lowered.body.push_back(OxleAssignment{.names = {"r"}, .expr = range});
  // Starts at 1 because the range assignment is already in the body: 1 + 2047 gives 2048
  // statements for each calc.
  for (int i = 1; i < 2048; ++i)
    lowered.body.push_back(OxleAssignment{.names = {"v"}, .expr = make_expr(ExprNumber{1})});
  // Two copies give 2048 + 2048 = 4096, exactly the limit. The return expression in each is not
  // counted, otherwise the total would be 4098 and the next check would fail.
  p.functions = {{"a", lowered}, {"b", lowered}};  // 4096 statements
  // The count is reached but not passed; later steps then run.
  EXPECT_NE(validate(p, "").message, "Resolved loop expansion exceeds 4096 assignments.");
  lowered.body.push_back(OxleAssignment{.names = {"v"}, .expr = make_expr(ExprNumber{1})});
  p.functions.emplace_back("c", OxleFunction{.params = {"x"}, .body = {}, .return_exprs = {}});  // no loop: not counted
  // The calcs in the program are copies, so the extra statement reaches b only through this
  // assignment. The total is now 2048 + 2049 = 4097, one above the limit.
  p.functions[1].second = lowered;
  EXPECT_EQ(validate(p, ""), (SemanticsOutcome{"Resolved loop expansion exceeds 4096 assignments."}));
  // Same error with a source: it moves from no position to the start of the script.
  EXPECT_EQ(validate(p, "script(version=2)\n"), (SemanticsOutcome{"Resolved loop expansion exceeds 4096 assignments.", 1, 1}));
}

TEST_F(SemanticsTest, LoopCalcsMustBePure) {
  // The loop adds close, a chart value, to its total. A loop calc may work with its parameters and
  // locals only, so the message asks for such values to be passed as arguments.
  const std::string source =
      "script(version=2)\n"
      "calc tally(n):\n"
      "  let total = 0\n"
      "  for i in range(0, n, 1) limit 4:\n"
      "    set total = total + close\n"
      "  return total\n"
      "bar:\n"
      "x = tally(3)\n";
  const SemanticsOutcome o = check(source);
  // Only the fixed start and end of the message are compared; the reason in between is left open.
  EXPECT_TRUE(o.message.starts_with("Bounded loop calc tally requires a pure local body: ")) << o.message;
  EXPECT_TRUE(o.message.ends_with(" Pass current history/account/context values explicitly as arguments."))
      << o.message;
  // Located at the calc's name, where the source declares it.
  EXPECT_EQ(o.line, 2);
  EXPECT_EQ(o.col, 6);

  // The same loop adding its own counter i instead of close is pure and passes.
  EXPECT_EQ(check("script(version=2)\ncalc tally(n):\n  let total = 0\n  for i in range(0, n, 1) limit 4:\n"
                  "    set total = total + i\n  return total\nbar:\nx = tally(3) + 1\n"),
            PASSES);
}

TEST_F(SemanticsTest, CalcDefinitionsAreTypedWithDeclaredOrUnknownParameters) {
  // In most cases f is never called, so the errors come from typing the definition itself. A
  // declared return type is checked against the whole list of returned values: two values fail
  // against one number even though both are unknown. The last case passes because names assigned
  // in the bar section are already known as globals when the calc is typed.
  semantics_expect_cases(
      {
          // Undeclared parameters are "unknown" at the definition: anything goes.
          {"calc f(a, b):\n  let d = a * b\n  return d\nbar:\nx = 1\n", PASSES},
          {"calc f(a):\n  return nosuch\nbar:\nx = 1\n", {"Unknown symbol: nosuch. Declare it before use.", 2, 10}},
          {"script(version=2)\ncalc f(s: text) -> number:\n  return s\nbar:\nx = 1\n",
           {"f return requires number; got ('text',).", 3, 10}},
          {"script(version=2)\ncalc f(a) -> number:\n  return a, a\nbar:\nx = 1\n",
           {"f return requires number; got ('unknown', 'unknown').", 3, 10}},
          {"script(version=2)\ncalc f(a: number) -> number:\n  return a\nbar:\nx = f(1)\n", PASSES},
          // A calc reads the global symbols and its own locals.
          {"calc f(a):\n  let d = a + close\n  return d + nosuch\nbar:\nnosuch = 1\n", PASSES},
      },
      &check);
}

TEST_F(SemanticsTest, SecondPassSeesNamesAssignedFurtherDown) {
  // On the first pass y is still unknown; the second pass knows it is a colour.
  semantics_expect_cases(
      {
          {"script(version=2)\nbar:\nx = y * 2\ny = color_hex('#ffffff')\n",
           {"* requires a numeric value, got color.", 3, 5}},
          {"script(version=2)\nkeep k = 0\nbar:\nset k = k + y\ny = close\n", PASSES},
          {"script(version=2)\nkeep k = 0\nbar:\nset k = k + y\ny = color_hex('#ffffff')\n",
           {"+ requires a numeric value, got color.", 4, 13}},
      },
      &check);
}

TEST_F(SemanticsTest, ConditionsRefuseCollections) {
  // Arrays and objects are refused as conditions, with the message naming the kind of statement
  // and the position pointing at the expression. A value of a declared type such as P(close) is
  // not treated as a collection here and passes, as does an earlier signal used by name.
  semantics_expect_cases(
      {
          {"script(version=2)\nbar:\nsignal s = array(1, 2)\n",
           {"Signal conditions cannot implicitly coerce a collection.", 3, 12}},
          {"script(version=2)\nbar:\nflag s = close > 1\nalert a = object('k', 1)\n",
           {"Alert conditions cannot implicitly coerce a collection.", 4, 11}},
          {"script(version=2)\ntype P(a:number)\nbar:\nsignal s = P(close)\n", PASSES},
          {"bar:\nsignal s = close > open\nalert a = s\n", PASSES},
      },
      &check);
}

TEST_F(SemanticsTest, StreamSelectorsUnderCausal1) {
  // close changes from bar to bar, so version 2 refuses it as a selector and places the error at
  // the start of the script. A declared input is accepted. Version 1 allows both.
  semantics_expect_cases(
      {
          {"script(version=2)\nstream s = ohlcv(symbol='X', exchange=close)\nbar:\nx = s.close\n",
           {"V2 stream selectors must be constant literals or declared inputs, not per-bar expressions.", 1, 1}},
          {"script(version=2)\nparam sym = string('S', 'X')\nstream s = ohlcv(symbol=sym)\nbar:\nx = s.close\n",
           PASSES},
          // Version 1 takes any expression, but still types it.
          {"param sym = string('S', 'X')\nstream s = ohlcv(symbol=sym, exchange=close)\nbar:\nx = s.close\n", PASSES},
      },
      &check);
}

TEST_F(SemanticsTest, TradeRuleFields) {
  const std::string head = "script(kind=strategy)\nparam t = string('T', 'x')\nbar:\ngo = close > open\n";
  // Type errors are placed at the field's own value, for example column 33 for stop=t. The rule
  // against entry protection on exits is placed at the condition instead: column 12 is where the
  // value of when= starts. If the condition holds no name at all, as in 1 > 0, the error falls
  // back to the start of the script. A tag such as first is shared by entry, exit and protect
  // rules and is not looked up as a symbol.
  semantics_expect_cases(
      {
          {head + "trade(when=go, enter=long, tag=first, size=pct(10))\n"
                  "trade(when=go, exit=long, target=first)\nprotect(when=go, side=long, stop=low, target=first)\n",
           PASSES},
          {head + "trade(when=t, enter=long)\n", {"condition requires a numeric value, got text.", 5, 12}},
          {head + "trade(when=go, enter=long, stop=t)\n", {"stoploss_expr requires a numeric value, got text.", 5, 33}},
          {head + "trade(when=go, enter=long, order=limit, price=t)\n",
           {"price_expr requires a numeric value, got text.", 5, 47}},
          {head + "trade(when=go, exit=long, stop=low)\n",
           {"Exit rules cannot attach entry protection/risk constraints; use protect or an explicit exit order.", 5,
            12}},
          {head + "trade(when=go, exit=long, min_rr=2)\n",
           {"Exit rules cannot attach entry protection/risk constraints; use protect or an explicit exit order.", 5,
            12}},
          {head + "trade(when=go, enter=long, target=first)\n",
           {"Entry rules cannot use target; name the new entry with tag.", 5, 35}},
          // A condition without a position of its own is placed at the first name in it.
          {head + "trade(when=close > open, exit=long, stop=low)\n",
           {"Exit rules cannot attach entry protection/risk constraints; use protect or an explicit exit order.", 5,
            12}},
          {head + "trade(when=1 > 0, exit=long, stop=low)\n",
           {"Exit rules cannot attach entry protection/risk constraints; use protect or an explicit exit order.", 1,
            1}},
      },
      &check);
}

TEST_F(SemanticsTest, RiskAndPanelsAreTyped) {
  // Panels are written above the bar section in these scripts but can still read x, which is
  // assigned below them, so they are typed once the calculated names are known.
  semantics_expect_cases(
      {
          {"script(kind=strategy)\nrisk:\n  daily_trade_limit = nosuch\nbar:\nx = 1\n",
           {"Unknown symbol: nosuch. Declare it before use.", 3, 23}},
          {"panel p:\n  metric m = clos format=price\nbar:\nx = 1\n",
           {"Unknown symbol: clos. Did you mean close?", 2, 14}},
          {"panel p:\n  metric m = x format=price\n  status s = x > 1 tone=success\nbar:\nx = 1\n", PASSES},
      },
      &check);
}

TEST_F(SemanticsTest, DrawSymbolsAndKinds) {
  // Two ways of placing show here. A bare name is placed at its own column in the keyed argument;
  // a computed value, such as format_number(close, 2) or close * 2, is placed at column 1 of the
  // draw's line. What a field accepts depends on its role: series want scalar numbers, polyline
  // coordinates want arrays, colour wants a typed colour, and label text wants a number or
  // formatted text.
  semantics_expect_cases(
      {
          {"bar:\nx = close\ndraw(type=line, series=nosuch, color=up)\n", {"Unknown draw symbol: nosuch.", 3, 24}},
          // The value is found as a keyed argument, not where it first appears.
          {"bar:\nx = close\ndraw(type=line, title=nosuc, series=nosuch)\n", {"Unknown draw symbol: nosuch.", 3, 37}},
          {"script(version=2)\nbar:\nxs = array(1, 2)\ndraw(type=line, series=xs)\n",
           {"Draw requires a scalar series; select a collection element or object field.", 4, 24}},
          {"script(version=2)\ntype P(a:number)\nbar:\nr = P(close)\ndraw(type=line, series=r)\n",
           {"Draw requires a scalar series; select a collection element or object field.", 5, 24}},
          {"script(version=2)\nbar:\nc = color_hex('#ffffff')\ndraw(type=line, series=c)\n",
           {"Draw numeric/condition arguments cannot use a colour.", 4, 24}},
          {"script(version=2)\nbar:\ndraw(type=line, series=format_number(close, 2))\n",
           {"Draw expressions require numeric series; formatted text belongs in label text=.", 3, 1}},
          {"script(version=2)\nbar:\nx = close\ndraw(type=polyline, id='p', xs=x, ys=x, when=x > 1)\n",
           {"Polyline coordinates require arrays.", 4, 32}},
          {"script(version=2)\nbar:\nx = array(1, 2)\ndraw(type=polyline, id='p', xs=x, ys=x, when=close > 1)\n",
           PASSES},
          {"script(version=2)\nbar:\nx = close\ndraw(type=line, series=x, color=close * 2)\n",
           {"Draw colour expressions require a typed colour; use color_hex for text.", 4, 1}},
          {"script(version=2)\nbar:\nx = close\nflag w = x > 1\ndraw(type=label, text=x, at=x, when=w)\n", PASSES},
          {"script(version=2)\nbar:\nc = color_hex('#ffffff')\nflag w = close > 1\n"
           "draw(type=label, text=c, at=close, when=w)\n",
           {"Draw label text series must be numeric or formatted text; quote static text.", 5, 23}},
      },
      &check);
}

TEST_F(SemanticsTest, DrawFieldsSetByOtherStages) {
  const std::string source = "bar:\nx = close\nflag w = x > 1\ndraw(type=label, text=x, at=x, when=w)\n";
  const OxleProgram base = parse(source);
  // Returns a copy of the program with one field of its first draw replaced or added. Draws are
  // stored as maps inside Value, so the changed map is put back as a whole, and base stays the
  // same for the next case.
  const auto with_field = [&](std::string key, Value value) {
    OxleProgram p = base;
    p.render[0] = Value(p.render[0].as_map().with(std::move(key), std::move(value)));
    return p;
  };
  EXPECT_EQ(validate(with_field("textSeries", Value("x")), source), PASSES);
  // Version-1 programs draw numeric label text only.
  OxleProgram text_label = with_field("textSeries", Value("t"));
  // Makes t a text value, so the label refers to a known symbol and fails because of its kind and
  // not because the name is missing.
  text_label.derive.push_back(OxleAssignment{.names = {"t"}, .expr = make_expr(ExprString{"a"})});
  EXPECT_EQ(validate(text_label, source).message,
            "Formatted label text requires Oxle version 2; legacy dynamic labels remain numeric.");
  // The script has no argument for this field, so the position is that of the first argument with
  // the value x: text=x, at column 23.
  EXPECT_EQ(validate(with_field("objectIdSeries", Value("x")), source),
            (SemanticsOutcome{"Object identity requires text.", 4, 23}));
  // Empty and absent values are skipped.
  EXPECT_EQ(validate(with_field("series", Value("")), source), PASSES);
  EXPECT_EQ(validate(with_field("series", Value()), source), PASSES);
  // Without a line for the draw the value is placed at the script start.
  OxleProgram lineless = with_field("series", Value("nosuch"));
  lineless.render_lines.clear();
  EXPECT_EQ(validate(lineless, source), (SemanticsOutcome{"Unknown draw symbol: nosuch.", 1, 1}));
  // With neither a line for the draw nor a source, the line is absent and shows as 0, while the
  // column is still 1.
  EXPECT_EQ(validate(lineless, ""), (SemanticsOutcome{"Unknown draw symbol: nosuch.", 0, 1}));
}

TEST_F(SemanticsTest, DrawColourNamingASymbolBecomesASeriesReference) {
  // prev of itself stays "unknown" through both passes.
  const std::string tail =
      "bar:\nc = prev(c)\nk = color_hex('#00ff00')\n"
      "draw(type=line, series=close, color=c)\ndraw(type=line, series=close, color=k, width=2)\n";
  const std::string v2 = "script(version=2)\n" + tail;
  OxleProgram program = parse(v2);
  const OxleProgram before = program;
  // validate_program must leave the program as it was; the rewriting of colours belongs to
  // validate_and_prepare_program alone.
  validate_program(program, v2);
  EXPECT_TRUE(program == before);

  validate_and_prepare_program(program, v2);
  // The text \"c\" in the colour field is replaced by a map that marks it as a reference to a
  // series. In version 2 this happens for k, a known colour, and also for c, whose kind remains
  // unknown. Other fields, such as width, keep their values.
  const ValueMap series_c{{"type", Value("series")}, {"series", Value("c")}};
  const ValueMap series_k{{"type", Value("series")}, {"series", Value("k")}};
  EXPECT_EQ(program.render[0].as_map().at("color"), Value(series_c));
  EXPECT_EQ(program.render[1].as_map().at("color"), Value(series_k));
  EXPECT_EQ(program.render[1].as_map().at("width"), before.render[1].as_map().at("width"));
  // Prepared again (as evaluators re-validate), nothing changes further.
  const OxleProgram prepared = program;
  // A colour that is already a reference has to be recognised and left alone, not wrapped a second
  // time. The empty source shows that this does not depend on the script text.
  validate_and_prepare_program(program, "");
  EXPECT_EQ(program.render, prepared.render);

  // Version 1 leaves an unknown-kind field alone.
  const std::string v1 = "bar:\nc = prev(c)\ndraw(type=line, series=close, color=c)\n";
  OxleProgram legacy = parse(v1);
  const OxleProgram legacy_before = legacy;
  validate_and_prepare_program(legacy, v1);
  EXPECT_EQ(legacy.render, legacy_before.render);

  // A failed check changes nothing.
  const std::string failing = v2 + "draw(type=line, series=nosuch)\n";
  // The bad draw comes after two draws whose colours would be rewritten. A rewrite done while
  // checking would already have changed those two when the third fails, so the changes must wait
  // until all checks have passed.
  OxleProgram refused = parse(failing);
  const OxleProgram refused_before = refused;
  EXPECT_THROW(validate_and_prepare_program(refused, failing), OxleError);
  EXPECT_EQ(refused.render, refused_before.render);
}

TEST_F(SemanticsTest, PositionsWithAndWithoutSource) {
  // An error whose node has no position: none without a source, line 1,
  // column 1 with one.
  const std::string source = "script(kind=strategy)\nbar:\ntrade(when=1 > 0, exit=long, stop=low)\n";
  const OxleProgram p = parse(source);
  const std::string message =
      "Exit rules cannot attach entry protection/risk constraints; use protect or an explicit exit order.";
  // The condition 1 > 0 contains no name and literals have no position, so there is nothing to
  // place the error by. The two checks differ only in whether a source is given.
  EXPECT_EQ(validate(p, ""), (SemanticsOutcome{message}));
  EXPECT_EQ(validate(p, source), (SemanticsOutcome{message, 1, 1}));
  // A node with a position keeps it, source or not; without the source the
  // column stays the one the parser gave.
  // An operator's operand without a position: the operand that has one, else
  // the first name inside the operation.
  const std::string text_operand = "bar:\nx = 1\ny = x + 'a'\nz = 2 * -'a'\n";
  // The text 'a' is the wrong operand but has no position, so the error is placed at x, column 5,
  // the other operand of the same addition. The faulty expression on the line below is not
  // reached.
  EXPECT_EQ(validate(parse(text_operand), text_operand), (SemanticsOutcome{"+ requires a numeric value, got text.", 3, 5}));
  const std::string named_operand = "bar:\nx = 'a'\ny = 2 + x\n";
  EXPECT_EQ(validate(parse(named_operand), named_operand), (SemanticsOutcome{"+ requires a numeric value, got text.", 3, 9}));
  const std::string unknown = "bar:\nx = 1\ny = x + nosuch\n";
  EXPECT_EQ(validate(parse(unknown), unknown), (SemanticsOutcome{"Unknown symbol: nosuch. Declare it before use.", 3, 9}));
  EXPECT_EQ(validate(parse(unknown), ""), (SemanticsOutcome{"Unknown symbol: nosuch. Declare it before use.", 3, 9}));
}

// ---- The failure report -----------------------------------------------------

class FailTest : public SemanticsTest {
 protected:
  // Calls fail() on a fresh run without validating anything, which isolates the placing of the
  // error. `expansion` lists the calcs being expanded, from the outermost to the innermost, and
  // PASSES would mean that fail() returned instead of throwing.
  static SemanticsOutcome fail_with(const OxleProgram& program, std::string_view source, const ExprNode* node,
                           std::optional<std::string_view> name = std::nullopt,
                           std::vector<std::string> expansion = {}) {
    semantics::SemanticRun run(program, source);
    run.expansion() = std::move(expansion);
    try {
      run.fail("boom", node, name);
    } catch (const OxleError& e) {
      return outcome_of(e);
    }
    return PASSES;
  }
};

TEST_F(FailTest, ColumnIsTheNearestStandaloneOccurrenceOnTheLine) {
  const OxleProgram p = parse("bar:\nx = 1\n");
  // On the second line foo stands alone at columns 1 and 31. The third starts with two characters
  // of two bytes each, so foo is at column 4 in code points but would be at 6 in bytes.
  const std::string source = "a\nfoo + xfoo + foo.bar + foo_ + foo\n\xC3\xA9\xC3\xA9 foo\n";
  const auto ident = [](std::string name, std::optional<std::int64_t> line, std::optional<std::int64_t> col) {
    return make_expr(ExprIdent{.name = std::move(name), .line = line, .col = col});
  };
  struct PlaceCase {
    // Owns the node, because fail_with gets a raw pointer that has to stay valid during the call.
    ExprPtr node;
    std::optional<std::string_view> name;
    SemanticsOutcome expected;
  };
  // A node's column is a hint, and the search takes the occurrence nearest to it. From column 24
  // the distances are 23 to column 1 and 7 to column 31, so 31 wins; from 16 both are 15 away and
  // the left one is taken. Where no occurrence exists, the hint itself is kept.
  const std::vector<PlaceCase> cases = {
      {ident("foo", 2, 1), std::nullopt, {"boom", 2, 1}},
      {ident("foo", 2, 24), std::nullopt, {"boom", 2, 31}},  // xfoo, foo.bar and foo_ do not count
      {ident("foo", 2, 16), std::nullopt, {"boom", 2, 1}},   // equally near 1 and 31: the leftmost
      {ident("foo", 3, 1), std::nullopt, {"boom", 3, 4}},    // columns count code points
      {ident("bar", 2, 20), std::nullopt, {"boom", 2, 20}},  // only after a dot: no occurrence, column kept
      {ident("x", 2, 7), "foo", {"boom", 2, 1}},             // the given name wins over the node's
      {ident("foo", 9, 4), std::nullopt, {"boom", 9, 4}},    // beyond the source: searched as a call, not found
      {nullptr, "a", {"boom", 1, 1}},
  };
  for (const PlaceCase& c : cases) {
    EXPECT_EQ(fail_with(p, source, c.node.get(), c.name), c.expected) << (c.name ? *c.name : "-");
  }
  // Without a line, the first place where the name is called.
  const std::string calls = "x\ny = 1\nz = foo (1)\nfoo(2)\n";
  EXPECT_EQ(fail_with(p, calls, ident("foo", std::nullopt, std::nullopt).get()), (SemanticsOutcome{"boom", 3, 5}));
  EXPECT_EQ(fail_with(p, calls, nullptr, "foo"), (SemanticsOutcome{"boom", 3, 5}));
  // Nothing known and no source: no position at all.
  EXPECT_EQ(fail_with(p, "", nullptr, "foo"), (SemanticsOutcome{"boom"}));
  // A known line is kept even when no column can be found for it; the missing column shows as 0.
  EXPECT_EQ(fail_with(p, "", ident("foo", 4, std::nullopt).get()), (SemanticsOutcome{"boom", 4, 0}));
}

const std::string LIBRARY =
    "# helpers\nexport calc twice(x):\n  let y = x + 0\n  return y * 2\ncalc other(x):\n"
    "  return x\n";

TEST_F(FailTest, ErrorsInsideLibraryCalcsArePlacedInTheLibrarySource) {
  OxleProgram p = parse("bar:\nx = 1\n");
  const std::string sha = sha256_hex(LIBRARY);
  const OxleDiagnosticSource origin{"acme.math@1.0.0", sha, LIBRARY};
  const ExprPtr ret = make_expr(ExprBinary{
      .op = "*", .left = make_expr(ExprIdent{.name = "y", .line = 5, .col = 10}), .right = make_expr(ExprNumber{2})});
  OxleFunction twice{.params = {"x"}, .body = {}, .return_exprs = {ret}};
  twice.diagnostic_source = origin;
  // Both entries hold the same function, so only the calc's name can lead to different lines in
  // the library text.
  p.functions = {{"m.twice", twice}, {"m.__private_other", twice}};

  const std::string source_id = "library:acme.math@1.0.0:" + sha;
  // A node with a line: the line in the library text, behind its header line.
  const SemanticsOutcome at_y = fail_with(p, "bar:\nx = 1\n", ret->as<ExprBinary>().left.get(), std::nullopt, {"m.twice"});
  EXPECT_EQ(at_y, (SemanticsOutcome{"Library acme.math@1.0.0: boom", 4, 10, source_id}));
  // A return expression without a position: the calc's one return line.
  EXPECT_EQ(fail_with(p, "", ret.get(), std::nullopt, {"m.twice"}).line, 4);
  EXPECT_EQ(fail_with(p, "", ret.get(), std::nullopt, {"m.twice"}).source_id, source_id);
  // Private names are looked up without their prefix.
  EXPECT_EQ(fail_with(p, "", ret.get(), std::nullopt, {"m.__private_other"}).line, 6);
  // Only the innermost expansion decides; a script calc there means the script.
  p.functions.emplace_back("mine", OxleFunction{.params = {}, .body = {}, .return_exprs = {}});
  // mine is the last entry and has no library source, so the error belongs to the script although
  // twice is further out: no prefix, no source id, and the start of the script as position.
  EXPECT_EQ(fail_with(p, "bar:\nx = 1\n", nullptr, std::nullopt, {"m.twice", "mine"}), (SemanticsOutcome{"boom", 1, 1}));
}

TEST_F(SemanticsTest, LibraryCalcErrorsFromACallSiteLandInTheLibrary) {
  const std::string digest = sha256_hex(LIBRARY);
  // The registry maps name and version to the library text and its hash. The digest is computed
  // from LIBRARY and also written into the `use` line, so the two agree whenever the text is
  // edited.
  const Value registry(
      ValueMap{{"acme.math@1.0.0", Value(ValueMap{{"source", Value(LIBRARY)}, {"sha256", Value(digest)}})}});
  // The first call passes a number and is valid. The second passes a colour, which fails only
  // inside the library, where twice adds 0 to its parameter.
  const std::string script = "script(version=2)\nuse m = library(\"acme.math\", \"1.0.0\", sha256=\"" + digest +
                             "\")\nbar:\nok = m.twice(close)\nbad = m.twice(color_hex('#ffffff'))\n";
  const OxleProgram program = parse(script, &registry);
  // The registry is given to parse but not to validate, so the program itself must carry the
  // library text needed to place the error.
  const SemanticsOutcome o = validate(program, script);
  EXPECT_EQ(o.message, "Library acme.math@1.0.0: + requires a numeric value, got color.");
  EXPECT_EQ(o.line, 3);  // "  let y = x + 0" of the library
  // Column 11 is the x in `let y = x + 0`, the operand that received the colour, and not the call
  // in the script.
  EXPECT_EQ(o.col, 11);
  EXPECT_EQ(o.source_id, "library:acme.math@1.0.0:" + digest);
}

}  // namespace
}  // namespace vexlo::oxle
