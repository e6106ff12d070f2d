// The language reference tool on a test application root (the shipped skills,
// scripts and recipes beside a catalogue of the test's own), the shipped files
// through the real compiler, and the tool through the invocation gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "agent/errors.h"
#include "agent/execution.h"
#include "agent/jobs/backtest_worker.h"
#include "agent/reference/alert_skill.h"
#include "agent/reference/packaged.h"
#include "agent/reference/reference.h"
#include "agent/reference/style_skill.h"
#include "common/sha256.h"
#include "oxle/capabilities.h"
#include "oxle/check/documentation.h"
#include "oxle/compile_contract.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/parse_oxle.h"
#include "oxle/placeholder_services.h"
#include "research/alerts/definitions.h"
#include "service_fixture.h"
#include "walk_candles.h"
#include "worker/engine/oxle_engine.h"
#include "../temp_folder.h"

namespace vexlo::agent {
namespace {

namespace fs = std::filesystem;

// Paths are relative to the application root and are copied to the same places under the test
// root. Together with the catalogue that SetUp writes, they are the files a call needs: with a
// recipe, an example or the alert skill absent, every call ends in the damaged-package error
// instead of a reply.
const char* const SHIPPED[] = {
    "desktop/skills/vexlo-alerts/SKILL.md", "desktop/skills/vexlo-indicator-style/SKILL.md",
    "examples/agent/price_alert.oxle",      "examples/agent/supertrend_signals.oxle",
    "examples/agent/risk_pilot.oxle",       "examples/agent/style_trend.oxle",
    "examples/agent/style_channel.oxle",    "examples/agent/style_ribbon.oxle",
};

// Keys in extra are copied last, so they add to the three defaults or replace one of the same
// name.
Json entry(const std::string& id, const std::string& title, Json extra = Json::object()) {
  Json out{{"id", id}, {"title", title}, {"category", "Test"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

// Catalogue entries: a "zeta" family for the score order, twelve "page-" entries,
// a version-1-only entry, and ids that a catalogue guide and a fixed guide share.
Json catalogue() {
  // Entry order here is the order the empty-query test expects. Eight entries and the twelve pages
  // make twenty; each version hides one of them, so both list nineteen. The literals holding ß are
  // split because a hex escape takes every hex digit after it, and the following "e" would be read
  // as part of the character code.
  Json entries = Json::array({
      entry("zeta", "Exact id", {{"signature", "zeta(x)"}, {"body", Json::array({"Plain."})}}),
      entry("zeta-bands", "Bands"),
      entry("alpha", "Zeta guide to letters"),
      entry("beta", "Second", {{"body", Json::array({"Mentions ZETA only in its text."})}}),
      entry("omega", "Unrelated", {{"versions", Json::array({"2"})}}),
      entry("stra\xc3\x9f" "e", "Gro\xc3\x9f" "es Fenster", {{"body", Json::array({"caf\xc3\xa9"})}}),
      entry("first-only", "Old form", {{"versions", Json::array({"1"})}}),
      entry("oxle-capabilities", "A catalogue entry sharing a guide's id"),
  });
  // Two-digit padding makes the order by id agree with the page number. Unpadded, page-10 would
  // sort before page-2 and the paging test's expected pages would no longer hold.
  for (int i = 1; i <= 12; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    entries.push_back(entry("page-" + n, "Paged " + n));
  }
  // The digest only has to be well formed here: 64 characters pass, while the malformed-file test
  // expects "abc" to be refused. One guide reuses the id zeta so that the renaming to guide-zeta
  // can be seen.
  return Json{{"schemaVersion", 1},
              {"functions", 7},
              {"documentationSha256", std::string(64, 'a')},
              {"entries", entries},
              {"guides", Json::array({entry("zeta", "A guide under an entry's id"), entry("guide-one", "First")})},
              {"topicAliases", {{"average true range", "zeta"}}}};
}

// Gives each test its own root folder, so a test may damage or rewrite packaged files without
// touching the shipped ones. Calls read the files afresh from that root, except the style skill,
// which is loaded once in SetUp and handed to every call from memory.
class ReferenceTest : public ::testing::Test {
 protected:
  // The style skill is loaded last because it is read from the test root, which must already hold
  // the copied files. Parent folders are made first, since copy_file does not create them.
  void SetUp() override {
    root_ = folder_.path();
    for (const char* file : SHIPPED) {
      fs::create_directories((root_ / file).parent_path());
      fs::copy_file(oxle::application_root() / file, root_ / file);
    }
    write(std::string(CATALOGUE_PATH), write_json(catalogue(), {.indent = 2}));
    style_ = load_style_skill(root_);
  }

  // Binary mode keeps the bytes exactly as given, which the digest comparisons depend on. The
  // temporary stream closes at the end of the statement, so the next read sees the whole text.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const std::string& relative) { return read_packaged(root_, relative); }

  // Calls the tool function directly, without a session or the gate, so arguments reach it as the
  // test wrote them. The sources point at the fixture's own style skill rather than at the one
  // kept for the whole process.
  Json call(Json arguments) {
    return oxle_reference(arguments, ReferenceSources{root_, &style_, research::alert_capabilities()});
  }
  // Keeps the reply's order, so a comparison with a list checks ranking as well as membership.
  static std::vector<std::string> ids(const Json& reply) {
    std::vector<std::string> out;
    for (const Json& e : reply["entries"]) out.push_back(e["id"]);
    return out;
  }

  vexlo::testing::TempFolder folder_;
  fs::path root_;
  StyleSkill style_;
};

// Listed in the order the tool appends them: four style entries, two alert entries, two examples.
// They appear for version 2 only; the version 1 test expects no match for any of them.
const std::vector<std::string> SKILLS_AND_EXAMPLES = {
    "indicator-style",  "visual-style-trend", "visual-style-channel",       "visual-style-ribbon",
    "alert-management", "alert-price-rule",   "example-supertrend-signals", "example-risk-pilot"};

TEST_F(ReferenceTest, EmptyQueryListsEveryEntryOfTheVersionInAssemblyOrder) {
  const Json reply = call({{"query", ""}, {"offset", 0}, {"limit", 10}, {"version", 2}});
  // The entry first-only is left out because it names version 1 alone, and the call asks for
  // version 2.
  std::vector<std::string> expected = {"zeta", "zeta-bands", "alpha", "beta", "omega", "stra\xc3\x9f" "e",
                                       "oxle-capabilities"};
  for (int i = 1; i <= 12; ++i) expected.push_back("page-" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  // Guides after the entries; those sharing an entry's id are renamed.
  for (const char* id : {"guide-zeta", "guide-one", "pine-port-compatibility", "guide-oxle-capabilities"})
    expected.push_back(id);
  // The full list comes to 31: nineteen catalogue entries, four guides and these eight.
  expected.insert(expected.end(), SKILLS_AND_EXAMPLES.begin(), SKILLS_AND_EXAMPLES.end());
  EXPECT_EQ(reply["total"], expected.size());
  EXPECT_EQ(reply["nextOffset"], 10);

  std::vector<std::string> all;
  // With 31 results the offsets are 0, 10, 20 and 30, and the last page holds a single entry.
  // These calls leave out query and version, so they also show that the defaults are an empty
  // query and version 2.
  for (std::int64_t offset = 0; offset < reply["total"].get<std::int64_t>(); offset += 10) {
    const Json page = call({{"offset", offset}, {"limit", 10}});
    for (const Json& e : page["entries"]) {
      all.push_back(e["id"]);
      // An empty query returns a short form of each entry. Bodies, code and manifests must not
      // appear in it; they come only with a real query.
      for (auto it = e.begin(); it != e.end(); ++it) {
        EXPECT_TRUE(it.key() == "id" || it.key() == "title" || it.key() == "category" || it.key() == "signature")
            << it.key();
      }
    }
  }
  EXPECT_EQ(all, expected);
  // The entry zeta also has a body in the catalogue. Comparing the whole object proves that the
  // body is dropped and the signature kept.
  EXPECT_EQ(call({{"limit", 1}})["entries"][0], Json({{"id", "zeta"}, {"title", "Exact id"}, {"category", "Test"},
                                                      {"signature", "zeta(x)"}}));
  // A renamed guide keeps its content; the entry keeps its own id.
  const Json renamed = call({{"query", "guide-oxle-capabilities"}, {"limit", 1}})["entries"][0];
  EXPECT_EQ(renamed["title"], "Oxle capabilities and qualification boundaries");
  // The manifest is built for the requested version with the alert capabilities passed in through
  // the sources.
  EXPECT_EQ(renamed["manifest"], oxle::catalog_contract(Json(2), research::alert_capabilities()));
  EXPECT_EQ(call({{"query", "oxle-capabilities"}, {"limit", 1}})["entries"][0]["title"],
            "A catalogue entry sharing a guide's id");
}

TEST_F(ReferenceTest, VersionOneDropsEntriesListedOnlyForVersionTwo) {
  // Offset 19 skips exactly the catalogue entries of version 1, so the page starts at the first
  // guide and holds the remaining three of 22.
  const Json reply = call({{"version", 1}, {"limit", 10}, {"offset", 19}});
  std::vector<std::string> tail = {"guide-zeta", "guide-one", "guide-oxle-capabilities"};
  // 19 catalogue entries of version 1 (omega is version 2 only, first-only joins).
  EXPECT_EQ(reply["total"], 22);
  // The guide pine-port-compatibility is absent from this tail, although version 2 lists it
  // between guide-one and the capabilities guide.
  EXPECT_EQ(ids(reply), tail);
  EXPECT_EQ(reply["version"], 1);
  EXPECT_EQ(reply["capabilityIdentity"], oxle::capability_identity(Json(1), research::alert_capabilities()));
  const Json guide = call({{"version", 1}, {"query", "guide-oxle-capabilities"}})["entries"][0];
  // For version 1 the manifest equals the contract built without alert capabilities, even though
  // the call supplies them.
  EXPECT_EQ(guide["manifest"], oxle::catalog_contract(Json(1)));
  for (const std::string& id : SKILLS_AND_EXAMPLES)
    EXPECT_EQ(call({{"version", 1}, {"query", id}})["total"], 0) << id;
  // The filter works both ways: an exact id finds nothing when the entry belongs to the other
  // version.
  EXPECT_EQ(call({{"version", 2}, {"query", "first-only"}})["total"], 0);
}

TEST_F(ReferenceTest, MatchesRankExactIdThenIdOrTitleThenTextByFoldedId) {
  // The query is trimmed and folded before matching. Here zeta is the exact id; alpha matches by
  // title, guide-zeta and zeta-bands by id, and those three share a rank ordered by id; beta comes
  // last because only its body has the word.
  const Json reply = call({{"query", "  ZeTa "}, {"limit", 10}});
  EXPECT_EQ(reply["query"], "  ZeTa ") << "the query is answered as received";
  EXPECT_EQ(ids(reply), (std::vector<std::string>{"zeta", "alpha", "guide-zeta", "zeta-bands", "beta"}));
  EXPECT_EQ(reply["entries"][0]["body"], Json::array({"Plain."})) << "matches are returned whole";
  // The alias replaces a whole folded query.
  EXPECT_EQ(ids(call({{"query", "Average TRUE range"}, {"limit", 1}})), std::vector<std::string>{"zeta"});
  // Full case folding: "ß" matches "SS" in the id, the title and the text.
  EXPECT_EQ(ids(call({{"query", "STRASSE"}})), std::vector<std::string>{"stra\xc3\x9f" "e"});
  // The title holds "Großes", which folds to "grosses" just as the upper-case query does. The id
  // has no such text, so this match must come from the title.
  EXPECT_EQ(call({{"query", "GROSSES"}})["entries"][0]["id"], "stra\xc3\x9f" "e");
  // The word stands only in a body. It is found when the body is searched as real characters with
  // É folded to é; text with JSON escapes in place of the letter would not match.
  EXPECT_EQ(call({{"query", "CAF\xc3\x89"}})["total"], 1) << "non-ASCII text is searched as written";
  EXPECT_EQ(call({{"query", "no-such-thing-anywhere"}})["total"], 0);
}

TEST_F(ReferenceTest, PagesFollowOffsetAndLimit) {
  // The next offset is a Json value so that one field can hold either a number or null, the mark
  // for no further page.
  struct Case {
    std::int64_t offset, limit;
    std::vector<std::string> ids;
    Json next;
  };
  // Twelve entries match. Offset 5 with limit 5 ends at 10, which is below 12, so 10 is the next
  // offset. Offset 0 with limit 12 ends exactly at 12, so there is none. An offset at or past the
  // end gives an empty page, not an error, and the total stays 12.
  const Case cases[] = {
      {10, 5, {"page-11", "page-12"}, nullptr},
      {5, 5, {"page-06", "page-07", "page-08", "page-09", "page-10"}, 10},
      {0, 12, {}, nullptr},
      {12, 5, {}, nullptr},
      {1000, 10, {}, nullptr},
  };
  for (const auto& c : cases) {
    const Json reply = call({{"query", "page-"}, {"offset", c.offset}, {"limit", c.limit}});
    EXPECT_EQ(reply["total"], 12);
    EXPECT_EQ(reply["offset"], c.offset);
    EXPECT_EQ(reply["nextOffset"], c.next) << c.offset;
    // The full-page case leaves its id list empty and checks the size alone; the other cases
    // compare ids.
    if (c.limit == 12) {
      EXPECT_EQ(reply["entries"].size(), 12u);
    } else {
      EXPECT_EQ(ids(reply), c.ids) << c.offset;
    }
  }
}

TEST_F(ReferenceTest, ReplyNamesItsSourcesAndIdentities) {
  // The query is an exact id, which ranks first, so with limit 1 the single entry is the alert
  // skill.
  const Json reply = call({{"query", "alert-management"}, {"limit", 1}});
  EXPECT_EQ(reply["language"], "Oxle");
  EXPECT_EQ(reply["version"], 2);
  EXPECT_EQ(reply["source"], "packaged editor reference and verified examples");
  EXPECT_EQ(reply["capabilityIdentity"], oxle::capability_identity(Json(2), research::alert_capabilities()));
  EXPECT_EQ(reply["documentation"], oxle::documentation_identity(root_));
  EXPECT_EQ(reply["guidance"], std::string(OXLE_AUTHORING_RULES));

  // The digest covers the skill file followed directly by the price script, with nothing between
  // them. A change to either file therefore changes the identity.
  const std::string alert_identity =
      sha256_hex(read(std::string(ALERT_SKILL_PATH)) + read("examples/agent/price_alert.oxle"));
  // The list holds the style skill at index 0 and the alert skill at index 1. Comparing the whole
  // object also fails on an added or missing key.
  EXPECT_EQ(reply["authoringSkills"][1],
            Json({{"id", "alert-management"}, {"name", "vexlo-alerts"}, {"sha256", alert_identity},
                  {"automaticFor", "create, inspect and modify local alerts"}}));
  const Json& skill = reply["entries"][0];
  // The entry carries the same digest as the skill list, so a reader of one can match it against
  // the other.
  EXPECT_EQ(skill["skillSha256"], alert_identity);
  EXPECT_EQ(skill["category"], "Authoring skills");
  const std::string body = skill["body"][0];
  EXPECT_TRUE(body.starts_with("# Local alerts")) << "the body starts after the front matter";
  // Code is returned byte for byte as packaged, with no trimming or changed line endings.
  EXPECT_EQ(call({{"query", "alert-price-rule"}})["entries"][0]["code"], read("examples/agent/price_alert.oxle"));
  EXPECT_EQ(call({{"query", "visual-style-channel"}})["entries"][0]["code"],
            read("examples/agent/style_channel.oxle"));

  // The style identity: the skill file, then each recipe's name and raw digest.
  Sha256 style;
  // Order matters in a running hash: the skill text first, then trend, channel and ribbon. Each
  // name goes in without its folder.
  style.update(read(std::string(STYLE_SKILL_PATH)));
  for (const char* name : {"style_trend.oxle", "style_channel.oxle", "style_ribbon.oxle"}) {
    const Sha256Digest d = sha256(read(std::string("examples/agent/") + name));
    style.update(name);
    // The digest is hashed as its raw bytes, not as hex text. The length is passed explicitly
    // because a digest may contain zero bytes, at which a C string would end early.
    style.update(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
  EXPECT_EQ(reply["authoringSkills"][0]["sha256"], style.finish_hex());
}

TEST_F(ReferenceTest, OneChangedRecipeByteChangesTheStyleAndReferenceIdentities) {
  const Json before = call({{"query", "indicator-style"}, {"limit", 1}});
  // Only the last byte changes and the length stays the same. Choosing a tab when the byte is
  // already a space guarantees a real difference in either case.
  std::string recipe = read("examples/agent/style_ribbon.oxle");
  recipe.back() = recipe.back() == ' ' ? '\t' : ' ';
  write("examples/agent/style_ribbon.oxle", recipe);
  // The style skill in memory was loaded before the write, so a changed identity here shows that
  // recipes are read again on each call.
  const Json after = call({{"query", "indicator-style"}, {"limit", 1}});
  EXPECT_NE(after["authoringSkills"][0]["sha256"], before["authoringSkills"][0]["sha256"]);
  EXPECT_NE(after["entries"][0]["skillSha256"], before["entries"][0]["skillSha256"]);
  // The entry and the skill list must agree after the change too, not only on the first call.
  EXPECT_EQ(after["entries"][0]["skillSha256"], after["authoringSkills"][0]["sha256"]);
  EXPECT_NE(after["referenceSha256"], before["referenceSha256"]);
  // A style recipe is no part of the alert skill or of the catalogue's identity, so both stay as
  // they were.
  EXPECT_EQ(after["authoringSkills"][1], before["authoringSkills"][1]);
  EXPECT_EQ(after["documentation"], before["documentation"]);

  // Every packaged input but the style skill file is read on each call.
  for (const char* file : {"examples/agent/supertrend_signals.oxle", "examples/agent/risk_pilot.oxle",
                           "examples/agent/price_alert.oxle", "desktop/oxle/docs-reference.generated.json"}) {
    // Taken anew for each file because the edits add up; each comparison then isolates the one
    // file just changed.
    const Json old = call({});
    // A trailing space leaves the catalogue valid JSON with the same content, so the reference
    // identity must follow the file's bytes and not its parsed value.
    write(file, read(file) + " ");
    EXPECT_NE(call({})["referenceSha256"], old["referenceSha256"]) << file;
  }
  // The skill file changes on disk while the call keeps using the loaded copy, so the identity
  // holds. A fresh load does see the new text.
  const Json old = call({});
  write(std::string(STYLE_SKILL_PATH), read(std::string(STYLE_SKILL_PATH)) + "\nmore\n");
  EXPECT_EQ(call({})["referenceSha256"], old["referenceSha256"]) << "the style skill is read once";
  EXPECT_NE(load_style_skill(root_).document, style_.document);
}

TEST_F(ReferenceTest, AMissingOrMalformedPackagedFileGivesTheFixedText) {
  // Each case damages one file. Empty text stands for removal, so this table cannot express a file
  // that exists but is empty.
  struct Case {
    const char* what;
    std::string file;
    std::string text;  // empty: the file is removed
  };
  const std::string catalogue_path(CATALOGUE_PATH);
  // Each broken catalogue starts from the valid one and gets a single defect, so a refusal can
  // only come from that defect.
  Json no_id = catalogue();
  no_id["entries"].push_back(Json{{"title", "no id"}, {"category", "x"}});
  // The builtin table's own form is no reference entry.
  Json raw_function = catalogue();
  raw_function["entries"].push_back(Json{{"name", "atr"}, {"params", Json::array({"period"})}, {"required", 1}});
  Json short_digest = catalogue();
  short_digest["documentationSha256"] = "abc";
  Json bad_alias = catalogue();
  // Alias targets must be strings; the number is refused even though no query here uses this
  // alias.
  bad_alias["topicAliases"]["x"] = 3;
  const Case cases[] = {
      {"no catalogue", catalogue_path, ""},
      {"catalogue not JSON", catalogue_path, "{"},
      {"catalogue a list", catalogue_path, "[]"},
      {"entry without an id", catalogue_path, write_json(no_id)},
      {"entry in the builtin table's form", catalogue_path, write_json(raw_function)},
      {"short content digest", catalogue_path, write_json(short_digest)},
      {"alias to a number", catalogue_path, write_json(bad_alias)},
      {"no recipe", "examples/agent/style_trend.oxle", ""},
      {"no example", "examples/agent/risk_pilot.oxle", ""},
      {"no price script", "examples/agent/price_alert.oxle", ""},
      {"example not UTF-8", "examples/agent/supertrend_signals.oxle", "script(name='\xff')\n"},
      {"alert skill without front matter", std::string(ALERT_SKILL_PATH), "# Local alerts\n"},
      {"alert skill front matter not closed", std::string(ALERT_SKILL_PATH), "---\nname: vexlo-alerts\n# body\n"},
      {"alert skill of another name", std::string(ALERT_SKILL_PATH), "---\nname: other\n---\nbody\n"},
      {"alert skill without body", std::string(ALERT_SKILL_PATH), "---\nname: vexlo-alerts\n---\n \n"},
  };
  // The file is put back after each case, so no case sees the damage of an earlier one.
  for (const auto& c : cases) {
    const std::string saved = fs::exists(root_ / c.file) ? read(c.file) : "";
    if (c.text.empty()) {
      fs::remove(root_ / c.file);
    } else {
      write(c.file, c.text);
    }
    try {
      // An empty argument object is enough: the files are checked on every call, whatever is asked
      // for.
      call({});
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const ActionError& e) {
      // The exact text matters: every kind of damage gives the same message, without naming the
      // file or the cause.
      EXPECT_STREQ(e.what(), PACKAGE_DAMAGED) << c.what;
    }
    write(c.file, saved);
  }
  // Proves that the loop restored every file; otherwise the size check below could pass because of
  // leftover damage.
  EXPECT_NO_THROW(call({}));
  // An oversized script is refused before it is used.
  write("examples/agent/risk_pilot.oxle", std::string(PACKAGED_TEXT_MAX_BYTES + 1, 'x'));
  // The script is one byte over the limit and plain ASCII, so only its size can be the reason for
  // refusal.
  EXPECT_THROW(call({}), ActionError);

  fs::remove(root_ / STYLE_SKILL_PATH);
  // Calls never reopen the style skill file, so its absence has to be tested through the loader.
  EXPECT_THROW(load_style_skill(root_), ActionError);
  // Windows line ends are accepted in the front matter, and white space around the body is
  // trimmed, so " body " with blank lines about it becomes "body".
  EXPECT_EQ(skill_body("---\r\nname: vexlo-alerts\r\n---\r\n\r\n body \r\n", "vexlo-alerts"), "body");
}

TEST(PackagedReference, TheBuildsCatalogueListsEveryFunctionWithItsSignature) {
  // Without sources the tool reads the application's own packaged files, so this test checks the
  // shipped catalogue and not the test one.
  const Json reply = oxle_reference(Json{{"query", "atr"}, {"limit", 10}});
  // Other entries may mention atr as well; the exact id ranks first, which makes index 0
  // dependable.
  const Json& first = reply["entries"][0];
  EXPECT_EQ(first["id"], "atr");
  EXPECT_EQ(first["signature"], "atr(period)");
  EXPECT_EQ(first["category"], "Functions");
  EXPECT_TRUE(first.contains("warmup"));
  // Square brackets mark parameters that may be left out: alma needs source and period, while
  // offset and sigma are optional.
  EXPECT_EQ(oxle_reference(Json{{"query", "alma"}})["entries"][0]["signature"],
            "alma(source, period, [offset], [sigma])");
  const Json identity = oxle::documentation_identity();
  const Json listing = oxle_reference(Json{{"limit", 1}});
  EXPECT_EQ(listing["documentation"], identity);
  // The catalogue's entries and guides of version 2, the two fixed guides,
  // four style and two alert entries, two examples.
  const Json catalogue = parse_json(read_packaged(oxle::application_root(), CATALOGUE_PATH, 1u << 23));
  // The function count comes from the documentation identity, so the two sources must agree on how
  // many functions there are.
  EXPECT_EQ(catalogue["entries"].size(), identity["functionCount"].get<std::size_t>());
  std::int64_t listed = 0;
  for (const char* part : {"entries", "guides"}) {
    for (const Json& e : catalogue[part]) {
      // An entry without a versions list belongs to every version. The condition is a bool, so it
      // adds one for a listed entry and zero for a skipped one.
      listed += !e.contains("versions") || std::find(e["versions"].begin(), e["versions"].end(), "2") != e["versions"].end();
    }
  }
  EXPECT_LT(listed, static_cast<std::int64_t>(catalogue["entries"].size() + catalogue["guides"].size()))
      << "the version-1 helpers are not listed for version 2";
  // The total is worked out from the catalogue, so new functions need no change here, while a new
  // fixed guide, skill entry or example does.
  EXPECT_EQ(listing["total"], listed + 2 + 4 + 2 + 2);
}

TEST(PackagedReference, PromptTextComposesContextsRulesAndTheExample) {
  const StyleSkill& style = style_skill();
  const std::string& prompt = oxle_reference_prompt();
  // The prompt handed out must equal one composed afresh from the same style skill, so it cannot
  // drift from that skill.
  EXPECT_EQ(prompt, compose_oxle_reference(style));
  // Order is part of the check: the alert context, the style context, then the authoring rules,
  // each of the last two followed by a line break.
  EXPECT_TRUE(prompt.starts_with(std::string(ALERT_AUTHORING_CONTEXT) + style.authoring_context + "\n" +
                                 std::string(OXLE_AUTHORING_RULES) + "\n"));
  // The closing fence follows the example directly, so the example has to end with its own line
  // break for the block to close properly.
  EXPECT_TRUE(prompt.ends_with("```oxle\n" + std::string(EMA_EXAMPLE) + "```\n"));
  EXPECT_NE(prompt.find("Vexlo uses its own Oxle language, not Pine Script."), std::string::npos);
  // The style context carries the whole skill body at its end, so the prompt holds the full
  // guidance and not a summary.
  EXPECT_TRUE(style.authoring_context.ends_with("\n" + style.body + "\n"));
  EXPECT_TRUE(style.body.starts_with("# Indicator visual design"));
}

oxle::ValueList walk(std::size_t n) { return testing::walk_candles(n, 11); }

// Adds up the events of all bars. A result with no events gives 0, which the strategy check below
// rejects.
std::size_t orders(const oxle::OxleEvalResult& result) {
  std::size_t count = 0;
  for (const auto bar : result.events_by_index) count += bar.size();
  return count;
}

TEST(PackagedReference, EveryShippedScriptCompilesAndEvaluatesAsItsKind) {
  // Each test here that evaluates scripts calls this first, so any of them can run alone or in any
  // order.
  oxle::install_placeholder_services();
  struct Case {
    std::string name;
    std::string code;
    const char* kind;
  };
  std::vector<Case> cases = {{"EMA_EXAMPLE", std::string(EMA_EXAMPLE), "strategy"}};
  auto shipped = [](const char* file) {
    return read_packaged(oxle::application_root(), std::string("examples/agent/") + file);
  };
  for (const char* file : {"supertrend_signals.oxle", "risk_pilot.oxle"})
    cases.push_back({file, shipped(file), "strategy"});
  for (const char* file : {"price_alert.oxle", "style_trend.oxle", "style_channel.oxle", "style_ribbon.oxle"})
    cases.push_back({file, shipped(file), "indicator"});
  // All scripts share one candle series, built once outside the loop.
  const oxle::ValueList candles = walk(800);
  for (const auto& c : cases) {
    // Catching inside the loop reports a failing script by name and still checks the others.
    try {
      // Compiling and evaluating are separate checks: the first proves the version, the kind and
      // the absence of warnings, the second that the script really runs over the candles.
      const Json contract = oxle::compile_payload(
          Json{{"code", c.code}, {"libraries", Json::object()}, {"includeInspection", false}},
          {.alerts = research::alert_capabilities()});
      EXPECT_EQ(contract["version"], "2") << c.name;
      EXPECT_EQ(contract["kind"], c.kind) << c.name;
      EXPECT_EQ(contract["warnings"], Json::array()) << c.name;
      const oxle::OxleEvalResult result = oxle::evaluate_oxle(oxle::parse_oxle(c.code), candles);
      // The kind is a C string pointer; making it a string compares the text rather than the
      // addresses. Indicators are not expected to decide orders.
      if (std::string(c.kind) == "strategy") {
        EXPECT_GT(orders(result), 0u) << c.name << " decides no order";
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(PackagedReference, SupertrendExampleKeepsTheBuiltinsDirection) {
  oxle::install_placeholder_services();
  const oxle::ValueList candles = walk(800);
  const auto example = oxle::evaluate_oxle(
      oxle::parse_oxle(read_packaged(oxle::application_root(), "examples/agent/supertrend_signals.oxle")), candles);
  // The reference script calls supertrend directly and keeps its second result as d, the series
  // compared with the example's direction.
  const auto builtin = oxle::evaluate_oxle(
      oxle::parse_oxle("script(name='B', version=2)\nbar:\nt, d = supertrend(3.0, 10)\ndraw(type=line, series=t)\n"),
      candles);
  const auto* ours = oxle::find_series(example, "direction");
  const auto* theirs = oxle::find_series(builtin, "d");
  // Stops the test here when a series is not found, since both pointers are dereferenced below.
  ASSERT_TRUE(ours != nullptr && theirs != nullptr);
  std::size_t compared = 0;
  for (std::size_t i = 0; i < candles.size(); ++i) {
    double a = 0;
    double b = 0;
    // The result tells whether the bar has a value. Both series must be missing on the same bars,
    // so a different warm-up length fails as well.
    const bool have_a = ours->values.number_at(static_cast<std::int64_t>(i), a);
    const bool have_b = theirs->values.number_at(static_cast<std::int64_t>(i), b);
    EXPECT_EQ(have_a, have_b) << i;
    if (have_a && have_b) {
      // Compared without a tolerance: the example must give the very same direction on each bar.
      EXPECT_EQ(a, b) << i;
      ++compared;
    }
  }
  // Two series without any values would pass the loop with nothing compared. Requiring more than
  // 700 of the 800 bars rules that out.
  EXPECT_GT(compared, 700u);
}

// Exit reasons of the shipped strategy's trades in the agent backtest pipeline.
std::map<std::string, int> exit_reasons(const char* file, Json settings) {
  Json rows = Json::array();
  for (const auto& row : walk(800)) rows.push_back(oxle::value_to_json(row));
  // The caller's settings go in first and the fields below overwrite them. Only the percent
  // commission gives way to a value the caller has set.
  Json body = std::move(settings);
  body["source"] = {{"code", read_packaged(oxle::application_root(), std::string("examples/agent/") + file)}};
  body["candles"] = rows;
  // One hour in milliseconds.
  body["timeframeMs"] = 3600000;
  body["inputs"] = Json::object();
  body["initialCapital"] = 10000.0;
  body["slippagePct"] = 0.01;
  // Setting 0.0 counts as present, so the cash-fee case is not charged the default percentage on
  // top.
  if (!body.contains("commissionPct")) body["commissionPct"] = 0.05;
  const Json answer = agent_backtest_answer(body, worker::oxle_driver_engines());
  std::map<std::string, int> reasons;
  // A reason seen for the first time starts at zero, so reasons that never occur are absent from
  // the map rather than stored as 0.
  for (const Json& trade : answer["result"]["trades"]) ++reasons[trade["reason"].get<std::string>()];
  return reasons;
}

TEST(PackagedReference, ExampleExitsBehaveAsTheirNotesSay) {
  oxle::install_placeholder_services();
  // Percent exits come from the backtest settings; without them only flips exit.
  const auto percent = exit_reasons("supertrend_signals.oxle", {{"tpPct", 1}, {"slPct", 1}});
  // The count check comes first because at() throws for a missing key; an absent reason then reads
  // as 0 and fails as a plain comparison.
  EXPECT_GT(percent.count("tp") ? percent.at("tp") : 0, 0);
  EXPECT_GT(percent.count("sl") ? percent.at("sl") : 0, 0);
  const auto flips = exit_reasons("supertrend_signals.oxle", Json::object());
  // No percentage is set here, so neither exit may occur; the line after makes sure that trades
  // did close, by the script's own exits.
  EXPECT_EQ(flips.count("tp") + flips.count("sl"), 0u);
  EXPECT_GT(flips.count("exit") ? flips.at("exit") : 0, 0);
  // Risk Pilot's own protection, under a fixed cash fee per order.
  const auto pilot = exit_reasons("risk_pilot.oxle", {{"commissionCashPerOrder", 1.0}, {"commissionPct", 0.0}});
  // The settings hold only fees, so these stop and target exits must come from the script itself.
  EXPECT_GT(pilot.count("sl") ? pilot.at("sl") : 0, 0);
  EXPECT_GT(pilot.count("tp") ? pilot.at("tp") : 0, 0);
}

// A separate fixture name keeps this test apart from ReferenceTest, which has no service or
// session.
class ReferenceToolTest : public testing::ServiceTest {};

TEST_F(ReferenceToolTest, TheToolAnswersThroughTheGateWithTheModelsDefaults) {
  auto execution = std::make_shared<Execution>();
  // The old service goes first, since the new one opens the same folder and database.
  service.reset();
  service = std::make_unique<ActionService>(database_path().parent_path(), ServiceOptions{clock, execution, workflows});
  // The jobs object takes the service by reference, so it can be attached only once the service
  // exists.
  execution->attach(std::make_shared<AgentJobs>(*service));
  // Opened after the replacement, because the session has to belong to the new service.
  const Json opened = open();
  // Only the query is given; the checks below show the gate's call ending with version 2, offset 0
  // and at most five entries.
  const Json reply = service->invoke(sid(opened), cap(opened), "vexlo_v1_oxle_reference", Json{{"query", "prev"}});
  EXPECT_EQ(reply["version"], 2);
  EXPECT_EQ(reply["offset"], 0);
  EXPECT_LE(reply["entries"].size(), 5u);
  EXPECT_EQ(reply["entries"][0]["id"], "prev");
}

}  // namespace
}  // namespace vexlo::agent
