/*
 * Checks the behaviour texts of the builtins, the map from features to topics, and the identity
 * record computed from the packaged documentation reference. The first tests compare the behaviour
 * table with the signature, indicator, colour, text, composition, iteration and reference tables,
 * so a change in one of those that is not followed in the texts fails here. The identity tests
 * then read the reference file under the application root and compare it with entries regenerated
 * from the same tables. The DocumentationFile tests write small or oversized documents under a
 * temporary root and pass that root in, which leaves the packaged file out of play.
 */
#include "oxle/check/documentation.h"

#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "oxle/values/color.h"
#include "oxle/values/composition.h"
#include "oxle/builtins/indicators.h"
#include "oxle/builtins/iteration.h"
#include "oxle/values/label_text.h"
#include "oxle/values/reference_heap.h"
#include "oxle/builtins/signatures.h"
#include "../../temp_folder.h"

namespace vexlo::oxle {
namespace {

namespace fs = std::filesystem;

using Names = std::set<std::string, std::less<>>;

// Catches InvalidInputError alone, so a matching message also proves the error type. An exception
// of another type leaves this function and fails the calling test.
std::string documentation_message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvalidInputError& e) {
    return e.what();
  }
  return "<no error>";
}

// Looks a name up with find, so a missing builtin throws with its name instead of comparing
// against an empty record. The returned reference points into the table that behavior_table()
// hands out, so that table must outlive this call.
const BehaviorText& texts(std::string_view name) {
  const BehaviorTable& table = behavior_table();
  auto it = table.find(name);
  if (it == table.end()) throw std::logic_error("no behaviour texts for " + std::string(name));
  return it->second;
}

// The union of the signature names and the reference builtins. Being a set, it holds a name found
// in both tables once, and it iterates in sorted order.
Names builtin_names() {
  Names names;
  for (const auto& [name, row] : signature_table()) names.insert(name);
  for (const BuiltinRow& row : references::builtins_table()) names.emplace(row.name);
  return names;
}

TEST(Behavior, CoversExactlyTheSignaturesAndReferenceBuiltins) {
  const BehaviorTable& table = behavior_table();
  // The count is pinned as well as the names. Adding or removing a builtin means changing 159
  // here, and also in the identity tests, which expect the same number of functions and entries.
  EXPECT_EQ(table.size(), 159u);
  Names documented;
  for (const auto& [name, text] : table) documented.insert(name);
  // Set equality works in both directions: it fails for a builtin without texts and for texts
  // without a builtin.
  EXPECT_EQ(documented, builtin_names());
  for (const auto& [name, text] : table) {
    EXPECT_FALSE(text.warmup.empty() || text.missing.empty() || text.cost.empty()) << name;
  }
}

TEST(Behavior, ContractIsADeepCopy) {
  BehaviorTable copy = behavior_contract();
  EXPECT_EQ(copy, behavior_table());
  // Held as a string of its own, not as a reference, so the later comparison is with the text as
  // it was before the copy was edited.
  const std::string before = texts("sma").warmup;
  copy["sma"].warmup = "changed";
  // One edit changes an existing record and this one adds a new key, so both the records and the
  // key set of the shared table are shown to be independent of the copy.
  copy["extra_builtin"] = BehaviorText{"w", "m", "c"};
  EXPECT_EQ(texts("sma").warmup, before);
  EXPECT_EQ(behavior_table().count("extra_builtin"), 0u);
  // A second contract still equals the table, so the edits to the first copy did not reach
  // whatever later copies are made from.
  EXPECT_EQ(behavior_contract(), behavior_table());
}

