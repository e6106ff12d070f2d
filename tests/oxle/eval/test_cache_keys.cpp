#include "oxle/eval/core/cache_keys.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "small_stack.h"

#include "common/errors.h"
#include "oxle/builtins/call_binding.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/syntax/expr_parser.h"

namespace vexlo::oxle {
namespace {

ExprPtr parse(std::string_view text, std::optional<std::int64_t> line = std::nullopt, std::int64_t col = 0) {
  return _parse_expr(text, line, col);
}

TEST(ExprKey, StructuralEqualityTable) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"SMA(close, Length=14)", "sma(close, length=14)", true},  // call and argument names fold
      {"Close", "close", false},                                 // identifiers keep their case
      {"sma(Close, 14)", "sma(close, 14)", false},
      {"sma(close, 14)", "sma(close, length=14)", false},        // positional vs named
      {"f(a=1, b=2)", "f(b=2, a=1)", false},                     // named order matters
      {"1", "1.0", true},
      {"1", "true", false},
      {"'a'", "a", false},
      {"null", "none", true},
      {"not a", "!a", true},
      {"a and b", "a && b", true},
      {"-x", "0 - x", false},
      {"a + b * c", "(a + b) * c", false},
      {"ema(close, 3) > ema(close, 9)", "EMA(close,3)>Ema( close , 9 )", true},
  };
  for (const auto& c : cases) {
    const CacheKey ka = _expr_key(parse(c.a));
    const CacheKey kb = _expr_key(parse(c.b));
    EXPECT_EQ(ka == kb, c.equal) << c.a << " | " << c.b << "\n" << ka.text() << "\n" << kb.text();
    if (c.equal) {
      EXPECT_EQ(ka.hash(), kb.hash()) << c.a;
    }
  }
}

TEST(ExprKey, PositionsNeverEnter) {
  const ExprPtr here = parse("ema(close, len)", 1, 0);
  const ExprPtr there = parse("ema(close, len)", 40, 17);
  EXPECT_FALSE(*here == *there);  // the records differ by line and column...
  EXPECT_EQ(_expr_key(here), _expr_key(there));  // ...their keys do not
}

TEST(ExprKey, Shape) {
  EXPECT_EQ(_expr_key(parse("SMA(Close, Length = 14)")).text(),
            "('call', 'sma', ((None, ('ident', 'Close')), ('length', ('num', 14.0))))");
  EXPECT_EQ(_expr_key(parse("-a < 'x'")).text(),
            "('binary', '<', ('unary', '-', ('ident', 'a')), ('string', 'x'))");
  EXPECT_EQ(_expr_key(parse("f()")).text(), "('call', 'f', ())");
  EXPECT_EQ(_expr_key(parse("true")).text(), "('bool', True)");
  EXPECT_EQ(_expr_key(parse("null")).text(), "('null',)");
  // Anything that is not a node shares the key of the single tag "unknown".
  EXPECT_EQ(_expr_key(ExprPtr()).text(), "('unknown',)");
  EXPECT_EQ(_expr_key(ExprPtr()), _expr_key(static_cast<const ExprNode*>(nullptr)));
  // An empty argument key counts as positional.
  const ExprPtr empty_key = make_expr(ExprCall{.name = "f", .args = {{make_expr(ExprNumber{1}), ""}}});
  EXPECT_EQ(_expr_key(empty_key), _expr_key(parse("f(1)")));
}

TEST(ExprKeyTable, InternsPerNodeAndSharesEqualSubtrees) {
  ExprKeyTable table;
  const ExprPtr first = parse("sma(close, 14) + sma(close, 14)");
  const CacheKey& k1 = table.key_of(first);
  const std::size_t keyed = table.size();
  EXPECT_EQ(&table.key_of(first), &k1);  // no rebuild on a second request
  EXPECT_EQ(table.size(), keyed);
  // A second parse of the same text gets an equal key, equal to a fresh build.
  const ExprPtr second = parse("sma(close, 14) + sma(close, 14)");
  EXPECT_EQ(table.key_of(second), k1);
  EXPECT_EQ(table.key_of(second), _expr_key(second));
  // Children were keyed along the way.
  const auto& bin = first->as<ExprBinary>();
  EXPECT_EQ(table.key_of(bin.left), table.key_of(bin.right));
  EXPECT_EQ(table.key_of(bin.left), _expr_key(parse("SMA(close, 14)")));
  EXPECT_EQ(table.key_of(ExprPtr()), _expr_key(ExprPtr()));
}

