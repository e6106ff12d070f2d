/*
 * Feeds expression text to _parse_expr and checks the tree, error or depth that comes back, then
 * checks the records that trees are built from. Accepted input is flattened by show into one
 * prefix string and compared with a table; rejected input goes through a second table of messages
 * and positions. The guard tests take a limit to its last accepted size and one step past it. The
 * inspection tests install a recorder in a scoped slot, which routes the parse through the
 * recorder; it registers itself as level observer and then runs the parser. That slot is shared
 * state, so a scope has to put back the previous value even when the parse throws.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/numbers.h"
#include "oxle/core/errors.h"
#include "oxle/syntax/expr_hooks.h"
#include "oxle/syntax/expr_parser.h"
#include "oxle/core/nodes.h"
#include "oxle/core/record.h"
#include "oxle/syntax/tokenizer.h"

namespace vexlo::oxle {
namespace {

// Compact tree form: (op left right), (op operand), f(a, k=b), names, numbers.
std::string show(const ExprPtr& n) {
  // Recurses through the operands and prints no positions, so an expected tree stays the same
  // whatever line or offset was passed. Numbers go through format_float, which is why an input of
  // 3 shows up as 3.0.
  switch (n->kind()) {
    case ExprKind::Number: return format_float(n->as<ExprNumber>().value);
    case ExprKind::Bool: return n->as<ExprBool>().value ? "true" : "false";
    case ExprKind::Null: return "null";
    case ExprKind::String: return "'" + n->as<ExprString>().value + "'";
    case ExprKind::Ident: return n->as<ExprIdent>().name;
    case ExprKind::Unary: {
      const auto& u = n->as<ExprUnary>();
      return "(" + u.op + " " + show(u.operand) + ")";
    }
    case ExprKind::Binary: {
      const auto& b = n->as<ExprBinary>();
      return "(" + b.op + " " + show(b.left) + " " + show(b.right) + ")";
    }
    case ExprKind::Call: {
      const auto& c = n->as<ExprCall>();
      std::string out = c.name + "(";
      for (std::size_t i = 0; i < c.args.size(); ++i) {
        if (i) out += ", ";
        // The key is optional: a positional argument prints bare, a named one as key=value.
        if (c.args[i].key) out += *c.args[i].key + "=";
        out += show(c.args[i].expr);
      }
      return out + ")";
    }
  }
  // Reached only for a kind with no case above, so a new kind shows as "?" in a failed comparison.
  return "?";
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct ParseCase {
  std::string input;
  std::string tree;
};

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, Gives) { EXPECT_EQ(show(_parse_expr(GetParam().input, 1)), GetParam().tree); }

// The rows fix binding strength from loosest to tightest: or, and, equality, relational, additive,
// multiplicative, unary. Binary operators group to the left, so "a - b - c" gives (- (- a b) c).
// The unary "not" binds tighter than a comparison: "not x > 5" is (> (not x) 5.0). Symbol
// spellings come out as words, "!" as not and "||" as or. Test names use the zero-based row index,
// so inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    testing::Values(
        ParseCase{"a or b and c", "(or a (and b c))"},
        ParseCase{"1 + 2 * 3", "(+ 1.0 (* 2.0 3.0))"},
        ParseCase{"a == b != c", "(!= (== a b) c)"},
        ParseCase{"a - b - c", "(- (- a b) c)"},
        ParseCase{"a / b * c", "(* (/ a b) c)"},
        ParseCase{"a < b < c", "(< (< a b) c)"},
        ParseCase{"a <= b >= c > d", "(> (>= (<= a b) c) d)"},
        ParseCase{"a < b == c <= d", "(== (< a b) (<= c d))"},
        ParseCase{"- - x", "(- (- x))"},
        ParseCase{"not a and b", "(and (not a) b)"},
        ParseCase{"-a * b", "(* (- a) b)"},
        ParseCase{"not x > 5", "(> (not x) 5.0)"},
        ParseCase{"!a || b && c", "(or (not a) (and b c))"},
        ParseCase{"-5", "(- 5.0)"},
        ParseCase{"a - - b", "(- a (- b))"},
        ParseCase{"(((x)))", "x"},
        ParseCase{"(a + b) * c", "(* (+ a b) c)"},
        ParseCase{"f()", "f()"},
        ParseCase{"f (x)", "f(x)"},
        ParseCase{"f(x, period=14)", "f(x, period=14.0)"},
        ParseCase{"f(a == 1)", "f((== a 1.0))"},
        ParseCase{"f(g(h(1)), k = a or b)", "f(g(h(1.0)), k=(or a b))"},
        ParseCase{"'s' + \"t\"", "(+ 's' 't')"},
        ParseCase{"true and NULL or None", "(or (and true null) null)"},
        ParseCase{"data.btc.close > 1", "(> data.btc.close 1.0)"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return "Case" + std::to_string(info.index); });

TEST(Parse, PositionsOfNamesAndCalls) {
  // A column is the zero-based position in the text plus the offset plus one: 0 + 10 + 1 = 11.
  ExprPtr x = _parse_expr("x", 7, 10);
  ASSERT_TRUE(x->is<ExprIdent>());
  EXPECT_EQ(x->as<ExprIdent>().line, 7);
  EXPECT_EQ(x->as<ExprIdent>().col, 11);

  // The name sma starts at position 4, giving 4 + 4 + 1 = 9, and close at position 8, giving 13. A
  // call takes the position of its name, not of its parenthesis.
  ExprPtr c = _parse_expr("1 + sma(close, 14)", 2, 4);
  const auto& call = c->as<ExprBinary>().right->as<ExprCall>();
  EXPECT_EQ(call.line, 2);
  EXPECT_EQ(call.col, 9);
  EXPECT_EQ(call.args[0].expr->as<ExprIdent>().col, 13);
  EXPECT_FALSE(call.args[0].key);

  // Without a line number the line stays empty, but the column is still filled in.
  ExprPtr n = _parse_expr("y");
  EXPECT_FALSE(n->as<ExprIdent>().line);
  EXPECT_EQ(n->as<ExprIdent>().col, 1);
}

TEST(Parse, NumbersAreDoubles) {
  ExprPtr n = _parse_expr("3");
  EXPECT_EQ(*n, ExprNode(ExprNumber{3.0}));
}

// An empty col means the error must carry no column, as when input ends with no token left to
// point at.
struct ErrCase {
  std::string input;
  std::optional<std::int64_t> line_no;
  std::int64_t col_offset;
  std::string message;
  std::optional<std::int64_t> col;
};

class ParseError : public testing::TestWithParam<ErrCase> {};

TEST_P(ParseError, Raises) {
  const ErrCase& c = GetParam();
  try {
    // The tree is dropped, since a normal return is already the failure.
    _parse_expr(c.input, c.line_no, c.col_offset);
    FAIL() << "no error for " << c.input;
  } catch (const OxleError& e) {
    // The catch would also accept a class derived from OxleError, so typeid pins the exact type.
    EXPECT_EQ(typeid(e), typeid(OxleError)) << c.input;
    EXPECT_EQ(e.message(), c.message) << c.input;
    EXPECT_EQ(e.line(), c.line_no) << c.input;
    EXPECT_EQ(e.col(), c.col) << c.input;
  }
}

// The number in "Unexpected token at 2" is the zero-based text position without the offset, while
// col adds offset and one: "1 2" with offset 10 gives 2 + 10 + 1 = 13. Duplicate names are matched
// without regard to case, accented letters included, and the message quotes the second spelling.
// Columns count characters, not bytes: the second accented name starts at byte 11 but character 9,
// hence column 10. After a named argument and a comma, even a closing parenthesis or the end of
// input is reported as a misplaced positional argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseError,
    testing::Values(
        ErrCase{"", 3, 0, "Empty expression", {}},
        ErrCase{"  \t ", 3, 0, "Empty expression", {}},
        ErrCase{"1 2", 1, 0, "Unexpected token at 2", 3},
        ErrCase{"1 2", 1, 10, "Unexpected token at 2", 13},
        ErrCase{"a = 1", 4, 5, "Unexpected token at 2", 8},
        ErrCase{"1 +", 1, 0, "Unexpected end of expression", {}},
        ErrCase{")", 1, 0, "Unexpected token: RPAREN", 1},
        ErrCase{"))) x", 1, 0, "Unexpected token: RPAREN", 1},
        ErrCase{"f(=1)", 1, 0, "Unexpected token: EQ", 3},
        ErrCase{"a * , b", 1, 0, "Unexpected token: COMMA", 5},
        ErrCase{"a * * b", 2, 0, "Unexpected token: OP", 5},
        ErrCase{"f(a=1, A=2)", 1, 0, "Duplicate named argument: A", 8},
        ErrCase{"f(\xC3\x89t\xC3\xA9=1, \xC3\xA9T\xC3\xA9=2)", 1, 0, "Duplicate named argument: \xC3\xA9T\xC3\xA9", 10},
        ErrCase{"f(a=1, 2)", 1, 0, "Positional arguments cannot follow named arguments.", 8},
        ErrCase{"f(a=1,", 1, 0, "Positional arguments cannot follow named arguments.", {}},
        ErrCase{"f(a=1,)", 1, 0, "Positional arguments cannot follow named arguments.", 7},
        ErrCase{"f(1,", 1, 0, "Unexpected end of expression", {}},
        ErrCase{"f(1,)", 1, 0, "Unexpected token: RPAREN", 5},
        ErrCase{"f(1", 1, 0, "Unclosed function call", {}},
        ErrCase{"f(a=1 b=2)", 1, 0, "Unclosed function call", {}},
        ErrCase{"(1", 1, 0, "Unclosed parenthesis", {}},
        ErrCase{"(1 2)", 1, 0, "Unclosed parenthesis", {}},
        // Without a line number nothing carries a line.
        ErrCase{")", {}, 0, "Unexpected token: RPAREN", 1},
        ErrCase{"", {}, 0, "Empty expression", {}}),
    [](const testing::TestParamInfo<ErrCase>& info) { return "Case" + std::to_string(info.index); });

TEST(ParseError, TokenizerErrorsPassThrough) {
  try {
    // The "$" is at position 4, so the column is 4 + 3 + 1 = 8; the tokenizer applies the same
    // offset rule as the parser.
    _parse_expr("a + $", 2, 3);
    FAIL();
  } catch (const OxleError& e) {
    EXPECT_EQ(e.message(), "Unexpected character in expression: $");
    EXPECT_EQ(e.col(), 8);
  }
}

// --- nesting guards and tree depth ---------------------------------------

std::string parens(int n) { return repeat("(", n) + "x" + repeat(")", n); }

// Checks errors that concern the expression as a whole: they keep the line passed in, but have no
// column even though an offset was given.
void expect_error(const std::string& input, const std::string& message) {
  try {
    _parse_expr(input, 9, 4);
    FAIL() << "no error";
  } catch (const OxleError& e) {
    EXPECT_EQ(typeid(e), typeid(OxleError));
    EXPECT_EQ(e.message(), message);
    EXPECT_EQ(e.line(), 9);
    EXPECT_FALSE(e.col());
  }
}

TEST(Guards, ParenthesisDepth) {
  EXPECT_EQ(show(_parse_expr(parens(64))), "x");
  expect_error(parens(65), "Expression nests deeper than 64 levels");
  // The guard runs before the parser: a syntax error inside loses.
  expect_error(repeat("(", 65) + "x +", "Expression nests deeper than 64 levels");
  // Calls open levels too; closed levels free their depth.
  EXPECT_NO_THROW(_parse_expr(repeat("f(", 64) + "x" + repeat(")", 64) + " + " + parens(64)));
}

TEST(Guards, UnaryRun) {
  ExprPtr n = _parse_expr(repeat("-", 64) + "x");
  // 64 operators plus the name at the bottom make 65 levels.
  EXPECT_EQ(_ast_depth(*n), 65);
  expect_error(repeat("-", 65) + "x", "Expression chains more than 64 unary operators");
  // Different spellings share one run: 32 pairs of "-" and "not" are 64, and the "!" is the 65th.
  expect_error(repeat("- not ", 32) + "!x", "Expression chains more than 64 unary operators");
  // Parentheses break a run; a binary "-" counts toward one.
  EXPECT_NO_THROW(_parse_expr(repeat("-(", 60) + "x" + repeat(")", 60)));
  // Of these 65 signs the first is the binary minus and 64 are unary, yet the run counts as 65.
  // With 64 signs it just fits.
  expect_error("a " + repeat("-", 65) + " b", "Expression chains more than 64 unary operators");
  EXPECT_NO_THROW(_parse_expr("a " + repeat("-", 64) + " b"));
}

TEST(Guards, TreeDepth) {
  std::string chain = "a";
  // Each "+ a" puts the tree so far under a new left-leaning node, so 255 operators over one leaf
  // give depth 256.
  for (int i = 0; i < 255; ++i) chain += " + a";
  ExprPtr n = _parse_expr(chain);
  EXPECT_EQ(_ast_depth(*n), 256);
  expect_error(chain + " + a", "Expression is too deeply nested (limit 256 levels)");
  // A syntax error is reported before the depth.
  try {
    // This input breaks two rules, a depth of 257 and a stray parenthesis, so the message shows
    // which check comes first.
    _parse_expr(chain + " + a )", 1);
    FAIL();
  } catch (const OxleError& e) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(e.message().rfind("Unexpected token at ", 0), 0u);
  }
}

TEST(Guards, VeryLongChainIsRefusedWithoutExhaustingTheStack) {
  // Refused only after it is built; freeing it must not recurse 30000 deep.
  std::string chain = "a";
  // The chain has no parentheses and no unary run, so the other two limits cannot stop it first.
  for (int i = 0; i < 30000; ++i) chain += "+a";
  expect_error(chain, "Expression is too deeply nested (limit 256 levels)");
}

TEST(AstDepth, Counts) {
  EXPECT_EQ(_ast_depth(*_parse_expr("1")), 1);
  EXPECT_EQ(_ast_depth(*_parse_expr("a + b")), 2);
  EXPECT_EQ(_ast_depth(*_parse_expr("f(g(x))")), 3);
  // The deepest branch decides: f, g, the minus and y make 4, while the argument 1 reaches only 2.
  EXPECT_EQ(_ast_depth(*_parse_expr("f(1, g(x, -y))")), 4);
  EXPECT_EQ(_ast_depth(*_parse_expr("f()")), 1);
}

// --- the level hook and the inspection slot --------------------------------

// Records (level, first token, next unconsumed token) for every level call.
class SpanRecorder : public ExprLevelObserver, public ParseInspection {
 public:
  // The range is half open, with end one past the last token used. The node is a plain pointer, so
  // it may be compared only while the tree is alive.
  struct Span {
    ExprLevel level;
    std::size_t begin;
    std::size_t end;
    const ExprNode* node;
  };
  mutable std::vector<Span> spans;
  // Mutable because parse_expression is const and still has to store the text.
  mutable std::string text_seen;

  void level_parsed(const ExprParser& parser, ExprLevel level, std::size_t before, const ExprPtr& node) override {
    // When this is called the parser has already moved past the level's tokens, so pos() is the
    // end of the range.
    spans.push_back({level, before, parser.pos(), node.get()});
  }
  ExprPtr parse_expression(ExprParser& parser, std::string_view text) const override {
    text_seen = std::string(text);
    // The observer has to be set before parse() starts. The cast is needed because this method is
    // const while the observer is called through a non-const pointer; the recorders here are not
    // const objects.
    parser.set_level_observer(const_cast<SpanRecorder*>(this));
    return parser.parse();
  }
};

TEST(Inspection, ObserverSeesEveryLevelWithItsTokenRange) {
  SpanRecorder rec;
  // Declared outside the block so the recorded node pointers stay valid for the checks below.
  ExprPtr root;
  {
    ScopedParseInspection scope(&rec);
    EXPECT_EQ(active_parse_inspection(), &rec);
    root = _parse_expr("f(a) + -b", 1, 0);
  }
  EXPECT_EQ(active_parse_inspection(), nullptr);
  EXPECT_EQ(rec.text_seen, "f(a) + -b");
  ASSERT_FALSE(rec.spans.empty());
  // The outermost call is the or level over all 7 tokens, returning the root.
  const auto& last = rec.spans.back();
  EXPECT_EQ(last.level, ExprLevel::Or);
  EXPECT_EQ(last.begin, 0u);
  EXPECT_EQ(last.end, 7u);
  EXPECT_EQ(last.node, root.get());
  // The unary level of "-b" spans tokens 5..7 and returns the ExprUnary.
  const auto& bin = root->as<ExprBinary>();
  bool found = false;
  for (const auto& s : rec.spans) {
    // One node can be reported by several levels, because a level without an operator of its own
    // passes its operand up. The node alone would therefore not identify the unary call.
    if (s.node == bin.right.get() && s.level == ExprLevel::Unary) {
      found = true;
      EXPECT_EQ(s.begin, 5u);
      EXPECT_EQ(s.end, 7u);
    }
  }
  EXPECT_TRUE(found);
  // One primary per operand: the call, its "a", and "b".
  std::size_t primaries = 0;
  for (const auto& s : rec.spans) primaries += s.level == ExprLevel::Primary;
  EXPECT_EQ(primaries, 3u);
}

TEST(Inspection, ScopeRestoresOnException) {
  SpanRecorder outer, inner;
  ScopedParseInspection a(&outer);
  try {
    // The throw below leaves this block, and unwinding destroys b, which puts outer back in the
    // slot.
    ScopedParseInspection b(&inner);
    _parse_expr("1 +");
  } catch (const OxleError&) {
  }
  EXPECT_EQ(active_parse_inspection(), &outer);
  {
    // A null scope switches inspection off for the block, hiding outer without removing it.
    ScopedParseInspection off(nullptr);
    _parse_expr("x");
    EXPECT_EQ(active_parse_inspection(), nullptr);
  }
  EXPECT_EQ(active_parse_inspection(), &outer);
  EXPECT_TRUE(inner.spans.empty() || inner.text_seen == "1 +");
}

TEST(Inspection, ObserverErrorsEndTheParse) {
  struct Refuse : ExprLevelObserver {
    void level_parsed(const ExprParser&, ExprLevel, std::size_t, const ExprPtr&) override {
      throw OxleLimitError("Compiler inspection work budget exceeded.");
    }
  } refuse;
  // Drives the parser directly, so the limit error must come out of parse() with its own type.
  ExprParser p(_tokenize_expr("a + b"), 1);
  p.set_level_observer(&refuse);
  EXPECT_THROW(p.parse(), OxleLimitError);
}

TEST(Parser, EmptyTokenSequence) {
  // The parser alone reports a missing operand here, whereas _parse_expr answers empty text with
  // "Empty expression".
  ExprParser p({}, 2);
  try {
    p.parse();
    FAIL();
  } catch (const OxleError& e) {
    EXPECT_EQ(e.message(), "Unexpected end of expression");
    EXPECT_EQ(e.line(), 2);
  }
}

// --- records --------------------------------------------------------------

TEST(Records, EqualityIsStructuralAndKindStrict) {
  EXPECT_EQ(ExprNode(ExprNull{}), ExprNode(ExprNull{}));
  // Kinds are compared before values, so true and 1.0 differ.
  EXPECT_NE(ExprNode(ExprBool{true}), ExprNode(ExprNumber{1.0}));
  EXPECT_EQ(ExprNode(ExprNumber{1}), ExprNode(ExprNumber{1.0}));
  EXPECT_NE(ExprNode(ExprIdent{"x"}), ExprNode(ExprIdent{"x", 1, 1}));
  EXPECT_EQ(ExprIdent{"x"}, (ExprIdent{.name = "x", .line = {}, .col = {}}));
  // Distinct but equal subtrees compare equal; positions take part.
  EXPECT_TRUE(expr_equal(_parse_expr("f(a, k=-b)", 1), _parse_expr("f(a, k=-b)", 1)));
  EXPECT_FALSE(expr_equal(_parse_expr("f(a, k=-b)", 1), _parse_expr("f(a, k=-b)", 2)));
  // Argument names compare with case, unlike in the duplicate check of the parser.
  EXPECT_FALSE(expr_equal(_parse_expr("f(a, k=-b)"), _parse_expr("f(a, K=-b)")));
  EXPECT_FALSE(expr_equal(_parse_expr("a + b"), _parse_expr("a - b")));
  EXPECT_TRUE(expr_equal(nullptr, nullptr));
  // A null pointer means no node and is not equal to a node holding ExprNull.
  EXPECT_FALSE(expr_equal(nullptr, make_expr(ExprNull{})));
  EXPECT_EQ((Token{TokenType::Null, std::monostate{}, 3}), (Token{TokenType::Null, {}, 3}));
  EXPECT_NE((Token{TokenType::Number, 1.0, 3}), (Token{TokenType::Number, 1.0, 4}));
  EXPECT_EQ((LineToken{"a", true}), (LineToken{.value = "a", .quoted = true}));
}

TEST(Records, FieldsInDeclarationOrder) {
  const ExprCall call{.name = "f", .args = {}, .line = 3, .col = 4};
  std::vector<std::string> names;
  for_each_field(call, [&](std::string_view name, const auto&) { names.emplace_back(name); });
  EXPECT_EQ(names, (std::vector<std::string>{"name", "args", "line", "col"}));
  EXPECT_EQ(field_names<ExprCallArg>()[1], "key");
  EXPECT_EQ(field_count<ExprNull>, 0u);
  EXPECT_EQ(ExprNode(call).record_name(), "ExprCall");
  EXPECT_EQ(Token::record_name, "_Token");
  EXPECT_TRUE(Record<ExprBinary>);
  // ExprNode wraps one of the record kinds and is not a record itself, though it can report the
  // name of what it holds.
  EXPECT_FALSE(Record<ExprNode>);
}

TEST(Records, CopyWithReplacement) {
  const ExprPtr arg = make_expr(ExprIdent{"x"});
  const ExprCall call{"f", {ExprCallArg{arg}}, 3, 4};
  const ExprCall renamed = with_field(call, "name", std::string("g"));
  EXPECT_EQ(renamed.name, "g");
  EXPECT_EQ(renamed.args[0].expr.get(), arg.get());  // children shared, not copied
  EXPECT_EQ(renamed.line, 3);
  EXPECT_EQ(renamed.col, 4);
  EXPECT_EQ(call.name, "f");
  // The member pointer form names the field at compile time, while with_field looks it up by text
  // and can fail at run time.
  EXPECT_EQ(with_member(call, &ExprCall::col, std::optional<std::int64_t>{}).col, std::nullopt);
  EXPECT_THROW(with_field(call, "nope", 1), RuntimeFailure);
  // A known field with a value of the wrong type is refused just like an unknown name.
  EXPECT_THROW(with_field(call, "line", std::string("x")), RuntimeFailure);
}

TEST(Records, TextForm) {
  EXPECT_EQ(expr_text(ExprNull{}), "ExprNull()");
  // Fields print in declaration order, an absent key as null. The name a is at position 2, hence
  // col=3.
  EXPECT_EQ(expr_text(*_parse_expr("f(a, k='s')", 2)),
            "ExprCall(name='f', args=[ExprCallArg(expr=ExprIdent(name='a', line=2, col=3), key=null), "
            "ExprCallArg(expr=ExprString(value='s'), key='k')], line=2, col=1)");
  EXPECT_EQ(record_text(Token{TokenType::Number, 2.5, 1}), "_Token(typ=NUMBER, value=2.5, pos=1)");
}

}  // namespace
}  // namespace vexlo::oxle
