// Replay worker commands: the server side's checks over a counting host (what
// starts no process, the command and run it sends, the reply mapping), the
// child's dispatch and read replies over real stores, and whole commands
// through real children of this binary, one of which dies after its commit.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker_fixtures.h"
#include "common/json_big_integers.h"
#include "order_sim_fixtures.h"
#include "replay/order_event_store.h"
#include "replay/replay_command.h"
#include "replay/replay_store.h"
#include "replay/replay_worker.h"
#include "replay_worker_support.h"
#include "store_fixtures.h"
#include "worker/host/host.h"

namespace vexlo::replay {
namespace {

using namespace replay_test;
using oxle::OxleError;

// Records what the host would run and answers a fixed reply.
struct CountingHost {
  // The recorded state sits behind shared pointers because host() hands out a closure that gets
  // copied; the copies and this object then see the same counter, command and run.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Json> command = std::make_shared<Json>();
  std::shared_ptr<worker::WorkerRun> run = std::make_shared<worker::WorkerRun>();
  Json reply = Json{{"ok", true}, {"value", Json::object()}};
  std::function<void()> fail{};

  // reply and fail are copied into the closure when host() is called, so a test must set them
  // first; later changes do not reach a host already handed out.
  ReplayHost host() const {
    return [calls = calls, command = command, run = run, reply = reply, fail = fail](
               const Json& c, const worker::WorkerRun& r) {
      ++*calls;
      *command = c;
      *run = r;
      // Runs after the call has been recorded, so a failing host still counts as a call.
      if (fail) fail();
      return reply;
    };
  }
};

// Returns the text of the expected exception type E. Any other standard exception gets the "<other
// error>" prefix, so an error with the right words but the wrong type still fails the comparison.
// E is caught first because it may itself derive from std::exception.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other error> ") + e.what();
  }
  return "<no error>";
}

class ReplayCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { broker_services(); }
  TempRoot tmp;
  CountingHost counting;

  // Points at the same two roots as command(), so in-process dispatches and whole commands reach
  // the same stores. The host is left empty by default, which is how ReplayChildTest gets real
  // children.
  ReplayCommandOptions options(ReplayHost host = {}) const {
    ReplayCommandOptions o;
    o.state_root = tmp.base() / "state";
    o.context_root = tmp.base() / "data" / "oxle-contexts";
    o.host = std::move(host);
    return o;
  }
  // Goes through the server side's checks and ends at the counting host, so no process is started
  // and no store is touched.
  Json run(std::string_view operation, const Json& value) {
    return run_replay_command(operation, value, options(counting.host()));
  }
  // The command dispatch_replay receives for `operation` over this root.
  Json command(std::string_view operation, Json value) const {
    return Json{{"operation", std::string(operation)},
                {"value", std::move(value)},
                {"stateRoot", (tmp.base() / "state").string()},
                {"contextRoot", (tmp.base() / "data" / "oxle-contexts").string()}};
  }
  // Calls the child's dispatcher in this process, bypassing the server side's checks and the host.
  Json dispatch(std::string_view operation, Json value) const {
    return dispatch_replay(command(operation, std::move(value)));
  }
};

