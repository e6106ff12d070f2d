// The profiler keeps the functions of the program's own tree, wherever the
// checkout lies: a folder named like the root above the checkout, or in
// another project's path, does not make a file the program's source.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "worker/capture/function_profile.h"

namespace vexlo::worker {
namespace {

// The checkout as the compiler spells it, from this file's own name.
const std::string& checkout() {
  static const std::string root = [] {
    constexpr std::string_view self = __FILE__;
    constexpr std::string_view place = "tests/worker/test_function_profile_root.cpp";
    return std::string(self.substr(0, self.size() - place.size()));
  }();
  return root;
}

TEST(FunctionProfileRoot, OnlyFilesOfTheProgramsTreeAreItsSource) {
  static const std::string own = checkout() + "src/worker/profiled_here.cpp";
  static const std::string test = checkout() + "tests/worker/profiled_test.cpp";
  static const std::string above = checkout() + "../src/checkout/tests/worker/profiled_test.cpp";
  static const char* const elsewhere[] = {"/home/user/src/vexlo/tests/worker/test_function_profile.cpp",
                                          "/usr/include/src/vendor.h", "/opt/other/src/lib.cpp", above.c_str()};
  FunctionProfiler profiler;
  {
    const ActiveFunctionProfile active(profiler);
    { const ProfiledScope scope("own", own.c_str(), 10); }
    { const ProfiledScope scope("test", test.c_str(), 20); }
    for (const char* file : elsewhere) const ProfiledScope scope("elsewhere", file, 30);
  }
  const Json source = profiler.rows("src/");
  ASSERT_EQ(source.size(), 1u) << source.dump();
  EXPECT_EQ(source[0]["source"], "src/worker/profiled_here.cpp");
  EXPECT_EQ(source[0]["function"], "own");
  const Json tests = profiler.rows("tests/");
  ASSERT_EQ(tests.size(), 1u) << tests.dump();
  EXPECT_EQ(tests[0]["source"], "tests/worker/profiled_test.cpp");
}

}  // namespace
}  // namespace vexlo::worker
