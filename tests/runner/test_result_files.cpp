/*
 * Checks how result documents get to disk, into the state database's index and out again through
 * retention. Saving stamps the document, writes it atomically, records an index row and then thins
 * out older files of each kind, so the tests compare three places: the results folder, its
 * research subfolder and the index. Helpers place files with chosen ages, because retention ranks
 * files by modification time. Most tests end by listing the folder, which also exposes leftover
 * temporary files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "foundation/server/state_db.h"
#include "runner/runner.h"
#include "runner_support.h"

namespace vexlo::runner {
namespace {

namespace fs = std::filesystem;
using testing::RunnerFixture;
using ::testing::UnorderedElementsAreArray;

// Binary mode keeps the exact bytes for comparison. A file that cannot be opened reads as an empty
// string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Subfolders such as research are left out, and the names are sorted because directory iteration
// has no defined order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Json single_doc() { return Json{{"kind", "single"}, {"result", Json{{"exchange", "okx"}, {"symbol", "BTC-USDT"}}}}; }
Json sweep_doc() { return Json{{"kind", "sweep"}, {"results", Json::array()}}; }

std::set<std::string> indexed(const Runner& r) {
  std::set<std::string> files;
  for (const Json& row : r.state_db().list_results()) files.insert(row["file"].get<std::string>());
  return files;
}

// A result file of its own age: `minutes` before a fixed point.
void place(const Runner& r, const std::string& name, const Json& doc, int minutes) {
  // Writes the file and its index row directly, without save_result_output, so that no retention
  // runs while a test is still setting up its files.
  Json copy = doc;
  copy["file"] = name;
  r.write_json_atomic(r.results_dir() / name, copy);
  r.state_db().upsert_result_index_from_payload(name, copy, 0.0);
  // The extra ten minutes make every placed file clearly older than one saved during the test: an
  // argument of 1 gives an age of 11 minutes.
  const auto when = fs::file_time_type::clock::now() - std::chrono::minutes(minutes + 10);
  // Has to come after the write, which would otherwise reset the time to now.
  fs::last_write_time(r.results_dir() / name, when);
}

TEST(RunnerResultFiles, WriterMakesFoldersAndWritesOwnerOnlyAsciiJson) {
  RunnerFixture f;
  const Runner r = f.make();
  const fs::path target = r.results_dir() / "deep" / "er" / "x.json";
  // Covers the writer's format in one go: keys stay in the order given, 2.0 keeps its decimal, é
  // becomes one escape and the emoji, which lies beyond 16 bits, becomes a surrogate pair.
  const Json payload{{"z", 2.0}, {"a", "caf\xc3\xa9 \xf0\x9f\x98\x80"}, {"n", Json{1, nullptr, true}}};
  r.write_json_atomic(target, payload);
  EXPECT_EQ(read(target), R"({"z": 2.0, "a": "caf\u00e9 \ud83d\ude00", "n": [1, null, true]})");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A replaced file keeps no wider permissions than the new one.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  r.write_json_atomic(target, Json{{"b", 1}});
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // After two writes only the target is left, so neither write left a temporary file beside it.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"x.json"});
}

TEST(RunnerResultFiles, NonFinitePayloadLeavesTheTargetAndNoTemporary) {
  RunnerFixture f;
  const Runner r = f.make();
  const fs::path target = r.results_dir() / "single_a.json";
  r.write_json_atomic(target, Json{{"ok", 1}});
  const std::string before = read(target);
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The 65,536 characters come before the bad number, so a writer that puts out text as it goes
    // would have produced plenty before the refusal. The old content must survive all the same.
    EXPECT_THROW(r.write_json_atomic(target, Json{{"big", std::string(1 << 16, 'x')}, {"v", bad}}),
                 InvalidInputError);
    EXPECT_EQ(read(target), before);
    EXPECT_EQ(names_in(r.results_dir()), std::vector<std::string>{"single_a.json"});
  }
  EXPECT_TRUE(f.errors.empty());
}

TEST(RunnerResultFiles, ResultKinds) {
  // The kind is the part of the name before the first underscore, so a research file is still
  // "single". A name without an underscore is "other", and a leading underscore gives an empty
  // kind.
  EXPECT_EQ(result_kind("single_abc.json"), "single");
  EXPECT_EQ(result_kind("single_research_0f.json"), "single");
  EXPECT_EQ(result_kind("sweep_1.json"), "sweep");
  EXPECT_EQ(result_kind("report.json"), "other");
  EXPECT_EQ(result_kind("_x.json"), "");
  // A missing file has the time 0.0 and raises no error.
  EXPECT_EQ(safe_mtime("/nonexistent/vexlo/file.json"), 0.0);
}

TEST(RunnerResultFiles, SaveStampsWritesAndIndexesWithItsSize) {
  RunnerFixture f;
  const Runner r = f.make();
  // The document is passed by reference and changed by the save, so the file name shows up in the
  // caller's copy.
  Json doc = single_doc();
  doc["pad"] = "";
  EXPECT_EQ(r.save_result_output(doc, "single_size.json"), "single_size.json");
  EXPECT_EQ(doc["file"], "single_size.json");
  EXPECT_FALSE(doc.contains("retentionPolicy"));
  // Pad the document to exactly 131,072 bytes (0.125 MiB), a tie rounded to even.
  const auto size = static_cast<std::int64_t>(fs::file_size(r.results_dir() / "single_size.json"));
  // The first save measured the file with an empty pad. Each x adds one byte, so the difference to
  // 131,072 is the number needed.
  doc["pad"] = std::string(static_cast<std::size_t>(131072 - size), 'x');
  r.save_result_output(doc, "single_size.json");
  ASSERT_EQ(fs::file_size(r.results_dir() / "single_size.json"), 131072u);
  const std::vector<Json> rows = r.state_db().list_results();
  // Saving twice under one name replaces the index row and does not add a second.
  ASSERT_EQ(rows.size(), 1u);
  // Rounding halves upward would give 0.13 here.
  EXPECT_EQ(rows[0]["sizeMb"], 0.12);
  EXPECT_EQ(rows[0]["kind"], "single");
  EXPECT_EQ(parse_json(read(r.results_dir() / "single_size.json")), doc);
  // Only plain file names are accepted: a parent path, a subfolder, an empty name and ".." are
  // refused.
  for (const char* bad : {"../escape.json", "a/b.json", "", ".."}) {
    Json d = single_doc();
    EXPECT_THROW(r.save_result_output(d, bad), InvalidInputError) << bad;
  }
}

// Which files survive a save under each retention condition.
TEST(RunnerResultFiles, RetentionTable) {
  // An empty kept list means that nothing is deleted, not that nothing remains; the loop below
  // then expects all the placed files plus the new one.
  struct Case {
    const char* what;
    std::string desktop;  // the VEXLO_DESKTOP value, "" for unset
    bool preserve;
    std::vector<std::string> kept;
  };
  // Present before the save, oldest last: per kind the newest is first.
  const std::vector<std::string> all = {"single_new.json",  "single_old.json",    "single_research_ab.json",
                                        "sweep_old.json",   "report.json",        "report2.json",
                                        "single_manual.json", "single_snap.json", "single_broken.json"};
  // With a quota of 1, the new sweep displaces sweep_old, single_new displaces single_old and the
  // research file, and report displaces report2. The manual, snapshot and broken files stay
  // without using up the quota. Only the exact desktop value "1" switches deletion off.
  const std::vector<Case> cases = {
      {"quota 1", "", false,
       {"single_new.json", "sweep_new.json", "report.json", "single_manual.json", "single_snap.json",
        "single_broken.json"}},
      {"desktop", "1", false, {}},
      {"desktop marker other than 1", "true", false,
       {"single_new.json", "sweep_new.json", "report.json", "single_manual.json", "single_snap.json",
        "single_broken.json"}},
      {"preserve", "", true, {}},
  };
  for (const Case& c : cases) {
    RunnerFixture f;
    f.env["VEXLO_RESULT_RETENTION_FILES"] = "1";
    // Left untouched for the empty case, so that the fixture keeps its unset state.
    if (!c.desktop.empty()) f.desktop = c.desktop;
    const Runner r = f.make();
    place(r, "single_new.json", single_doc(), 1);
    place(r, "single_old.json", single_doc(), 5);
    place(r, "single_research_ab.json", single_doc(), 6);
    place(r, "sweep_old.json", sweep_doc(), 7);
    // The body says sweep but the name does not. If retention went by the body, the newer
    // sweep_new would push this file out; it survives because the kind comes from the name.
    place(r, "report.json", sweep_doc(), 2);
    place(r, "report2.json", sweep_doc(), 8);
    Json manual = single_doc();
    manual["retentionPolicy"] = "manual";
    place(r, "single_manual.json", manual, 9);
    Json snap = single_doc();
    snap["researchSnapshot"] = Json{{"file", "research/single_snap.json.gz"}};
    place(r, "single_snap.json", snap, 10);
    // Written by hand because it is not valid JSON, so it gets no index row. At 30 minutes it is
    // the oldest file, yet it is kept.
    std::ofstream(r.results_dir() / "single_broken.json") << "{not json";
    fs::last_write_time(r.results_dir() / "single_broken.json",
                        fs::file_time_type::clock::now() - std::chrono::minutes(30));
    fs::create_directories(r.results_dir() / "research");
    // One snapshot belongs to a result that the quota deletes, the other to a protected one, so
    // both outcomes are seen.
    for (const char* name : {"single_old.json", "single_snap.json"}) {
      std::ofstream(r.results_dir() / "research" / (std::string(name) + ".gz")) << "gz";
    }
    Json doc = sweep_doc();
    r.save_result_output(doc, "sweep_new.json", c.preserve);
    std::vector<std::string> expected = c.kept;
    if (expected.empty()) {
      expected = all;
      expected.push_back("sweep_new.json");
      EXPECT_EQ(doc["retentionPolicy"], "manual") << c.what;
    } else {
      EXPECT_FALSE(doc.contains("retentionPolicy")) << c.what;
    }
    EXPECT_THAT(names_in(r.results_dir()), UnorderedElementsAreArray(expected)) << c.what;
    // A deleted result takes its snapshot and index row; a protected one keeps its snapshot.
    std::set<std::string> rows = indexed(r);
    for (const std::string& name : expected) {
      if (name != "single_broken.json") {
        EXPECT_TRUE(rows.contains(name)) << c.what << " " << name;
      }
    }
    // Together with the loop above this rules out stale rows: the index holds the surviving files,
    // less the broken one that was not indexed.
    EXPECT_EQ(rows.size(), expected.size() - 1) << c.what;
    // A pruned case leaves 6 files out of 9 placed; otherwise 10 remain.
    const bool pruned = expected.size() < all.size();
    EXPECT_EQ(fs::exists(r.results_dir() / "research" / "single_old.json.gz"), !pruned) << c.what;
    EXPECT_TRUE(fs::exists(r.results_dir() / "research" / "single_snap.json.gz")) << c.what;
  }
}

// The file just saved survives its own retention run even when others of its
// kind look newer (a clock step back).
TEST(RunnerResultFiles, TheSavedFileIsNeverItsOwnRetentionsCandidate) {
  RunnerFixture f;
  f.env["VEXLO_RESULT_RETENTION_FILES"] = "1";
  const Runner r = f.make();
  place(r, "single_a.json", single_doc(), 1);
  // An hour in the future makes this file rank ahead of the one saved next, so a quota of 1 would
  // pick the new file for deletion.
  fs::last_write_time(r.results_dir() / "single_a.json", fs::file_time_type::clock::now() + std::chrono::hours(1));
  Json doc = single_doc();
  r.save_result_output(doc, "single_b.json");
  EXPECT_EQ(names_in(r.results_dir()), (std::vector<std::string>{"single_a.json", "single_b.json"}));
  // Run on its own, retention has no just-saved file to spare. The quota of 1 now keeps the
  // newer-looking single_a and removes single_b along with its index row.
  r.poxle_saved_results();
  EXPECT_EQ(names_in(r.results_dir()), (std::vector<std::string>{"single_a.json"}));
  EXPECT_EQ(indexed(r), std::set<std::string>{"single_a.json"});
}

TEST(RunnerResultFiles, RetentionOfAMissingFolderDoesNothing) {
  RunnerFixture f;
  const Runner r = f.make();
  // A new runner has no results folder yet; retention must cope with that and must not create it.
  EXPECT_NO_THROW(r.poxle_saved_results());
  EXPECT_FALSE(fs::exists(r.results_dir()));
}

}  // namespace
}  // namespace vexlo::runner