TEST_F(ReplayCommandTest, RefusalsBeforeAnyProcessStarts) {
  // Exactly 2 MiB of compact JSON passes, one byte more does not.
  const std::size_t frame = std::string(R"({"code":""})").size();
  // The frame {"code":""} takes 11 bytes, so a string of MAX_COMMAND_BYTES - 11 letters brings the
  // whole text to exactly the limit.
  const Json at_limit = Json{{"code", std::string(MAX_COMMAND_BYTES - frame, 'a')}};
  const Json past_limit = Json{{"code", std::string(MAX_COMMAND_BYTES - frame + 1, 'a')}};
  // Characters outside ASCII count as their six-byte escapes.
  std::string accents;
  // Each character is 2 bytes in UTF-8 but 6 as an escape. With a 2 MiB limit, (2097152 - 11) / 6
  // + 1 gives 349524 characters: about 0.7 MB raw, but 2097155 bytes escaped, 3 over the limit. A
  // check on the raw size would let this through.
  for (std::size_t i = 0; i < (MAX_COMMAND_BYTES - frame) / 6 + 1; ++i) accents += "\xc3\xa9";
  const Json escaped = Json{{"code", accents}};
  struct Case {
    std::string operation;
    Json value;
    std::string message;
  };
  // A value that is not an object gets the same message as an unknown operation.
  const std::vector<Case> cases = {
      {"visual.finish", Json::object(), std::string(UNSUPPORTED_OPERATION)},
      {"order.delete", Json::object(), std::string(UNSUPPORTED_OPERATION)},
      {"visual.status", Json::array(), std::string(UNSUPPORTED_OPERATION)},
      {"visual.create", past_limit, std::string(COMMAND_TOO_LARGE)},
      {"visual.create", escaped, std::string(COMMAND_TOO_LARGE)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of<OxleError>([&] { run(c.operation, c.value); }), c.message) << c.operation;
  }
  // JSON has no form for NaN, so the value is refused as invalid input instead of being sent in
  // some altered form.
  EXPECT_THROW(run("visual.create", Json{{"x", std::nan("")}}), InvalidInputError);
  // No refusal above may reach the host. The accepted command that follows raises the count to 1,
  // which shows that the counter does register calls.
  EXPECT_EQ(*counting.calls, 0);
  EXPECT_NO_THROW(run("visual.create", at_limit));
  EXPECT_EQ(*counting.calls, 1);
}

TEST_F(ReplayCommandTest, SendsTheCommandWithTheServerRootsAndTheReplayBudgets) {
  // 38 digits, far beyond the 20 that a 64-bit integer can hold, so a conversion to a native
  // number on the way would change the value.
  const std::string digits = "12345678901234567890123456789012345678";
  Json value = Json{{"identity", SESSION}, {"event", {{"amount", big_integer_json(digits)}}}};
  ReplayCommandOptions o = options(counting.host());
  // The server side has to turn a relative root into an absolute one, because the child refuses
  // relative roots.
  o.state_root = "relative/state";
  run_replay_command("order.push", value, o);
  const Json& sent = *counting.command;
  // Exactly four members: the child rejects a command with one too many or one too few.
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(sent["operation"], "order.push");
  EXPECT_EQ(sent["value"], value);
  // The digits travel as a binary value inside the JSON. A null pointer here would mean that the
  // amount had lost that form.
  const Json::binary_t* kept = big_integer_digits(sent["value"]["event"]["amount"]);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), digits);
  EXPECT_EQ(sent["stateRoot"], std::filesystem::absolute("relative/state").string());
  EXPECT_TRUE(std::filesystem::path(sent["contextRoot"].get<std::string>()).is_absolute());
  const worker::WorkerRun& r = *counting.run;
  EXPECT_EQ(r.seconds, 60.0);
  EXPECT_EQ(r.output_limit, 8389632);
  EXPECT_EQ(r.rss_limit, worker::MAX_WORKER_RSS);
  EXPECT_EQ(r.input_limit, worker::MAX_INPUT_BYTES);
  EXPECT_EQ(r.worker, "replay");
  // The options set no cancellation here, yet the run must still carry one.
  EXPECT_NE(r.cancelled, nullptr);
  // Limits given in the options replace the defaults checked above. The same counting host records
  // again, so its run now shows the second command.
  o.rss_limit = 512 << 20;
  o.seconds = 5;
  run_replay_command("order.status", value, o);
  EXPECT_EQ(counting.run->rss_limit, 512 << 20);
  EXPECT_EQ(counting.run->seconds, 5.0);
}

