// A kept single run of an Oxle strategy over a stored dataset, in the real
// worker executable: the returned result, the result file, the research
// snapshot's bytes, the index row and every frame each way on the worker pipes
// must stay byte-identical to the recorded digests, whatever the pipeline
// around the engine does faster. The run captures its inspection and account
// visual, as the inline backtest route's runs do.
//
// To record new digests (only for an intended change of a result):
//   VEXLO_GOLDEN_DUMP=/some/dir runner_tests --gtest_filter='SingleRunGolden.*'
// writes every artefact and each case's digest list there, named by its candle count.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/canonical.h"
#include "common/sha256.h"
#include "foundation/server/base64.h"
#include "foundation/server/state_db.h"
#include "market/candle_store.h"
#include "market/snapshots/research_chart.h"
#include "oxle/check/semantics.h"
#include "runner/saved_runs.h"
#include "golden_support.h"
#include "runner_support.h"
#include "worker/host/host.h"

namespace vexlo::runner {
namespace {

namespace fs = std::filesystem;
using golden::read_file;
using golden::tee_wrapper;

Json fixed_engine_identity() { return golden::fixed_engine_identity('b'); }

constexpr const char* CODE = R"(script(name='Golden single', kind=strategy, version=2, overlay=true)
param fast_len = int(5, min=1)
param slow_len = int(20, min=2)
bar:
fast = ema(close, fast_len)
slow = ema(close, slow_len)
strength = rsi(close, 14)
range = atr(14)
trade(when=cross_over(fast, slow) and strength < 70, enter=long, stop=close - 2 * range, take=close + 3 * range)
trade(when=cross_under(fast, slow), enter=short, stop=close + 2 * range)
draw(type=line, series=fast, color=signal_long)
)";

const std::map<std::string, std::string> GOLDEN = {
#include "golden/single_run_golden.inc"
};

// Many recorded calculations per bar: a payload of megabytes beside a trace at its event budget.
constexpr const char* LONG_CODE = R"(script(name='Golden long', kind=strategy, version=2, overlay=true)
bar:
fast = ema(close, 5)
slow = ema(close, 20)
strength = rsi(close, 14)
range = atr(14)
body = close - open
span = high - low
mean10 = sma(close, 10)
mean30 = sma(close, 30)
trend = ema(close, 50)
ratio = close / open
width = high / low
flow = volume * close
usual = sma(volume, 20)
upper = ema(high, 7)
lower = ema(low, 7)
gap = close - mean10
trade(when=cross_over(fast, slow) and strength < 70 and gap > -1000, enter=long, stop=close - 2 * range)
trade(when=cross_under(fast, slow) or strength > 90, enter=short, stop=close + 2 * range)
)";
constexpr int LONG_CANDLES = 12000;

const std::map<std::string, std::string> LONG_GOLDEN = {
#include "golden/single_run_golden_long.inc"
};

std::string gunzip(const std::string& packed) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  std::string chunk(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(status, Z_STREAM_END) << "the snapshot is no whole gzip stream";
  return out;
}

// A recorded pipe's frames, each as its length, a colon and its bytes.
std::string frames_text(const std::string& bytes) {
  std::string out;
  for (const std::string& frame : golden::frames_of(bytes)) out += std::to_string(frame.size()) + ":" + frame + "\n";
  return out;
}

// Members that follow the clock or the host's live figures, not the run.
void normalise(Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "runTimestamp" || key == "createdAtMs" || key == "resultSha256" || key == "hostConcurrency" ||
          key == "workerPlan") {
        member = nullptr;
      } else {
        normalise(member);
      }
    }
  } else if (value.is_array()) {
    for (Json& element : value) normalise(element);
  }
}

// The same text with the host's live figures taken out.
std::string normalised_text(const std::string& text) {
  Json value = parse_json(text);
  normalise(value);
  return write_json(value);
}

// The inspection payload's executed-condition trace, from the receipt's packed text.
Json packed_trace(const Json& result) {
  const std::optional<std::string> packed =
      foundation::base64_decode(result["oxleInspection"]["payload"].get<std::string>());
  EXPECT_TRUE(packed.has_value());
  if (!packed) return Json();
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  std::string raw;
  std::string chunk(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed->data()));
  z.avail_in = static_cast<uInt>(packed->size());
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&z, Z_NO_FLUSH);
    raw.append(chunk.data(), chunk.size() - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(status, Z_STREAM_END);
  return parse_json(raw).value("conditionTrace", Json());
}

struct GoldenCase {
  const char* code;
  int candles;
  const std::map<std::string, std::string>& golden;
  // The trace's status in the inspection payload: kept whole, or given way to its omission record.
  const char* trace_status;
};