TEST(Behavior, CoverageCheckNamesEveryDifferenceSorted) {
  Names documented;
  for (const auto& [name, text] : behavior_table()) documented.insert(name);
  Names builtins = builtin_names();
  EXPECT_EQ(documentation_message_of([&] { check_behavior_coverage(documented, builtins); }), "<no error>");

  // A builtin added to the signatures without behaviour texts.
  Names grown = builtins;
  // From here "xyz" is in the builtins but not in the documented names, so it is the whole
  // difference.
  grown.insert("xyz");
  EXPECT_EQ(documentation_message_of([&] { check_behavior_coverage(documented, grown); }),
            "Public behavior documentation coverage changed: ['xyz']");

  // Texts left behind for a removed builtin, together with a new one.
  Names stale = documented;
  // "abc" is documented only and "xyz" is a builtin only. The message puts both in one sorted list
  // and does not say which side each name came from.
  stale.insert("abc");
  EXPECT_EQ(documentation_message_of([&] { check_behavior_coverage(stale, grown); }),
            "Public behavior documentation coverage changed: ['abc', 'xyz']");

  // The builtins now lack "sma" and still have "xyz", while the documented names have "sma" and
  // lack "xyz". "abc" is absent from the message because this call passes the unchanged documented
  // set, not the stale one.
  grown.erase("sma");
  EXPECT_EQ(documentation_message_of([&] { check_behavior_coverage(documented, grown); }),
            "Public behavior documentation coverage changed: ['sma', 'xyz']");
}

TEST(Behavior, FamilyRefusesADuplicateName) {
  BehaviorTable table;
  // Two spaces separate the names, yet the table gets two records: a run of blanks yields no empty
  // name.
  family(table, "alpha  beta", "w", "m", "c");
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table["beta"], (BehaviorText{"w", "m", "c"}));
  EXPECT_EQ(documentation_message_of([&] { family(table, "gamma beta", "w2", "m2", "c2"); }),
            "Duplicate documentation behavior: beta");
  // The refused call brought "w2", "m2" and "c2", but the record from the first call stands: a
  // duplicate is reported before it can overwrite.
  EXPECT_EQ(table["beta"], (BehaviorText{"w", "m", "c"}));
  BehaviorTable fresh;
  // The table starts empty, so the clash is within one name list. The check has to see names added
  // earlier in the same call.
  EXPECT_EQ(documentation_message_of([&] { family(fresh, "same same", "w", "m", "c"); }),
            "Duplicate documentation behavior: same");
}

TEST(Behavior, AliasesHaveRecordsOfTheirOwnFamily) {
  EXPECT_EQ(texts("barindex"), texts("bar_index"));
  EXPECT_EQ(texts("barindex").warmup,
            "Available from the first supplied bar; resolution_ms requires an identifiable interval.");
  // Whole records are compared, so warmup, missing and cost must all agree with those of sma.
  for (const char* name : {"corr", "correlation", "stdev", "vwma"}) EXPECT_EQ(texts(name), texts("sma")) << name;
  EXPECT_EQ(texts("corr").cost,
            "O(n × period) window arithmetic in the current implementation; SMA retains ascending addition order.");
  EXPECT_EQ(texts("htf_open").missing,
            "Retains the legacy profile. These helpers are unavailable in causal V2; use htf(expression,\"1H\") "
            "with explicit confirmed-publication semantics.");
  EXPECT_EQ(texts("min").cost, "O(n × argument count).");
}

TEST(Behavior, KqRefinementsKeepTheFamilyCost) {
  const std::string family_missing =
      "Unavailable source/range history suppresses dependent values and flips; keep the checked compatibility "
      "recurrence.";
  const std::string family_cost = "O(n × stop_len) trend/range work, shared for identical KQ trend arguments.";
  const std::string trail_warmup =
      "Requires max(2, stop_len) finite true ranges for the EMA-seeded trail; fib levels also require an "
      "available retained extreme.";
  // The four names share a warmup text of their own but keep the family's missing and cost texts.
  // A refinement that rebuilt the record without carrying those two over would fail here.
  for (const char* name : {"kq_trail", "kq_fib1", "kq_fib2", "kq_fib3"}) {
    EXPECT_EQ(texts(name), (BehaviorText{trail_warmup, family_missing, family_cost})) << name;
  }
  EXPECT_EQ(texts("kq_bull_flip"), texts("kq_bear_flip"));
  // The flips differ from the trail names in the other direction: it is their missing text that is
  // replaced.
  EXPECT_EQ(texts("kq_bull_flip").missing, "Unavailable trail comparisons do not generate a flip.");
  EXPECT_EQ(texts("kq_dir").cost, family_cost);
  EXPECT_EQ(texts("kq_ex").cost, family_cost);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // these words. The rest of the text is left open.
  EXPECT_EQ(texts("kq_dir").warmup.rfind("Initializes +1 on the first bar", 0), 0u);

  const std::string score_cost = "O(n × heat_len × heat_levels) score work; O(n) cooldown selection, plus inputs.";
  EXPECT_EQ(texts("kq_score").cost, score_cost);
  EXPECT_EQ(texts("kq_signal").cost, score_cost);
  // kq_signal shares the score cost, but its missing text is its own.
  EXPECT_EQ(texts("kq_signal").missing,
            "Missing candidates convert to false and unavailable numeric scores do not satisfy the threshold.");
}

