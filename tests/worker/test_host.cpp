#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../temp_folder.h"
#include "common/errors.h"
#include "host_support.h"
#include "oxle/core/errors.h"
#include "worker/host/host.h"
#include "worker/host/transport.h"
#include "worker/studies/study_jobs.h"

namespace vexlo::worker {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::HostRun;

std::string host_failure_of(HostRun& run) {
  try {
    run.go();
  } catch (const oxle::OxleError& error) {
    return error.what();
  }
  return "(no failure)";
}

// Whether `holds` comes true within `seconds`: for a point that the other side
// marks itself; bounded, so that a broken host fails the test instead of hanging it.
bool eventually(const std::function<bool()>& holds, double seconds = 20.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(WorkerHost, ResultRoundTripsWithItsMetrics) {
  HostRun run{.entry = "echo"};
  run.body = {{"text", std::string(10000, 'a') + "\xC3\xA9\xF0\x9F\x98\x80"}, {"n", 1}, {"x", 0.1}};
  const Json answer = run.go();
  EXPECT_EQ(answer["echo"], run.body);
  ASSERT_EQ(run.metrics.size(), 1u);
  const Json& m = run.metrics[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"peakRssBytes", "pid", "elapsedSeconds", "exitcode", "inputBytes",
                                            "startupInputSeconds", "readerStopped", "writerStopped", "queueSeconds",
                                            "totalSeconds"}));
  EXPECT_NE(m["pid"].get<int>(), ::getpid());
  // A child still tearing down after its answer (a sanitizer's exit checks, a
  // loaded machine) is ended by TERM after the short grace wait.
  EXPECT_THAT(m["exitcode"].get<int>(), AnyOf(0, -SIGTERM));
  EXPECT_TRUE(m["readerStopped"].get<bool>());
  EXPECT_TRUE(m["writerStopped"].get<bool>());
  EXPECT_GT(m["peakRssBytes"].get<std::int64_t>(), 0);
  // The non-ASCII characters travel as escapes: 2 + 12 bytes for the two.
  EXPECT_EQ(m["inputBytes"], 10000 + 6 + 12 + std::string(R"({"text":"","n":1,"x":0.1})").size());
  EXPECT_EQ(worker_concurrency()["active"], 0);
}

// A worker child works every pass alone: it is one of several evaluations on
// the machine, and helper threads would take the others' cores.
TEST(WorkerHost, AWorkerChildStartsNoSideThreads) {
  HostRun run{.entry = "side-threads"};
  const Json answer = run.go();
  EXPECT_EQ(answer["width"], 1);
  EXPECT_EQ(answer["passThreads"], 1);
  EXPECT_EQ(answer["threads"], 1);
}

// Each misbehaving child ends in its own host message, and the run still
// reports its metrics with the child reaped.
TEST(WorkerHost, MisbehavingChildrenGiveTheirMessages) {
  struct Case {
    const char* entry;
    Json body;
    double seconds;
    std::int64_t rss_limit;
    const char* message;
  };
  const Case cases[] = {
      {"sleep", {{"seconds", 30}}, 0.4, MAX_WORKER_RSS,
       "Study exceeded the 0.4-second compute budget; simplify the script or select a smaller history range."},
      {"allocate", {{"bytes", 256 << 20}}, 20, 64 << 20,
       "Study exceeded the worker memory budget; simplify the script or select a smaller history range."},
      {"exit_early", Json::object(), 20, MAX_WORKER_RSS, "Study worker stopped before returning a complete result (code "},
      {"ignore_term", Json::object(), 0.4, MAX_WORKER_RSS, "Study exceeded the 0.4-second compute budget;"},
      {"oversize", Json::object(), 20, MAX_WORKER_RSS, "Study worker stopped before returning a complete result (code "},
      {"malformed", Json::object(), 20, MAX_WORKER_RSS, "Invalid study worker message."},
      {"second_ready", Json::object(), 20, MAX_WORKER_RSS, "Invalid worker readiness frame."},
      {"silent", Json::object(), 20, MAX_WORKER_RSS, "Study worker stopped before returning a complete result (code "},
      {"fail_plain", Json::object(), 20, MAX_WORKER_RSS, "Study worker failed (missing member)."},
      {"no_such_entry", Json::object(), 20, MAX_WORKER_RSS, "Study worker failed (unknown entry)."},
  };
  for (const Case& c : cases) {
    HostRun run{.entry = c.entry, .body = c.body, .seconds = c.seconds, .rss_limit = c.rss_limit};
    EXPECT_THAT(host_failure_of(run), StartsWith(c.message)) << c.entry;
    ASSERT_EQ(run.metrics.size(), 1u) << c.entry;
    EXPECT_TRUE(run.metrics[0].contains("exitcode")) << c.entry;
    EXPECT_TRUE(run.metrics[0]["readerStopped"].get<bool>()) << c.entry;
  }
  EXPECT_EQ(worker_concurrency()["active"], 0);
}

