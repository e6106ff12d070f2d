// The "alert" entry: a child whose engines lack the alert evaluation refuses
// plainly instead of computing anything.
#include <gtest/gtest.h>

#include "host_support.h"
#include "oxle/core/errors.h"
#include "test_entries.h"
#include "worker/entries.h"

using namespace vexlo;
using namespace vexlo::worker;
using namespace vexlo::worker::testing;

namespace {

TEST(AlertEntry, RefusesWithoutTheEvaluation) {
  HostRun run{.entry = std::string(ALERT_ENTRY), .body = {{"rows", Json::array()}}};
  try {
    run.go();
    FAIL() << "no refusal";
  } catch (const oxle::OxleError& e) {
    EXPECT_EQ(e.message(), "Alert evaluation is not available in this build.");
  }
  EXPECT_TRUE(standard_entries({}).contains(std::string(ALERT_ENTRY)));
}

}  // namespace
