/*
 * Drives a heap of cells that changes only inside a transaction for one bar. begin starts from the
 * committed cells, allocate, write, clone and promote work on the pending ones, and finish or
 * abort closes the transaction. Callers hold handles, while stored cells name each other by links,
 * and finish turns handles into snapshots that later bars cannot change. The traversal functions
 * under references are also tested alone, for their bounds, for cycles and for links that lead
 * nowhere.
 */
#include "oxle/values/reference_heap.h"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "oxle/core/budget.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"
#include "test_support.h"

namespace vexlo::oxle {
namespace {

// The empty string is what comes back when fn raises nothing, so comparing with "" checks that the
// call succeeded.
std::string failure(const std::function<void()>& fn) { return test_support::oxle_message(fn, ""); }

// Shared by write and finish: both refuse a handle that does not belong to the open transaction.
constexpr const char* CURRENT_CELL = "Reference mutation requires a current-bar cell in its owning context.";
constexpr const char* CYCLE = "Cyclic reference graphs are not supported by bar-cells-1.";

// Returns a reference into the handle, so the handle has to outlive the result.
const std::string& cell_of(const Value& handle) { return handle.as_reference().cell; }

// A cell id is the bar, the site text passed in and a running number: bar 4, site "3:7" and number
// 0 give "4:3:7:0". The number keeps two cells from the same site apart. Each allocation costs one
// budget step.
TEST(ReferenceHeap, CellIdsAndReadsInsideTheTransaction) {
  EvalBudget budget;
  ReferenceHeap heap("ctx", &budget);
  EXPECT_EQ(heap.bar(), -1);
  heap.begin(4);
  const std::int64_t before = budget.remaining();
  const Value a = heap.allocate(Value(1), "3:7");
  const Value b = heap.allocate(make_object({{"next", a}}), "3:7");
  EXPECT_EQ(budget.remaining(), before - 2);
  EXPECT_EQ(cell_of(a), "4:3:7:0");
  EXPECT_EQ(cell_of(b), "4:3:7:1");
  // The cell holds a link; reading turns it back into a live handle.
  EXPECT_EQ(heap.pending()->at("4:3:7:1"), make_object({{"next", Value(Link{"4:3:7:0"})}}));
  const Value read = heap.read(b);
  const Reference& next = read.as_object().find("next")->as_reference();
  EXPECT_EQ(next.cell, "4:3:7:0");
  EXPECT_EQ(next.bar, 4);
  // A live handle carries no graph; handles frozen by finish do, and that is how the two are told
  // apart.
  EXPECT_EQ(next.graph, nullptr);
  EXPECT_EQ(heap.read(Value()), Value());
  // A write replaces the whole value and may change its kind, here from a number to text.
  EXPECT_TRUE(heap.write(a, Value("two")));
  EXPECT_EQ(heap.read(a), Value("two"));
}

TEST(ReferenceHeap, Refusals) {
  ReferenceHeap heap("ctx");
  EXPECT_EQ(failure([&] { heap.allocate(Value(1), "1:1"); }), "Reference allocation outside ordered bar phase.");
  EXPECT_EQ(failure([&] { heap.finish({}, {}, true); }), "No active reference transaction.");
  heap.begin(0);
  // The refused begin leaves the transaction of bar 0 open, and the allocation below relies on
  // that.
  EXPECT_EQ(failure([&] { heap.begin(1); }), "Nested reference transaction.");
  const Value a = heap.allocate(Value(1), "1:1");
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  // The cases run in order against one shared heap, so anything a refused call left behind would
  // show in the size, value and ordinal checks after the loop. Bare links are refused as arguments
  // although cells store them: callers must pass handles.
  const Case cases[] = {
      {"read of a number", [&] { heap.read(Value(1)); }, "ref_read requires a reference cell."},
      {"clone of a link", [&] { heap.clone(Value(Link{cell_of(a)}), "1:1"); }, "ref_clone requires a reference cell."},
      {"write into a non-handle", [&] { heap.write(Value("x"), Value(1)); }, "Expected a reference cell."},
      {"write of another context",
       [&] { heap.write(Value(Reference{"other", 0, cell_of(a)}), Value(1)); }, CURRENT_CELL},
      {"store of a bare link", [&] { heap.allocate(Value(Link{cell_of(a)}), "1:1"); }, "Expected a reference cell."},
      {"host list", [&] { heap.allocate(Value(ValueList{Value(1)}), "1:1"); },
       "Reference cells require finite Oxle values, not host objects."},
      {"host map in an array", [&] { heap.allocate(make_array({Value(ValueMap{})}), "1:1"); },
       "Reference cells require finite Oxle values, not host objects."},
      {"NaN", [&] { heap.write(a, Value(std::nan(""))); },
       "Reference cells require finite Oxle values, not host objects."},
      {"text of 4097 characters", [&] { heap.allocate(Value(std::string(4097, 'x')), "1:1"); },
       "Reference text exceeds 4096 characters."},
      {"promote of another context", [&] { heap.promote(Value(Reference{"other", 0, cell_of(a)})); },
       "Retained reference root is not present in committed heap."},
      {"promote of an unknown cell", [&] { heap.promote(make_array({Value(Reference{"ctx", 0, "9:9:9:9"})})); },
       "Retained reference root is not present in committed heap."},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.run), c.message) << c.name;
  // None of them left a trace.
  EXPECT_EQ(heap.pending()->size(), 1U);
  EXPECT_EQ(heap.read(a), Value(1));
  // Only the first allocation used up a number; the refused ones did not move the counter.
  EXPECT_EQ(heap.ordinal(), 1);
}

TEST(ReferenceHeap, TextBoundCountsCharacters) {
  ReferenceHeap heap("ctx");
  heap.begin(0);
  std::string wide;
  for (int i = 0; i < 4096; ++i) wide += "\xc3\xa9";  // 4096 characters, 8192 bytes
  EXPECT_EQ(failure([&] { heap.allocate(Value(wide), "1:1"); }), "");
  EXPECT_EQ(failure([&] { heap.allocate(Value(std::string(4096, 'x')), "1:1"); }), "");
  // 4097 characters, one past the limit.
  EXPECT_EQ(failure([&] { heap.allocate(Value(wide + "x"), "1:1"); }), "Reference text exceeds 4096 characters.");
}

// `levels` arrays around a scalar.
Value reference_heap_nested(int levels) {
  Value value(1);
  // Each round adds one array, so the scalar ends up at depth `levels`.
  for (int i = 0; i < levels; ++i) value = make_array({value});
  return value;
}

TEST(ReferenceTraversal, DepthAndNodeBounds) {
  const references::Leaf keep = [](const Value& v) { return v; };
  // Depth 32 is the last one accepted. A leaf function that returns its argument must give back an
  // equal value.
  EXPECT_EQ(references::transform(reference_heap_nested(32), keep), reference_heap_nested(32));
  EXPECT_EQ(failure([&] { references::transform(reference_heap_nested(33), keep); }), "Reference value exceeds its depth/node bound.");
  // The array counts as a node too: 16383 items and the array make 16384, the most allowed. One
  // more item makes 16385.
  ValueList items(16383, Value(0));
  EXPECT_EQ(failure([&] { references::transform(make_array(items), keep); }), "");
  items.push_back(Value(0));
  EXPECT_EQ(failure([&] { references::transform(make_array(items), keep); }),
            "Reference value exceeds its depth/node bound.");
  // Rebuilt with the same kind and identity.
  const Value typed(OxleTypedObject({{"r", Value(Link{"c"})}}, "id", "Name"));
  const Value swapped = references::transform(typed, [](const Value&) { return Value(Link{"d"}); });
  EXPECT_EQ(swapped, Value(OxleTypedObject({{"r", Value(Link{"d"})}}, "id", "Name")));
  // Ids come in the order they are met, not sorted, and both links and handles are collected.
  EXPECT_EQ(references::links(make_array({Value(Link{"b"}), Value(Reference{"x", 0, "a"})})),
            (std::vector<std::string>{"b", "a"}));
}

TEST(ReferenceTraversal, ReachableRefusesBrokenGraphs) {
  using references::CellMap;
  const auto reach = [](const CellMap& nodes, std::vector<std::string> roots) {
    return failure([&] { references::reachable(nodes, roots); });
  };
  // "a" names "b" twice, which is sharing and not a cycle. Nothing leads from "a" to "c", so it
  // must be missing from the result.
  const CellMap good{{"a", make_array({Value(Link{"b"}), Value(Link{"b"})})}, {"b", Value(1)}, {"c", Value(2)}};
  EXPECT_EQ(references::reachable(good, std::vector<std::string>{"a"}), (std::set<std::string, std::less<>>{"a", "b"}));
  EXPECT_EQ(reach({{"a", Value(Link{"a"})}}, {"a"}), CYCLE);
  EXPECT_EQ(reach({{"a", Value(Link{"b"})}, {"b", Value(Link{"a"})}}, {"a"}), CYCLE);
  EXPECT_EQ(reach({{"a", Value(Link{"gone"})}}, {"a"}), "Dangling reference in graph.");
  // A chain of 34 cells reaches depth 33.
  CellMap chain;
  for (int i = 0; i < 34; ++i) chain.emplace("c" + std::to_string(i), Value(Link{"c" + std::to_string(i + 1)}));
  chain.emplace("c34", Value(0));
  // From c2 to c34 there are 33 cells; the root has depth 0, so the last has depth 32 and passes.
  // Starting at c1 puts it at depth 33.
  EXPECT_EQ(reach(chain, {"c2"}), "");
  EXPECT_EQ(reach(chain, {"c1"}), "Reference graph depth bound exceeded.");
}

// The limit of 256 covers cells kept from earlier bars as well as new ones, so a heap that retains
// 200 has room for 56 more.
TEST(ReferenceHeap, CellLimitCountsRetainedCells) {
  ReferenceHeap heap("ctx");
  heap.begin(0);
  ValueList handles;
  for (int i = 0; i < 200; ++i) handles.push_back(heap.allocate(Value(i), "1:1"));
  const Value keep = make_array(handles);
  // The first list is what gets frozen and returned, the second is what must survive into the next
  // bar, and true makes the bar final.
  heap.finish(ValueList{keep}, ValueList{keep}, true);
  ASSERT_EQ(heap.committed().size(), 200U);

  heap.begin(1);
  heap.promote(keep);
  for (int i = 0; i < 56; ++i) heap.allocate(Value(i), "2:2");
  ASSERT_EQ(heap.pending()->size(), 256U);
  const std::int64_t ordinal = heap.ordinal();
  EXPECT_EQ(failure([&] { heap.allocate(Value(0), "2:2"); }), "Reference heap exceeds 256 cells.");
  EXPECT_EQ(heap.pending()->size(), 256U);
  // A refused allocation changes neither the cells nor the running number.
  EXPECT_EQ(heap.ordinal(), ordinal);
  heap.abort();

  // A clone that runs into the limit half-way leaves no partial copies.
  heap.begin(3);
  const Value third = heap.promote(keep);
  for (int i = 0; i < 54; ++i) heap.allocate(Value(i), "4:4");
  // 200 retained cells, 54 new ones and this parent make 255, which leaves one free slot. Cloning
  // the parent needs two, one for the child and one for itself, so it fails after the first copy.
  const Value parent3 = heap.allocate(make_array({third.as_array().items()[0]}), "4:4");
  ASSERT_EQ(heap.pending()->size(), 255U);
  const references::CellMap before = *heap.pending();
  EXPECT_EQ(failure([&] { heap.clone(parent3, "5:5"); }), "Reference heap exceeds 256 cells.");
  EXPECT_EQ(*heap.pending(), before);
  // 54 allocations plus the parent; the number taken by the half-done clone is given back.
  EXPECT_EQ(heap.ordinal(), 55);
}

TEST(ReferenceHeap, WriteThatClosesACycleIsRefusedAndTheCellKept) {
  ReferenceHeap heap("ctx");
  heap.begin(0);
  const Value a = heap.allocate(Value("old"), "1:1");
  const Value b = heap.allocate(make_object({{"to", a}}), "1:2");
  // The shortest cycle is a cell that holds itself. The next line closes a longer one: b already
  // links to a, so a may not link to b.
  EXPECT_EQ(failure([&] { heap.write(a, make_array({a})); }), CYCLE);
  EXPECT_EQ(failure([&] { heap.write(a, make_object({{"back", b}})); }), CYCLE);
  EXPECT_EQ(heap.read(a), Value("old"));
  // Acyclic sharing is fine.
  const Value c = heap.allocate(Value(0), "1:3");
  EXPECT_TRUE(heap.write(a, make_array({c, c})));
}

TEST(ReferenceHeap, SnapshotsDoNotSeeLaterBars) {
  ReferenceHeap heap("ctx");
  heap.begin(0);
  const Value cell = heap.allocate(Value(1), "1:1");
  // The transaction is still open, so the handle has no graph to read from yet.
  EXPECT_EQ(failure([&] { references::read_snapshot(cell); }), "Reference snapshot is unavailable.");
  const ValueList bar0 = heap.finish(ValueList{cell}, ValueList{cell}, true);
  ASSERT_NE(bar0[0].as_reference().graph, nullptr);
  EXPECT_EQ(bar0[0].as_reference().graph->nodes.size(), 1U);

  heap.begin(1);
  // A handle of the previous bar, not promoted, is no current cell.
  EXPECT_EQ(failure([&] { heap.write(cell, Value(3)); }), CURRENT_CELL);
  EXPECT_EQ(failure([&] { heap.write(bar0[0], Value(3)); }), CURRENT_CELL);
  // Promoting turns a handle from an earlier bar into one of the open bar, which may be written.
  // The write changes the pending cell; the graph of bar 0 keeps its own copy of the value.
  const Value live = heap.promote(bar0[0]);
  EXPECT_EQ(live.as_reference().bar, 1);
  heap.write(live, Value(2));
  const ValueList bar1 = heap.finish(ValueList{live}, ValueList{live}, true);

  // A frozen handle is read from its graph, so it still gives 1 although the heap now holds 2.
  EXPECT_EQ(heap.read(bar0[0]), Value(1));
  EXPECT_EQ(references::read_snapshot(bar0[0]), Value(1));
  EXPECT_EQ(references::read_snapshot(bar1[0]), Value(2));
  const Reference& r = bar0[0].as_reference();
  // The graph is a real one, but the cell id is not in it.
  EXPECT_EQ(failure([&] { references::read_snapshot(Value(Reference{r.context, r.bar, "0:9:9:9", r.graph})); }),
            "Dangling reference snapshot.");
}

TEST(ReferenceHeap, CloneCopiesSharedCellsOnce) {
  ReferenceHeap heap("ctx");
  heap.begin(0);
  const Value child = heap.allocate(Value(7), "1:1");
  const Value parent = heap.allocate(make_array({child, child}), "1:2");
  const Value copy = heap.clone(parent, "5:5");
  // Two originals and two copies. Copying the child once for each use would give five cells and
  // break the sharing inside the copy.
  EXPECT_EQ(heap.pending()->size(), 4U);
  EXPECT_EQ(cell_of(copy), "0:5:5:3");  // the child's copy is allocated first
  EXPECT_EQ(heap.pending()->at("0:5:5:3"), make_array({Value(Link{"0:5:5:2"}), Value(Link{"0:5:5:2"})}));
  // Frozen handles clone from their graphs.
  const ValueList frozen = heap.finish(ValueList{parent}, {}, true);
  heap.begin(1);
  const Value fresh = heap.clone(frozen[0], "6:6");
  // The finish above retained nothing, so bar 1 starts empty and both cells here are the new
  // copies, made from the frozen graph.
  EXPECT_EQ(heap.pending()->size(), 2U);
  EXPECT_EQ(heap.read(heap.read(fresh).as_array().items()[1]), Value(7));
}

// Freezing and committing follow separate lists. The shown cell is frozen because a value holds
// it, yet it is not committed, because only kept is in the retained list.
TEST(ReferenceHeap, FinishFreezesAndCommitsOnlyWhatIsReachable) {
  ReferenceHeap heap("ctx");
  heap.begin(0);
  const Value kept = heap.allocate(Value(1), "1:1");
  const Value shown = heap.allocate(Value(2), "1:2");
  heap.allocate(Value(3), "1:3");  // nothing holds it
  const Value foreign(Reference{"other", 0, "x"});
  // Unlike a cell, the list given to finish may contain NaN and host lists.
  const ValueList values{kept, make_object({{"s", shown}, {"f", foreign}}), Value(std::nan("")),
                         Value(ValueList{kept})};
  const ValueList frozen = heap.finish(values, ValueList{kept}, true);
  ASSERT_EQ(frozen.size(), 4U);
  const auto& graph = frozen[0].as_reference().graph;
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->nodes.size(), 2U);
  EXPECT_EQ(graph->nodes[0].first, "0:1:1:0");
  EXPECT_EQ(graph->nodes[1].first, "0:1:2:1");
  // Compared as pointers: all handles of this heap frozen in one finish share a single graph
  // object.
  EXPECT_EQ(frozen[1].as_object().find("s")->as_reference().graph, graph);
  EXPECT_EQ(frozen[1].as_object().find("f")->as_reference().graph, nullptr);  // not this heap's
  // NaN is not equal to itself, so a plain comparison could not check it.
  EXPECT_TRUE(std::isnan(frozen[2].as_double()));
  EXPECT_EQ(heap.committed().size(), 1U);
  EXPECT_TRUE(heap.committed().contains("0:1:1:0"));
  EXPECT_EQ(heap.history_nodes(), 4);  // two cells of one node each, plus one per cell
  EXPECT_FALSE(heap.in_transaction());
}