TEST(WorkerHost, ExitCodesOfEndedChildren) {
  HostRun early{.entry = "exit_early"};
  host_failure_of(early);
  EXPECT_EQ(early.metrics[0]["exitcode"], 3);
  // TERM is ignored, so the child ends by KILL. The run is cancelled only
  // once the child says it ignores TERM, however long a loaded machine takes
  // to start it.
  std::atomic<bool> ignoring{false};
  HostRun stubborn{.entry = "ignore_term",
                   .seconds = 600,
                   .cancelled = std::make_shared<Cancellation>([&ignoring] { return ignoring.load(); }),
                   .on_progress = [&ignoring](std::string_view stage) {
                     if (stage == "TERM ignored") ignoring = true;
                   }};
  EXPECT_EQ(host_failure_of(stubborn), "Study evaluation cancelled.");
  EXPECT_EQ(stubborn.metrics[0]["exitcode"], -SIGKILL);
  HostRun polite{.entry = "sleep", .body = {{"seconds", 30}}, .seconds = 0.4};
  host_failure_of(polite);
  EXPECT_EQ(polite.metrics[0]["exitcode"], -SIGTERM);
}

TEST(WorkerHost, ErrorFrameBecomesAnOxleErrorWithItsRange) {
  HostRun run{.entry = "raise"};
  try {
    run.go();
    FAIL() << "no error";
  } catch (const oxle::OxleError& error) {
    EXPECT_EQ(error.message(), "Unknown name foo");
    EXPECT_EQ(error.text(), "Unknown name foo (line 3, col 7)");
    EXPECT_EQ(error.line(), 3);
    EXPECT_EQ(error.col(), 7);
    EXPECT_EQ(error.end_line(), 3);
    EXPECT_EQ(error.end_col(), 10);
  }
}

TEST(WorkerHost, ProgressFramesAreClampedAndCheckedAndTheStudyResultNeedsARenderPlan) {
  HostRun run{.entry = "progress"};
  run.body = {{"frames", {R"({"stage": "Build", "progress": 1.5})", R"({"stage": "Eval", "progress": -1})",
                          R"({"progress": 0.25})"}}};
  run.go();
  EXPECT_EQ(run.progress, (std::vector<std::pair<std::string, double>>{{"Build", 0.99}, {"Eval", 0.0}, {"", 0.25}}));
  for (const char* frame : {R"({"stage": "x", "progress": "1"})", R"({"stage": "x"})", R"({"progress": NaN})"}) {
    HostRun bad{.entry = "progress", .body = {{"frames", {frame}}}};
    EXPECT_THAT(host_failure_of(bad), AnyOf(StartsWith("Invalid study worker progress."),
                                       StartsWith("Worker transport requires finite JSON numbers.")))
        << frame;
  }
  HostRun plain{.entry = "study", .body = {{"result", {{"renderPlan", Json::array()}, {"x", 1}}}}};
  EXPECT_EQ(plain.go()["x"], 1);
  for (const Json& result : {Json{{"x", 1}}, Json{{"renderPlan", 1}}}) {
    HostRun missing{.entry = "study", .body = {{"result", result}}};
    EXPECT_EQ(host_failure_of(missing), "Invalid study worker result.");
  }
  // Any other entry needs no render plan.
  HostRun other{.entry = "echo", .body = {{"a", 1}}};
  EXPECT_EQ(other.go()["echo"]["a"], 1);
}

