// A sweep of an Oxle strategy with stops, takes and reversals over fixed
// candles of two markets, every run in the real worker executable: the saved
// sweep file, each checkpoint, and every frame each way on the worker pipes
// must stay byte-identical to the recorded digests. The executable is a small
// shell wrapper that copies both pipes of the child into files on their way.
//
// To record new digests (only for an intended change of a result):
//   VEXLO_GOLDEN_DUMP=/some/dir runner_tests --gtest_filter='SweepGolden.*'
// writes every artefact and the digest list there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/canonical.h"
#include "common/sha256.h"
#include "oxle/check/semantics.h"
#include "runner/sweep.h"
#include "golden_support.h"
#include "sweep_support.h"
#include "worker/host/host.h"

namespace vexlo::runner {
namespace {

namespace fs = std::filesystem;
using golden::frames_of;
using golden::read_file;
using golden::tee_wrapper;

Json sweep_golden_fixed_engine_identity() { return golden::fixed_engine_identity('a'); }

constexpr const char* SWEEP_GOLDEN_CODE = R"(script(name='Golden', kind=strategy, version=2)
param fast_len = int(5, min=1)
param slow_len = int(20, min=2)
bar:
fast = ema(close, fast_len)
slow = ema(close, slow_len)
range = atr(14)
trade(when=cross_over(fast, slow), enter=long, stop=close - 2 * range, take=close + 3 * range)
trade(when=cross_under(fast, slow), enter=short, stop=close + 2 * range, take=close - 3 * range)
)";

// The digests recorded before the sweep's fast paths; a change here is a change
// of what users see.
const std::map<std::string, std::string> SWEEP_GOLDEN_GOLDEN = {
#include "golden/sweep_golden.inc"
};

// Members that follow the clock or the host's live figures, not the run.
void sweep_golden_normalise(Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "runTimestamp" || key == "hostConcurrency" || key == "workerPlan") {
        member = nullptr;
      } else {
        sweep_golden_normalise(member);
      }
    }
  } else if (value.is_array()) {
    for (Json& element : value) sweep_golden_normalise(element);
  }
}

struct Recorded {
  std::vector<std::pair<std::string, std::string>> checkpoints;  // (run key, record text)
};

TEST(SweepGolden, SweepFileCheckpointsAndFramesStayByteIdentical) {
  testing::TempRoot pipes;
  worker::configure_worker_host({.executable = tee_wrapper(pipes.path()).string(),
                                 .grace_seconds = 0.05,
                                 .terminate_seconds = 0.2,
                                 .kill_seconds = 0.5,
                                 .join_seconds = 1.0,
                                 .engine_identity = sweep_golden_fixed_engine_identity});
  testing::SweepFixture f;
  f.markets[{"okx", "BTC-USDT", "1H"}] = testing::hourly_candles(600, 11);
  f.markets[{"okx", "ETH-USDT", "1H"}] = testing::hourly_candles(500, 29);
  RunnerServices s = f.sweep_services();
  s.run_backtest_worker = [](const Json& body, const worker::BacktestWorkerOptions& options) {
    return worker::run_backtest_worker(body, options);
  };
  s.new_id = [] { return std::string("5eed0001"); };
  s.engine_identity = sweep_golden_fixed_engine_identity;
  Recorded recorded;
  const auto record = s.record_sweep_checkpoint;
  s.record_sweep_checkpoint = [&](foundation::StateDB& db, const std::string& job_id, const std::string& run_key,
                                  const std::string& status, std::optional<double> score, const Json& result,
                                  const Json& error) {
    Json row{{"jobId", job_id}, {"status", status}, {"score", score ? Json(*score) : Json()},
             {"result", result}, {"error", error}};
    recorded.checkpoints.emplace_back(run_key, write_json(row));
    record(db, job_id, run_key, status, score, result, error);
  };
  const Runner r = f.make(std::move(s));

  SweepRequest request;
  request.space.exchanges = {"okx"};
  request.space.symbols = {"BTC-USDT", "ETH-USDT"};
  request.space.bars = {"1H"};
  request.space.strategy = Json{{"type", "oxle_v1"}, {"code", SWEEP_GOLDEN_CODE}};
  request.space.config = Json{{"initialCapital", 10000}, {"commissionPct", 0.06}, {"reverseEnabled", true}};
  request.space.param_ranges = Json{{"fast_len", {4, 7}}, {"slow_len", {18, 30}}};
  request.max_workers = 1;
  request.job_id = "golden-job";
  const Json sweep = run_sweep(r, request);
  ASSERT_EQ(sweep["summary"]["completed"], 8) << sweep["errors"];
  EXPECT_GT(sweep["results"][0]["tradesCount"].get<std::int64_t>(), 2);

  std::map<std::string, std::string> artefacts;
  Json saved = parse_json(read_file(r.results_dir() / sweep["file"].get<std::string>()));
  ASSERT_TRUE(saved["limitsApplied"]["workerIsolation"].contains("hostConcurrency"));
  sweep_golden_normalise(saved);
  artefacts["sweep-file"] = write_json(saved);
  ASSERT_EQ(recorded.checkpoints.size(), 8u);
  for (std::size_t i = 0; i < recorded.checkpoints.size(); ++i) {
    Json row = parse_json(recorded.checkpoints[i].second);
    sweep_golden_normalise(row);
    artefacts["checkpoint-" + std::to_string(i)] = recorded.checkpoints[i].first + "\n" + write_json(row);
  }
  std::vector<fs::path> ins, outs;
  for (const auto& entry : fs::directory_iterator(pipes.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("in.", 0) == 0) ins.push_back(entry.path());
    if (name.rfind("out.", 0) == 0) outs.push_back(entry.path());
  }
  std::sort(ins.begin(), ins.end());
  std::sort(outs.begin(), outs.end());
  ASSERT_EQ(ins.size(), 8u);
  ASSERT_EQ(outs.size(), 8u);
  for (std::size_t i = 0; i < ins.size(); ++i) {
    for (const auto& [side, path] : {std::pair{"in", ins[i]}, std::pair{"out", outs[i]}}) {
      std::string frames;
      for (const std::string& frame : frames_of(read_file(path))) {
        frames += std::to_string(frame.size()) + ":" + frame + "\n";
      }
      artefacts[std::string("frames-") + side + "-" + std::to_string(i)] = frames;
    }
  }

  const char* dump = std::getenv("VEXLO_GOLDEN_DUMP");
  std::string listing;
  for (const auto& [name, text] : artefacts) {
    const std::string sha = sha256_hex(text);
    listing += "    {\"" + name + "\", \"" + sha + "\"},\n";
    if (dump) std::ofstream(fs::path(dump) / name, std::ios::binary) << text;
    const auto it = SWEEP_GOLDEN_GOLDEN.find(name);
    if (it == SWEEP_GOLDEN_GOLDEN.end()) {
      ADD_FAILURE() << "no recorded digest for " << name;
    } else {
      EXPECT_EQ(sha, it->second) << name << " changed";
    }
  }
  if (dump) std::ofstream(fs::path(dump) / "sweep_golden.inc") << listing;
  EXPECT_EQ(artefacts.size(), SWEEP_GOLDEN_GOLDEN.size());
}

}  // namespace
}  // namespace vexlo::runner