TEST_F(ReplayCommandTest, RepliesAndHostFailuresMapToTheirErrors) {
  struct Case {
    Json reply;
    std::string kind;  // the error type expected
    std::string message;
  };
  // The first seven replies break the protocol: ok is not a boolean or is missing, value is not an
  // object or is missing, the error is missing, its kind is unknown, or its message is not a
  // string. These must surface as an unavailable worker, not as a domain error. The last three are
  // well formed, and their kind selects the exception type while the message passes unchanged.
  const std::vector<Case> cases = {
      {Json{{"ok", "yes"}}, "unavailable", std::string(INVALID_REPLY)},
      {Json::object(), "unavailable", std::string(INVALID_REPLY)},
      {Json{{"ok", true}, {"value", Json::array()}}, "unavailable", std::string(INVALID_REPLY_VALUE)},
      {Json{{"ok", true}}, "unavailable", std::string(INVALID_REPLY_VALUE)},
      {Json{{"ok", false}}, "unavailable", std::string(INVALID_REPLY_ERROR)},
      {Json{{"ok", false}, {"error", {{"kind", "fatal"}, {"message", "m"}}}}, "unavailable",
       std::string(INVALID_REPLY_ERROR)},
      {Json{{"ok", false}, {"error", {{"kind", "source"}, {"message", 5}}}}, "unavailable",
       std::string(INVALID_REPLY_ERROR)},
      {Json{{"ok", false}, {"error", {{"kind", "conflict"}, {"message", "stale"}}}}, "conflict", "stale"},
      {Json{{"ok", false}, {"error", {{"kind", "recovery"}, {"message", "damaged"}}}}, "recovery", "damaged"},
      {Json{{"ok", false}, {"error", {{"kind", "source"}, {"message", "bad script (line 2)"}}}}, "source",
       "bad script (line 2)"},
  };
  for (const Case& c : cases) {
    // A new host for each case, with the reply set before host() copies it.
    CountingHost host;
    host.reply = c.reply;
    std::string kind = "<none>";
    std::string message;
    // The specific types are caught before OxleError, so they would keep their own kind even if
    // they derived from it. ReplayWorkerUnavailable comes last, so if it were an OxleError the
    // case would read "source" and fail.
    try {
      run_replay_command("visual.status", Json{{"identity", SESSION}}, options(host.host()));
    } catch (const ReplayConflict& e) {
      kind = "conflict", message = e.what();
    } catch (const ReplayRecoveryRequired& e) {
      kind = "recovery", message = e.what();
    } catch (const OxleError& e) {
      kind = "source", message = e.what();
    } catch (const ReplayWorkerUnavailable& e) {
      kind = "unavailable", message = e.what();
    }
    EXPECT_EQ(kind, c.kind) << c.reply.dump();
    EXPECT_EQ(message, c.message) << c.reply.dump();
  }
  // Every host failure, whatever its kind, says the operation may be committed.
  for (const std::function<void()>& fail : std::vector<std::function<void()>>{
           [] { throw OxleError("Study evaluation cancelled."); }, [] { throw RuntimeFailure("pipe broke"); },
           [] { throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "spawn"); }}) {
    CountingHost host;
    host.fail = fail;
    const std::string text =
        message_of<ReplayWorkerUnavailable>([&] { run_replay_command("visual.status", Json::object(), options(host.host())); });
    // rfind with position 0 can match only at the start, so this tests for a prefix. The size
    // check after it requires some further text behind the prefix.
    EXPECT_EQ(text.rfind(std::string(WORKER_UNAVAILABLE_PREFIX), 0), 0U) << text;
    EXPECT_GT(text.size(), WORKER_UNAVAILABLE_PREFIX.size());
  }
}

