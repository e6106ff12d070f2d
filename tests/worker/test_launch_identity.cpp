// The engine identity a worker child takes from the parent that launched it,
// through the real worker executable and this test binary as children.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "host_support.h"
#include "oxle/check/semantics.h"
#include "oxle/core/errors.h"
#include "oxle/engine_identity.h"
#include "study_support.h"
#include "worker/engine/compile_worker.h"

using namespace vexlo;
using namespace vexlo::worker;
using namespace vexlo::worker::testing;

namespace {

const std::string INDICATOR = "script(name='Plain', version=1)\nbar:\ns = sma(close, 3)\ndraw(type=line, series=s)\n";
const std::string V2_INDICATOR = "script(name='Two', version=2)\nbar:\ns = sma(close, 3)\ndraw(type=line, series=s)\n";
const char* const INCOHERENT = "The engine identity record does not hold together.";

// An identity no build computes, so that a child reporting it can only have
// taken it from its parent. `packaged` adds the native modules' members.
Json foreign_identity(bool packaged = false) {
  const Json files = {{"marker.sources", sha256_hex("marker")}};
  Json identity = {{"compiler", std::string(oxle::COMPILER_REVISION)}, {"engineSha256", digest(files)},
                   {"files", files}};
  if (packaged) {
    const Json binaries = {{"oxle.so", sha256_hex("oxle")}, {"backtest.so", sha256_hex("backtest")}};
    identity["nativeBinarySha256"] = digest(binaries);
    identity["nativeBinaries"] = binaries;
  }
  return identity;
}

class LaunchIdentity : public ::testing::Test {
 protected:
  void TearDown() override { configure_worker_host(quick_settings(self_executable())); }

  static void launch_with(const std::string& executable, std::function<Json()> identity) {
    HostSettings s = quick_settings(executable);
    s.engine_identity = std::move(identity);
    configure_worker_host(s);
  }

  static Json compile(const std::string& code) {
    HostRun run{.entry = std::string(COMPILE_ENTRY),
                .body = {{"code", code}, {"libraries", Json::object()}, {"includeInspection", false}}};
    return run.go();
  }

  static Json study() {
    HostRun run{.entry = "study",
                .body = {{"code", INDICATOR}, {"candles", candles(20)}, {"timeframeMs", MINUTE}},
                .output_limit = std::int64_t{16} << 20};
    return run.go();
  }
};

TEST_F(LaunchIdentity, ChildrenReportTheirParentsIdentity) {
  for (const bool packaged : {false, true}) {
    const Json parent = foreign_identity(packaged);
    for (const std::string& executable : {std::string(VEXLO_WORKER_EXECUTABLE), self_executable()}) {
      SCOPED_TRACE(executable + (packaged ? " packaged" : " development"));
      launch_with(executable, [&parent] { return parent; });
      EXPECT_EQ(compile(INDICATOR)["compilerIdentity"], parent);
    }
    // A study's execution identity is headed by the same record (the test
    // binary's child evaluates studies with a stand-in that stamps none).
    launch_with(VEXLO_WORKER_EXECUTABLE, [&parent] { return parent; });
    const Json identity = study()["executionIdentity"];
    EXPECT_EQ(identity["engineSha256"], parent["engineSha256"]);
    EXPECT_EQ(identity["files"], parent["files"]);
    EXPECT_EQ(identity.contains("nativeBinaries"), packaged);
  }
  // The capability identity of a version-2 compile stands on the same record
  // (only this test binary's child has the alert document it needs).
  launch_with(self_executable(), [] { return foreign_identity(); });
  EXPECT_EQ(compile(V2_INDICATOR)["capabilities"]["manifest"]["engineSha256"], foreign_identity()["engineSha256"]);
}

TEST_F(LaunchIdentity, WithoutTheRecordAChildComputesTheSameIdentity) {
  const Json own = oxle::engine_identity();
  for (const std::string& executable : {std::string(VEXLO_WORKER_EXECUTABLE), self_executable()}) {
    SCOPED_TRACE(executable);
    launch_with(executable, [] { return Json(); });  // none handed over
    EXPECT_EQ(compile(INDICATOR)["compilerIdentity"], own);
    launch_with(executable, [] () -> Json { throw RuntimeFailure("manifest unreadable"); });
    EXPECT_EQ(compile(INDICATOR)["compilerIdentity"], own);
    launch_with(executable, {});  // the host's own, computed once
    EXPECT_EQ(compile(INDICATOR)["compilerIdentity"], own);
  }
}

TEST_F(LaunchIdentity, RecordsThatDoNotHoldTogetherAreRefused) {
  Json wrong_digest = foreign_identity();
  wrong_digest["engineSha256"] = std::string(64, 'a');
  Json other_build = foreign_identity();
  other_build["compiler"] = "oxle-semantic-1";
  Json extra_member = foreign_identity();
  extra_member["trusted"] = true;
  Json wrong_binaries = foreign_identity(true);
  wrong_binaries["nativeBinaries"]["oxle.so"] = sha256_hex("changed");
  Json half_packaged = foreign_identity(true);
  half_packaged.erase("nativeBinarySha256");
  Json upper_hex = foreign_identity();
  upper_hex["files"]["marker.sources"] = std::string(64, 'A');
  upper_hex["engineSha256"] = digest(upper_hex["files"]);
  for (const Json& record : {wrong_digest, other_build, extra_member, wrong_binaries, half_packaged, upper_hex,
                             Json("identity"), Json::object()}) {
    SCOPED_TRACE(record.dump());
    launch_with(VEXLO_WORKER_EXECUTABLE, [&record] { return record; });
    try {
      compile(INDICATOR);
      ADD_FAILURE() << "no refusal";
    } catch (const oxle::OxleError& e) {
      EXPECT_STREQ(e.what(), INCOHERENT);
    }
  }
}

}  // namespace
