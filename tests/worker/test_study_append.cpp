// Study append checkpoints: one-bar appends against full studies, the reasons
// a request is evaluated in full, the store's bounds and refusals, and the
// append entry in a real worker child.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"
#include "oxle/chart/visual_program.h"
#include "oxle/core/errors.h"
#include "study_support.h"
#include "worker/studies/study_append.h"
#include "worker/studies/study_jobs.h"

using namespace vexlo;
using namespace vexlo::worker;
using namespace vexlo::worker::testing;

namespace {

// Checks that extending a study by a candle from a stored checkpoint gives the same result as
// evaluating it from the start. StudyAppendStore keeps entries per owner and request, sends the
// request with any matching checkpoint to a runner, and splices the answer onto its own copy of
// the earlier plan. The runner is the real evaluator called in-process, a queue of scripted
// answers, or a real worker child, so both sides can be tested apart and together. The calculation
// record tells which path was taken and must be removed before comparing with a full study. This
// script uses five indicators that carry state, one of them fed by another.
const char* const STUDY_APPEND_SCRIPT = R"(script(name='Append', overlay=true, version=2)
param length = int(14)
bar:
fast = ema(close, length)
slow = sma(close, 30)
strength = rsi(close, 14)
range = atr(14)
mid = (fast + wilder(slow, 5)) / 2 + range * 0
draw(type=line, series=mid)
draw(type=line, series=strength)
draw(type=band, a=fast, b=slow)
)";

// The append runner and full_study share these services, so a difference between their results
// comes from the append path and not from the setup.
StudyServices services() {
  StudyServices s = test_study_services();
  s.visual_program = [](const ChartSliceRequest& r) { return oxle::visual_program(r.program, r.extra_roots); };
  return s;
}

// The worker in-process: the append entry's envelope, or a plain study.
StudyRunner in_process(std::vector<Json>* payloads = nullptr) {
  // The lambda keeps just the pointer, so the caller's vector must outlive the runner. A null
  // pointer means that nothing is recorded.
  return [payloads](const Json& body, const WorkerRun& run) -> Json {
    if (payloads) payloads->push_back(body);
    // The store chooses the entry through run.worker, and the two entries take different bodies:
    // the append entry a request with a checkpoint, the plain one the request itself. The engine
    // identity stays fixed so that a checkpoint from one call is accepted by the next.
    if (run.worker == APPEND_STUDY_ENTRY) return append_study_envelope(body, {}, services(), Json{{"engine", "test"}});
    return evaluate_study(StudyRequest::from_json(body), {}, services());
  };
}

// The default argument is evaluated at each call, so every run gets its own cancellation unless a
// test passes one in to trigger it.
WorkerRun run_options(std::shared_ptr<Cancellation> cancel = std::make_shared<Cancellation>()) {
  return {.cancelled = std::move(cancel),
          .progress = [](std::string_view, double) {},
          .seconds = 20,
          .output_limit = std::int64_t{16} << 20};
}

Json request(Json rows, std::string code = STUDY_APPEND_SCRIPT) {
  return Json{{"code", std::move(code)}, {"candles", std::move(rows)}, {"timeframeMs", MINUTE}};
}

// The reference the append results are held against: one evaluation from the first row, with no
// store involved.
Json full_study(const Json& body) { return evaluate_study(StudyRequest::from_json(body), {}, services()); }

// Works on a copy. The record is specific to the append path, and erasing a key that is absent
// from an object does nothing.
Json without_calculation(Json result) {
  result.erase("calculation");
  return result;
}

// Needs at least one row, because back() on an empty array is undefined.
Json forming(Json rows) {
  rows.back()["final"] = false;
  return rows;
}

// A stream on the chart's own clock: its columns are filled from the rows too.
const char* const STREAM_SCRIPT = R"(script(name='Append Stream', overlay=true, version=2)
stream s = ohlcv()
bar:
a = rsi(s.close, 7) + atr(5)
b = ema(sma(s.high - s.low, 4), 3)
draw(type=line, series=a)
draw(type=line, series=b)
)";

TEST(StudyAppend, AStreamOnTheChartClockAppendsToo) {
  StudyAppendStore store;
  // The first call is made for its side effect: it leaves the checkpoint over 90 rows that the
  // next call continues from.
  store.evaluate(request(candles(90), STREAM_SCRIPT), "me", run_options(), in_process());
  const Json next = store.evaluate(request(candles(91), STREAM_SCRIPT), "me", run_options(), in_process());
  EXPECT_EQ(next["calculation"]["path"], STUDY_APPEND_PROFILE);
  EXPECT_EQ(next["calculation"]["reusedBars"], 90);
  EXPECT_EQ(without_calculation(next), full_study(request(candles(91), STREAM_SCRIPT)));
}

