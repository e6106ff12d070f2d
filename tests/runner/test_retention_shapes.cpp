// Retention deletes only result documents it can read as objects: a candidate
// whose JSON is a list, a text, a number or null is the user's to look at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "runner_support.h"

namespace vexlo::runner {
namespace {

namespace fs = std::filesystem;
using testing::RunnerFixture;
using ::testing::UnorderedElementsAre;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  return names;
}

// A result file holding `text`, `minutes` old.
void place_text(const Runner& r, const std::string& name, const std::string& text, int minutes) {
  fs::create_directories(r.results_dir());
  std::ofstream(r.results_dir() / name) << text;
  fs::last_write_time(r.results_dir() / name, fs::file_time_type::clock::now() - std::chrono::minutes(minutes + 10));
}

TEST(RunnerRetention, CandidatesThatAreNotObjectsStay) {
  RunnerFixture f;
  f.env["VEXLO_RESULT_RETENTION_FILES"] = "1";
  const Runner r = f.make();
  place_text(r, "single_newest.json", R"({"kind": "single"})", 1);
  place_text(r, "single_list.json", R"([{"kind": "single"}])", 2);
  place_text(r, "single_text.json", R"("manual")", 3);
  place_text(r, "single_number.json", "7", 4);
  place_text(r, "single_null.json", "null", 5);
  place_text(r, "single_old.json", R"({"kind": "single"})", 6);  // an ordinary candidate goes
  r.poxle_saved_results();
  EXPECT_THAT(names_in(r.results_dir()),
              UnorderedElementsAre("single_newest.json", "single_list.json", "single_text.json",
                                   "single_number.json", "single_null.json"));
}

}  // namespace
}  // namespace vexlo::runner