TEST_F(ReplayCommandTest, TheChildRefusesMalformedCommands) {
  // The valid command from which most of the variants below are made. Each changes one thing, so a
  // refusal can be traced to that change.
  const Json good = command("visual.status", Json{{"identity", SESSION}});
  Json extra = good;
  extra["path"] = "/tmp";
  Json missing = good;
  missing.erase("contextRoot");
  Json relative = good;
  relative["stateRoot"] = "state";
  Json relative_contexts = good;
  relative_contexts["contextRoot"] = "./contexts";
  Json unknown = good;
  unknown["operation"] = "visual.finish";
  Json not_object = good;
  not_object["value"] = "x";
  Json channel = command("order.page", Json{{"identity", SESSION}, {"channel", "positions"}, {"offset", 0}, {"limit", 1}});
  // The order session must exist for the channel case; otherwise the refusal could be about a
  // missing session instead of the unsupported channel.
  OxleOrderEventsStore(tmp.base() / "state" / "oxle-order-events").create(SESSION, uuid(0), order_sim_test::config());
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array(), "Invalid isolated replay command."},
      {extra, "Invalid isolated replay command."},
      {missing, "Invalid isolated replay command."},
      {unknown, std::string(UNSUPPORTED_OPERATION)},
      {not_object, std::string(UNSUPPORTED_OPERATION)},
      {relative, "Host replay roots must be absolute."},
      {relative_contexts, "Host replay roots must be absolute."},
      {channel, "Unsupported order-event output channel."},
  };
  for (const auto& [c, message] : cases) {
    EXPECT_EQ(message_of<OxleError>([&] { dispatch_replay(c); }), message) << c.dump();
  }
  // The identifier is well formed but was never created, so the command passes the shape checks
  // and fails at the session lookup.
  EXPECT_EQ(message_of<OxleError>([&] { dispatch("visual.push", Json{{"identity", uuid(5, '9')},
                                                                      {"expectedRevision", 0},
                                                                      {"operationId", uuid(1)},
                                                                      {"candle", bar(0, 100)},
                                                                      {"sequence", 0}}); }),
            "Replay session was not found.");
  // A member the table reads is missing: refused as the caller's fault.
  EXPECT_THROW(dispatch("visual.push", Json{{"identity", SESSION}}), InvalidInputError);
}

TEST_F(ReplayCommandTest, VisualStatusAndOutputPages) {
  const Json created = dispatch("visual.create", Json{{"sessionId", SESSION},
                                                      {"operationId", uuid(0)},
                                                      {"code", SCRIPT},
                                                      {"timeframeMs", TF},
                                                      {"mode", "live_preview"},
                                                      {"streamContextRefs", Json::object()}});
  EXPECT_EQ(created["revision"], 0);
  const Json fresh = dispatch("visual.status", Json{{"identity", SESSION}});
  EXPECT_EQ(fresh["sessionId"], SESSION);
  EXPECT_EQ(fresh["revision"], 0);
  // Before the first push there is no execution to report, so this is an empty object and not
  // null, and revision 0 is the one retained.
  EXPECT_EQ(fresh["execution"], Json::object());
  EXPECT_EQ(fresh["retainedRevisions"], Json::array({0}));

  // Tracks the revision by hand, because each push has to name the one it builds on. The three
  // closed bars take it from 0 to 3, and the forming bar makes it 4.
  std::int64_t revision = 0;
  for (int i = 0; i < 3; ++i) {
    dispatch("visual.push", Json{{"identity", SESSION},
                                 {"expectedRevision", revision},
                                 {"operationId", uuid(10 + i)},
                                 {"candle", bar(i, 100 + i)},
                                 {"sequence", i}});
    ++revision;
  }
  // A forming bar: counted by the visible page only.
  dispatch("visual.push", Json{{"identity", SESSION},
                               {"expectedRevision", revision},
                               {"operationId", uuid(20)},
                               {"candle", bar(3, 104, false)},
                               {"sequence", 3}});
  ++revision;
  const Json status = dispatch("visual.status", Json{{"identity", SESSION}});
  // Status leaves the output series out and gives counts; the series are read through
  // visual.output pages. The count of 3 excludes the forming bar.
  EXPECT_FALSE(status["execution"].contains("visible"));
  EXPECT_FALSE(status["execution"].contains("committed"));
  EXPECT_EQ(status["execution"]["committedBars"], 3);
  const auto page = [&](const char* phase, std::int64_t offset, std::int64_t limit) {
    return dispatch("visual.output",
                    Json{{"identity", SESSION}, {"phase", phase}, {"offset", offset}, {"limit", limit}});
  };
  const Json visible = page("visible", 0, 10);
  // Three closed bars plus the forming one. The committed page below totals 3 at the same
  // revision.
  EXPECT_EQ(visible["total"], 4);
  EXPECT_EQ(visible["revision"], revision);
  EXPECT_EQ(visible["values"]["series"]["shown"].size(), 4U);
  EXPECT_EQ(visible["values"]["signals"], Json::object());
  const Json committed = page("committed", 0, 10);
  EXPECT_EQ(committed["total"], 3);
  EXPECT_EQ(committed["values"]["series"]["shown"].size(), 3U);
  const Json window = page("committed", 1, 1);
  // Offset 1 with limit 1 must give the second committed value, so it is compared with index 1 of
  // the full page.
  EXPECT_EQ(window["values"]["series"]["shown"], Json::array({committed["values"]["series"]["shown"][1]}));
  EXPECT_EQ(window["offset"], 1);
  EXPECT_EQ(window["limit"], 1);
  const Json past = page("committed", 50, 10);
  // An offset past the end is not an error: the series is still present but empty, and total keeps
  // the real count so a caller can tell where the data stops.
  EXPECT_EQ(past["values"]["series"]["shown"], Json::array());
  EXPECT_EQ(past["total"], 3);
}