// Malformed JSON in a progress, error or result message fails the run as an
// OxleError carrying the reader's own message, so that callers which answer by
// the failure's kind keep the diagnostics.
TEST(WorkerHost, MalformedChildJsonIsAnOxleErrorInTheReadersWords) {
  struct Case {
    const char* name;
    Json frames;
    std::string text;  // what the parent decodes
  };
  const std::string truncated_progress = R"({"stage": "x", "progress": )";
  const std::string truncated_error = R"({"message": "boom")";
  const std::string split_result = R"({"renderPlan": [}, 1)";
  const Case cases[] = {
      {"progress", Json::array({{{"kind", "P"}, {"payload", truncated_progress}}}), truncated_progress},
      {"error", Json::array({{{"kind", "E"}, {"payload", truncated_error}}}), truncated_error},
      {"result",
       Json::array({{{"kind", "D"}, {"payload", split_result.substr(0, 8)}},
                    {{"kind", "D"}, {"payload", split_result.substr(8)}},
                    {{"kind", "F"}}}),
       split_result},
  };
  for (const Case& c : cases) {
    std::string reader_message;
    try {
      static_cast<void>(strict_loads(c.text));
    } catch (const InvalidInputError& error) {
      reader_message = error.what();
    }
    ASSERT_FALSE(reader_message.empty()) << c.name;
    HostRun run{.entry = "frames", .body = {{"frames", c.frames}}};
    std::exception_ptr failure;
    try {
      run.go();
    } catch (...) {
      failure = std::current_exception();
    }
    ASSERT_TRUE(failure) << c.name;
    try {
      std::rethrow_exception(failure);
    } catch (const oxle::OxleError& error) {
      EXPECT_EQ(error.message(), reader_message) << c.name;
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.name << ": not an OxleError: " << error.what();
    }
    const StudyJobReply reply = study_job_error_reply(failure);
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(reply.body["detail"], reader_message) << c.name;
    ASSERT_TRUE(reply.body.contains("diagnostics")) << c.name;
    EXPECT_EQ(reply.body["diagnostics"][0]["message"], reader_message) << c.name;
    ASSERT_EQ(run.metrics.size(), 1u) << c.name;
    EXPECT_TRUE(run.metrics[0]["readerStopped"].get<bool>()) << c.name;
  }
  EXPECT_EQ(worker_concurrency()["active"], 0);
}

// The answer's reading without a child: frames apply in order, the end frame
// completes the answer, and each refusal is an OxleError in the host's words.
TEST(WorkerHost, AnswerFramesAreReadInOrderAndRefusedInTheHostsWords) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string failure;  // empty: the answer completes
  };
  const Case cases[] = {
      {"result", {"R", R"(P{"stage":"s","progress":2})", R"(D{"renderPlan":[],)", R"(D"x":1})", "F"}, ""},
      {"second readiness", {"R", "R"}, "Invalid worker readiness frame."},
      {"readiness with a payload", {"Rx"}, "Invalid worker readiness frame."},
      {"empty frame", {""}, "Invalid study worker message."},
      {"unknown kind", {"Q"}, "Invalid study worker message."},
      {"progress without a number", {R"(P{"progress":"1"})"}, "Invalid study worker progress."},
      {"data past the budget", {"D" + std::string(11, ' ')}, "Study output exceeds the render transport budget."},
      {"child error", {R"(E{"message":"boom"})"}, "boom"},
      {"child error without a message", {"E[]"}, "Study worker failed."},
      {"no render plan", {R"(D{"x":1})", "F"}, "Invalid study worker result."},
  };
  for (const Case& c : cases) {
    WorkerRun run;
    run.cancelled = std::make_shared<Cancellation>();
    std::vector<std::pair<std::string, double>> progress;
    run.progress = [&](std::string_view stage, double fraction) { progress.emplace_back(stage, fraction); };
    run.output_limit = c.failure.starts_with("Study output") ? 10 : 1000;
    std::string data;
    bool ready = false;
    std::string failure;
    Json result;
    try {
      bool done = false;
      for (const std::string& frame : c.frames) {
        ASSERT_FALSE(done) << c.name;
        done = apply_result_frame(frame, run, data, ready);
      }
      if (done) result = decode_worker_result(data, run);
    } catch (const oxle::OxleError& error) {
      failure = error.message();
    }
    EXPECT_EQ(failure, c.failure) << c.name;
    if (c.failure.empty()) {
      EXPECT_TRUE(ready);
      EXPECT_EQ(result["x"], 1);
      EXPECT_EQ(progress, (std::vector<std::pair<std::string, double>>{{"s", 0.99}}));
    }
  }
}