TEST(StudyAppend, OneClosedCandleMoreReusesTheCheckpointAndEqualsAFullStudy) {
  StudyAppendStore store;
  const Json first = store.evaluate(request(candles(300)), "me", run_options(), in_process());
  // With nothing stored, all 300 rows are evaluated. The result is still marked as qualified, and
  // one entry is left in the store.
  EXPECT_EQ(first["calculation"]["path"], "reconstruction");
  EXPECT_EQ(first["calculation"]["evaluatedBars"], 300);
  EXPECT_EQ(first["calculation"]["qualified"], true);
  EXPECT_EQ(first["calculation"]["profile"], STUDY_APPEND_PROFILE);
  EXPECT_EQ(first["calculation"]["scope"], STUDY_APPEND_SCOPE);
  EXPECT_EQ(without_calculation(first), full_study(request(candles(300))));
  EXPECT_EQ(store.size(), 1u);

  // The 302-row request must reuse 301 rows, so the append before it has to leave a newer
  // checkpoint and not just use up the old one.
  for (std::int64_t n : {301, 302}) {
    const Json next = store.evaluate(request(candles(n)), "me", run_options(), in_process());
    EXPECT_EQ(next["calculation"]["path"], STUDY_APPEND_PROFILE);
    EXPECT_EQ(next["calculation"]["reusedBars"], n - 1);
    EXPECT_EQ(next["calculation"]["evaluatedBars"], 1);
    EXPECT_EQ(next["calculation"]["finalizedBars"], n);
    EXPECT_EQ(next["calculation"]["tentativeBars"], 0);
    EXPECT_EQ(without_calculation(next), full_study(request(candles(n))));
  }
  // Another owner has its own entries.
  const Json other = store.evaluate(request(candles(303)), "you", run_options(), in_process());
  // For "me" these 303 rows would be a one-bar append. For "you" there is nothing to continue, so
  // the study is evaluated in full.
  EXPECT_EQ(other["calculation"]["path"], "reconstruction");
}

TEST(StudyAppend, AFormingCandleRunsOnCopiedStates) {
  StudyAppendStore store;
  // A first request with a forming candle still seeds its closed rows.
  const Json first = store.evaluate(request(forming(candles(200))), "me", run_options(), in_process());
  EXPECT_EQ(first["calculation"]["qualified"], true);
  EXPECT_EQ(without_calculation(first), full_study(request(forming(candles(200)))));

  // The forming candle, changed, then again: each reuses the 199 closed rows.
  Json live = forming(candles(201));
  // Replacing the row also replaces its flags, so the forming mark has to be set again afterwards.
  live[200] = candle(200, 97.5);
  live[200]["final"] = false;
  const Json preview = store.evaluate(request(live), "me", run_options(), in_process());
  EXPECT_EQ(preview["calculation"]["path"], STUDY_APPEND_PROFILE);
  // The seed covered 199 closed rows. Row 199 has closed since and row 200 is forming, so 199 are
  // reused, 200 are final and 1 is tentative.
  EXPECT_EQ(preview["calculation"]["reusedBars"], 199);
  EXPECT_EQ(preview["calculation"]["finalizedBars"], 200);
  EXPECT_EQ(preview["calculation"]["tentativeBars"], 1);
  EXPECT_EQ(preview["formingTail"], true);
  EXPECT_EQ(without_calculation(preview), full_study(request(live)));

  // Closed now: the checkpoint was taken before the forming candle.
  const Json closed = store.evaluate(request(candles(201)), "me", run_options(), in_process());
  EXPECT_EQ(closed["calculation"]["path"], STUDY_APPEND_PROFILE);
  // The preview moved the checkpoint on to 200 closed rows but kept the forming price of 97.5 out
  // of it. Had that price entered the states, the comparison with a full study below would fail.
  EXPECT_EQ(closed["calculation"]["reusedBars"], 200);
  EXPECT_EQ(closed["calculation"]["evaluatedBars"], 1);
  EXPECT_EQ(without_calculation(closed), full_study(request(candles(201))));
}

