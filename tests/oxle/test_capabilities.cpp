/*
 * Checks the capability catalogue from three sides: its size and layout, the version argument it
 * accepts, and the digest that identifies it. The tests build the catalogue for language versions
 * 1 and 2 and compare it with the signature table, the builtin definitions and the shorter
 * identity record. A fixed alert document is handed in through a callback, so repeated builds have
 * equal input and their digests can be compared. Adding or moving a builtin, feature or limit
 * means updating the counts here together.
 */
#include "oxle/capabilities.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/canonical.h"
#include "common/errors.h"
#include "oxle/builtins/signatures.h"
#include "oxle/engine_identity.h"

namespace vexlo::oxle {
namespace {

const Json ALERTS = Json{{"schemaVersion", 1}, {"profile", "test-alerts"}};
// The lambda needs no capture because ALERTS has static storage; it is read when the catalogue
// asks for it.
const AlertCapabilities alerts = [] { return ALERTS; };

// The builtins whose rows come from the version-2 families, read off the
// builtin table the evaluator dispatches on.
std::set<std::string> version_two_family_rows() {
  std::set<std::string> names;
// Each row of the included table expands to one if statement inside this function. The doc
// argument is turned into text for the comparison, so it need not name anything that is in scope
// here.
#define OXLE_BUILTIN(id, name, family, doc, required, ...)                                        \
  if (std::string_view(#doc) == "CompositionTable" || std::string_view(#doc) == "IterationTable" || \
      std::string_view(#doc) == "ColorTable")                                                      \
    names.insert(name);
#include "oxle/core/builtins.def"
#undef OXLE_BUILTIN
  return names;
}

TEST(CapabilityCatalog, CountsFollowTheBuiltinTables) {
  struct Case {
    int version;
    std::size_t functions;
    std::size_t features;
  };
  for (const Case c : {Case{2, 150, 38}, Case{1, 122, 9}}) {
    const Json contract = catalog_contract(c.version, alerts);
    EXPECT_EQ(contract["functions"].size(), c.functions) << c.version;
    EXPECT_EQ(contract["features"].size(), c.features) << c.version;
    EXPECT_EQ(contract["limits"].size(), 42u) << c.version;
  }
  // The counts tie together: version 1 has 122 functions, 5 of them its own, which leaves 117
  // shared; adding the 33 family rows gives 150 for version 2, and 150 plus 5 gives the 155
  // signatures.
  ASSERT_EQ(signature_table().size(), 155u);
  const std::set<std::string> family_rows = version_two_family_rows();
  EXPECT_EQ(family_rows.size(), 33u);
  const Json one = catalog_contract(1, alerts);
  const Json two = catalog_contract(2, alerts);
  for (const std::string& name : family_rows) {
    EXPECT_FALSE(one["functions"].contains(name)) << name;
    EXPECT_TRUE(two["functions"].contains(name)) << name;
  }
  std::set<std::string> only_one;
  for (const auto& [name, entry] : one["functions"].items()) {
    if (!two["functions"].contains(name)) only_one.insert(name);
  }
  EXPECT_EQ(only_one, (std::set<std::string>{"bars", "htf_close", "htf_high", "htf_low", "htf_open"}));
  // Version 1's features: the seven it has and the two excluded ones.
  for (const auto& [name, entry] : one["features"].items()) {
    // An excluded feature must list no versions at all, while an available one must list "1"
    // first.
    const bool excluded = entry["implementation"] == "excluded";
    EXPECT_TRUE(excluded ? entry["versions"].empty() : entry["versions"].front() == "1") << name;
  }
}

TEST(CapabilityCatalog, EntriesCarryTheirTables) {
  const Json contract = catalog_contract(2, alerts);
  // Member order is part of the contract, so the keys are collected by iteration and compared as a
  // list.
  const std::vector<std::string> order = {"schemaVersion",      "language", "languageVersion", "hostServices",
                                          "standardLibraries",  "functions", "referenceFunctions", "features",
                                          "limits", "externalEquivalence", "catalogSha256"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : contract.items()) keys.push_back(key);
  EXPECT_EQ(keys, order);
  EXPECT_EQ(contract["hostServices"]["alerts"], ALERTS);
  EXPECT_EQ(contract["functions"]["supertrend"]["outputs"], 2);
  EXPECT_FALSE(contract["functions"]["sma"].contains("outputs"));
  EXPECT_EQ(contract["functions"]["sma"]["documentationId"], "sma");
  EXPECT_EQ(contract["referenceFunctions"].size(), 4u);
  EXPECT_EQ(contract["referenceFunctions"].begin().key(), "ref_cell");
  EXPECT_EQ(contract["standardLibraries"].size(), 3u);
  EXPECT_EQ(contract["standardLibraries"]["oxle.stats@1.0.0"]["documentationId"], "standard-library");
  EXPECT_EQ(contract["features"]["pine-runtime"]["qualification"], "not-asserted-by-manifest");
  EXPECT_EQ(contract["limits"]["sourceBytes"], 200000);
  EXPECT_EQ(contract["limits"]["plots"], 32);
  EXPECT_EQ(contract["limits"].begin().key(), "sourceBytes");
  // The end iterator is stepped back once to reach the last limit, which pins both ends of the
  // order.
  EXPECT_EQ((--contract["limits"].end()).key(), "studyAppendTtlSeconds");

  // Version 1 works without an alert callback, and its version-2 sections stay present as empty
  // objects.
  const Json one = catalog_contract("1");
  for (const char* key : {"hostServices", "standardLibraries", "referenceFunctions"}) {
    EXPECT_TRUE(one[key].is_object() && one[key].empty()) << key;
  }
}

TEST(CapabilityCatalog, VersionForms) {
  EXPECT_EQ(catalog_contract(2, alerts), catalog_contract("2", alerts));
  // The number 2.0 is refused although it equals 2: only the integers and the exact texts "1" and
  // "2" pass.
  for (const Json& bad : {Json(3), Json("3"), Json("v2"), Json(2.0), Json(), Json(true)}) {
    try {
      catalog_contract(bad, alerts);
      ADD_FAILURE() << bad.dump();
    } catch (const InvalidInputError& e) {
      EXPECT_STREQ(e.what(), "Oxle capability version must be 1 or 2.");
    }
  }
  // A valid version 2 without an alert document is a different failure from a bad version.
  EXPECT_THROW(catalog_contract(2), UnavailableError);
}

TEST(CapabilityCatalog, DigestIsStableAndCoversEveryMember) {
  Json contract = catalog_contract(2, alerts);
  const std::string sha = contract["catalogSha256"];
  EXPECT_EQ(catalog_contract(2, alerts)["catalogSha256"], sha);
  // The digest cannot include itself, so it is removed before the rest is hashed again.
  contract.erase("catalogSha256");
  EXPECT_EQ(digest(contract), sha);
  // Only the alert document differs here, which shows that host data feeds the digest too.
  const Json changed = catalog_contract(2, [] { return Json{{"schemaVersion", 2}}; });
  EXPECT_NE(changed["catalogSha256"], sha);
  EXPECT_NE(catalog_contract(1)["catalogSha256"], sha);
}

TEST(CapabilityCatalog, IdentityCountsTheFunctions) {
  for (int version : {1, 2}) {
    const Json identity = capability_identity(version, alerts);
    const Json contract = catalog_contract(version, alerts);
    EXPECT_EQ(identity["functionCount"], contract["functions"].size());
    EXPECT_EQ(identity["catalogSha256"], contract["catalogSha256"]);
    EXPECT_EQ(identity["engineSha256"], engine_identity()["engineSha256"]);
    EXPECT_EQ(identity.size(), 7u);
  }
}

}  // namespace
}  // namespace vexlo::oxle