TEST(ExprKeyTable, KeysOutliveTheTreesTheyCameFrom) {
  CacheKey kept;
  {
    ExprKeyTable table;
    kept = table.key_of(parse("a + b"));
  }
  EXPECT_EQ(kept, _expr_key(parse("a + b")));
}

TEST(ExprKey, DeepChainsNeedNoRecursion) {
  // A rule chain nests as deep as it has requirements; a 256 KiB stack would
  // not survive a recursive walk of 5000 levels.
  bool equal = false, unequal = false;
  run_on_small_stack([&] {
    std::vector<ExprPtr> reqs(5000, parse("close > open"));
    const ExprPtr chain = requirement_chain(reqs);
    ExprKeyTable table;
    equal = table.key_of(chain) == _expr_key(requirement_chain(reqs));
    unequal = !(table.key_of(chain) == _expr_key(requirement_chain(std::vector<ExprPtr>(4999, reqs[0]))));
    (void)table.key_of(chain).text();
  });
  EXPECT_TRUE(equal);
  EXPECT_TRUE(unequal);
}

TEST(CacheKeyBuilder, ElementRules) {
  using B = CacheKey::Builder;
  EXPECT_EQ(B().number(0.0).build(), B().number(-0.0).build());
  EXPECT_EQ(B().integer(3).build(), B().number(3.0).build());
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  EXPECT_FALSE(B().integer(big).build() == B().number(static_cast<double>(big)).build());
  EXPECT_EQ(B().integer(INT64_MAX).build(), B().integer(INT64_MAX).build());
  EXPECT_FALSE(B().text("1").build() == B().number(1).build());
  EXPECT_FALSE(B().boolean(true).build() == B().number(1).build());
  EXPECT_FALSE(B().text("ab").build() == B().text("a").text("b").build());
  EXPECT_FALSE(B().text("a").open().text("b").close().build() == B().text("a").text("b").build());
  EXPECT_EQ(B().value(Value(ValueList{Value(1), Value("x")})).build(), B().open().number(1).text("x").close().build());
  EXPECT_THROW(B().value(Value(ValueMap{})), TypeMismatchError);
  const CacheKey series = B().text("series").key(_expr_key(parse("close"))).build();
  EXPECT_EQ(series, B().text("series").key(_expr_key(parse("close", 9, 3))).build());
  EXPECT_EQ(series.text(), "('series', ('ident', 'close'))");
  EXPECT_EQ(B().text("x").open().null().close().integer(big).build().text(),
            "('x', (None,), " + std::to_string(big) + ")");
}

// A root context without columns whose stable series, inputs, local names and
// calc functions a test sets directly.
struct StabilityContext {
  EvalContext ctx{nullptr, nullptr};
  std::shared_ptr<OxleFunctionMap> functions = std::make_shared<OxleFunctionMap>();

  StabilityContext() { ctx.functions = functions; }

  void series(std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) ctx.stable_series_names->emplace(name);
  }
  void inputs(std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) ctx.inputs->set(name, Value(1.0));
  }
  void add_function(std::string name, std::vector<std::string> params,
                    std::vector<std::pair<std::string, std::string>> body, std::vector<std::string> returns) {
    OxleFunction fn{.params = std::move(params), .body = {}, .return_exprs = {}};
    for (auto& [target, expr] : body) fn.body.push_back(OxleAssignment{.names = {target}, .expr = parse(expr)});
    for (auto& r : returns) fn.return_exprs.push_back(parse(r));
    functions->emplace_back(std::move(name), std::move(fn));
  }
  EvalCaches& memo() { return ctx.caches(); }
  // Whether the question of `text` was answered (and so memoised) on the way.
  bool asked(std::string_view text) { return memo().expr_stability_cache.contains(_expr_key(parse(text))); }
};

TEST(Caches, TwoLevelLookup) {
  EvalContext ctx(nullptr, nullptr);
  const CacheKey k = CacheKey::Builder().text("series").key(_expr_key(parse("close"))).build();
  EXPECT_EQ(_cache_get(ctx, k), nullptr);
  EXPECT_EQ(std::get<Value>(_cache_set(ctx, k, CacheEntry(Value()), true)), Value());  // a stored null is a hit
  ASSERT_NE(_cache_get(ctx, k), nullptr);
  EXPECT_TRUE(std::get<Value>(*_cache_get(ctx, k)).is_null());
  EXPECT_EQ(std::get<Value>(_cache_set(ctx, k, CacheEntry(Value(false)))), Value(false));  // own cache first
  EXPECT_EQ(std::get<Value>(*_cache_get(ctx, k)), Value(false));
  clear_run_cache(ctx);  // a new runtime state empties the run cache only
  EXPECT_TRUE(std::get<Value>(*_cache_get(ctx, k)).is_null());
  EXPECT_EQ(std::get<Value>(_cache_set(ctx, k, CacheEntry(Value(ValueList{})), true)), Value(ValueList{}));  // replaces
  EXPECT_EQ(std::get<Value>(*_cache_get(ctx, k)), Value(ValueList{}));
  // Structurally equal keys from another parse find the entry.
  EXPECT_NE(_cache_get(ctx, CacheKey::Builder().text("series").key(_expr_key(parse("close", 5, 4))).build()),
            nullptr);
}