TEST(Behavior, FamilyTablesGiveTheirOwnTexts) {
  for (const IndicatorSpec& spec : INDICATORS) {
    // The spec's three texts are turned into strings to build a whole record, so the table must
    // repeat them word for word.
    EXPECT_EQ(texts(spec.name), (BehaviorText{std::string(spec.warmup), std::string(spec.missing),
                                              std::string(spec.cost)}))
        << spec.name;
  }
  for (const BuiltinRow& row : text_functions_table()) {
    // The text is a fixed sentence followed by the row's own doc, so editing a doc in the text
    // function table changes the documented behaviour too.
    EXPECT_EQ(texts(row.name).missing,
              "Missing arguments remain null; output is bounded to 256 characters. " + std::string(row.doc));
    EXPECT_EQ(texts(row.name).warmup, "No additional lookback; readiness follows the supplied value/text.");
  }
  for (const BuiltinRow& row : colors_table()) {
    EXPECT_EQ(texts(row.name).cost, "O(n) typed colour construction/mixing, plus argument costs.") << row.name;
  }
  const std::string collection_warmup =
      "No implicit history window; operates on the collection supplied at this invocation.";
  // Here the doc alone is the missing text, with no sentence in front, while the warmup is one
  // text shared by the whole table.
  for (const CompositionDef& def : composition_defs()) {
    EXPECT_EQ(texts(def.name).missing, def.doc) << def.name;
    EXPECT_EQ(texts(def.name).warmup, collection_warmup) << def.name;
  }
  for (const IterationDef& def : iteration_defs()) {
    EXPECT_EQ(texts(def.name).missing, def.doc) << def.name;
    // The cost is compared with the record of "array" instead of a literal, so the two may be
    // reworded together but not apart.
    EXPECT_EQ(texts(def.name).cost, texts("array").cost) << def.name;
  }
  for (const BuiltinRow& row : references::builtins_table()) {
    // All reference builtins share one record, so the warmup checked on ref_cell below holds for
    // each of them.
    EXPECT_EQ(texts(row.name), texts("ref_cell")) << row.name;
  }
  EXPECT_EQ(texts("ref_cell").warmup,
            "V2 references=\"bar-cells-1\" only; requires the explicitly initialized current or historical handle "
            "described by the function.");
}

TEST(FeatureTopics, MapsEveryCatalogueFeature) {
  const auto topics = feature_topics();
  ASSERT_EQ(topics.size(), 38u);
  std::set<std::string_view> features;
  // The set holds views of the names in the rows, so topics has to stay alive as long as the set
  // is used.
  for (const FeatureTopic& row : topics) features.insert(row.feature);
  // 38 rows giving 38 different names means that no feature is listed twice.
  EXPECT_EQ(features.size(), 38u);
  EXPECT_EQ(topics.front().feature, "immutable-collections");
  EXPECT_EQ(topics.back().feature, "exchange-order-submission");
  // Topics, unlike features, may repeat: signature-minimal-labels and independent-draw-colors both
  // lead to independent-drawing-colors.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"immutable-collections", "collections"},
      {"signature-minimal-labels", "independent-drawing-colors"},
      {"independent-draw-colors", "independent-drawing-colors"},
      {"scalar-append-replay", "source-costs-replay"},
      {"common-indicator-live-studies", "live-study-append"},
      {"research-robustness", "advanced-research"},
      {"agent-alert-controls", "alert-storage"},
      {"pine-runtime", "task-convert-pine"},
      {"exchange-order-submission", "execution-profiles"},
  };
  for (const auto& [feature, topic] : cases) EXPECT_EQ(feature_topic(feature), topic) << feature;
  // Lookup is by exact name: a change of letter case gives no topic instead of a near match, and
  // so does the empty name.
  EXPECT_EQ(feature_topic("Immutable-Collections"), std::nullopt);
  EXPECT_EQ(feature_topic(""), std::nullopt);
}

