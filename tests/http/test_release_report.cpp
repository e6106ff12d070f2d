/*
 * Builds the release report from a temporary settings tree and compares its counts, messages and
 * status with what was put there. The fixture tests first place result files, job snapshots or a
 * job row, then call build_release_report, which reads the folders and the state database named by
 * the settings. Problems found in the scans end up as messages, and a message turns the status
 * from "ok" to "warning". The last two tests need no folders: they check the stated market matrix
 * and the symbol spelling of the venues.
 */
#include "http/release_report.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app_fixture.h"
#include "common/errors.h"
#include "foundation/server/state_db.h"

namespace vexlo::http {
namespace {

namespace fs = std::filesystem;
using testing::server_settings;
using testing::TempDir;

// Creates the parent folders first, because ofstream does not. The stream is a temporary, so the
// file is flushed and closed before the function returns and a scan that follows sees the whole
// text.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class ReleaseReportTest : public ::testing::Test {
 protected:
  // Must stay above settings, whose initializer reads dir.path(): members are built in declaration
  // order.
  TempDir dir;
  foundation::RuntimeSettings settings = server_settings(dir.path());
};

TEST_F(ReleaseReportTest, EmptyFoldersAndAFreshDatabaseAreClean) {
  const Json report = build_release_report(settings);
  EXPECT_EQ(report["status"], "ok");
  EXPECT_EQ(report["version"], "1.4.3");
  EXPECT_EQ(report["semverValid"], true);
  EXPECT_EQ(report["compatibleResultSchemas"], Json::array({"1"}));
  const Json& check = report["migrationCheck"];
  EXPECT_EQ(check["status"], "ok");
  EXPECT_EQ(check["messages"], Json::array());
  for (const char* kind : {"results", "jobs", "legacyJobs"}) {
    SCOPED_TRACE(kind);
    // The whole object is compared, so an extra or missing key in a scan fails here as well as a
    // wrong count.
    EXPECT_EQ(check[kind], (Json{{"compatible", 0}, {"incompatible", 0}, {"unreadable", 0}, {"examples", Json::array()}}));
  }
  EXPECT_EQ(report["image"]["recommendedTag"], "v1.4.3");
  EXPECT_EQ(report["image"]["rollbackTagHint"], "Keep the previous image tag available before promoting v1.4.3.");
  EXPECT_EQ(report["upgradeGuide"]["steps"].size(), 4u);
  EXPECT_EQ(report["upgradeGuide"]["rollback"].size(), 3u);
  EXPECT_TRUE(report["database"].is_object());
}

TEST_F(ReleaseReportTest, ResultScanCountsVersionsAndNamesTheFirstFiveProblemsInPathOrder) {
  // The number 1 and the text "1" in the next file both count as compatible, which makes the 2
  // expected below.
  write(settings.results_dir / "a_numeric.json", R"({"schemaVersion": 1})");
  write(settings.results_dir / "b_text.json", R"({"schemaVersion": "1"})");
  // Written from 7 down to 1, so the order of creation differs from the path order that the
  // examples must follow.
  for (int i = 7; i >= 1; --i) write(settings.results_dir / ("c_old_" + std::to_string(i) + ".json"), R"({"schemaVersion": "0"})");
  write(settings.results_dir / "d_missing.json", R"({"kind": "single"})");
  write(settings.results_dir / "e_broken.json", "{not json");
  write(settings.results_dir / "f_list.json", "[1]");
  write(settings.results_dir / "notes.txt", "ignored");
  write(settings.results_dir / "research" / "nested.json", R"({"schemaVersion": "0"})");  // subfolders are not scanned

  const Json report = build_release_report(settings);
  const Json& results = report["migrationCheck"]["results"];
  EXPECT_EQ(results["compatible"], 2);
  // Seven c_old files with version "0" plus d_missing.json, which has no version. The two
  // unreadable ones are the broken text and the list, which is valid JSON but not an object.
  EXPECT_EQ(results["incompatible"], 8);
  EXPECT_EQ(results["unreadable"], 2);
  ASSERT_EQ(results["examples"].size(), 5u);
  // The limit of five is used up by c_old_1 to c_old_5; the later problem files are still counted
  // but not named.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(results["examples"][i], (Json{{"file", "c_old_" + std::to_string(i + 1) + ".json"}, {"schemaVersion", "0"}}));
  EXPECT_EQ(report["status"], "warning");
  EXPECT_EQ(report["migrationCheck"]["messages"],
            Json::array({"Some saved result files need migration or cleanup before a future schema bump."}));
}

TEST_F(ReleaseReportTest, MissingAndUnreadableExamplesShareTheLimit) {
  write(settings.results_dir / "a.json", "{}");
  write(settings.results_dir / "b.json", "[]");
  const Json scan = scan_schema_files(settings.results_dir, "", {"1"});
  // An object without the field is "missing" and a document that is no object is "unreadable";
  // both kinds go into one list in path order.
  EXPECT_EQ(scan["examples"], (Json::array({Json{{"file", "a.json"}, {"schemaVersion", "missing"}},
                                            Json{{"file", "b.json"}, {"schemaVersion", "unreadable"}}})));
}

TEST_F(ReleaseReportTest, ACompatibleLegacySnapshotStillWarns) {
  write(settings.state_dir / "jobs" / "job_abc.json", R"({"schemaVersion": "1"})");
  write(settings.state_dir / "jobs" / "other.json", R"({"schemaVersion": "1"})");
  const Json report = build_release_report(settings);
  // Both files hold version "1", yet the count is 1: other.json lacks the job_ prefix and is
  // passed over.
  EXPECT_EQ(report["migrationCheck"]["legacyJobs"]["compatible"], 1);
  EXPECT_EQ(report["status"], "warning");
  EXPECT_EQ(report["migrationCheck"]["messages"],
            Json::array({"Legacy JSON job snapshots are still present under state/jobs and should be migrated or "
                         "cleaned up."}));
}

TEST_F(ReleaseReportTest, AnIncompatibleJobRowAndANonSemverVersionWarnInOrder) {
  // Two number parts are not semver, which needs three. The change must come before the report is
  // built from these settings.
  settings.app_version = "1.4";
  foundation::get_state_db(settings).upsert_job(
      Json{{"jobId", "job-old"}, {"kind", "sweep"}, {"status", "completed"}, {"schemaVersion", "0"}, {"createdAtMs", 1}, {"updatedAtMs", 1}});
  const Json report = build_release_report(settings);
  EXPECT_EQ(report["semverValid"], false);
  const Json& messages = report["migrationCheck"]["messages"];
  EXPECT_EQ(messages, Json::array({"App version '1.4' is not valid semver.",
                                   "Some persisted SQLite job rows are from an incompatible or unreadable state format."}));
  // A database row has no file name, so its job id stands in the "file" field.
  EXPECT_EQ(report["migrationCheck"]["jobs"]["examples"][0], (Json{{"file", "job-old"}, {"schemaVersion", "0"}}));
  EXPECT_EQ(report["image"]["recommendedTag"], "v1.4");
}

TEST_F(ReleaseReportTest, TheImageRepositoryIsReadAtEachCall) {
  ::setenv("VEXLO_IMAGE_REPOSITORY", "registry.test/node", 1);
  // Both reports are built in one process from the same settings, so a repository value kept from
  // the first call would fail the second check.
  EXPECT_EQ(build_release_report(settings)["image"]["repository"], "registry.test/node");
  ::unsetenv("VEXLO_IMAGE_REPOSITORY");
  EXPECT_EQ(build_release_report(settings)["image"]["repository"], std::string(IMAGE_REPOSITORY_DEFAULT));
}

TEST(ReleaseSupport, StatesTheMarketMatrix) {
  const Json scope = release_support();
  EXPECT_EQ(scope["marketMatrixCombinations"], 144);
  EXPECT_EQ(scope["targetExchanges"],
            Json::array({"blofin", "bybit", "bitget", "bitunix", "okx", "hyperliquid"}));
  EXPECT_EQ(scope["supportedExchanges"], scope["targetExchanges"]);
  EXPECT_EQ(scope["exchangeQualification"]["okx"], "pending-final-candidate-acceptance");
  EXPECT_EQ(scope["publicReleaseQualified"], false);
}

TEST(ReleaseSupport, TargetSymbolPerVenue) {
  EXPECT_EQ(target_symbol("hyperliquid", "BTC"), "BTC-USDC");
  EXPECT_EQ(target_symbol("okx", "ETH"), "ETH-USDT-SWAP");
  EXPECT_EQ(target_symbol("blofin", "SOL"), "SOL-USDT");
  EXPECT_EQ(target_symbol("bybit", "BTC"), "BTCUSDT");
  EXPECT_EQ(target_symbol("bitunix", "SOL"), "SOLUSDT");
  // A coin outside the target set and, below, a venue outside it are refused with the same
  // exception type.
  EXPECT_THROW(target_symbol("okx", "DOGE"), InvalidInputError);
  EXPECT_THROW(target_symbol("kraken", "BTC"), InvalidInputError);
}

}  // namespace
}  // namespace vexlo::http