class Stability : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.series({"close", "open", "high"});
    ctx.inputs({"len", "both"});
    ctx.ctx.local_params.emplace("both");
    ctx.add_function("g", {"a"}, {}, {"a + close"});
    ctx.add_function("ignores", {"a"}, {}, {"close"});
    ctx.add_function("uses_body", {"a"}, {{"y", "a * 2"}}, {"y"});
    ctx.add_function("inner", {"b"}, {}, {"b"});
    ctx.add_function("outer", {"a"}, {}, {"inner(a)"});
    ctx.add_function("shadow", {"a"}, {}, {"same(close)"});
    ctx.add_function("same", {"a"}, {}, {"a"});
    ctx.add_function("Fast", {"a"}, {}, {"close"});
    ctx.add_function("slow", {"a"}, {}, {"close"});
    ctx.add_function("empty", {}, {}, {});
  }
  bool stable(std::string_view text) { return _expr_is_stable(parse(text), ctx.ctx); }
  StabilityContext ctx;
};

TEST_F(Stability, Table) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1 + 'x' + true + null", true},
      {"sma(close, 14)", true},
      {"sma(close, position_qty())", false},
      {"POSITION_QTY()", false},
      {"position_open_r() * 0", false},
      {"ref_read(close)", false},
      {"Ref_Cell(1)", false},
      {"len", true},              // an input, not a series
      {"both", false},            // a local parameter first
      {"unknown_name", false},
      {"-close", true},
      {"now()", true},            // a builtin without arguments
      {"g(close)", true},
      {"g(position_qty())", false},
      {"g()", true},              // a missing argument counts as stable
      {"g(a = open)", true},
      {"g(close, open)", false},  // binding fails: too many
      {"g(b = close)", false},    // binding fails: unknown name
      {"ignores(position_qty())", true},
      {"uses_body(close)", false},  // y is assigned in the body, not a series
      {"outer(close)", true},
      {"outer(position_qty())", false},
      {"shadow(position_qty())", true},  // the inner parameter replaces the outer binding
      {"Fast(position_qty())", true},    // found under the name as written
      {"fast(position_qty())", false},   // no "fast": a builtin over an unstable argument
      {"SLOW(position_qty())", true},    // found under the lower-cased name
      {"empty()", true},
  };
  for (const auto& [text, expected] : cases) {
    // Fresh memo per case: keys fold call-name case, so "Fast(...)" and
    // "fast(...)" share a memo entry.
    ctx.memo().expr_stability_cache.clear();
    EXPECT_EQ(stable(text), expected) << text;
  }
  EXPECT_TRUE(_expr_is_stable(ExprPtr(), ctx.ctx));
}

TEST_F(Stability, BodyNameThatIsASeriesIsStable) {
  ctx.series({"y"});
  EXPECT_TRUE(stable("uses_body(close)"));
  EXPECT_FALSE(stable("uses_body(position_qty())"));  // the body reads the parameter
}

TEST_F(Stability, BoundExpressionIsReadWithoutItsOwnBinding) {
  // same(a) binds a to the identifier a, which then resolves in the context.
  EXPECT_FALSE(stable("same(a)"));
  ctx.memo().expr_stability_cache.clear();
  ctx.series({"a"});
  EXPECT_TRUE(stable("same(a)"));
}

TEST_F(Stability, RightOperandNotExaminedAfterUnstableLeft) {
  EXPECT_FALSE(stable("position_qty() > 0 and zzz"));
  EXPECT_FALSE(ctx.asked("zzz"));
  EXPECT_FALSE(stable("close > 0 and zzz"));
  EXPECT_TRUE(ctx.asked("zzz"));
}