TEST_F(ReplayCommandTest, ReadRepliesOverViews) {
  // An order channel held as an object pages over its member values in order.
  const Json view = Json{{"revision", 4},
                         {"receipt", {{"revision", 4}}},
                         {"retainedRevisions", {3, 4}},
                         {"resultEncoding", "oxle-runtime-json-1"},
                         {"result",
                          {{"orders", {{"b", 1}, {"a", 2}, {"c", 3}}},
                           {"trace", {1, 2}},
                           {"profile", "p"},
                           {"undeclared", true}}}};
  const Json page = _read_reply("order", "page", SESSION, view,
                                Json{{"channel", "orders"}, {"offset", 1}, {"limit", 5}});
  // The members were inserted as b:1, a:2, c:3, so their values in order are 1, 2, 3 and offset 1
  // leaves 2, 3. Sorting by key would have given 1, 3. The limit of 5 runs past the end and is
  // simply cut short.
  EXPECT_EQ(page["items"], Json::array({2, 3}));
  EXPECT_EQ(page["total"], 3);
  const Json empty = _read_reply("order", "page", SESSION, view, Json{{"channel", "legs"}, {"offset", 0}, {"limit", 5}});
  // "legs" is an accepted channel that this result does not hold, so it pages as empty. An
  // unsupported name such as "positions" is refused instead.
  EXPECT_EQ(empty["items"], Json::array());
  EXPECT_EQ(empty["total"], 0);
  const Json status = _read_reply("order", "status", SESSION, view, Json::object());
  // Comparing the whole object also proves what is absent: "undeclared" is dropped, and orders and
  // trace appear as the counts 3 and 2.
  EXPECT_EQ(status, (Json{{"profile", "p"},
                          {"sessionId", SESSION},
                          {"revision", 4},
                          {"receipt", {{"revision", 4}}},
                          {"retainedRevisions", {3, 4}},
                          {"resultEncoding", "oxle-runtime-json-1"},
                          {"orderCount", 3},
                          {"traceEvents", 2}}));
  // A broker session before its first bar: no inner result.
  const Json broker = _read_reply("broker", "status", SESSION, Json{{"revision", 0}, {"result", nullptr}}, Json());
  // The sequence reads -1 because no bar has been taken yet; 0 would be the first bar's own
  // sequence.
  EXPECT_EQ(broker["sequence"], -1);
  EXPECT_EQ(broker["finished"], false);
  EXPECT_EQ(broker["openPositions"], Json::array());
  EXPECT_EQ(broker["traceEvents"], 0);
  EXPECT_TRUE(broker["metrics"].is_null());
  // The bounds refuse with their own words.
  const Json big = Json{{"revision", 1}, {"trace", Json::array({std::string(MAX_PAGE_BYTES, 'x')})}};
  EXPECT_EQ(message_of<OxleError>([&] {
              _read_reply("broker", "trace", SESSION, big, Json{{"offset", 0}, {"limit", 1}});
            }),
            "Trace page exceeds8MiB; request fewer events.");
  // As with the page, the profile alone uses the whole allowance, so the finished status must
  // exceed it.
  const Json large = Json{{"result", {{"profile", std::string(MAX_ORDER_STATUS_BYTES, 'x')}}}};
  EXPECT_EQ(message_of<OxleError>([&] { _read_reply("order", "status", SESSION, large, Json()); }),
            "Order-event status exceeds 2 MiB.");
}