TEST(ReferenceHeap, NonFinalFinishFreezesButCommitsNothing) {
  ReferenceHeap heap("ctx");
  heap.begin(0);
  const Value a = heap.allocate(Value(1), "1:1");
  const ValueList bar0 = heap.finish(ValueList{a}, ValueList{a}, true);
  const references::CellMap committed = heap.committed();

  heap.begin(1);
  const Value live = heap.promote(bar0[0]);
  heap.write(live, Value(9));
  const Value extra = heap.allocate(Value(5), "2:2");
  // With false the values are still frozen, so observers see the 9, but the committed cells stay
  // as bar 0 left them.
  const ValueList observed = heap.finish(ValueList{live, extra}, ValueList{live, extra}, false);
  EXPECT_EQ(references::read_snapshot(observed[0]), Value(9));
  EXPECT_EQ(heap.committed(), committed);
  heap.begin(1);
  // The same bar may be opened again. It starts from the committed cells, so the extra cell and
  // the 9 are gone.
  EXPECT_EQ(heap.pending()->size(), 1U);
  EXPECT_EQ(heap.read(heap.promote(bar0[0])), Value(1));
}

TEST(ReferenceHeap, FailuresRollBackToTheStateBeforeTheBar) {
  ReferenceHeap heap("ctx");
  heap.begin(0);
  const Value a = heap.allocate(Value(1), "1:1");
  const ValueList bar0 = heap.finish(ValueList{a}, ValueList{a}, true);
  const references::CellMap committed = heap.committed();
  const std::int64_t history = heap.history_nodes();

  // A failed finish (a retained handle that is no current cell) changes
  // nothing and leaves the transaction open for the caller to abort.
  heap.begin(1);
  const Value live = heap.promote(bar0[0]);
  heap.write(live, Value(2));
  heap.allocate(Value(3), "2:2");
  // The values to freeze are valid; the retained list is what fails, because it holds the frozen
  // handle of bar 0 instead of the promoted one.
  EXPECT_EQ(failure([&] { heap.finish(ValueList{live}, ValueList{bar0[0]}, true); }), CURRENT_CELL);
  EXPECT_TRUE(heap.in_transaction());
  // The count of history nodes must not grow for a finish that failed.
  EXPECT_EQ(heap.history_nodes(), history);
  heap.abort();
  EXPECT_FALSE(heap.in_transaction());
  EXPECT_EQ(heap.committed(), committed);
  heap.begin(1);
  EXPECT_EQ(*heap.pending(), committed);
  // The running number starts again at 0 with each begin, so running a bar again gives its cells
  // the same ids.
  EXPECT_EQ(heap.ordinal(), 0);
  EXPECT_EQ(heap.read(heap.promote(bar0[0])), Value(1));
}