TEST(WorkerHost, OutputBudgetIsExactOnBothSides) {
  constexpr std::int64_t LIMIT = 600000;  // three D frames
  HostRun exact{.entry = "sized", .body = {{"bytes", LIMIT}}, .output_limit = LIMIT};
  EXPECT_EQ(exact.go()["pad"].get<std::string>().size(), static_cast<std::size_t>(LIMIT) - 26);
  HostRun over{.entry = "sized", .body = {{"bytes", LIMIT + 1}}, .output_limit = LIMIT};
  EXPECT_EQ(host_failure_of(over), "Study output exceeds the configured render budget; reduce plots or history range.");
}

TEST(WorkerHost, InputBudgetIsExactInTheWriter) {
  // {"p":"..."} is 8 bytes around the text.
  constexpr std::int64_t LIMIT = 300000;
  HostRun exact{.entry = "echo", .body = {{"p", std::string(LIMIT - 8, 'y')}}, .input_limit = LIMIT};
  exact.go();
  EXPECT_EQ(exact.metrics[0]["inputBytes"], LIMIT);
  HostRun over{.entry = "echo", .body = {{"p", std::string(LIMIT - 7, 'y')}}, .input_limit = LIMIT};
  EXPECT_EQ(host_failure_of(over), "Worker input exceeds the 300000-byte JSON transport budget.");
}

TEST(WorkerHost, EncoderRefusalsReachTheCaller) {
  Json deep = Json::array();
  for (int i = 1; i < 128; ++i) deep = Json::array({deep});
  HostRun fits{.entry = "echo", .body = {{"d", deep}}};  // innermost list at depth 128
  EXPECT_EQ(fits.go()["echo"]["d"], deep);
  HostRun too_deep{.entry = "echo", .body = {{"d", Json::array({deep})}}};
  EXPECT_EQ(host_failure_of(too_deep), "Worker input exceeds JSON nesting limit128.");
  HostRun infinite{.entry = "echo", .body = {{"a", std::string(400000, 'z')}, {"b", std::nan("")}}};
  EXPECT_EQ(host_failure_of(infinite), "Worker input requires finite JSON numbers.");
}

TEST(WorkerHost, ChildInheritsOnlyItsPipesAndAMinimalEnvironment) {
  ::setenv("VEXLO_NATIVE_UPDATE_TOKEN", "secret-update", 1);
  ::setenv("MEMBER_TOKEN", "secret-member", 1);
  ::setenv("VEXLO_SOME_API_KEY", "secret-key", 1);
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=1", 1);
  HostRun run{.entry = "inspect"};
  const Json answer = run.go();
  ::unsetenv("GLIBC_TUNABLES");
  ::unsetenv("VEXLO_NATIVE_UPDATE_TOKEN");
  ::unsetenv("MEMBER_TOKEN");
  ::unsetenv("VEXLO_SOME_API_KEY");
  std::map<int, std::string> fds;
  for (const Json& fd : answer["fds"]) fds[fd["fd"].get<int>()] = fd["target"].get<std::string>();
  std::set<int> numbers;
  for (const auto& [fd, target] : fds) numbers.insert(fd);
  // 0 and 1 are /dev/null, 2 stays the host's error stream, 4 is the result
  // pipe; the input pipe (3) is closed once the request is in.
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2, 4}));
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1], "/dev/null");
  EXPECT_THAT(fds[4], StartsWith("pipe:"));
  for (const Json& entry : answer["environment"]) {
    const std::string text = entry.get<std::string>();
    EXPECT_THAT(text, Not(HasSubstr("secret"))) << text;
    const std::string key = text.substr(0, text.find('='));
    EXPECT_THAT(key, AnyOf("PATH", "LANG", "VEXLO_WORKER", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                           "GLIBC_TUNABLES"))
        << key;
    // The allocator settings are the host's own for its children, never the user's.
    if (key == "GLIBC_TUNABLES") {
      EXPECT_THAT(text, StartsWith("GLIBC_TUNABLES=glibc.malloc.hugetlb=1:")) << text;
    }
  }
}

