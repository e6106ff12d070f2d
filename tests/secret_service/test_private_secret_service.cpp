// The entry of the Secret Service test programs, run again as a child of
// this test program.
#include "private_secret_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../foundation/child_process.h"
#include "../temp_folder.h"

namespace vexlo::testing {
namespace {

namespace fs = std::filesystem;

// The keyring daemon cuts $XDG_RUNTIME_DIR/keyring/control to sun_path's 107
// bytes and binds that: the home folder itself when its path is exactly that
// long (in use, so the daemon ends at once), or a stray socket beside the home
// in TMPDIR when the cut falls in the home's name. With its home placed either
// way, a run still serves the vault and leaves nothing in its TMPDIR.
TEST(PrivateSecretService, StartsAndServesUnderALongTemporaryFolder) {
  constexpr std::size_t CUT = 107;
  const fs::path program = fs::read_symlink("/proc/self/exe");
  // As the entry names the home it makes in TMPDIR.
  const std::size_t home_name = ("vexlo-" + program.filename().string() + "-home-XXXXXX").size();
  for (const std::size_t past : {std::size_t{0}, std::size_t{8}}) {
    SCOPED_TRACE("home path " + std::to_string(past) + " bytes past the cut");
    // Under /tmp: the run's TMPDIR may be too long to place the home so.
    const TempFolder scratch = short_temp_folder("vexlo-test");
    const std::size_t depth = CUT + past - home_name - 1 - scratch.string().size() - 1;
    const fs::path tmpdir = scratch / std::string(depth, 'd');
    fs::create_directories(tmpdir);
    // A run of its own, as from a plain start: off this run's private bus.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      if (!variable.starts_with(std::string(ON_PRIVATE_BUS) + "=") && !variable.starts_with("TMPDIR=")) {
        env.push_back(variable);
      }
    }
    env.push_back("TMPDIR=" + tmpdir.string());
    const auto run = foundation::testing::run_child(
        {program.string(), "--gtest_filter=VaultTest.RetainReadAndDeleteAgainstTheSecretService"}, env);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    for (const auto& left : fs::directory_iterator(tmpdir)) ADD_FAILURE() << "left behind: " << left.path();
  }
}

}  // namespace
}  // namespace vexlo::testing
