// The study entry in a real child, its progress throttle, and inline runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_support.h"
#include "oxle/core/errors.h"
#include "study_support.h"
#include "worker/studies/study_worker.h"

using namespace vexlo;
using namespace vexlo::worker;
using namespace vexlo::worker::testing;

namespace {

// With length 20 the first average exists at index 19, so the test below expects null at 18 and a
// number at 19.
const char* const STUDY_WORKER_SCRIPT = R"(script(name='Worker Study', overlay=true, version=1)
param length = int(20)
bar:
basis = sma(close, length)
draw(type=line, series=basis)
)";

TEST(StudyWorker, StudyInARealChild) {
  // 3000 candles must come back as 3000 series values, leading nulls included, so that each value
  // still lines up with its candle.
  HostRun run{.entry = "real_study",
              .body = {{"code", STUDY_WORKER_SCRIPT}, {"candles", candles(3000)}, {"timeframeMs", MINUTE}},
              .output_limit = std::int64_t{16} << 20};
  const Json result = run.go();
  ASSERT_EQ(result["renderPlan"].size(), 1u);
  EXPECT_EQ(result["renderPlan"][0]["series"].size(), 3000u);
  EXPECT_TRUE(result["renderPlan"][0]["series"][18].is_null());
  EXPECT_TRUE(result["renderPlan"][0]["series"][19].is_number());
  EXPECT_EQ(result["candleCount"], 3000);
}

TEST(StudyWorker, RefusalsComeBackAsTheirMessages) {
  // The body is well formed, but "nope" is no parameter of the script, so the refusal comes from
  // the study and its exact words must survive the trip back.
  HostRun unknown{.entry = "real_study",
                  .body = {{"code", STUDY_WORKER_SCRIPT}, {"candles", candles(5)}, {"timeframeMs", MINUTE}, {"inputs", {{"nope", 1}}}}};
  try {
    unknown.go();
    FAIL() << "no refusal";
  } catch (const oxle::OxleError& e) {
    EXPECT_STREQ(e.what(), "Unknown indicator input.");
  }
  // Here the request itself has an unknown member, which is refused instead of ignored.
  HostRun extra{.entry = "real_study",
                .body = {{"code", STUDY_WORKER_SCRIPT}, {"candles", candles(5)}, {"timeframeMs", MINUTE}, {"bogus", 1}}};
  EXPECT_THROW(extra.go(), oxle::OxleError);
}

// The frames a throttle sent, read back from a pipe.
std::vector<std::string> progress_frames(const std::vector<std::pair<double, std::string>>& calls) {
  // The same thread writes first and reads afterwards, so the frames must fit in the pipe's
  // buffer; more than that would block the write for good.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  {
    // The inner block matters: the reading loop below needs the end of the pipe, which comes once
    // the sender is gone and its end is closed.
    ResultChannel send(fds[1]);
    // The throttle reads this variable by reference, so setting it before each call decides what
    // time that call sees.
    double now = 0.0;
    ProgressThrottle throttle(send, [&now] { return now; });
    for (const auto& [t, stage] : calls) {
      now = t;
      throttle(stage, 1, 2);
    }
  }
  std::vector<std::string> stages;
  std::string frame;
  while (read_frame(fds[0], frame) == FrameStatus::Frame) {
    // A frame's first byte is its kind and the rest is the JSON payload, hence the substr(1)
    // below.
    EXPECT_EQ(frame[0], FRAME_PROGRESS);
    stages.push_back(Json::parse(frame.substr(1))["stage"].get<std::string>());
  }
  ::close(fds[0]);
  return stages;
}

TEST(StudyWorker, ProgressFramesAtMostOnePerTenthOfASecond) {
  // a is sent at 0.0, b comes 0.05 later and is dropped, and c at 0.1 is exactly due. d is again
  // 0.05 after c and dropped, and e goes out. Dropped stages are not sent later.
  EXPECT_EQ(progress_frames({{0.0, "a"}, {0.05, "b"}, {0.1, "c"}, {0.15, "d"}, {0.31, "e"}}),
            (std::vector<std::string>{"a", "c", "e"}));
  // An empty stage is not sent and does not use up the interval, so x goes out just 0.01 later.
  EXPECT_EQ(progress_frames({{0.0, ""}, {0.01, "x"}}), (std::vector<std::string>{"x"}));
  const auto long_stage = progress_frames({{1.0, std::string(300, 's')}});
  ASSERT_EQ(long_stage.size(), 1u);
  EXPECT_EQ(long_stage[0].size(), MAX_STAGE_CHARACTERS);
}

TEST(InlineWorker, ReferencesResolvedInTheHostAndOwnersRouted) {
  Json body = {{"result", {{"renderPlan", Json::array()}}},
               {"streamCandles", {{"a", 1}}},
               {"streamContextRefs", {{"b", "snap-1"}}}};
  std::vector<Json> seen;
  // The entry is "echo", which returns the body it received, so the test can see what the host
  // changed before the child got it.
  InlineRun options{.run = {.cancelled = std::make_shared<Cancellation>(),
                            .progress = [](std::string_view, double) {},
                            .seconds = 20,
                            .output_limit = 1 << 20,
                            .worker = "echo"},
                    .merge_context_refs = [](const Json& inline_contexts, const Json& refs) {
                      // Starts from the inline contexts and adds the references, so "a" is kept
                      // and "b" is added as "resolved:snap-1".
                      Json merged = inline_contexts;
                      for (auto it = refs.begin(); it != refs.end(); ++it) merged[it.key()] = "resolved:" + it.value().get<std::string>();
                      return merged;
                    }};
  const Json echoed = run_inline_worker(body, options)["echo"];
  EXPECT_EQ(echoed["streamCandles"], Json({{"a", 1}, {"b", "resolved:snap-1"}}));
  // Once merged, the references must be gone from the body, so the child has nothing left to
  // resolve.
  EXPECT_EQ(echoed["streamContextRefs"], Json::object());

  // The body still holds a reference, and now nothing can resolve it.
  options.merge_context_refs = {};
  EXPECT_THROW(run_inline_worker(body, options), oxle::OxleError);  // refused before any child starts

  Json plain = {{"x", 1}};
  options.study_owner = "owner";
  // Records each call instead of running a study, which shows whether the owner's route was taken
  // and with what input limit.
  options.owner_study = [&](const Json& b, const std::string& owner, const WorkerRun& run) {
    seen.push_back(Json{{"owner", owner}, {"input", run.input_limit}, {"body", b}});
    return Json::object();
  };
  run_inline_worker(plain, options);  // not the study entry: spawns echo
  EXPECT_TRUE(seen.empty());
  options.run.worker = std::string(STUDY_ENTRY);
  run_inline_worker(plain, options);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["owner"], "owner");
  // input_limit_given is not set, so the inline default applies whatever run.input_limit holds.
  EXPECT_EQ(seen[0]["input"], INLINE_INPUT_BYTES);
  // With the flag set, the caller's own limit of 1234 must reach the owner's route unchanged.
  options.input_limit_given = true;
  options.run.input_limit = 1234;
  run_inline_worker(plain, options);
  EXPECT_EQ(seen[1]["input"], 1234);
}

}  // namespace
