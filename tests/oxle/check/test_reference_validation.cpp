/*
 * Checks which programs the retained-reference validators admit, and the exact message with which
 * they refuse the others. In most tests a script text goes through parse_unvalidated, which hands
 * the program to a validator inside refusal, and the returned message is compared with the
 * expected one. Programs that need a chosen node identity, a precise node count or an extreme
 * depth are built by hand from call, num and the other small builders. Most rules are tested
 * through validate_reference_program; the data composition, broker phase and recorded cancellation
 * validators are also called directly. The expected strings are full messages, so a change of
 * wording in a validator must be made here as well.
 */
#include "oxle/check/reference_validation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oxle/core/errors.h"
#include "oxle/parse_oxle.h"
#include "unvalidated_parse.h"
#include "oxle/placeholder_services.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {
namespace {

// Both hooks install the placeholder services, so a test starts with them and also leaves them
// installed for whatever test runs next in the same process.
class ReferenceValidationTest : public ::testing::Test {
 protected:
  void SetUp() override { install_placeholder_services(); }
  void TearDown() override { install_placeholder_services(); }
};

// The headers end in a newline so that a test can append the next statement directly.
// PROFILE_INDICATOR names no kind, and the account-state tests rely on such a program not counting
// as a broker strategy.
const std::string PROFILE_STRATEGY = "script(version=2, references=\"bar-cells-1\", kind=strategy)\n";
const std::string PROFILE_INDICATOR = "script(version=2, references=\"bar-cells-1\")\n";
// Same version and kind as PROFILE_STRATEGY but without the profile, so a differing result between
// the two comes from the references setting alone.
const std::string PLAIN_V2 = "script(version=2, kind=strategy)\n";

constexpr const char* ADMITTED = "";

// The message of the OxleError `fn` raises, or "" when it raises none. An
// exceeded bound is an OxleLimitError, every other refusal a plain OxleError.
template <class Fn>
std::string refusal(Fn&& fn, bool limit = false) {
  // The limit handler stands first, so a limit error lands there even if the second handler would
  // match it too. Other exception types pass through and make gtest fail the test.
  try {
    fn();
  } catch (const OxleLimitError& e) {
    // The limit flag states which error class the caller expects. The check does not stop the
    // function, so a wrong class is reported and the message is still returned for comparison.
    EXPECT_TRUE(limit) << e.message();
    // These validators judge a whole program, so their errors are expected to carry no source
    // line.
    EXPECT_FALSE(e.line()) << e.message();
    return e.message();
  } catch (const OxleError& e) {
    EXPECT_FALSE(limit) << e.message();
    EXPECT_FALSE(e.line()) << e.message();
    return e.message();
  }
  // The limit flag is not looked at on this path. A bound that fails to trip therefore shows up as
  // a message mismatch in the caller.
  return ADMITTED;
}

// Drops the bool that validate_reference_program returns. Tests that care whether the profile is
// active, rather than whether the program passes, call the validator themselves.
std::string validate(const OxleProgram& p, bool limit = false) {
  return refusal([&] { validate_reference_program(p); }, limit);
}

struct ReferenceValidationCase {
  const char* label;
  std::string source;
  std::string message;  // ADMITTED when the program passes
};

// Expects a refusal in the table to be a plain OxleError, because validate is called with limit
// left false. Cases that exceed a bound cannot go in these tables and are checked one by one.
void reference_validation_expect_cases(const std::vector<ReferenceValidationCase>& cases) {
  for (const ReferenceValidationCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The source is parsed before validate is entered, so a parse error escapes refusal and fails
    // the test instead of being compared as a validator message.
    EXPECT_EQ(validate(oxle::test_support::parse_unvalidated(c.source)), c.message) << c.source;
  }
}

// Builds a call whose arguments carry only an expression and no name, so they bind by position.
// Each use creates a new node, which matters where placement is decided by identity.
ExprPtr call(std::string name, std::vector<ExprPtr> args = {}) {
  ExprCall c{.name = std::move(name)};
  for (ExprPtr& a : args) c.args.push_back(ExprCallArg{.expr = std::move(a)});
  return make_expr(std::move(c));
}
ExprPtr reference_validation_ident(std::string name) { return make_expr(ExprIdent{.name = std::move(name)}); }
ExprPtr num(double v) { return make_expr(ExprNumber{v}); }
ExprPtr text_lit(std::string v) { return make_expr(ExprString{std::move(v)}); }

// Hand-built counterpart of the profile headers. The version is the string "2" here, while the
// script text writes it as a number.
OxleProgram profile_program(std::string kind = "indicator") {
  OxleProgram p;
  p.version = "2";
  p.kind = std::move(kind);
  p.settings = ValueMap{{"references", Value("bar-cells-1")}, {"semantics", Value("causal-1")}};
  return p;
}

// ---- profile and admission ----------------------------------------------------

TEST_F(ReferenceValidationTest, ProfileSettingNeedsVersionTwoAndTheOneProfileName) {
  const std::string v2_message = "Retained references require V2 references=\"bar-cells-1\".";
  // The profile name must match exactly, including its case, and must be a string. Merely having
  // the setting triggers the check, so version 1 is refused even though the name is right.
  reference_validation_expect_cases({
      {"version 1 with the profile", "script(version=1, references=\"bar-cells-1\")\nbar:\nx = close", v2_message},
      {"version 2, other profile", "script(version=2, references=\"bar-cells-2\")\nbar:\nx = close", v2_message},
      {"profile in other case", "script(version=2, references=\"BAR-CELLS-1\")\nbar:\nx = close", v2_message},
      {"profile as a number", "script(version=2, references=1)\nbar:\nx = close", v2_message},
      {"profile, nothing else", PROFILE_INDICATOR + "bar:\nx = close", ADMITTED},
  });
  OxleProgram p = profile_program();
  // True means that the program passed and uses the profile; the two calls at the end of this test
  // return false for programs that pass without it.
  EXPECT_TRUE(validate_reference_program(p));
  // A references key holding null still counts as a request for the profile and is refused, unlike
  // a missing key. The map's with returns the changed map, so the result has to be assigned back.
  p.settings = p.settings.with("references", Value());
  EXPECT_EQ(validate(p), v2_message);
  EXPECT_FALSE(validate_reference_program(oxle::test_support::parse_unvalidated("script(version=2)\nbar:\nx = close")));
  EXPECT_FALSE(validate_reference_program(oxle::test_support::parse_unvalidated("bar:\nx = close")));
}

TEST_F(ReferenceValidationTest, ReferenceTypesNeedTheProfile) {
  const std::string message = "The reference type requires the explicit bar-cells-1 profile.";
  // Leaves the settings empty, so the program has version 2 but no profile, and the type of the
  // single parameter is the only thing that can be refused.
  auto with_param_type = [](std::optional<std::string> type) {
    OxleProgram p;
    p.version = "2";
    p.functions.push_back({"f", OxleFunction{.params = {"a"}, .return_exprs = {reference_validation_ident("a")}, .param_types = {type}}});
    return p;
  };
  // The word is found at any of these positions: alone, optional, inside an array, padded with
  // spaces, or two arrays deep.
  for (const char* type :
       {"reference", "array<reference>", "reference?", "array< reference >?", "array<array<reference>>"}) {
    EXPECT_EQ(validate(with_param_type(type)), message) << type;
  }
  // Only the whole lower-case word counts as the reference type. Longer identifiers that contain
  // it, a record type that has it as part of its name, and the capitalised form are ordinary
  // types.
  for (const char* type :
       {"number", "references", "myreference", "reference_point", "record:reference.x", "Reference"}) {
    EXPECT_EQ(validate(with_param_type(type)), ADMITTED) << type;
  }
  // An untyped parameter has no type text at all, and the check has to pass over it.
  EXPECT_EQ(validate(with_param_type(std::nullopt)), ADMITTED);

  // The parameter type is harmless here, so the refusal can only come from the return type.
  OxleProgram returns = with_param_type("number");
  returns.functions[0].second.return_type = "reference?";
  EXPECT_EQ(validate(returns), message);

  // Record field kinds, as the type table holds them.
  OxleProgram typed;
  typed.version = "2";
  // Each field is a name and kind pair. The second has a null kind, which the check must step over
  // to reach the third, the one that is refused.
  const ValueList fields = {Value(ValueList{Value("x"), Value("number")}), Value(ValueList{Value("r"), Value()}),
                            Value(ValueList{Value("cell"), Value("array<reference>")})};
  typed.type_defs = ValueMap{{"Node", Value(ValueMap{{"name", Value("Node")}, {"fields", Value(fields)}})}};
  EXPECT_EQ(validate(typed), message);

  // With the profile the same types are admitted, parsed or not.
  OxleProgram allowed = with_param_type("array<reference>");
  allowed.settings = ValueMap{{"references", Value("bar-cells-1")}};
  EXPECT_TRUE(validate_reference_program(allowed));
  EXPECT_EQ(
      validate(oxle::test_support::parse_unvalidated(PROFILE_INDICATOR + "calc f(a: reference) -> reference?:\n  return a\nbar:\nx = close")),
      ADMITTED);
  EXPECT_EQ(validate(oxle::test_support::parse_unvalidated("script(version=2)\ncalc f(a: reference) -> number:\n  return 1\nbar:\nx = close")),
            message);
}

TEST_F(ReferenceValidationTest, WithoutTheProfileReferenceCallsMustNameCalcs) {
  const std::string message = "Reference builtins require script(references=\"bar-cells-1\", version=2).";
  // Without the profile these names are free for calcs, and a call is matched to its calc
  // regardless of case. In the mixed case ref_read resolves to the calc, but the inner ref_cell
  // has none and causes the refusal.
  reference_validation_expect_cases({
      {"calc named ref_read", PLAIN_V2 + "calc ref_read(a):\n  return a\nbar:\nx = ref_read(close)", ADMITTED},
      {"calc found in lower case", PLAIN_V2 + "calc ref_read(a):\n  return a\nbar:\nx = REF_READ(close)", ADMITTED},
      {"builtin call", PLAIN_V2 + "bar:\nx = ref_read(close)", message},
      {"builtin in upper case", PLAIN_V2 + "bar:\nx = Ref_Cell(1)", message},
      {"one of two names a calc", PLAIN_V2 + "calc ref_read(a):\n  return a\nbar:\nx = ref_read(ref_cell(1))", message},
      {"version 1", "bar:\nx = close + ref_clone(close)", message},
      {"inside a calc body", PLAIN_V2 + "calc f(a):\n  return ref_read(a)\nbar:\nx = close", message},
  });
  // Passing here does not turn the profile on: the program is admitted as an ordinary one, so the
  // result is false.
  EXPECT_FALSE(
      validate_reference_program(oxle::test_support::parse_unvalidated(PLAIN_V2 + "calc ref_read(a):\n  return a\nbar:\nx = ref_read(close)")));
}

TEST_F(ReferenceValidationTest, TheProfileForbidsShadowingItsBuiltins) {
  const std::string message = "Reference profile builtin names cannot be shadowed by calc functions.";
  // The reverse of the rule without the profile: defining such a calc is refused even when nothing
  // calls it. The comparison ignores case but needs the full name, so ref_reader passes.
  reference_validation_expect_cases({
      {"ref_read", PROFILE_INDICATOR + "calc ref_read(a):\n  return a\nbar:\nx = close", message},
      {"upper case", PROFILE_INDICATOR + "calc REF_WRITE(a):\n  return a\nbar:\nx = close", message},
      {"other name", PROFILE_INDICATOR + "calc ref_reader(a):\n  return a\nbar:\nx = close", ADMITTED},
  });
}

TEST_F(ReferenceValidationTest, EffectsMustBeWholeBarStatements) {
  const std::string alloc = "Reference allocation must be a direct keep or bar assignment initializer.";
  const std::string write = "ref_write must be a standalone ordered bar statement, never a lazy calc/expression.";
  // An allocation must be the root of its initialiser. In the if case the root is the if call, so
  // both ref_cell branches are refused; in the last allocation case the write itself is well
  // placed, but its argument is not. Reads have no such restriction and may stand in calcs, flags
  // and alerts.
  reference_validation_expect_cases({
      {"keep initialiser", PROFILE_INDICATOR + "keep cell = ref_cell(0)\nbar:\nx = ref_read(cell)", ADMITTED},
      {"keep in an if", PROFILE_INDICATOR + "keep cell = if(close > 0, ref_cell(0), ref_cell(1))", alloc},
      {"bar assignment", PROFILE_INDICATOR + "bar:\nc = ref_cell(close)\nd = ref_clone(c)", ADMITTED},
      {"keep update", PROFILE_INDICATOR + "keep cell = ref_cell(0)\nbar:\nset cell = ref_clone(cell)", ADMITTED},
      {"clone in arithmetic", PROFILE_INDICATOR + "bar:\nc = ref_cell(1)\nd = ref_read(ref_clone(c))", alloc},
      {"allocation in a calc", PROFILE_INDICATOR + "calc f(a):\n  return ref_cell(a)\nbar:\nx = f(1)", alloc},
      {"allocation in a flag", PROFILE_INDICATOR + "bar:\nflag up = ref_read(ref_cell(1)) > 0", alloc},
      {"write statement", PROFILE_INDICATOR + "keep cell = ref_cell(0)\nbar:\nref_write(cell, close)", ADMITTED},
      {"write as a value", PROFILE_INDICATOR + "keep cell = ref_cell(0)\nbar:\nx = ref_write(cell, close)", write},
      {"write in an expression", PROFILE_INDICATOR + "keep cell = ref_cell(0)\nbar:\nx = 1 + ref_write(cell, 1)",
       write},
      {"write in a calc", PROFILE_INDICATOR + "calc f(c):\n  return ref_write(c, 1)\nbar:\nx = close", write},
      {"allocation inside a write", PROFILE_INDICATOR + "keep c = ref_cell(0)\nbar:\nref_write(c, ref_cell(1))", alloc},
      {"read anywhere",
       PROFILE_INDICATOR + "keep c = ref_cell(0)\ncalc f(a):\n  return ref_read(a)\nbar:\n"
                           "flag up = f(c) > ref_read(c)\nalert a = ref_read(c) > 0",
       ADMITTED},
      {"collection callback",
       PROFILE_INDICATOR + "calc twice(x):\n  return x * 2\nbar:\n"
                           "xs = array_map(array(1, 2), twice)",
       "Collection callbacks with retained references are not implemented in bar-cells-1."},
  });
}

TEST_F(ReferenceValidationTest, EffectPlacementIsDecidedByNodeIdentity) {
  // The derive holds a node equal in every field to the keep's initialiser,
  // yet a different node: it is not a direct initialiser.
  OxleProgram p = profile_program();
  ExprPtr alloc = call("ref_cell", {num(0)});
  ExprPtr twin = call("ref_cell", {num(0)});
  // Guards the premise of the test: if the two nodes differed in some field, the refusal below
  // would not show that identity decides.
  ASSERT_TRUE(expr_equal(alloc, twin));
  p.keeps.push_back(OxleAssignment{.names = {"c"}, .expr = alloc});
  // A comparison by value would take the twin for the keep's initialiser and admit it, though here
  // it is only an argument of ref_read.
  p.derive.push_back(OxleAssignment{.names = {"d"}, .expr = call("ref_read", {twin})});
  EXPECT_EQ(validate(p), "Reference allocation must be a direct keep or bar assignment initializer.");

  // Likewise a write that is no statement's root, beside one that is.
  OxleProgram w = profile_program();
  // An assignment with no names and side_effect set is the form of a standalone write statement,
  // which is why this program passes until the next one is added.
  w.derive.push_back(OxleAssignment{.expr = call("ref_write", {reference_validation_ident("c"), num(1)}), .side_effect = true});
  EXPECT_TRUE(validate_reference_program(w));
  w.derive.push_back(OxleAssignment{.names = {"z"}, .expr = call("nz", {call("ref_write", {reference_validation_ident("c"), num(1)})})});
  EXPECT_EQ(validate(w), "ref_write must be a standalone ordered bar statement, never a lazy calc/expression.");
}

TEST_F(ReferenceValidationTest, AccountStateNeedsABrokerStrategyWithoutRisk) {
  // Account state is detected by the call itself, in any letter case and even in a calc that
  // nothing calls. The risk block and the indicator kind are each admitted once that call is gone,
  // so neither is refused on its own.
  reference_validation_expect_cases({
      {"indicator", PROFILE_INDICATOR + "bar:\nq = position_qty()",
       "account-state retained references require a broker strategy."},
      {"strategy with risk", PROFILE_STRATEGY + "risk:\n  max_open_positions = 1\nbar:\nq = position_qty()",
       "account-state retained references do not support risk blocks evaluated before the close-decision phase."},
      {"risk without account state", PROFILE_STRATEGY + "risk:\n  max_open_positions = 1\nbar:\nq = close", ADMITTED},
      {"indicator without account state", PROFILE_INDICATOR + "bar:\nq = close", ADMITTED},
      {"account state in an uncalled calc", PROFILE_INDICATOR + "calc f(a):\n  return POSITION_QTY()\nbar:\nq = close",
       "account-state retained references require a broker strategy."},
      {"broker strategy",
       PROFILE_STRATEGY + "keep c = ref_cell(0)\nbar:\nq = position_qty()\nref_write(c, q)\n"
                          "flag flat = q == 0\ntrade(when=flat, enter=long)",
       ADMITTED},
  });
}

TEST_F(ReferenceValidationTest, AccountReferenceProgram) {
  // Both conditions are needed: the profile and an account-state call. The second pair lacks the
  // call, the third lacks the profile, and the fourth has its call in a calc that is not used.
  const std::vector<std::pair<std::string, bool>> cases = {
      {PROFILE_STRATEGY + "bar:\nq = position_qty()", true},
      {PROFILE_STRATEGY + "bar:\nq = close", false},
      {PLAIN_V2 + "bar:\nq = position_qty()", false},
      {PROFILE_STRATEGY + "calc f(a):\n  return position_bars()\nbar:\nq = close", true},
  };
  for (const auto& [source, expected] : cases) {
    EXPECT_EQ(account_reference_program(oxle::test_support::parse_unvalidated(source)), expected) << source;
  }
}

// ---- requested-context proof ----------------------------------------------------

TEST_F(ReferenceValidationTest, RequestedExpressionsReadOnlySourceValues) {
  auto rebind = [](const char* name) {
    return std::string("requested-context reference safety: cannot rebind ") + name +
           "; pass pure source expressions, not chart/account/reference state.";
  };
  // A strategy header is used so that position builtins satisfy the broker rule and any refusal
  // comes from the requested-context proof.
  const std::string header =
      PROFILE_STRATEGY + "param n = int(14)\nstream btc = ohlcv(symbol='BTC/USDT', timeframe='1h')\n";
  // Inside htf an expression may use source series, inputs, known stream fields and admitted pure
  // calls. A derived name is refused even when it was computed purely, as fast is from close. The
  // message repeats the builtin as it was written, hence Position_Qty in mixed case.
  reference_validation_expect_cases({
      {"close and an input", header + "bar:\nh = htf(sma(close, n), '4h')", ADMITTED},
      {"stream fields", header + "bar:\nh = htf(btc.close - btc.open + btc.age_ms, '4h')", ADMITTED},
      {"pure scalar and composition calls", header + "bar:\nh = htf(max(abs(close), 1) + array_size(array(1)), '4h')",
       ADMITTED},
      {"a keep", header + "keep k = 0\nbar:\nh = htf(close + k, '4h')", rebind("k")},
      {"a derived series", header + "bar:\nfast = ema(close, 3)\nh = htf(fast, '4h')", rebind("fast")},
      {"unknown stream field", header + "bar:\nh = htf(btc.bogus, '4h')", rebind("btc.bogus")},
      {"bare stream name", header + "bar:\nh = htf(btc, '4h')", rebind("btc")},
      {"position builtin", header + "bar:\nh = htf(close * Position_Qty(), '4h')",
       "requested-context reference safety: Position_Qty cannot read, allocate or mutate reference/account state "
       "inside HTF."},
      {"reference read", header + "keep c = ref_cell(0)\nbar:\nh = htf(ref_read(c), '4h')",
       "requested-context reference safety: ref_read cannot read, allocate or mutate reference/account state inside "
       "HTF."},
      {"not a data calculation", header + "bar:\nh = htf(str(close), '4h')",
       "requested-context reference safety: str is not an admitted pure data calculation."},
      {"nested htf", header + "bar:\nh = htf(htf(close, '1h'), '4h')", ADMITTED},
      {"reads outside htf are free",
       header + "keep c = ref_cell(0)\nbar:\nq = position_qty() + ref_read(c)\n"
                "h = htf(close, '4h')",
       ADMITTED},
  });
}

TEST_F(ReferenceValidationTest, RequestedProofFollowsCalcsAndLocals) {
  auto rebind = [](const char* name) {
    return std::string("requested-context reference safety: cannot rebind ") + name +
           "; pass pure source expressions, not chart/account/reference state.";
  };
  const std::string header = PROFILE_STRATEGY + "param n = int(14)\n";
  // The proof puts the caller's arguments in place of calc parameters. For hi(k + 1) with y = x *
  // 2, the htf argument y leads back to k and is refused. When the calc rebinds x to close before
  // htf, the k passed in no longer matters. A recursive calc is refused even if the htf expression
  // never calls it.
  reference_validation_expect_cases({
      {"calc reading a position builtin",
       header + "calc exposure(x):\n  let e = x * position_qty()\n  return e\n"
                "bar:\nh = htf(exposure(close), '4h')",
       "requested-context reference safety: position_qty cannot read, allocate or mutate reference/account state "
       "inside HTF."},
      {"generic calc, pure argument", header + "calc hi(x):\n  return htf(x, '4h')\nbar:\nh = hi(close + n)", ADMITTED},
      {"generic calc, keep argument", header + "keep k = 0\ncalc hi(x):\n  return htf(x, '4h')\nbar:\nh = hi(k)",
       rebind("k")},
      {"through a local",
       header + "keep k = 0\ncalc hi(x):\n  let y = x * 2\n  return htf(y, '4h')\nbar:\n"
                "h = hi(k + 1)",
       rebind("k")},
      {"tuple local", header + "calc hi(x):\n  let a, b = pair(x)\n  return htf(b, '4h')\nbar:\nh = hi(close)",
       "requested-context reference safety: pair is not an admitted pure data calculation."},
      {"named argument", header + "keep k = 0\ncalc hi(x, y):\n  return htf(y, '4h')\nbar:\nh = hi(close, y=k)",
       rebind("k")},
      {"local shadows a parameter",
       header + "keep k = 0\ncalc hi(x):\n  let x = close\n  return htf(x, '4h')\nbar:\nh = hi(k)", ADMITTED},
      {"unbound parameter", header + "calc hi(x, y):\n  return htf(x + y, '4h')\nbar:\nh = hi(close)", ADMITTED},
      {"calc reading a global",
       header + "calc g(x):\n  return x + fast\nbar:\nfast = ema(close, 3)\n"
                "h = htf(g(close), '4h')",
       rebind("fast")},
      {"recursive calc", header + "calc f(x):\n  return f(x)\nbar:\nh = htf(close, '4h')",
       "Recursive calc inside requested-context reference validation is unsupported."},
      {"binder errors pass through", header + "calc f(x):\n  return x\nbar:\nh = htf(f(close, 2), '4h')",
       "f received too many arguments"},
  });
}

TEST_F(ReferenceValidationTest, RequestedProofRunsOnlyWithAnHtfCall) {
  // Without htf the proof is not run, so a recursive calc passes.
  const std::string source = PROFILE_STRATEGY + "calc f(x):\n  return f(x)\nbar:\nh = f(close)";
  EXPECT_EQ(validate(oxle::test_support::parse_unvalidated(source)), ADMITTED);
  // Calling the proof directly on the same source refuses it, so the admission above comes from
  // skipping the proof and not from tolerating recursion.
  EXPECT_EQ(refusal([&] { validate_reference_data_composition(oxle::test_support::parse_unvalidated(source)); }),
            "Recursive calc inside requested-context reference validation is unsupported.");
}

TEST_F(ReferenceValidationTest, RequestedProofIsBounded) {
  // 128 nested levels: a derive expression of depth 128 passes, 129 fails.
  auto nested = [](int depth) {
    OxleProgram p = profile_program();
    ExprPtr e = reference_validation_ident("close");
    // The identifier is already one level, so the loop adds depth - 1 wrappers: for 128 that is
    // 127 unary nodes around close.
    for (int i = 1; i < depth; ++i) e = make_expr(ExprUnary{.op = "-", .operand = e});
    p.derive.push_back(OxleAssignment{.names = {"x"}, .expr = e});
    // The htf call is there only to make the proof run. The deep expression sits in x, outside
    // htf, which shows that the depth bound covers derives in general.
    p.derive.push_back(OxleAssignment{.names = {"h"}, .expr = call("htf", {reference_validation_ident("close"), text_lit("4h")})});
    return p;
  };
  const std::string levels = "Requested-context reference safety validation exceeds 128 lexical levels.";
  EXPECT_EQ(validate(nested(128)), ADMITTED);
  EXPECT_EQ(validate(nested(129), true), levels);
  EXPECT_EQ(validate(nested(50000), true), levels);  // far deeper than the stack would take

  // Node visits and calc calls share one message, so each program below stays far under one bound
  // while it probes the other.
  const std::string budget = "Requested-context reference safety validation exceeds 100000 nodes or 16 calc calls.";
  // 100000 visits: a wide, shallow call.
  auto wide = [](int args) {
    OxleProgram p = profile_program();
    std::vector<ExprPtr> items;
    for (int i = 0; i < args; ++i) items.push_back(num(i));
    p.derive.push_back(
        OxleAssignment{.names = {"h"}, .expr = call("htf", {call("max", std::move(items)), text_lit("4h")})});
    return p;
  };
  EXPECT_EQ(validate(wide(99997)), ADMITTED);  // htf, max, the items and the timeframe: 100000 visits
  EXPECT_EQ(validate(wide(99998), true), budget);

  // 16 calc calls: f1 calls f2 ... calls fN, which returns its parameter.
  auto chain = [](int length) {
    OxleProgram p = profile_program();
    for (int i = 1; i <= length; ++i) {
      // The last calc returns its parameter and ends the chain. With length 2, f1 returns f2(x)
      // and f2 returns x, which makes two calls.
      ExprPtr body = i == length ? reference_validation_ident("x") : call("f" + std::to_string(i + 1), {reference_validation_ident("x")});
      p.functions.push_back({"f" + std::to_string(i), OxleFunction{.params = {"x"}, .return_exprs = {body}}});
    }
    p.derive.push_back(
        OxleAssignment{.names = {"h"}, .expr = call("htf", {call("f1", {reference_validation_ident("close")}), text_lit("4h")})});
    return p;
  };
  EXPECT_EQ(validate(chain(16)), ADMITTED);
  EXPECT_EQ(validate(chain(17), true), budget);
}

// ---- broker phases ------------------------------------------------------------------

TEST_F(ReferenceValidationTest, AccountStateReadsFollowTheBarPhases) {
  // Takes the names already joined, because one message lists all unavailable names in sorted
  // order: zeta + alpha is reported as "alpha, zeta".
  auto missing = [](const char* names) {
    return std::string("Account-state reference phase dependency is not yet available: ") + names +
           ". Keep/derive statements execute in source order; flags and alerts follow them.";
  };
  const std::string stream_message = "Account-state stream selectors are unavailable before the close-decision phase.";
  const std::string h = PROFILE_STRATEGY;
  // Values become available in the order keeps, bar assignments as written, flags, alerts, and a
  // read of a later one is refused. Reads inside a called calc count as reads by the caller,
  // unless a parameter of the same name hides them. Stream selectors come before the decision
  // phase, so they may not reach account state even through a calc.
  reference_validation_expect_cases({
      {"derive reads a flag", h + "bar:\nq = position_qty()\nflag flat = q == 0\nx = flat + 1", missing("flat")},
      {"sorted names", h + "bar:\nq = position_qty()\nx = zeta + alpha\nflag zeta = q > 0\nalert alpha = q > 1",
       missing("alpha, zeta")},
      {"derive reads a later derive", h + "bar:\nq = position_qty() + later\nlater = close", missing("later")},
      {"keep reads a derive", h + "keep k = q\nbar:\nq = position_qty()", missing("q")},
      {"flag reads an alert", h + "bar:\nq = position_qty()\nflag f = a\nalert a = q > 0", missing("a")},
      {"alert reads a flag", h + "bar:\nq = position_qty()\nflag f = q > 0\nalert a = f", ADMITTED},
      {"derive reads a keep", h + "keep k = 0\nbar:\nq = position_qty()\nset k = k + q", ADMITTED},
      {"calc reads a flag", h + "calc g(x):\n  return x + flat\nbar:\nq = position_qty()\nx = g(q)\nflag flat = q == 0",
       missing("flat")},
      {"calc parameter masks",
       h + "calc g(flat):\n  let y = flat\n  return y\nbar:\nq = position_qty()\nx = g(q)\n"
           "flag flat = q == 0",
       ADMITTED},
      {"unknown names are no phase", h + "bar:\nq = position_qty() + mystery", ADMITTED},
      {"selector reads account state", h + "stream s = ohlcv(symbol=pick(position_qty()))\nbar:\nq = close",
       stream_message},
      {"selector through a calc",
       h + "calc sym(x):\n  return position_qty()\nstream s = ohlcv(symbol=sym(1))\nbar:\n"
           "q = close",
       stream_message},
      {"selector without account state",
       h + "calc sym(x):\n  return x\nstream s = ohlcv(symbol=sym(1))\nbar:\n"
           "q = position_qty()",
       ADMITTED},
  });
}

TEST_F(ReferenceValidationTest, PhaseDependenciesSurviveRecursionAndSharedCalcs) {
  // Mutually recursive calcs and a diamond of calls: every reachable calc
  // counts once, and the walk ends.
  const std::string source = PROFILE_STRATEGY +
                             "calc even(n):\n  return odd(n) + flat\n"
                             "calc odd(n):\n  return even(n)\n"
                             "calc top(n):\n  return even(n) + odd(n)\n"
                             "bar:\nq = position_qty()\nx = top(q)\nflag flat = q == 0";
  // The derive x reaches flat through top and even, and flat is a flag that comes after the
  // derives. Several call paths lead to it, yet the message names it once.
  EXPECT_EQ(refusal([&] { validate_broker_reference_phases(oxle::test_support::parse_unvalidated(source)); }),
            "Account-state reference phase dependency is not yet available: flat. Keep/derive statements execute in "
            "source order; flags and alerts follow them.");
}

// ---- recorded-replay cancellation -------------------------------------------------------

TEST_F(ReferenceValidationTest, RecordedCancellationReadsNoBarState) {
  auto check = [](const std::string& source) {
    // Parsing happens inside the guarded call here, so a parse error would also come back as a
    // message and fail the comparison.
    return refusal([&] { validate_recorded_reference_program(oxle::test_support::parse_unvalidated(source)); });
  };
  auto bar_state = [](const char* name) {
    return std::string("Recorded reference cancellation cannot read bar-produced state before the decision phase: ") +
           name;
  };
  // The header declares an input n and a keep k so that cases can contrast them: a cancel
  // condition may read n but not k.
  const std::string h = PROFILE_STRATEGY + "param n = int(3)\nkeep k = ref_cell(0)\n";
  auto rule = [](const std::string& cancel) {
    return "trade(when=close > open, enter=long, order=limit, price=close, cancel_when=" + cancel + ")";
  };
  // The walk does not evaluate conditions, so k is refused even in the branch behind if(false,
  // ...). Calling position_qty() directly is allowed, while q, which holds the same value, is
  // refused because the bar produces it. A calc parameter or an earlier local hides a bar name,
  // and a recursive calc is admitted here, unlike in the requested-context proof.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {h + "bar:\nq = position_qty()\n" + rule("if(false, k, close > n)"), bar_state("k")},
      {h + "bar:\nq = position_qty()\n" + rule("q > 0"), bar_state("q")},
      {h + "bar:\nq = position_qty()\nflag f = q > 0\n" + rule("f"), bar_state("f")},
      {h + "bar:\nq = position_qty()\n" + rule("close < open - n and position_qty() > 0"), ADMITTED},
      {h + "bar:\nq = position_qty()\n" + rule("ref_read(k) > 0"),
       "Recorded reference cancellation cannot read or mutate a reference before the decision phase."},
      {h + "calc g(x):\n  return x + q\nbar:\nq = position_qty()\n" + rule("g(close) > 0"), bar_state("q")},
      {h + "calc g(q):\n  let k = q * 2\n  return k\nbar:\nq = position_qty()\n" + rule("g(close) > 0"), ADMITTED},
      // A body statement sees only the names before it.
      {h + "calc g(x):\n  let y = k\n  let k = x\n  return k\nbar:\nq = position_qty()\n" + rule("g(1) > 0"),
       bar_state("k")},
      {h + "calc g(x):\n  return g(x)\nbar:\nq = position_qty()\n" + rule("g(1) > 0"), ADMITTED},
      // Not an account-state program: nothing is checked.
      {PROFILE_STRATEGY + "keep k = ref_cell(0)\nbar:\n" + rule("ref_read(k) > 0"), ADMITTED},
      {PLAIN_V2 + "bar:\nq = position_qty()\n" + rule("q > 0"), ADMITTED},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(check(source), expected) << source;
}

TEST_F(ReferenceValidationTest, RecordedCancellationWalkIsBounded) {
  const std::string budget = "Recorded reference cancellation validation exceeds its bounded call/node budget.";
  auto program = [](int calcs, int width) {
    OxleProgram p = profile_program("strategy");
    // Does two jobs: the position_qty call makes this an account-state program, without which
    // nothing would be checked, and q gives the deep-tree case a bar-produced name to find.
    p.derive.push_back(OxleAssignment{.names = {"q"}, .expr = call("position_qty")});
    for (int i = 1; i <= calcs; ++i) {
      ExprPtr body = i == calcs ? reference_validation_ident("x") : call("f" + std::to_string(i + 1), {reference_validation_ident("x")});
      p.functions.push_back({"f" + std::to_string(i), OxleFunction{.params = {"x"}, .return_exprs = {body}}});
    }
    std::vector<ExprPtr> items;
    for (int i = 0; i < width; ++i) items.push_back(num(i));
    ExprPtr cancel = call("max", std::move(items));
    // The first call is made here and each calc but the last makes the next one, so the number of
    // calc calls equals calcs.
    if (calcs > 0) cancel = call("f1", {cancel});
    p.execute.push_back(OxleOrderRule{
        .condition = make_expr(ExprBool{true}), .action = "enter", .side = "long", .cancel_when_expr = cancel});
    return p;
  };
  auto check = [](const OxleProgram& p, bool limit = false) {
    return refusal([&] { validate_recorded_reference_program(p); }, limit);
  };
  // With a width of 1 the node count stays tiny, so only the seventeenth calc call can exceed the
  // budget in the next check.
  EXPECT_EQ(check(program(16, 1)), ADMITTED);
  EXPECT_EQ(check(program(17, 1), true), budget);
  EXPECT_EQ(check(program(0, 99999)), ADMITTED);  // max and its items: 100000 visits
  EXPECT_EQ(check(program(0, 100000), true), budget);

  // Deep trees are walked without recursion.
  OxleProgram deep = program(0, 1);
  ExprPtr e = reference_validation_ident("q");
  // 90000 wrappers plus the identifier make 90001 visits, still under the 100000 budget, so the
  // walk gets to the bottom and reports q instead of a limit error.
  for (int i = 0; i < 90000; ++i) e = make_expr(ExprUnary{.op = "not", .operand = e});
  deep.execute[0].cancel_when_expr = e;
  EXPECT_EQ(check(deep), "Recorded reference cancellation cannot read bar-produced state before the decision phase: q");
}

}  // namespace
}  // namespace vexlo::oxle