// The reference file the build generated under the build root.
TEST(DocumentationIdentity, ShippedReferenceMatchesTheTables) {
  const fs::path file = application_root() / DOCUMENTATION_REFERENCE_PATH;
  ASSERT_TRUE(fs::exists(file)) << file;
  const Json first = documentation_identity();
  const Json second = documentation_identity();
  EXPECT_EQ(first, second);
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  // The keys are compared as a list, so their order is part of the record as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "referenceSha256", "contentSha256", "functionCount"}));
  EXPECT_EQ(first["schemaVersion"], 1);
  EXPECT_EQ(first["functionCount"], 159);
  // This digest is over the bytes of the file, so even a change of white space alters it. The
  // content digest below is over parsed members.
  EXPECT_EQ(first["referenceSha256"], sha256_file_hex(file));

  // Regenerated from this build's tables, the functions are the same: the file
  // does not drift from the behaviour texts and signatures. Its content digest
  // covers the function entries, the guides and the topic aliases.
  const Json reference = documentation_reference();
  // The regenerated reference digests its entries alone, whereas the packaged digest also takes in
  // guides and topic aliases. The two values are therefore checked separately and not against each
  // other.
  EXPECT_EQ(reference["documentationSha256"], digest(reference["entries"]));
  EXPECT_EQ(reference["entries"].size(), 159u);
  std::ifstream in(file, std::ios::binary);
  const Json shipped = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(first["contentSha256"], digest(Json{{"entries", shipped["entries"]},
                                                {"guides", shipped["guides"]},
                                                {"topicAliases", shipped["topicAliases"]}}));
  // A fatal check, because the loop below uses one index for both arrays.
  ASSERT_EQ(shipped["entries"].size(), reference["entries"].size());
  for (std::size_t i = 0; i < reference["entries"].size(); ++i) {
    const Json& table = reference["entries"][i];
    const Json& entry = shipped["entries"][i];
    // The same name is stored as "id" in the packaged file and as "name" in the regenerated
    // entries.
    EXPECT_EQ(entry["id"], table["name"]);
    for (const char* key : {"params", "required", "warmup", "missing", "cost"}) EXPECT_EQ(entry[key], table[key]) << key;
  }
  // Passing the application root gives the same record as passing nothing.
  EXPECT_EQ(first, documentation_identity(application_root()));
}

TEST(DocumentationIdentity, ReferenceEntriesCarrySignatureAndTexts) {
  const Json reference = documentation_reference();
  const Json& entries = reference["entries"];
  std::string previous;
  for (const Json& entry : entries) {
    const std::string name = entry["name"];
    // Strictly less, starting from the empty string: this proves that the entries are sorted, that
    // none has an empty name and that no name occurs twice.
    EXPECT_LT(previous, name);
    previous = name;
  }
  // The return type is spelled out as a reference. Without it the lambda would return a copy of
  // the entry.
  auto entry_of = [&](std::string_view name) -> const Json& {
    for (const Json& entry : entries) {
      if (entry["name"] == name) return entry;
    }
    throw std::logic_error("no entry");
  };
  const Json& sma = entry_of("sma");
  EXPECT_EQ(sma["params"], Json::array({"source", "period"}));
  EXPECT_EQ(sma["required"], 2);
  EXPECT_EQ(sma["warmup"], texts("sma").warmup);
  const Json& ref_write = entry_of("ref_write");
  EXPECT_EQ(ref_write["params"].size(), references::find_builtin("ref_write")->params.size());
  EXPECT_EQ(ref_write["cost"], texts("ref_write").cost);
  // max lists a lone "*" in place of named parameters.
  EXPECT_EQ(entry_of("max")["params"], Json::array({"*"}));
}

