// The temporaries of result saves that were killed before their rename are
// removed by a later save, and only when no other save of the folder is in
// progress.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "runner_support.h"

namespace vexlo::runner {
namespace {

namespace fs = std::filesystem;
using testing::RunnerFixture;

std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".result-") && name.ends_with(".part")) names.push_back(name);
  }
  return names;
}

// Saves a large result and kills this process with KILL from inside the save's
// write: past a small file size limit the write raises SIGXFSZ, whose handler
// sends the KILL while the temporary is half written.
[[noreturn]] void save_until_killed(const Runner& r, const fs::path& folder) {
  Json big = Json::array();
  for (int i = 0; i < 40'000; ++i) big.push_back(0.1 + i);
  const Json payload{{"kind", "single"}, {"values", big}};
  struct sigaction kill_at_limit {};
  kill_at_limit.sa_handler = [](int) { ::raise(SIGKILL); };
  if (::sigaction(SIGXFSZ, &kill_at_limit, nullptr) != 0) std::_Exit(2);
  const rlimit limit{.rlim_cur = 64 * 1024, .rlim_max = 64 * 1024};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
  r.write_json_atomic(folder / "single_big.json", payload);
  std::_Exit(3);
}

// A save killed with KILL in the middle of its write leaves its temporary;
// the next save of the folder removes it.
TEST(RunnerResultTemporariesDeathTest, ASaveAfterAKilledSaveRemovesItsTemporary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a new process of this binary, started by this one:
  // both save into this process's folder.
  const vexlo::testing::DeathTestFolder shared;
  const fs::path folder = shared / "results";
  RunnerFixture f;
  const Runner r = f.make();
  EXPECT_EXIT(save_until_killed(r, folder), ::testing::KilledBySignal(SIGKILL), "");
  ASSERT_EQ(temporaries_in(folder).size(), 1u);
  r.write_json_atomic(folder / "single_small.json", Json{{"kind", "single"}});
  EXPECT_TRUE(temporaries_in(folder).empty());
  EXPECT_TRUE(fs::exists(folder / "single_small.json"));
}

// While another save holds the folder, a temporary may be its own and stays;
// names outside the pattern always stay.
TEST(RunnerResultTemporaries, ATemporaryStaysWhileAnotherSaveIsInProgress) {
  RunnerFixture f;
  const Runner r = f.make();
  const fs::path folder = r.results_dir();
  fs::create_directories(folder);
  const fs::path planted = folder / ".result-0123456789abcdef.part";
  const std::vector<fs::path> foreign = {folder / "notes.part", folder / ".result-kept.json", folder / ".part"};
  for (const fs::path& file : foreign) std::ofstream(file) << "keep";
  std::ofstream(planted) << "{\"partial\":";

  const int other_save = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other_save, 0);
  ASSERT_EQ(::flock(other_save, LOCK_SH), 0);
  r.write_json_atomic(folder / "single_a.json", Json{{"kind", "single"}});
  EXPECT_TRUE(fs::exists(planted));
  ::close(other_save);

  r.write_json_atomic(folder / "single_b.json", Json{{"kind", "single"}});
  EXPECT_FALSE(fs::exists(planted));
  for (const fs::path& file : foreign) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(folder / "single_a.json"));
  EXPECT_TRUE(fs::exists(folder / "single_b.json"));
}

}  // namespace
}  // namespace vexlo::runner