TEST(StudyAppend, AChangedPrefixInputOrScriptEvaluatesInFull) {
  struct Case {
    const char* name;
    Json next;
  };
  Json changed_prefix = candles(121);
  // Row 40 lies inside the 120 stored rows. The request still ends with one new candle, so a
  // comparison of row counts alone would not notice the change.
  changed_prefix[40] = candle(40, 101.25);
  Json with_input = request(candles(121));
  with_input["inputs"] = {{"length", 9}};
  const std::string other_script = std::string(STUDY_APPEND_SCRIPT) + "draw(type=line, series=slow)\n";
  const std::vector<Case> cases = {{"prefix candle", request(changed_prefix)},
                                   {"input", with_input},
                                   {"script", request(candles(121), other_script)}};
  for (const Case& c : cases) {
    // A new store for each case, so that a checkpoint left by one case cannot serve another.
    StudyAppendStore store;
    store.evaluate(request(candles(120)), "me", run_options(), in_process());
    const Json next = store.evaluate(c.next, "me", run_options(), in_process());
    EXPECT_EQ(next["calculation"]["path"], "reconstruction") << c.name;
    EXPECT_EQ(next["calculation"]["evaluatedBars"], 121) << c.name;
    EXPECT_EQ(without_calculation(next), full_study(c.next)) << c.name;
    // And it leaves a checkpoint the next append of its own reuses.
    Json after = c.next;
    // 122 rows now, one more than the 121 just evaluated in full, so this request should append
    // again.
    after["candles"].push_back(candle(121, 99.0));
    const Json again = store.evaluate(after, "me", run_options(), in_process());
    EXPECT_EQ(again["calculation"]["path"], STUDY_APPEND_PROFILE) << c.name;
    EXPECT_EQ(without_calculation(again), full_study(after)) << c.name;
  }
}

TEST(StudyAppend, IneligibleScriptsAreNeverReused) {
  const std::string head = "script(name='N', overlay=true, version=2)\nbar:\n";
  struct Case {
    const char* name;
    std::string code;
    std::int64_t evaluated;  // 0: the evaluator was never called
  };
  // Every script runs over 79 and then 80 rows, which would be an append if it qualified. The
  // "version 1" row shows that the language version alone can rule a script out, as its single ema
  // is otherwise ordinary.
  const std::vector<Case> cases = {
      {"heat colour", head + "x = ema(close, 5)\ndraw(type=line, series=x, color=heat(x))\n", 80},
      {"other call", head + "x = wma(close, 5)\ndraw(type=line, series=x)\n", 80},
      {"no indicator", head + "x = close * 2\ndraw(type=line, series=x)\n", 80},
      {"signal", head + "x = ema(close, 5)\nsignal up = close > x\ndraw(type=line, series=x)\n"
                 "draw(type=shape, shape=triangle_up, when=up, at=low)\n", 80},
      {"version 1", "script(name='N', overlay=true, version=1)\nbar:\nx = ema(close, 5)\ndraw(type=line, series=x)\n",
       80},
      {"panels",
       "script(name='N', overlay=true, version=2)\npanel stats:\n  metric last = close\nbar:\nx = ema(close, 5)\n"
       "draw(type=line, series=x)\n",
       0},
  };
  for (const Case& c : cases) {
    StudyAppendStore store;
    std::vector<Json> payloads;
    for (std::int64_t n : {79, 80}) {
      const Json result = store.evaluate(request(candles(n), c.code), "me", run_options(), in_process(&payloads));
      if (n == 80) {
        EXPECT_EQ(result["calculation"]["path"], "reconstruction") << c.name;
        EXPECT_EQ(result["calculation"]["evaluatedBars"], c.evaluated) << c.name;
        // The default covers records that have no qualified field at all.
        EXPECT_EQ(result["calculation"].value("qualified", false), false) << c.name;
        EXPECT_EQ(without_calculation(result), full_study(request(candles(n), c.code))) << c.name;
      }
    }
    // Stops the test here if a call was skipped, since the next line indexes the second payload.
    // Its null checkpoint shows that the first run stored nothing to offer.
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_TRUE(payloads[1]["checkpoint"].is_null()) << c.name;
  }
}

TEST(StudyAppend, SegmentedWindowsUseNoEvaluator) {
  StudyAppendStore store;
  Json rows = candles(60);
  rows.erase(rows.begin() + 30);
  Json body = request(rows);
  body["gapPolicy"] = "segments";
  const Json result = store.evaluate(body, "me", run_options(), in_process());
  EXPECT_EQ(result["calculation"]["path"], "reconstruction");
  // Zero says that the incremental evaluator was not used, not that nothing was drawn: the 59
  // remaining rows form two plottable spans. Nothing is stored either, so a following request
  // starts over.
  EXPECT_EQ(result["calculation"]["evaluatedBars"], 0);
  EXPECT_FALSE(result["calculation"].contains("qualified"));
  EXPECT_EQ(store.size(), 0u);
}

