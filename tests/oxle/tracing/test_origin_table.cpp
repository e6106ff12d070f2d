/*
 * Tests how parsed expressions get their place in the source text. A trace is published for a
 * scope, the current line is noted, and the expression parser then records an origin for each node
 * it makes, which the tests look up by the node's address. Spans, library scopes, the hooks for
 * copied, bound and generated nodes, and the work budget are tested on the same trace type. The
 * hooks are also run with no trace published.
 */
#include "oxle/tracing/origin_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "oxle/core/errors.h"
#include "oxle/syntax/expr_hooks.h"
#include "oxle/syntax/expr_parser.h"

namespace vexlo::oxle {
namespace {

// start and end are columns counted from 1, with end one past the last character. The line is that
// of the start.
struct Place {
  std::int64_t line, start, end;
  std::string precision;
};

Place place_of(const Json& o) {
  return {o["start"]["line"].get<std::int64_t>(), o["start"]["column"].get<std::int64_t>(),
          o["end"]["column"].get<std::int64_t>(), o["precision"].get<std::string>()};
}

// Parses `fragment` as the expression parser does on line `line` of `source`.
Json parse_at(const OriginTrace& trace, std::string_view fragment, std::int64_t line) {
  // The parser has no trace parameter; it finds the one published here, and the publication ends
  // when this function returns. The line has to be noted before the parse, which looks for the
  // fragment on it.
  const ScopedParseInspection published(&trace);
  trace.note_source_line(line);
  ExprPtr node = _parse_expr(fragment, line);
  // Origins are found by the record's address, so node has to stay alive up to here. The result is
  // a copy, and a null value when nothing was recorded.
  const Json* o = trace.origin(node.get());
  return o != nullptr ? *o : Json();
}

TEST(OriginTable, ExpressionFragmentsFindTheirPlaceInTheLine) {
  struct Case {
    std::string line_text;
    std::string fragment;
    Place expected;
  };
  // Columns belong to the whole line, not to the fragment: in the trade case c is character 13 and
  // 1 is character 17, so the range is 13 to 18 and the blanks around it stay outside.
  const std::vector<Case> cases = {
      // The right-hand side of an assignment, even when the name recurs on the left.
      {"set x = x", "x", {1, 9, 10, "expression"}},
      {"  y = a + b", "a + b", {1, 7, 12, "expression"}},
      // Leading blanks of the text are mapped back; trailing ones are trimmed.
      {"trade(when= c > 1 , enter=long)", " c > 1 ", {1, 13, 18, "expression"}},
      // A word needle is not found inside other words or after a dot.
      {"z = cab + x.ab + ab2 + ab", "ab", {1, 24, 26, "expression"}},
      // A needle of punctuation has no word guard.
      {"w = q(a)", "(a)", {1, 6, 9, "expression"}},
      // Twice on its line outside an assignment: the statement, marked.
      {"  plot(a + b, a + b)", "a + b", {1, 3, 21, "enclosing-statement"}},
      // Nowhere on its line.
      {"v = 1", "ab", {1, 1, 6, "enclosing-statement"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_text + " / " + c.fragment);
    // A new trace for each case keeps occurrences used up in one case from counting in the next.
    OriginTrace trace(c.line_text + "\n");
    const Json o = parse_at(trace, c.fragment, 1);
    const Place p = place_of(o);
    EXPECT_EQ(p.line, c.expected.line);
    EXPECT_EQ(p.start, c.expected.start);
    EXPECT_EQ(p.end, c.expected.end);
    EXPECT_EQ(p.precision, c.expected.precision);
    if (p.precision == "enclosing-statement") {
      EXPECT_EQ(o["reason"], "expression fragment has no unique original occurrence");
    } else {
      EXPECT_FALSE(o.contains("reason"));
    }
    EXPECT_EQ(o["sourceId"], trace.root());
  }
}

TEST(OriginTable, ReturnLineOccurrencesAreTakenInTurn) {
  OriginTrace trace("calc f(a: number) -> number:\n  return g(a) + g(a)\n");
  // The three calls share one trace, which remembers the occurrences already given out. On a
  // return line the first g(a) is at column 10 and the second at 17, whereas a repeated fragment
  // in the plot case above falls back to the whole statement at once.
  const Place first = place_of(parse_at(trace, "g(a)", 2));
  const Place second = place_of(parse_at(trace, "g(a)", 2));
  const Place third = place_of(parse_at(trace, "g(a)", 2));
  EXPECT_EQ(first.start, 10);
  EXPECT_EQ(first.end, 14);
  EXPECT_EQ(second.start, 17);
  EXPECT_EQ(second.precision, "expression");
  // Past the last occurrence nothing is unique any more.
  EXPECT_EQ(third.precision, "enclosing-statement");
}

TEST(OriginTable, LevelsGiveEveryNodeItsOwnRange) {
  OriginTrace trace("x = f(a) * (b + 1)\n");
  const ScopedParseInspection published(&trace);
  trace.note_source_line(1);
  ExprPtr root = _parse_expr("f(a) * (b + 1)", 1);
  const auto& mul = root->as<ExprBinary>();
  const auto& call = mul.left->as<ExprCall>();
  EXPECT_EQ(place_of(*trace.origin(root.get())).start, 5);
  EXPECT_EQ(place_of(*trace.origin(mul.left.get())).end, 9);
  EXPECT_EQ(place_of(*trace.origin(call.args[0].expr.get())).start, 7);
  // A parenthesised operand covers its parentheses.
  const Place paren = place_of(*trace.origin(mul.right.get()));
  EXPECT_EQ(paren.start, 12);
  EXPECT_EQ(paren.end, 19);
}

TEST(OriginTable, SpansOutsideTheSourceAreClampedAndMarked) {
  OriginTrace trace("ab\ncdef\n");
  const std::string& doc = trace.root();
  struct Case {
    std::int64_t line, start;
    std::optional<std::int64_t> end;
    Place expected;
    Json requested;
  };
  const std::vector<Case> cases = {
      {2, 1, 3, {2, 2, 4, "statement"}, nullptr},
      {0, 0, std::nullopt, {1, 1, 3, "unavailable"}, Json::array({0, 0, nullptr})},
      {7, 1, 2, {2, 2, 3, "unavailable"}, Json::array({7, 1, 2})},
      {1, 3, std::nullopt, {1, 3, 3, "unavailable"}, Json::array({1, 3, nullptr})},
      {1, 1, 0, {1, 2, 2, "unavailable"}, Json::array({1, 1, 0})},
  };
  for (const Case& c : cases) {
    const Json o = trace.span(doc, c.line, c.start, c.end);
    const Place p = place_of(o);
    EXPECT_EQ(p.line, c.expected.line) << o.dump();
    EXPECT_EQ(p.start, c.expected.start) << o.dump();
    EXPECT_EQ(p.end, c.expected.end) << o.dump();
    EXPECT_EQ(p.precision, c.expected.precision) << o.dump();
    if (c.requested.is_null()) {
      EXPECT_FALSE(o.contains("requestedRange"));
    } else {
      EXPECT_EQ(o["requestedRange"], c.requested);
      EXPECT_EQ(o["reason"], "requested parser range is outside original source");
    }
  }
  // A document without lines places everything at its very start.
  OriginTrace empty("");
  const Json o = empty.span(empty.root(), 5, 3, 9);
  EXPECT_EQ(o["start"], (Json{{"line", 1}, {"column", 1}}));
  EXPECT_EQ(o["end"], (Json{{"line", 1}, {"column", 1}}));
  EXPECT_EQ(o["precision"], "statement");
}

TEST(OriginTable, DocumentsColumnsAndLineBreaks) {
  // Columns count code points; every line boundary of the parser splits.
  const std::string text = "a\r\nb\xC2\x85\xC3\xA9t\xE2\x80\xA8" "d\x0B" "e";
  // The carriage return and line feed count as one break, so no empty line comes between a and b.
  // The literal is cut before d and e because a hex escape would take them in as further digits.
  EXPECT_EQ(document_lines(text), (std::vector<std::u32string>{U"a", U"b", U"\u00e9t", U"d", U"e"}));
  OriginTrace trace("x = \xC3\xA9t + 1\n");
  EXPECT_EQ(trace.root(), "script:" + sha256_hex("x = \xC3\xA9t + 1\n"));
  // The accented letter takes two bytes but one column: the fragment starts at 5 and has 6 code
  // points, so it ends at 11, not 12.
  EXPECT_EQ(place_of(parse_at(trace, "\xC3\xA9t + 1", 1)).end, 11);
  // The same identity and text register once.
  EXPECT_EQ(trace.document("library:m@1.0.0", "z"), trace.document("library:m@1.0.0", "z"));
  EXPECT_EQ(trace.documents().size(), 2U);
}

TEST(OriginTable, SourceScopesShiftLinesAndRestore) {
  const std::string library = "export calc f(x: number) -> number:\n  return x * 2\n";
  OriginTrace trace("y = 1\n");
  const ScopedParseInspection published(&trace);
  trace.note_source_line(4);
  Json inner;
  try {
    const SourceScope scope("library:m@1.0.0", library, -1);
    trace.note_source_line(3);
    // The node is a temporary, so its origin is looked up and copied within this one statement.
    inner = *trace.origin(_parse_expr("x * 2", 3).get());
    // The unfinished expression throws, so the scope is left by unwinding and not by reaching its
    // end.
    _parse_expr("1 +", 3);
  } catch (const OxleError&) {
  }
  // The parser's line 3 is the library's line 2.
  EXPECT_EQ(inner["sourceId"], "library:m@1.0.0:" + sha256_hex(library));
  EXPECT_EQ(place_of(inner).line, 2);
  EXPECT_EQ(place_of(inner).start, 10);
  // Left by the error: the script document and its line are back.
  const Json after = *trace.origin(_parse_expr("1", std::nullopt).get());
  EXPECT_EQ(after["sourceId"], trace.root());
}

TEST(OriginTable, CopiesBindingsAndGeneratedNodes) {
  OriginTrace trace("v = f(a)\nw = 2\n");
  const ScopedParseInspection published(&trace);
  trace.note_source_line(1);
  ExprPtr call = _parse_expr("f(a)", 1);
  const Json call_origin = *trace.origin(call.get());

  ExprCall renamed = call->as<ExprCall>();
  renamed.name = "lib.f";
  // The new record has an address of its own and would have no origin; mapped_replace carries over
  // that of the old one and, as the name differs, notes both names.
  ExprPtr copy = mapped_replace(call, make_expr(std::move(renamed)));
  const Json& o = *trace.origin(copy.get());
  EXPECT_EQ(o["transform"], "library-qualification");
  EXPECT_EQ(o["sourceName"], "f");
  EXPECT_EQ(o["normalizedName"], "lib.f");
  EXPECT_EQ(o["start"], call_origin["start"]);
  ExprPtr same = mapped_replace(call, make_expr(ExprCall(call->as<ExprCall>())));
  EXPECT_FALSE(trace.origin(same.get())->contains("transform"));

  ExprPtr usage = _parse_expr("a", 1);
  // The binding is a new record equal to the value, so it can carry an origin of its own while
  // that of the definition stays as it was.
  ExprPtr bound = lowered_binding(call, usage);
  EXPECT_NE(bound.get(), call.get());
  EXPECT_TRUE(*bound == *call);
  EXPECT_EQ((*trace.origin(bound.get()))["transform"], "loop-local-binding");
  EXPECT_EQ((*trace.origin(bound.get()))["definitionOrigin"], call_origin);

  ExprPtr made = make_expr(ExprUnary{.op = "-", .operand = make_expr(ExprNumber{1.0})});
  EXPECT_EQ(generated(made, 2, "bounded-loop-lowering"), made);
  // The mark reaches the operand too, not just the root that was passed in.
  const Json& g = *trace.origin(made->as<ExprUnary>().operand.get());
  EXPECT_EQ(g["transform"], "bounded-loop-lowering");
  EXPECT_EQ(place_of(g).line, 2);
  EXPECT_EQ(place_of(g).precision, "statement");
}

TEST(OriginTable, UninspectedHooksPassThrough) {
  ExprPtr value = make_expr(ExprIdent{.name = "a"});
  ExprPtr usage = make_expr(ExprIdent{.name = "i"});
  // A trace left published by another test would make the checks below meaningless, so the test
  // stops here in that case.
  ASSERT_EQ(active_parse_inspection(), nullptr);
  EXPECT_EQ(lowered_binding(value, usage), value);
  EXPECT_EQ(generated(value, 1, "bounded-loop-local"), value);
  const SourceScope scope("library:m@1.0.0", "x", -1);
  EXPECT_EQ(_parse_expr("a + 1", 1)->as<ExprBinary>().op, "+");
}

TEST(OriginTable, WorkBudgetPollsAndEnds) {
  int polls = 0;
  OriginTrace trace("x = 1\n", [&polls] { ++polls; });
  // 127 units bring no poll and the 128th brings the first. The large charge then lands exactly on
  // the maximum, which is still allowed; one more unit throws.
  trace.charge(127);
  EXPECT_EQ(polls, 0);
  trace.charge(1);
  EXPECT_EQ(polls, 1);
  trace.charge(MAX_INSPECTION_WORK - 128);
  EXPECT_EQ(trace.work(), MAX_INSPECTION_WORK);
  try {
    trace.charge();
    FAIL() << "the 2,000,001st unit must be refused";
  } catch (const OxleLimitError& e) {
    EXPECT_STREQ(e.what(), "Compiler inspection work budget exceeded.");
  }
}

}  // namespace
}  // namespace vexlo::oxle