TEST_F(Stability, MemoWithoutBindingsOnly) {
  EXPECT_TRUE(stable("close + 1"));
  ctx.ctx.stable_series_names->erase("close");
  EXPECT_TRUE(stable("close + 1"));  // answered from the memo, for another parse too
  EXPECT_TRUE(stable("close"));      // sub-questions were memoised as well
  ctx.ctx.stable_series_names->erase("high");
  EXPECT_FALSE(stable("high"));

  StabilityContext fresh;
  fresh.series({"close", "open"});
  const Bindings bindings = {{"x", parse("close")}, {"y", parse("open")}};
  EXPECT_TRUE(_expr_is_stable(parse("x"), fresh.ctx, &bindings));
  EXPECT_FALSE(_expr_is_stable(parse("z"), fresh.ctx, &bindings));
  EXPECT_TRUE(fresh.memo().expr_stability_cache.empty());
  // A failed binding is memoised like any other answer.
  fresh.add_function("h", {"a"}, {}, {"a"});
  EXPECT_FALSE(_expr_is_stable(parse("h(1, 2)"), fresh.ctx));
  EXPECT_EQ(fresh.memo().expr_stability_cache.at(_expr_key(parse("h(1, 2)"))), false);
}

TEST_F(Stability, DeepChainsAreWalkedIteratively) {
  bool all_stable = false, last_unstable = false;
  run_on_small_stack([&] {
    std::vector<ExprPtr> reqs(5000, parse("close > open"));
    all_stable = _expr_is_stable(requirement_chain(reqs), ctx.ctx);
    reqs.push_back(parse("position_qty() > 0"));
    last_unstable = !_expr_is_stable(requirement_chain(reqs), ctx.ctx);
  });
  EXPECT_TRUE(all_stable);
  EXPECT_TRUE(last_unstable);
  // Without a key table, memo keys are built afresh.
  StabilityContext no_table;
  no_table.series({"close", "open"});
  no_table.memo().expr_keys.reset();
  EXPECT_TRUE(_expr_is_stable(parse("close > open and open < close"), no_table.ctx));
  EXPECT_EQ(no_table.memo().expr_stability_cache.size(), 5u);  // and, both comparisons, close, open
}

TEST(BindCallArgs, Binding) {
  const std::vector<std::string> params = {"a", "Len"};
  auto call = [](std::string_view text) { return parse(text)->as<ExprCall>(); };
  auto names = [](const BoundCallArgs& b) {
    std::vector<std::string> out;
    for (const auto& [p, e] : b.bound) out.push_back(p + "=" + (e ? _expr_key(e).text() : "null"));
    return out;
  };
  EXPECT_EQ(names(_bind_call_args(call("f(1, 2)"), params)),
            (std::vector<std::string>{"a=('num', 1.0)", "Len=('num', 2.0)"}));
  EXPECT_EQ(names(_bind_call_args(call("f(LEN = 2)"), params)),
            (std::vector<std::string>{"a=null", "Len=('num', 2.0)"}));
  const BoundCallArgs extra = _bind_call_args(call("f(1, 2, 3, 4)"), params, std::nullopt, true);
  ASSERT_EQ(extra.extra.size(), 2u);
  EXPECT_EQ(_expr_key(extra.extra[1]).text(), "('num', 4.0)");

  auto error = [&](std::string_view text, std::optional<std::string_view> label = std::nullopt) {
    try {
      _bind_call_args(call(text), params, label);
    } catch (const OxleError& e) {
      return e.message();
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(error("Fn(1, 2, 3)"), "Fn received too many arguments");
  EXPECT_EQ(error("f(Zed=1)", "calc f"), "calc f got unexpected argument: Zed");
  EXPECT_EQ(error("f(1, A=2)"), "f argument already set: a");
  // Records built by the language layer may repeat a name or put positionals last.
  const ExprPtr one = make_expr(ExprNumber{1});
  const ExprCall twice{.name = "f", .args = {{one, "len"}, {one, "LEN"}}};
  EXPECT_THROW(_bind_call_args(twice, params), OxleError);
  try {
    _bind_call_args(twice, params);
  } catch (const OxleError& e) {
    EXPECT_EQ(e.message(), "f argument already set: Len");
  }
  // Positionals fill from the left whatever was named: the second one lands on Len.
  const ExprCall late{.name = "f", .args = {{one}, {one, "len"}, {one}}};
  try {
    _bind_call_args(late, params);
    ADD_FAILURE() << "no error";
  } catch (const OxleError& e) {
    EXPECT_EQ(e.message(), "f argument already set: Len");
  }
}

}  // namespace
}  // namespace vexlo::oxle