TEST(StudyAppend, PlainStudiesGoToTheRunnerUnchanged) {
  Json profiled = request(candles(10));
  profiled["profile"] = true;
  Json contexts = request(candles(10));
  contexts["streamCandles"] = {{"btc", Json::object()}};
  Json refs = request(candles(10));
  refs["streamContextRefs"] = {{"btc", "snap-1"}};
  // Each body has one trait that keeps it off the append path: one row too many, profiling, inline
  // stream candles, or references to stored stream contexts.
  const std::vector<Json> plain = {request(candles(STUDY_APPEND_MAX_ROWS + 1)), profiled, contexts, refs};
  for (const Json& body : plain) {
    StudyAppendStore store;
    std::vector<std::pair<Json, std::string>> calls;
    const Json result = store.evaluate(body, "me", run_options(), [&](const Json& b, const WorkerRun& run) {
      calls.emplace_back(b, run.worker);
      return Json{{"renderPlan", Json::array()}};
    });
    ASSERT_EQ(calls.size(), 1u);
    // The body must arrive as it was sent, not wrapped together with a checkpoint, because the
    // plain entry reads the request directly. No calculation record is added to the answer.
    EXPECT_EQ(calls[0].first, body);
    EXPECT_EQ(calls[0].second, STUDY_ENTRY);
    EXPECT_FALSE(result.contains("calculation"));
  }
}

// ---- the store over scripted worker answers ----

Json plan_of(std::int64_t n, double value) {
  // The single value fills the whole series and so marks its origin: after a splice, each point
  // shows which answer it came from.
  Json series = Json::array();
  for (std::int64_t i = 0; i < n; ++i) series.push_back(value);
  return Json::array({Json{{"type", "line"}, {"color", "#fff"}, {"series", std::move(series)}}});
}

// Stands for an answer over n rows of which the first "from" were taken from the checkpoint. The
// series is full length even then, and the store is expected to put its own copy in place of that
// prefix.
Json envelope(std::int64_t n, double value, std::int64_t from = 0, Json checkpoint = Json{{"count", 0}}) {
  // A count of 0 is a placeholder for n. The object test has to come first, because indexing a
  // null value by key would turn it into an object and spoil the answers meant to carry no
  // checkpoint.
  if (checkpoint.is_object() && checkpoint["count"] == 0) checkpoint["count"] = n;
  return Json{{"result", Json{{"renderPlan", plan_of(n, value)}, {"candleCount", n}}},
              {"checkpoint", std::move(checkpoint)},
              {"fromIndex", from},
              {"calculation", Json{{"path", "reconstruction"}, {"evaluatedBars", n}, {"qualified", true}}}};
}

// Answers each request with the next envelope and keeps every payload.
struct Scripted {
  std::vector<Json> answers{};
  std::vector<Json> payloads{};
  std::vector<WorkerRun> runs{};
  // Runs while the store is waiting for its worker, after the payload is recorded and before the
  // answer is given. Tests use it to change the store or to cancel in the middle of a run.
  std::function<void()> during{};
  StudyRunner runner() {
    // The lambda holds this object's address, so the Scripted must stay where it is and outlive
    // the runner.
    return [this](const Json& body, const WorkerRun& run) {
      payloads.push_back(body);
      runs.push_back(run);
      if (during) during();
      // Answers are used up in order and front() needs one to be there, so a test must queue at
      // least as many answers as it makes calls.
      Json answer = answers.front();
      answers.erase(answers.begin());
      return answer;
    };
  }
};

Scripted scripted(std::vector<Json> answers) {
  Scripted out;
  out.answers = std::move(answers);
  return out;
}

TEST(StudyAppend, TheWorkerBudgetsGrowByTheCheckpointMargin) {
  StudyAppendStore store;
  Scripted worker = scripted({envelope(10, 1.0)});
  WorkerRun run = run_options();
  run.input_limit = 1000000;
  store.evaluate(request(candles(10)), "me", run, worker.runner());
  ASSERT_EQ(worker.runs.size(), 1u);
  EXPECT_EQ(worker.runs[0].worker, APPEND_STUDY_ENTRY);
  // Both limits grow by the same amount, so carrying a checkpoint does not eat into the space
  // allowed for the study. The input limit goes from 1,000,000 to 1,135,168.
  EXPECT_EQ(worker.runs[0].output_limit, run.output_limit + 135168);
  EXPECT_EQ(worker.runs[0].input_limit, 1000000 + 135168);
  EXPECT_EQ(worker.payloads[0]["request"], request(candles(10)));
  EXPECT_TRUE(worker.payloads[0]["checkpoint"].is_null());
}