TEST_F(ReplayCommandTest, EnvelopesCarryTheDomainErrorsAndCutTheirMessages) {
  // The message has 5004 characters, so the cut at 4096 drops the tail along with the excess,
  // while the kind stays intact.
  const Json conflict = _reply_envelope([]() -> Json { throw ReplayConflict(std::string(5000, 'c') + "tail"); });
  EXPECT_EQ(conflict["ok"], false);
  EXPECT_EQ(conflict["error"]["kind"], "conflict");
  EXPECT_EQ(conflict["error"]["message"], std::string(4096, 'c'));
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "\xc3\xa9";
  const Json source = _reply_envelope([&]() -> Json { throw OxleError(wide); });
  EXPECT_EQ(source["error"]["kind"], "source");
  // The cut counts characters, not bytes: 4096 two-byte characters remain, which is 8192 bytes,
  // and none is split in the middle.
  EXPECT_EQ(source["error"]["message"].get<std::string>().size(), 4096U * 2);
  EXPECT_EQ(_reply_envelope([]() -> Json { throw ReplayRecoveryRequired("r"); })["error"]["kind"], "recovery");
  EXPECT_EQ(_reply_envelope([]() -> Json { throw TypeMismatchError("t"); })["error"]["kind"], "source");
  // at() on a missing key throws the JSON library's own exception, which also has to arrive as a
  // source error and not escape the envelope.
  EXPECT_EQ(_reply_envelope([]() -> Json { return Json::object().at("missing"); })["error"]["kind"], "source");
  EXPECT_EQ(_reply_envelope([] { return Json{{"a", 1}}; }), (Json{{"ok", true}, {"value", {{"a", 1}}}}));
  // A RuntimeFailure is not put into an envelope but passes through to the caller, so a failure of
  // the machinery is not reported as the script's or the caller's mistake.
  EXPECT_THROW(_reply_envelope([]() -> Json { throw RuntimeFailure("disk"); }), RuntimeFailure);
}

// Whole commands in real children of this binary.
class ReplayChildTest : public ReplayCommandTest {
 protected:
  // googletest runs this once, before the first test of the suite and thus before the SetUp
  // inherited from ReplayCommandTest.
  static void SetUpTestSuite() { worker::resume_workers(); }
  // Leaves the host empty so that the command runs in a real child. The entry names which worker
  // the child runs; passing another one lets a test swap in a child that misbehaves.
  Json real(std::string_view operation, const Json& value, std::string entry = std::string(REPLAY_ENTRY)) {
    ReplayCommandOptions o = options();
    o.worker = std::move(entry);
    return run_replay_command(operation, value, o);
  }
};