void expect_golden_run(const GoldenCase& c) {
  testing::TempRoot pipes;
  worker::configure_worker_host({.executable = tee_wrapper(pipes.path()).string(),
                                 .grace_seconds = 0.05,
                                 .terminate_seconds = 0.2,
                                 .kill_seconds = 0.5,
                                 .join_seconds = 1.0,
                                 .engine_identity = fixed_engine_identity});
  testing::RunnerFixture f;
  f.now = testing::FIRST_CANDLE_MS + (c.candles + 10) * testing::HOUR_MS;
  RunnerServices s = f.services();
  s.new_id = [] { return std::string("901de000"); };
  s.engine_identity = fixed_engine_identity;
  const Runner r = f.make(std::move(s));
  const Json rows = testing::hourly_candles(c.candles, 5);
  market::CandleStore(r.settings().data_dir).save_candles("okx", "BTC-USDT", "1H", testing::store_candles(rows));

  const Json params{{"exchange", "okx"},
                    {"symbol", "BTC-USDT"},
                    {"bar", "1H"},
                    {"strategy", {{"type", "oxle_v1"}, {"code", c.code}}},
                    {"config",
                     {{"initialCapital", 10000}, {"commissionPct", 0.06}, {"reverseEnabled", true},
                      {"executionModel", "next_open"}}}};
  std::map<std::string, std::string> artefacts;
  // Twice over the same stored dataset: the second run may reuse what the
  // first learnt of it, and must still write the same bytes.
  for (const char* round : {"first", "second"}) {
    const Json result = run_single(r, params);
    ASSERT_FALSE(result.contains("error")) << result["error"];
    ASSERT_EQ(result["oxleInspection"]["status"], "ready") << result["oxleInspection"];
    ASSERT_TRUE(result["savedRunVisual"].is_object());
    EXPECT_EQ(packed_trace(result)["status"], c.trace_status);
    EXPECT_GT(result["tradesCount"].get<std::int64_t>(), 3);
    const std::string file = result["file"].get<std::string>();
    const std::string prefix = std::string(round) + "-";
    artefacts[prefix + "result"] = normalised_text(write_json(result));
    const std::string saved = read_file(r.results_dir() / file);
    EXPECT_EQ(parse_json(saved)["researchSnapshot"]["resultSha256"], digest(result));
    artefacts[prefix + "file"] = normalised_text(saved);
    // The snapshot names the result by its digest, which follows the run's
    // clock: checked against the result here, then left out of the text.
    const std::string packed = read_file(r.results_dir() / RESEARCH_SNAPSHOT_FOLDER / (file + ".gz"));
    std::string snapshot = gunzip(packed);
    // The run packs it piece by piece, into what one stream of its text is.
    EXPECT_EQ(market::snapshots::gzip_text(snapshot), packed) << "the snapshot is not the one gzip stream of its text";
    const std::string result_digest = digest(result);
    const std::size_t at = snapshot.find(result_digest);
    ASSERT_NE(at, std::string::npos) << "the snapshot does not name the result's digest";
    snapshot.replace(at, result_digest.size(), "RESULT-DIGEST");
    artefacts[prefix + "snapshot"] = snapshot;
    Json row;
    for (const Json& listed : r.state_db().list_results()) {
      if (listed["file"] == file) row = listed;
    }
    ASSERT_TRUE(row.is_object());
    row.erase("mtime");
    row.erase("modifiedAt");
    normalise(row);
    artefacts[prefix + "index"] = write_json(row);
    // The next round writes a file of the same name.
    fs::remove(r.results_dir() / file);
    fs::remove(r.results_dir() / RESEARCH_SNAPSHOT_FOLDER / (file + ".gz"));
    r.state_db().remove_result_index(file);
  }
  EXPECT_EQ(artefacts["first-file"], artefacts["second-file"]);
  EXPECT_EQ(artefacts["first-snapshot"], artefacts["second-snapshot"]);

  std::vector<fs::path> ins, outs;
  for (const auto& entry : fs::directory_iterator(pipes.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("in.", 0) == 0) ins.push_back(entry.path());
    if (name.rfind("out.", 0) == 0) outs.push_back(entry.path());
  }
  std::sort(ins.begin(), ins.end());
  std::sort(outs.begin(), outs.end());
  ASSERT_EQ(ins.size(), 2u);
  ASSERT_EQ(outs.size(), 2u);
  for (std::size_t i = 0; i < ins.size(); ++i) {
    artefacts["frames-in-" + std::to_string(i)] = frames_text(read_file(ins[i]));
    artefacts["frames-out-" + std::to_string(i)] = frames_text(read_file(outs[i]));
  }

  const char* dump = std::getenv("VEXLO_GOLDEN_DUMP");
  std::string listing;
  for (const auto& [name, text] : artefacts) {
    const std::string sha = sha256_hex(text);
    listing += "    {\"" + name + "\", \"" + sha + "\"},\n";
    if (dump) std::ofstream(fs::path(dump) / (std::to_string(c.candles) + "-" + name), std::ios::binary) << text;
    const auto it = c.golden.find(name);
    if (it == c.golden.end()) {
      ADD_FAILURE() << "no recorded digest for " << name;
    } else {
      EXPECT_EQ(sha, it->second) << name << " changed";
    }
  }
  if (dump) std::ofstream(fs::path(dump) / (std::to_string(c.candles) + ".inc")) << listing;
  EXPECT_EQ(artefacts.size(), c.golden.size());
}

TEST(SingleRunGolden, ResultFileSnapshotIndexAndFramesStayByteIdentical) {
  expect_golden_run({.code = CODE, .candles = 700, .golden = GOLDEN, .trace_status = "ready"});
}

// A run long enough that its executed-condition trace would pass the
// payload's raw budget, so the payload carries the trace's omission record.
TEST(SingleRunGolden, ARunWhoseTraceGivesWayStaysByteIdentical) {
  expect_golden_run({.code = LONG_CODE, .candles = LONG_CANDLES, .golden = LONG_GOLDEN, .trace_status = "unavailable"});
}

}  // namespace
}  // namespace vexlo::runner