TEST(ReferenceHeap, ReopenedBarNeverOverwritesARetainedCell) {
  ReferenceHeap heap("ctx");
  heap.begin(0);
  const Value a = heap.allocate(Value("kept"), "1:1");
  const ValueList frozen = heap.finish(ValueList{a}, ValueList{a}, true);
  heap.begin(0);
  // The number starts at 0 again and the site is the same, so the plain id would be "0:1:1:0",
  // which the retained cell already has. That number is skipped and the new cell gets 1.
  const Value b = heap.allocate(Value("new"), "1:1");
  EXPECT_EQ(cell_of(b), "0:1:1:1");
  EXPECT_EQ(heap.read(a), Value("kept"));
  // The frozen handle names the same context, bar and cell as the open
  // transaction, yet it is a snapshot: no write goes through it.
  EXPECT_EQ(failure([&] { heap.write(frozen[0], Value("changed")); }), CURRENT_CELL);
  EXPECT_EQ(heap.read(a), Value("kept"));
}

TEST(ReferenceBuiltins, Table) {
  const auto rows = references::builtins_table();
  ASSERT_EQ(rows.size(), 4U);
  const char* names[] = {"ref_cell", "ref_clone", "ref_read", "ref_write"};
  // ref_write needs two arguments; its third, "when", may be left out.
  const int required[] = {1, 1, 1, 2};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, names[i]);
    EXPECT_EQ(rows[i].required, required[i]);
  }
  ASSERT_EQ(rows[3].params.size(), 3U);
  EXPECT_EQ(rows[3].params[2], "when");
  // The lookup returns a pointer to the table's own row, not a copy. Names must match in case, and
  // an unknown name gives a null pointer.
  EXPECT_EQ(references::find_builtin("ref_read"), &rows[2]);
  EXPECT_EQ(references::find_builtin("REF_READ"), nullptr);
}

}  // namespace
}  // namespace vexlo::oxle