TEST(WorkerHost, RefusalsBeforeAnyChildStarts) {
  HostRun oversized{.entry = "echo", .rss_limit = std::int64_t{1} << 60};
  EXPECT_THAT(host_failure_of(oversized), AllOf(StartsWith("Worker requires "), HasSubstr("No worker was started.")));
  EXPECT_TRUE(oversized.metrics.empty());
  HostRun cancelled{.entry = "echo"};
  cancelled.cancelled->set();
  EXPECT_EQ(host_failure_of(cancelled), "Study evaluation cancelled.");
  EXPECT_TRUE(cancelled.metrics.empty());
  // Already cancelled, but the oversized reservation is validated first.
  HostRun both{.entry = "echo", .rss_limit = std::int64_t{1} << 60};
  both.cancelled->set();
  EXPECT_THAT(host_failure_of(both), StartsWith("Worker requires "));
  HostRun no_time{.entry = "echo", .seconds = 0};
  EXPECT_EQ(host_failure_of(no_time), "Study exceeded its compute budget while waiting for an isolated worker.");
  EXPECT_TRUE(no_time.metrics.empty());
}

TEST(WorkerHost, AThirdRunWaitsOnceForASlot) {
  HostRun first{.entry = "sleep", .body = {{"seconds", 1.0}}};
  HostRun second{.entry = "sleep", .body = {{"seconds", 1.0}}};
  std::thread a([&] { first.go(); });
  std::thread b([&] { second.go(); });
  while (worker_concurrency()["active"] != 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  HostRun third{.entry = "echo"};
  third.go();
  a.join();
  b.join();
  EXPECT_EQ(third.progress, (std::vector<std::pair<std::string, double>>{{"Waiting for isolated worker", 0.0}}));
  EXPECT_GT(third.metrics[0]["queueSeconds"].get<double>(), 0.1);
  EXPECT_GE(worker_concurrency()["peak"].get<int>(), 2);
  EXPECT_LE(worker_concurrency()["peak"].get<int>(), 2);
  // Out of budget while waiting.
  HostRun c{.entry = "sleep", .body = {{"seconds", 1.0}}};
  HostRun d{.entry = "sleep", .body = {{"seconds", 1.0}}};
  std::thread e([&] { c.go(); });
  std::thread f([&] { d.go(); });
  while (worker_concurrency()["active"] != 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  HostRun late{.entry = "echo", .seconds = 0.2};
  EXPECT_EQ(host_failure_of(late), "Study exceeded its compute budget while waiting for an isolated worker.");
  e.join();
  f.join();
}

TEST(WorkerHost, OwnSlotsBypassTheHostSlotsButAreCounted) {
  CountingSlots own(4);
  // Each child sleeps until all three are counted at once, however late a
  // loaded machine starts one of them; then the three are cancelled.
  std::atomic<bool> all_counted{false};
  const auto held = [&all_counted] {
    return std::make_shared<Cancellation>([&all_counted] { return all_counted.load(); });
  };
  HostRun a{.entry = "sleep", .body = {{"seconds", 30}}, .cancelled = held(), .admission = &own};
  HostRun b{.entry = "sleep", .body = {{"seconds", 30}}, .cancelled = held(), .admission = &own};
  HostRun c{.entry = "sleep", .body = {{"seconds", 30}}, .cancelled = held(), .admission = &own};
  std::string failures[3];
  std::thread ta([&] { failures[0] = host_failure_of(a); });
  std::thread tb([&] { failures[1] = host_failure_of(b); });
  std::thread tc([&] { failures[2] = host_failure_of(c); });
  EXPECT_TRUE(eventually([] { return worker_concurrency()["active"] == 3; }));
  all_counted = true;
  ta.join();
  tb.join();
  tc.join();
  for (HostRun* r : {&a, &b, &c}) EXPECT_EQ(r->progress, (std::vector<std::pair<std::string, double>>{}));
  for (const std::string& failure : failures) EXPECT_EQ(failure, "Study evaluation cancelled.");
  EXPECT_GE(worker_concurrency()["peak"].get<int>(), 3);
}

TEST(WorkerHost, StopCancelsRunningWorkersThroughAReadOnlyToken) {
  std::atomic<bool> never{false};
  // The child says it runs once it has its request, then sleeps: a run is
  // counted before its child starts, and one stopped then never starts it.
  std::atomic<bool> child_running{false};
  const Json asleep = {{"kind", "P"}, {"payload", R"({"stage": "asleep", "progress": 0})"}};
  HostRun running{.entry = "frames",
                  .body = {{"frames", Json::array({asleep})}},
                  .cancelled = std::make_shared<Cancellation>([&never] { return never.load(); }),
                  .on_progress = [&child_running](std::string_view stage) {
                    if (stage == "asleep") child_running = true;
                  }};
  std::string message;
  std::thread t([&] { message = host_failure_of(running); });
  EXPECT_TRUE(eventually([&child_running] { return child_running.load(); }));
  stop_workers();
  t.join();
  EXPECT_EQ(message, "Study evaluation cancelled.");
  EXPECT_EQ(running.metrics.size(), 1u);  // the stop ended a child, not a run before its child
  HostRun refused{.entry = "echo"};
  EXPECT_EQ(host_failure_of(refused), "Isolated worker host is shutting down.");
  resume_workers();
  HostRun again{.entry = "echo"};
  EXPECT_NO_THROW(again.go());
  stop_workers();  // nothing registered: returns at once
  resume_workers();
}

// The poisoning scenario for a child of `entry`; 0 when every check holds.
int poison_scenario(const std::string& entry) {
  HostSettings s = testing::quick_settings(testing::self_executable());
  s.send_signal = [](pid_t, int) { return 0; };
  configure_worker_host(s);
  HostRun stuck{.entry = entry, .body = {{"seconds", 30}}, .seconds = 0.3};
  bool ok = false;
  try {
    stuck.go();
  } catch (const oxle::OxleError& error) {
    ok = std::string(error.what()) == "Isolated worker cleanup was not verified; host process restart required.";
    try {
      std::rethrow_if_nested(error);
      ok = false;
    } catch (const std::exception& cause) {
      ok = ok && std::string(cause.what()) == "Study worker could not be stopped; no new study should be admitted.";
    }
  }
  if (!stuck.metrics.empty()) {
    const pid_t pid = stuck.metrics[0]["pid"].get<pid_t>();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const Json state = worker_concurrency();
  ok = ok && state["cleanupUnverified"].get<bool>() && state["memoryAdmission"]["retainedBytes"].get<std::int64_t>() > 0;
  HostRun next{.entry = "echo"};
  ok = ok && host_failure_of(next) == "Isolated worker host is shutting down.";
  try {
    resume_workers();
    ok = false;
  } catch (const oxle::OxleError& error) {
    ok = ok && std::string(error.what()) == "Isolated worker cleanup was not verified; host process restart required.";
  }
  return ok ? 0 : 1;
}

// An unkillable child poisons the host for the life of the process, so this
// runs in a process of its own. The injected sender swallows the signals: the
// only way to have a child survive KILL here. A sleeping child uses no CPU
// and a spinning one never waits for it, so the bound must count both.
TEST(WorkerHostDeathTest, AChildThatCannotBeStoppedPoisonsTheHost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* entry : {"sleep", "spin"}) {
    EXPECT_EXIT(std::_Exit(poison_scenario(entry)), ::testing::ExitedWithCode(0), "") << entry;
  }
}

// Every thread of `pid` to `cpu`, at the lowest nice level.
void starve(pid_t pid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    const pid_t tid = std::stoi(task.path().filename().string());
    ::sched_setaffinity(tid, sizeof one, &one);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
  }
}

// A child ended on a CPU that another process keeps busy, with a few hundred
// MB written that its exit gives back; 0 when every check holds.
int starved_child_scenario() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return 2;
  int cpu = CPU_SETSIZE - 1;
  while (cpu > 0 && !CPU_ISSET(cpu, &mine)) --cpu;
  std::atomic<bool> done{false};
  std::thread spinner([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    while (!done.load(std::memory_order_relaxed)) {
    }
  });
  const ::vexlo::testing::TempFolder folder;
  const std::string touched = (folder / "touched").string();
  bool written = true;
  HostSettings s = testing::quick_settings(testing::self_executable());
  s.send_signal = [cpu, &touched, &written](pid_t group, int number) {
    // Not before the child says it has written its memory, however long a
    // loaded machine takes to start it: an exit with little to free ends
    // within the kill's bound even on a clock that counts its waits.
    written = written && eventually([&touched] { return std::filesystem::exists(touched); });
    starve(-group, cpu);
    return ::kill(group, number);
  };
  configure_worker_host(s);
  HostRun starved{.entry = "allocate", .body = {{"bytes", 256 << 20}, {"touchedFile", touched}}, .seconds = 0.3};
  const std::string failure = host_failure_of(starved);
  done = true;
  spinner.join();
  bool ok = written && failure.starts_with("Study exceeded the 0.3-second compute budget");
  ok = ok && !worker_concurrency()["cleanupUnverified"].get<bool>();
  configure_worker_host(testing::quick_settings(testing::self_executable()));
  HostRun next{.entry = "echo", .body = {{"n", 1}}};
  ok = ok && next.go()["echo"]["n"] == 1;
  if (!ok) std::fprintf(stderr, "%s\n", failure.c_str());
  return ok ? 0 : 1;
}