// Gives each test a root folder of its own, in which the reference file exists only once write()
// has been called.
class DocumentationFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path();
    // An ofstream creates a file but not its parent folders, so they are made beforehand.
    fs::create_directories(root_ / "desktop" / "oxle");
  }
  void write(const std::string& bytes) {
    // Binary mode keeps the bytes as given, which the exact sizes and digests depend on. The
    // stream closes when the function returns, so the file is complete before it is read.
    std::ofstream out(root_ / DOCUMENTATION_REFERENCE_PATH, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // A valid reference document of exactly `size` bytes.
  static std::string document_of_size(std::size_t size) {
    // The head has 50 bytes and the tail 2, so a size of 4194304 takes 4194252 letters of padding.
    // The size must be at least 52, since the subtraction is unsigned and would wrap.
    const std::string head = R"({"documentationSha256":"abc","functions":3,"pad":")";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  }
  vexlo::testing::TempFolder folder_;
  fs::path root_;
};

TEST_F(DocumentationFile, SizeBoundIsInclusive) {
  std::string bytes = document_of_size(DOCUMENTATION_MAX_BYTES);
  ASSERT_EQ(bytes.size(), 4194304u);
  write(bytes);
  const Json identity = documentation_identity(root_);
  // The content digest is handed back as the document states it: "abc" is no digest of anything
  // here, yet it comes through unchanged.
  EXPECT_EQ(identity["contentSha256"], "abc");
  EXPECT_EQ(identity["functionCount"], 3);
  EXPECT_EQ(identity["referenceSha256"], sha256_hex(bytes));

  write(document_of_size(DOCUMENTATION_MAX_BYTES + 1));
  EXPECT_EQ(documentation_message_of([&] { documentation_identity(root_); }), "Packaged Oxle documentation exceeds its bound.");
  // Oversized text that is no JSON at all fails on the size, so nothing was parsed.
  write(std::string(DOCUMENTATION_MAX_BYTES + 1, '{'));
  EXPECT_EQ(documentation_message_of([&] { documentation_identity(root_); }), "Packaged Oxle documentation exceeds its bound.");
}

TEST_F(DocumentationFile, OneChangedByteChangesOnlyTheFileDigest) {
  std::string bytes = R"({"documentationSha256": "d1", "functions": 159, "note": "a"})";
  write(bytes);
  const Json first = documentation_identity(root_);
  EXPECT_EQ(first, documentation_identity(root_));
  // The text ends in a, a quote and a brace, so the third byte from the end is the value of
  // "note". The document stays valid JSON of the same length, and its two identity members are
  // untouched.
  bytes[bytes.size() - 3] = 'b';
  write(bytes);
  const Json second = documentation_identity(root_);
  EXPECT_NE(second["referenceSha256"], first["referenceSha256"]);
  EXPECT_EQ(second["contentSha256"], first["contentSha256"]);
  EXPECT_EQ(second["functionCount"], first["functionCount"]);
}

TEST_F(DocumentationFile, MissingFileBadJsonAndMissingMembersFail) {
  // SetUp made the folders but no file, so this is the missing-file case. It raises
  // RuntimeFailure, as do documents that lack a needed member; text that does not parse raises
  // InvalidInputError.
  EXPECT_THROW(documentation_identity(root_), RuntimeFailure);
  write("{not json");
  EXPECT_THROW(documentation_identity(root_), InvalidInputError);
  write(R"({"documentationSha256": "d1"})");
  EXPECT_THROW(documentation_identity(root_), RuntimeFailure);
  write(R"({"functions": 1})");
  EXPECT_THROW(documentation_identity(root_), RuntimeFailure);
  // Valid JSON, but an array has no named members, so it fails in the same way as an object that
  // lacks them.
  write(R"([1, 2])");
  EXPECT_THROW(documentation_identity(root_), RuntimeFailure);
}

}  // namespace
}  // namespace vexlo::oxle
