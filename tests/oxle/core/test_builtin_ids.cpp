#include "oxle/core/builtin_ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "oxle/builtins/signatures.h"
#include "oxle/core/run_profile.h"
#include "oxle/values/reference_heap.h"

namespace vexlo::oxle {
namespace {

// The id table stays in step with the tables a script's calls are checked
// against: every builtin has an id, every id a builtin, and names round-trip.
TEST(BuiltinIds, CoverTheSignatureAndReferenceTablesExactly) {
  std::set<BuiltinId> seen;
  for (const auto& [name, row] : signature_table()) {
    const std::optional<BuiltinId> id = find_builtin_id(name);
    ASSERT_TRUE(id.has_value()) << name;
    seen.insert(*id);
    if (name != "barindex") {
      EXPECT_EQ(builtin_name(*id), name);
    }
  }
  for (const BuiltinRow& row : references::builtins_table()) {
    const std::optional<BuiltinId> id = find_builtin_id(row.name);
    ASSERT_TRUE(id.has_value()) << row.name;
    EXPECT_EQ(builtin_name(*id), row.name);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), BUILTIN_COUNT);
  for (std::size_t i = 0; i < BUILTIN_COUNT; ++i) {
    const auto id = static_cast<BuiltinId>(i);
    EXPECT_EQ(find_builtin_id(builtin_name(id)), id) << builtin_name(id);
  }
}

TEST(BuiltinIds, AliasesAndNonBuiltins) {
  EXPECT_EQ(find_builtin_id("barindex"), BuiltinId::BarIndex);
  EXPECT_EQ(find_builtin_id("bar_index"), BuiltinId::BarIndex);
  for (const char* name : {"", "SMA", "sma ", "smaa", "ab", "zz", "my_calc"}) {
    EXPECT_FALSE(find_builtin_id(name).has_value()) << name;
  }
}

// The profile texts parse once into their ids; the text itself is kept.
TEST(RunProfile, TextsParseToTheirIds) {
  EXPECT_EQ(parse_semantics("legacy-1"), Semantics::Legacy);
  EXPECT_EQ(parse_semantics("causal-1"), Semantics::Causal);
  for (const char* other : {"", "causal", "Causal-1", "causal-1 ", "other-1"}) {
    EXPECT_EQ(parse_semantics(other), Semantics::Other) << other;
  }
  EXPECT_EQ(parse_script_version("1"), ScriptVersion::V1);
  EXPECT_EQ(parse_script_version("2"), ScriptVersion::V2);
  for (const char* other : {"", "2.0", "3", " 1"}) EXPECT_EQ(parse_script_version(other), ScriptVersion::Other) << other;

  SemanticsText semantics("causal-1");
  EXPECT_TRUE(semantics == Semantics::Causal);
  EXPECT_EQ(semantics.text(), "causal-1");
  semantics = "other-1";  // set again: parsed again
  EXPECT_TRUE(semantics == Semantics::Other);
  EXPECT_TRUE(semantics == std::string_view("other-1"));
}

}  // namespace
}  // namespace vexlo::oxle