// A killed child that waits for a CPU for longer than the kill's bound is
// not a child that cannot be stopped: the host waits for it to end, and the
// run fails for its own reason. Here the child runs at the lowest nice level on
// a CPU that a spinning thread holds, from its first signal on, and has a few
// hundred MB to free as it exits, so that it takes seconds to end while using
// little CPU; in a process of its own, since a poisoned host would stay so.
TEST(WorkerHostDeathTest, AKilledChildThatABusyMachineHoldsOffIsWaitedFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(starved_child_scenario()), ::testing::ExitedWithCode(0), "");
}

// A second run that fits the shared budget only after the first ends waits
// for memory once. The budget is read when the admission is first made, so
// this runs in a process of its own too.
int memory_wait_scenario() {
  constexpr std::int64_t MIB = std::int64_t{1} << 20;
  ::setenv("VEXLO_WORKER_MEMORY_BUDGET_BYTES", std::to_string(600 * MIB).c_str(), 1);
  HostRun first{.entry = "sleep", .body = {{"seconds", 0.5}}, .output_limit = MIB, .rss_limit = 400 * MIB,
                .input_limit = MIB};
  std::thread t([&] { host_failure_of(first); });
  while (worker_concurrency()["active"] != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  HostRun second{.entry = "echo", .output_limit = MIB, .rss_limit = 400 * MIB, .input_limit = MIB};
  const std::string failure = host_failure_of(second);
  t.join();
  if (failure != "(no failure)") std::fprintf(stderr, "%s\n", failure.c_str());
  const bool waited_once =
      second.progress == std::vector<std::pair<std::string, double>>{{"Waiting for shared worker memory", 0.0}};
  const Json memory = worker_concurrency()["memoryAdmission"];
  return waited_once && memory["reservedBytes"] == 0 && memory["peakReservedBytes"] == 402 * MIB ? 0 : 1;
}

TEST(WorkerHostDeathTest, ARunThatMustWaitForMemorySaysSoOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(memory_wait_scenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vexlo::worker