TEST_F(ReplayChildTest, CommandsRunInChildrenAndConflictsArriveTyped) {
  // Leaves out mode and streamContextRefs, which the in-process create above passes, so this also
  // covers a create without them.
  const Json create = Json{{"sessionId", SESSION}, {"operationId", uuid(0)}, {"code", SCRIPT}, {"timeframeMs", TF}};
  const Json receipt = real("visual.create", create);
  EXPECT_EQ(receipt["revision"], 0);
  EXPECT_EQ(receipt["sessionId"], SESSION);
  EXPECT_EQ(real("visual.create", create), receipt);  // the identical retry
  const Json push = Json{{"identity", SESSION},
                         {"expectedRevision", 5},
                         {"operationId", uuid(1)},
                         {"candle", bar(0, 100)},
                         {"sequence", 0}};
  // The session stands at revision 0 while the push expects 5. The conflict arises in the child
  // and must come back as ReplayConflict, not as a general error.
  const std::string stale = message_of<ReplayConflict>([&] { real("visual.push", push); });
  EXPECT_NE(stale.find("revision"), std::string::npos) << stale;
  EXPECT_EQ(message_of<OxleError>([&] { real("visual.finish", push); }), std::string(UNSUPPORTED_OPERATION));
  EXPECT_EQ(message_of<OxleError>([&] { real("visual.status", Json{{"identity", uuid(7, '9')}}); }),
            "Replay session was not found.");
  // The script's own error passes with its location.
  Json bad = create;
  // A fresh session identifier keeps this apart from the session created above, so the failure can
  // be put down to the script, which calls the undefined nope on its third line.
  bad["sessionId"] = uuid(8, '9');
  bad["code"] = "script(name='v', kind=indicator, version=2)\nbar:\nshown = nope(close)\n";
  const std::string script_error = message_of<OxleError>([&] { real("visual.create", bad); });
  EXPECT_NE(script_error.find("line"), std::string::npos) << script_error;
}

TEST_F(ReplayChildTest, AChildKilledAfterItsCommitLeavesTheReceiptForTheRetry) {
  real("visual.create", Json{{"sessionId", SESSION}, {"operationId", uuid(0)}, {"code", SCRIPT}, {"timeframeMs", TF}});
  const Json push = Json{{"identity", SESSION},
                         {"expectedRevision", 0},
                         {"operationId", uuid(1)},
                         {"candle", bar(0, 100)},
                         {"sequence", 0}};
  // The entry commits the push and then dies before replying, so the caller cannot tell whether
  // the operation took effect and gets the unavailable error.
  const std::string lost =
      message_of<ReplayWorkerUnavailable>([&] { real("visual.push", push, std::string(COMMIT_THEN_DIE_ENTRY)); });
  EXPECT_EQ(lost.rfind(std::string(WORKER_UNAVAILABLE_PREFIX), 0), 0U) << lost;
  const Json status = real("visual.status", Json{{"identity", SESSION}});
  // Revision 1 proves that the push was committed although its reply was lost.
  EXPECT_EQ(status["revision"], 1);
  // The same push is sent again, still expecting revision 0 although the session is now at 1. It
  // must be recognised by its operationId and answered with the stored receipt: a conflict would
  // leave the caller stuck, and a second run would move the revision to 2.
  const Json retry = real("visual.push", push);
  EXPECT_EQ(retry["revision"], 1);
  EXPECT_EQ(retry, status["receipt"]);
}

TEST_F(ReplayChildTest, OrderAmountsPast64BitsReachTheSimulatorExactly) {
  const std::string digits = "12345678901234567890123456789012345678";
  Json config = order_sim_test::config();
  // The amount has to survive the trip to the child, the stored configuration and the reply to a
  // second command, which is why it is read back through a separate status call.
  config["initialCapital"] = big_integer_json(digits);
  real("order.create", Json{{"sessionId", SESSION}, {"operationId", uuid(0)}, {"config", config}, {"strategy", nullptr}});
  const Json status = real("order.status", Json{{"identity", SESSION}});
  const Json::binary_t* kept = big_integer_digits(status["effectiveConfig"]["initialCapital"]);
  // A null pointer means that the amount came back as an ordinary JSON value, where digits may
  // already be lost, so the configuration is printed to show its form.
  ASSERT_NE(kept, nullptr) << status["effectiveConfig"].dump();
  EXPECT_EQ(std::string(kept->begin(), kept->end()), digits);
  EXPECT_EQ(status["orderCount"], 0);
  // No event has been pushed, so the order session reports -1, the same starting value as a broker
  // session before its first bar.
  EXPECT_EQ(status["sequence"], -1);
}

}  // namespace
}  // namespace vexlo::replay