TEST(StudyAppend, TheSplicedPrefixComesFromTheServersCopy) {
  StudyAppendStore store;
  // The second answer claims 2.0 for all 11 points but acknowledges 10 as already known. Points 0
  // to 9 must therefore stay at the stored 1.0, and just point 10 may become 2.0.
  Scripted worker = scripted({envelope(10, 1.0), envelope(11, 2.0, 10)});
  store.evaluate(request(candles(10)), "me", run_options(), worker.runner());
  const Json spliced = store.evaluate(request(candles(11)), "me", run_options(), worker.runner());
  EXPECT_EQ(worker.payloads[1]["checkpoint"]["count"], 10);
  const Json& series = spliced["renderPlan"][0]["series"];
  ASSERT_EQ(series.size(), 11u);
  EXPECT_EQ(series[9], 1.0);
  EXPECT_EQ(series[10], 2.0);
}

TEST(StudyAppend, TheFiveRefusalsKeepTheCachedEntry) {
  Json other_colour = envelope(11, 2.0, 10);
  other_colour["result"]["renderPlan"][0]["color"] = "#000";
  Json other_count = envelope(11, 2.0, 10);
  other_count["result"]["renderPlan"].push_back(other_count["result"]["renderPlan"][0]);
  Json short_list = envelope(11, 2.0, 10);
  // Ten points for an eleven-row answer.
  short_list["result"]["renderPlan"][0]["series"].erase(0);
  struct Case {
    Json answer;
    std::int64_t output_limit;
    const char* message;
  };
  // The first six answers are malformed or do not match the stored entry. The last one is valid,
  // but its spliced result is larger than the 60 bytes allowed.
  const std::vector<Case> cases = {
      {Json{{"result", Json{{"renderPlan", "x"}}}}, 1 << 20, "Invalid study append result."},
      {Json{{"nothing", 1}}, 1 << 20, "Invalid study append result."},
      {envelope(11, 2.0, 9), 1 << 20, "Study append prefix acknowledgement changed."},
      {other_colour, 1 << 20, "Study append draw identity changed."},
      {other_count, 1 << 20, "Study append draw identity changed."},
      {short_list, 1 << 20, "Study append output length changed."},
      {envelope(11, 2.0, 10), 60, "Study output exceeds the render transport budget."},
  };
  for (const Case& c : cases) {
    StudyAppendStore store;
    // One answer fills the store, one is to be refused, and one shows what is left. The last uses
    // 3.0 for new points, so a 1.0 at the start must come from the first.
    Scripted worker = scripted({envelope(10, 1.0), c.answer, envelope(11, 3.0, 10)});
    store.evaluate(request(candles(10)), "me", run_options(), worker.runner());
    WorkerRun run = run_options();
    // Set for the refused call alone; the call that follows runs with the normal budget.
    run.output_limit = c.output_limit;
    try {
      store.evaluate(request(candles(11)), "me", run, worker.runner());
      ADD_FAILURE() << "no refusal: " << c.message;
    } catch (const oxle::OxleError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The entry that existed is still served.
    const Json after = store.evaluate(request(candles(11)), "me", run_options(), worker.runner());
    // The follow-up is again offered the checkpoint over 10 rows, so the refusal has neither
    // dropped the entry nor moved it forward.
    EXPECT_EQ(worker.payloads[2]["checkpoint"]["count"], 10) << c.message;
    EXPECT_EQ(after["renderPlan"][0]["series"][0], 1.0) << c.message;
  }
  // A fromIndex without any cached entry is refused too.
  StudyAppendStore empty;
  // The answer says that 10 rows were taken over, but this store never sent a checkpoint and has
  // no prefix to splice.
  Scripted worker = scripted({envelope(11, 2.0, 10)});
  EXPECT_THROW(empty.evaluate(request(candles(11)), "me", run_options(), worker.runner()), oxle::OxleError);
}

TEST(StudyAppend, TheCalculationRecordIsLeftOutWhenItDoesNotFit) {
  StudyAppendStore store;
  Scripted worker = scripted({envelope(10, 1.0)});
  const std::int64_t size = static_cast<std::int64_t>(envelope(10, 1.0)["result"].dump().size());
  WorkerRun run = run_options();
  // Twenty bytes of slack hold the result but not the calculation record, whose path field alone
  // is longer. The record is optional: it is left out, the study is not refused, and the entry is
  // stored as usual.
  run.output_limit = size + 20;
  const Json result = store.evaluate(request(candles(10)), "me", run, worker.runner());
  EXPECT_FALSE(result.contains("calculation"));
  EXPECT_EQ(store.size(), 1u);
}

TEST(StudyAppend, BoundsEvictionAndExpiry) {
  double now = 0.0;
  // The clock is passed in and read through a reference, so setting the variable moves the store's
  // time without any waiting.
  StudyAppendStore store([&now] { return now; });
  Scripted worker;
  for (int i = 0; i < 6; ++i) worker.answers.push_back(envelope(10, 1.0));
  // A fifth key evicts the oldest stored entry.
  for (const char* owner : {"a", "b", "c", "d", "e"}) {
    store.evaluate(request(candles(10)), owner, run_options(), worker.runner());
    // Gives the entries different ages. The last request comes at 5 s, well inside the 30 s
    // lifetime, so the loss of "a" is due to eviction and not to expiry.
    now += 1.0;
  }
  EXPECT_EQ(store.size(), STUDY_APPEND_MAX_ENTRIES);
  store.evaluate(request(candles(10)), "a", run_options(), worker.runner());
  EXPECT_TRUE(worker.payloads[5]["checkpoint"].is_null());

  // A plan over 100,000 list items is returned but not cached.
  StudyAppendStore large;
  // The scripted plan is far longer than the ten candles requested. One point over the limit is
  // enough to keep it out of the store, while the caller still gets all of it.
  Scripted big = scripted({envelope(100001, 1.0), envelope(10, 1.0)});
  const Json result = large.evaluate(request(candles(10)), "me", run_options(), big.runner());
  EXPECT_EQ(result["renderPlan"][0]["series"].size(), 100001u);
  EXPECT_EQ(large.size(), 0u);

  // An entry lives 30 s after it was stored; reading it does not renew it.
  double t = 0.0;
  StudyAppendStore timed([&t] { return t; });
  Scripted answers;
  for (int i = 0; i < 4; ++i) answers.answers.push_back(envelope(10, 1.0, 0, nullptr));
  // Only the first answer carries a checkpoint, so the later calls cannot store a new entry and
  // confuse the expiry check.
  answers.answers.front() = envelope(10, 1.0);
  timed.evaluate(request(candles(10)), "me", run_options(), answers.runner());
  t = 29.0;
  // The answer without a checkpoint replaces the entry with none.
  timed.evaluate(request(candles(10)), "you", run_options(), answers.runner());
  EXPECT_TRUE(answers.payloads[1]["checkpoint"].is_null());
  EXPECT_EQ(timed.size(), 1u);
  t = 30.0;
  // At exactly 30 s the entry still counts. At 31 s the request for "me" is sent without a
  // checkpoint.
  EXPECT_EQ(timed.size(), 1u);
  t = 31.0;
  timed.evaluate(request(candles(10)), "me", run_options(), answers.runner());
  EXPECT_TRUE(answers.payloads[2]["checkpoint"].is_null());
  EXPECT_EQ(timed.size(), 0u);
}

TEST(StudyAppend, ALaterSuccessWithoutACheckpointReplacesTheEntry) {
  StudyAppendStore store;
  Scripted worker = scripted({envelope(10, 1.0), envelope(10, 1.0, 0, nullptr), envelope(10, 1.0)});
  store.evaluate(request(candles(10)), "me", run_options(), worker.runner());
  EXPECT_EQ(store.size(), 1u);
  // The same ten rows again, answered without a checkpoint. Keeping the old entry would let a
  // later request continue from a state that the latest evaluation did not confirm.
  store.evaluate(request(candles(10)), "me", run_options(), worker.runner());
  EXPECT_EQ(store.size(), 0u);
  store.evaluate(request(candles(10)), "me", run_options(), worker.runner());
  EXPECT_TRUE(worker.payloads[2]["checkpoint"].is_null());
}

TEST(StudyAppend, AResultAfterClearANewerEvaluationOrACancelIsNotCached) {
  {
    StudyAppendStore store;
    Scripted worker = scripted({envelope(10, 1.0)});
    // Called from inside the runner, so evaluate must not hold a lock that clear also needs while
    // the worker is running.
    worker.during = [&] { store.clear(); };
    const Json result = store.evaluate(request(candles(10)), "me", run_options(), worker.runner());
    EXPECT_EQ(result["renderPlan"][0]["series"].size(), 10u);
    EXPECT_EQ(store.size(), 0u);
  }
  {
    // The evaluation started last is the only one that stores.
    StudyAppendStore store;
    // The outer run starts first and finishes last, the inner one does the opposite. If the last
    // to finish were stored, the outer 1.0 would replace the inner 7.0.
    Scripted outer = scripted({envelope(10, 1.0)});
    Scripted inner = scripted({envelope(10, 7.0)});
    outer.during = [&] { store.evaluate(request(candles(10)), "me", run_options(), inner.runner()); };
    store.evaluate(request(candles(10)), "me", run_options(), outer.runner());
    EXPECT_EQ(store.size(), 1u);
    // The entry's content cannot be read directly, so a one-bar append brings it out: the spliced
    // prefix shows whose plan was kept.
    Scripted probe = scripted({envelope(11, 2.0, 10)});
    const Json next = store.evaluate(request(candles(11)), "me", run_options(), probe.runner());
    EXPECT_EQ(next["renderPlan"][0]["series"][0], 7.0);
  }
  {
    StudyAppendStore store;
    auto cancel = std::make_shared<Cancellation>();
    Scripted worker = scripted({envelope(10, 1.0)});
    // The worker still returns a valid answer after this. The store has to look at the flag once
    // the run is over, then discard the answer and throw.
    worker.during = [&] { cancel->set(); };
    try {
      store.evaluate(request(candles(10)), "me", run_options(cancel), worker.runner());
      ADD_FAILURE() << "no cancellation";
    } catch (const oxle::OxleError& e) {
      EXPECT_STREQ(e.what(), "Study evaluation cancelled.");
    }
    EXPECT_EQ(store.size(), 0u);
  }
}

// ---- the worker side ----

TEST(StudyAppend, ABrokenCheckpointOfTheSameCalculationIsRefused) {
  const Json engine{{"engine", "test"}};
  const Json first = append_study_envelope(Json{{"request", request(candles(50))}, {"checkpoint", nullptr}}, {},
                                           services(), engine);
  ASSERT_TRUE(first["checkpoint"].is_object());
  EXPECT_EQ(first["checkpoint"]["version"], 1);
  EXPECT_EQ(first["checkpoint"]["count"], 50);
  EXPECT_EQ(first["checkpoint"]["data"], digest(candles(50)));
  // One state for each of ema, sma, rsi, atr and wilder in the script.
  EXPECT_EQ(first["checkpoint"]["states"].size(), 5u);
  EXPECT_EQ(first["fromIndex"], 0);

  Json missing_state = first["checkpoint"];
  missing_state["states"].erase(0);
  Json bad_window = first["checkpoint"];
  for (Json& state : bad_window["states"]) {
    // One value too many for the window. States without a window list are left as they are, so
    // just the windowed averages are damaged.
    if (state["average"]["window"].is_array()) state["average"]["window"].push_back(1.0);
  }
  Json bad_count = first["checkpoint"];
  // Far more values than the 50 rows the checkpoint covers.
  bad_count["states"][0]["average"]["count"] = 100000;
  // Engine, script and candles still match in these three, so the checkpoint claims to belong to
  // this very calculation. That is why it is refused, whereas one from another calculation is
  // quietly ignored and leads to a full evaluation.
  for (const Json& checkpoint : {missing_state, bad_window, bad_count}) {
    try {
      append_study_envelope(Json{{"request", request(candles(51))}, {"checkpoint", checkpoint}}, {}, services(),
                            engine);
      ADD_FAILURE() << "no refusal";
    } catch (const oxle::OxleError& e) {
      EXPECT_STREQ(e.what(), "Invalid private indicator checkpoint.");
    }
  }
  // Another engine's checkpoint is not this calculation's: a full evaluation.
  const Json other = append_study_envelope(Json{{"request", request(candles(51))}, {"checkpoint", first["checkpoint"]}},
                                           {}, services(), Json{{"engine", "other"}});
  EXPECT_EQ(other["fromIndex"], 0);
  EXPECT_EQ(other["calculation"]["path"], "reconstruction");
  // A checkpoint over more rows than the request's closed ones is not reused.
  const Json shorter = append_study_envelope(Json{{"request", request(forming(candles(50)))}, {"checkpoint", first["checkpoint"]}},
                                             {}, services(), engine);
  // 50 rows with the last one forming leave 49 closed, fewer than the 50 in the checkpoint. States
  // cannot be run backwards, so the evaluation starts at row 0.
  EXPECT_EQ(shorter["fromIndex"], 0);
}

TEST(StudyAppend, TheAppendEntryInARealWorkerChild) {
  RealWorkerChild child;
  StudyAppendStore store;
  WorkerRun run = run_options();
  // No runner is passed, so the store uses its default and the checkpoint makes the round trip
  // through the worker child.
  const Json first = store.evaluate(request(candles(2000)), "me", run);
  EXPECT_EQ(first["calculation"]["qualified"], true);
  const Json next = store.evaluate(request(candles(2001)), "me", run);
  EXPECT_EQ(next["calculation"]["path"], STUDY_APPEND_PROFILE);
  EXPECT_EQ(next["calculation"]["reusedBars"], 2000);
  EXPECT_EQ(next["calculation"]["evaluatedBars"], 1);
  // The same study as a plain study in the same child.
  WorkerRun plain = run;
  // Both results come from the same child, so they can be compared whole once the calculation
  // record is removed.
  const Json full = run_study_worker(request(candles(2001)), plain);
  EXPECT_EQ(next["renderPlan"], full["renderPlan"]);
  EXPECT_EQ(without_calculation(next), full);
}

TEST(StudyAppend, OwnedInlineStudiesUseTheProcessStoreAndStoppingClearsIt) {
  RealWorkerChild child;
  // The owner is what leads an inline study through the process-wide store; run_study_worker below
  // is given none and returns a plain study.
  InlineRun options{.run = run_options(), .study_owner = "owner"};
  const Json first = run_inline_worker(request(candles(100)), options);
  EXPECT_EQ(first["calculation"]["qualified"], true);
  const Json next = run_inline_worker(request(candles(101)), options);
  EXPECT_EQ(next["calculation"]["reusedBars"], 100);
  EXPECT_EQ(next["renderPlan"], run_study_worker(request(candles(101)), run_options())["renderPlan"]);
  // The store is shared by the whole process and may hold entries of other tests, so an exact
  // count would depend on what ran before.
  EXPECT_GE(study_append().size(), 1u);
  stop_workers();
  EXPECT_EQ(study_append().size(), 0u);
  // Needed before the next run, since the workers were stopped above. 102 rows would continue the
  // 101 evaluated earlier, so a full evaluation proves that the entry is gone.
  resume_workers();
  const Json after = run_inline_worker(request(candles(102)), options);
  EXPECT_EQ(after["calculation"]["path"], "reconstruction");
  // Leaves the shared store empty for the tests that follow in this process.
  study_append().clear();
}

// Study jobs send their studies through the process store by default: the
// second job of an owner continues from the first one's checkpoint.
Json job_page(StudyJobs& jobs, std::int64_t count) {
  // The job is told its candle count when it is created, gets all rows in one piece from offset 0,
  // and is then started.
  const std::string id = jobs.create(Json{{"code", STUDY_APPEND_SCRIPT}, {"timeframeMs", MINUTE}, {"candleCount", count}}, "me")["id"];
  Json rows = candles(count);
  jobs.append(id, "me", Json{{"offset", 0}, {"candles", rows}});
  jobs.start(id, "me");
  std::string status;
  // Polls up to 4000 times with 5 ms between, about 20 seconds, and stops early on either final
  // status.
  for (int i = 0; i < 4000 && status != "complete" && status != "error"; ++i) {
    status = jobs.status(id, "me")["status"];
    if (status != "complete") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // EXPECT is used because an ASSERT needs a function that returns void. The job's full status is
  // printed to explain a failure.
  EXPECT_EQ(status, "complete") << jobs.status(id, "me").dump();
  return status == "complete" ? jobs.page(id, "me", 0) : Json::object();
}

TEST(StudyAppend, StudyJobsGoThroughTheProcessStore) {
  RealWorkerChild child;
  // Starts from an empty store, so that the first job has to build the checkpoint which the second
  // one continues from.
  study_append().clear();
  StudyJobs jobs({.fence = nullptr});
  const Json first = job_page(jobs, 150);
  EXPECT_EQ(first["calculation"]["qualified"], true);
  const Json next = job_page(jobs, 151);
  EXPECT_EQ(next["calculation"]["path"], STUDY_APPEND_PROFILE);
  EXPECT_EQ(next["calculation"]["reusedBars"], 150);
  study_append().clear();
}

}  // namespace
