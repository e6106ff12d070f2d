// The update gate client against a loopback server of the test's own, and the
// save-then-restart handshake on a fake clock, a hand-run main thread and
// hand-run background work.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "desktop/script_bridge.h"
#include "desktop/update_termination.h"
#include "desktop_test_support.h"
#include "stub_http_server.h"

namespace vexlo::desktop {
namespace {

using testing::StubHttpServer;

// The fence cases below accept 32 and 128 characters and refuse 31 and 129, so 43 never trips the
// length check by itself.
const std::string TOKEN(43, 't');

// Turns the outcome of the constructor into text, so accepted and refused inputs fit one table.
// Just RuntimeFailure is caught: another exception type escapes and fails the test.
std::string refusal(std::string_view origin, const std::string& token = TOKEN) {
  try {
    BackendFence fence(origin, token);
    return "accepted";
  } catch (const RuntimeFailure& error) {
    return error.what();
  }
}

TEST(BackendFence, OnlyTheExactLoopbackOriginAndABoundedTokenAreAccepted) {
  const std::string origin(LOCAL_BACKEND_MESSAGE);
  // The port is judged as text as well as by value: 08080 is the same number as 8080 and is still
  // refused. 0 and 65536 lie just outside the usable ports, and a lone trailing slash is already
  // too much.
  const std::vector<std::pair<std::string, std::string>> origins = {
      {"http://127.0.0.1:8080", "accepted"},
      {"http://127.0.0.1:08080", origin},
      {"http://user@127.0.0.1:8080", origin},
      {"http://:@127.0.0.1:8080", origin},
      {"https://127.0.0.1:8080", origin},
      {"http://localhost:8080", origin},
      {"http://127.0.0.1", origin},
      {"http://127.0.0.1:0", origin},
      {"http://127.0.0.1:65536", origin},
      {"http://127.0.0.1:8080/", origin},
      {"http://127.0.0.1:8080?a", origin},
      {"http://127.0.0.1:8080#a", origin},
  };
  for (const auto& [text, expected] : origins) EXPECT_EQ(refusal(text), expected) << text;
  const std::string capability(RESTART_CAPABILITY_MESSAGE);
  // Both ends of the length bound are tried from each side: 31 and 129 are refused, 32 and 128
  // pass.
  EXPECT_EQ(refusal("http://127.0.0.1:8080", std::string(31, 'a')), capability);
  EXPECT_EQ(refusal("http://127.0.0.1:8080", std::string(32, 'a')), "accepted");
  EXPECT_EQ(refusal("http://127.0.0.1:8080", std::string(128, 'a')), "accepted");
  EXPECT_EQ(refusal("http://127.0.0.1:8080", std::string(129, 'a')), capability);
  // It goes into a header line as it stands.
  EXPECT_EQ(refusal("http://127.0.0.1:8080", std::string(40, 'a') + "\r\nOrigin: x"), capability);
}

// A JSON object of exactly `size` bytes.
std::string answer_of_size(std::size_t size) {
  // The raw literal stops before the closing brace, which is added apart. The whole is 23 bytes,
  // so `size` must be at least 23 or the subtraction below wraps around.
  std::string body = R"({"ready":true,"pad":"")" "}";
  // Two from the end is just inside the empty "pad" string, before its closing quote. For 4096
  // this inserts 4073 letters.
  body.insert(body.size() - 2, std::string(size - body.size(), 'p'));
  return body;
}

TEST(BackendFence, PostsToTheGateWithTheTokenAndNoOrigin) {
  std::string next = StubHttpServer::json_response(R"({"ready":true,"lease":"x"})");
  // The handler reads `next` by reference at each request, so assigning to it later changes the
  // following answer without a new server.
  StubHttpServer server([&](const testing::StubRequest&) { return next; });
  const BackendFence fence(server.origin(), TOKEN);
  const std::string lease(32, 'a');
  EXPECT_EQ(fence.call("acquire", lease), Json({{"ready", true}, {"lease", "x"}}));
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/system/update-gate");
  // The line breaks on both sides pin the whole header line: a longer name or a value with
  // something after the token would not match.
  EXPECT_NE(sent.head.find("\r\nX-Vexlo-Native-Update: " + TOKEN + "\r\n"), std::string::npos) << sent.head;
  EXPECT_NE(sent.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(sent.head.find("Origin"), std::string::npos);
  // The body is compared as parsed JSON, so the order of its members and its spacing do not
  // matter.
  EXPECT_EQ(parse_json(sent.body), Json({{"action", "acquire"}, {"lease", lease}}));

  // Sets the server's next answer, makes one status call and gives back either "answered" or the
  // failure's message.
  const auto failure = [&](const std::string& answer) {
    next = answer;
    try {
      fence.call("status", lease);
      return std::string("answered");
    } catch (const RuntimeFailure& error) {
      return std::string(error.what());
    }
  };
  const std::string invalid(RESTART_RESPONSE_MESSAGE);
  // The two size cases that follow rest on the helper being exact to the byte, so that is
  // established first.
  ASSERT_EQ(answer_of_size(4096).size(), 4096u);
  EXPECT_EQ(failure(StubHttpServer::json_response(answer_of_size(4096))), "answered");
  EXPECT_EQ(failure(StubHttpServer::json_response(answer_of_size(4097))), invalid);
  // This is valid JSON but not an object, while the next body is cut off in the middle. Both must
  // give the same message as an oversized answer.
  EXPECT_EQ(failure(StubHttpServer::json_response("[true]")), invalid);
  EXPECT_EQ(failure(StubHttpServer::json_response("{\"ready\":")), invalid);
  // The body is a well-formed object, so it is the status 403 that must cause the failure. The
  // message is left open.
  EXPECT_NE(failure(StubHttpServer::json_response(R"({"detail":"x"})", 403)), "answered");
  // A redirect is an answer like any other status, never followed.
  const std::size_t before = server.requests().size();
  // The target lies on this same server, so a client that followed it would show up as a second
  // request in the count below.
  EXPECT_NE(failure(StubHttpServer::json_response("{}", 307, "Location: " + server.origin() + "/api/x\r\n")),
            "answered");
  EXPECT_EQ(server.requests().size(), before + 1);
}

TEST(BackendFence, AGateThatIsNotThereFails) {
  int port = 0;
  {
    // Starting a server and letting it go yields a port that was free a moment ago and has no
    // listener now. The number has to be read before the scope ends.
    StubHttpServer gone([](const testing::StubRequest&) { return std::string(); });
    port = gone.port();
  }
  const BackendFence fence("http://127.0.0.1:" + std::to_string(port), TOKEN);
  EXPECT_THROW(fence.call("acquire", std::string(32, 'a')), RuntimeFailure);
}

// The handshake with everything around it played by the test.
class Handshake : public ::testing::Test {
 protected:
  // Replaces each outside operation with one that records or queues. Nothing deferred runs until a
  // test calls settle or advance, which lets it look at the state between two steps.
  Handshake() {
    TerminationOperations ops;
    ops.fence = [this](const std::string& action, const std::string& lease) {
      // The call is recorded before it is answered, so an answer that throws still leaves its
      // entry.
      calls.push_back(action + ":" + lease);
      return answer(action, lease);
    };
    ops.send_save = [this](const std::string& identity) {
      // Throwing comes before recording, so `saves` holds just those requests that went out.
      if (save_fails) throw RuntimeFailure("no page");
      saves.push_back(identity);
    };
    ops.unlock = [this] { ++unlocks; };
    ops.schedule = [this](double seconds, std::function<void()> operation) {
      // Stored as an absolute time: 10 seconds asked for at 1000 falls due at 1010.
      timers.emplace_back(now + seconds, std::move(operation));
    };
    ops.dispatch = [this](std::function<void()> operation) { main.push_back(std::move(operation)); };
    ops.notify = [this](const std::string& message) { notices.push_back(message); };
    ops.background = [this](std::function<void()> operation) { off.push_back(std::move(operation)); };
    ops.clock = [this] { return now; };
    ops.new_identity = [this] {
      char text[40];
      // Counts up before formatting, so the first identity equals id(1): 31 zeros and a 1. The 32
      // digits and their terminator fit the 40 bytes.
      std::snprintf(text, sizeof text, "%032d", ++identities);
      return std::string(text);
    };
    termination.emplace(std::move(ops));
  }

  static std::string id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%032d", n);
    return text;
  }
  // Runs the background work and then the main thread until both are idle.
  void settle() {
    // Background work may post to the main thread and the main thread may queue more background
    // work, so the outer loop repeats until neither has anything left.
    while (!off.empty() || !main.empty()) {
      while (!off.empty()) {
        // Taken off the queue before it runs, because the operation may append to the same queue.
        auto next = std::move(off.front());
        off.pop_front();
        next();
      }
      while (!main.empty()) {
        auto next = std::move(main.front());
        main.pop_front();
        next();
      }
    }
  }
  void advance(double seconds) {
    now += seconds;
    // Due operations are collected first and run afterwards. One of them may schedule again, and
    // appending to `timers` during the walk would invalidate the iterator.
    std::vector<std::function<void()>> due;
    for (auto it = timers.begin(); it != timers.end();) {
      // A timer due exactly now fires, so advancing by the full delay is enough.
      if (it->first <= now) {
        due.push_back(std::move(it->second));
        it = timers.erase(it);
      } else {
        ++it;
      }
    }
    // The timers run before the queued work is settled. A test that has not settled yet can thus
    // let the watchdog win over a gate call still waiting in `off`.
    for (auto& operation : due) operation();
    settle();
  }
  bool request() {
    return termination->request([this](bool saved) {
      // Recorded before the throw, so a failing completion can still be seen to have been called,
      // and with which value.
      completions.push_back(saved);
      if (completion_fails) throw RuntimeFailure("cannot continue");
    });
  }
  // A handshake taken to its approval.
  void approve() {
    // A failed ASSERT here leaves this helper but not the calling test, which then goes on.
    ASSERT_TRUE(request());
    settle();
    // The identity comes from the save request, which exists only after the settle above has run
    // the acquire and its follow-up.
    termination->acknowledge(saves.back(), true);
    settle();
    ASSERT_TRUE(termination->approved());
  }

  double now = 1000;
  // By default the gate grants everything and echoes the lease. Tests replace this to play a
  // refusing or failing gate.
  std::function<Json(const std::string&, const std::string&)> answer = [](const std::string& action,
                                                                          const std::string& lease) {
    return action == "release" ? Json{{"released", true}} : Json{{"ready", true}, {"lease", lease}};
  };
  bool save_fails = false;
  bool completion_fails = false;
  int identities = 0;
  int unlocks = 0;
  std::vector<std::string> calls, saves, notices;
  std::vector<bool> completions;
  std::vector<std::pair<double, std::function<void()>>> timers;
  std::deque<std::function<void()>> main, off;
  // Declared last, so it is destroyed first, while the queues and records its operations refer to
  // still exist. It is optional because those operations are put together in the constructor body.
  std::optional<UpdateTermination> termination;
};

TEST_F(Handshake, AcquiresSavesChecksThenApprovesForTenSeconds) {
  EXPECT_TRUE(request());
  EXPECT_TRUE(termination->pending());
  EXPECT_TRUE(calls.empty());  // nothing before the background runs
  settle();
  EXPECT_EQ(calls, (std::vector<std::string>{"acquire:" + id(1)}));
  EXPECT_EQ(saves, (std::vector<std::string>{id(1)}));
  termination->acknowledge(id(1), true);
  // The page's answer alone does not complete the handshake: the lease is checked once more by a
  // status call, which waits in the background queue.
  EXPECT_TRUE(completions.empty());
  settle();
  EXPECT_EQ(calls, (std::vector<std::string>{"acquire:" + id(1), "status:" + id(1)}));
  EXPECT_EQ(completions, std::vector<bool>{true});
  EXPECT_FALSE(termination->pending());
  EXPECT_TRUE(termination->approved());
  // The approval begins at 1000 on the fake clock, still holds at 1009.9 and is over at 1010.
  advance(9.9);
  EXPECT_TRUE(termination->approved());
  advance(0.1);
  EXPECT_FALSE(termination->approved());
  // The watchdog of the finished handshake does nothing.
  advance(10);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(unlocks, 0);
}

TEST_F(Handshake, ASecondRequestWaitsAndAfterApprovalReleasesTheHeldLease) {
  ASSERT_TRUE(request());
  // An unchanged number of timers shows that the refused request did not start a second watchdog.
  const std::size_t timers_before = timers.size();
  EXPECT_FALSE(request());
  EXPECT_EQ(timers.size(), timers_before);
  settle();
  // Refused again in the later phase, when the lease is granted and the page's answer is awaited.
  EXPECT_FALSE(request());
  EXPECT_EQ(calls.size(), 1u);
  termination->acknowledge(id(1), true);
  settle();
  ASSERT_TRUE(request());
  // The new request ends the earlier approval at once, before any background work has run.
  EXPECT_FALSE(termination->approved());
  settle();
  // The order matters: the old lease is given back before the new one is asked for.
  EXPECT_EQ(calls, (std::vector<std::string>{"acquire:" + id(1), "status:" + id(1), "release:" + id(1),
                                             "acquire:" + id(2)}));
  EXPECT_EQ(saves.back(), id(2));
}

TEST_F(Handshake, AnAcquireThatIsNotReadyFailsWithTheWorkMessage) {
  // Two refusals with different reasons, a "true" that is text and not a boolean, and a call that
  // throws. All must end alike, so the gate's reason does not reach the notice.
  const std::vector<std::function<Json()>> answers = {
      [] { return Json{{"ready", false}, {"reason", "work-active"}, {"kinds", {"backtest-or-sweep"}}}; },
      [] { return Json{{"ready", false}, {"reason", "requests-active"}}; },
      [] { return Json{{"ready", "true"}}; },
      []() -> Json { throw RuntimeFailure("The local update gate could not be reached"); },
  };
  int n = 0;
  for (const auto& acquire : answers) {
    // Captures the loop's `acquire` by reference, so it is good for this round and is replaced in
    // the next.
    answer = [&](const std::string& action, const std::string&) {
      return action == "acquire" ? acquire() : Json{{"released", true}};
    };
    ASSERT_TRUE(request());
    settle();
    ++n;
    EXPECT_EQ(notices.back(), std::string(WORK_ACTIVE_MESSAGE));
    // The lease is released even though no acquire was reported ready, also after the one that
    // threw.
    EXPECT_EQ(calls.back(), "release:" + id(n));
    EXPECT_EQ(completions.back(), false);
    EXPECT_EQ(unlocks, n);
    EXPECT_TRUE(saves.empty());
    EXPECT_FALSE(termination->pending());
  }
}

TEST_F(Handshake, OnlyAnExactlyTrueSaveAnswerCounts) {
  // The page's answer as the bridge reads it.
  BridgeServices services;
  services.update_acknowledge = [this](const std::string& identity, bool saved) {
    termination->acknowledge(identity, saved);
  };
  services.deliver = [](const Json&, const Json&) {};
  ScriptBridge bridge(std::move(services));
  // The accepted answer stands last because it leaves an approval behind. The refused ones each
  // end their handshake, so the next round can start afresh.
  const std::vector<std::pair<std::string, bool>> answers = {
      {"[false]", false}, {"[\"true\"]", false}, {"[]", false}, {"[1]", false}, {"[true,true]", false},
      {"[true]", true},
  };
  for (const auto& [args, counted] : answers) {
    ASSERT_TRUE(request());
    settle();
    // Builds the page's message with the identity of the latest save request, for instance an args
    // list of [1]. The bridge has to turn that into false rather than take it as truthy.
    bridge.receive(R"({"id":")" + saves.back() + R"(","method":"update-save-ready","args":)" + args + "}");
    settle();
    if (counted) {
      EXPECT_EQ(completions.back(), true) << args;
      EXPECT_TRUE(termination->approved());
    } else {
      EXPECT_EQ(notices.back(), std::string(SAVE_NOT_ACKNOWLEDGED_MESSAGE)) << args;
      EXPECT_EQ(completions.back(), false);
    }
  }
  // No answer at all: the watchdog.
  ASSERT_TRUE(request());
  settle();
  advance(HANDSHAKE_SECONDS);
  EXPECT_EQ(notices.back(), std::string(HANDSHAKE_TIMEOUT_MESSAGE));
  EXPECT_EQ(completions.back(), false);
  EXPECT_EQ(calls.back(), "release:" + saves.back());
}

TEST_F(Handshake, LateAnswersOfAnEarlierHandshakeAreIgnoredAndTheirLeaseReleased) {
  ASSERT_TRUE(request());
  // The gate answers only after the watchdog has failed the handshake.
  advance(HANDSHAKE_SECONDS);
  EXPECT_EQ(notices, std::vector<std::string>{std::string(HANDSHAKE_TIMEOUT_MESSAGE)});
  EXPECT_EQ(completions, std::vector<bool>{false});
  // The acquire was still queued when the watchdog fired and queued the first release. Settling
  // runs both, and then the late grant arrives for a handshake that is over, which adds the second
  // release.
  EXPECT_EQ(calls, (std::vector<std::string>{"acquire:" + id(1), "release:" + id(1), "release:" + id(1)}));
  EXPECT_TRUE(saves.empty());

  ASSERT_TRUE(request());
  settle();
  termination->acknowledge(id(1), true);  // the old identity
  termination->acknowledge(id(7), true);  // none at all
  settle();
  // The last call is still the acquire: neither foreign identity led to a status check.
  EXPECT_EQ(calls.back(), "acquire:" + id(2));
  EXPECT_TRUE(termination->pending());
  EXPECT_EQ(completions.size(), 1u);
}

TEST_F(Handshake, AStatusThatIsNotReadyMeansTheLeaseExpired) {
  answer = [](const std::string& action, const std::string& lease) {
    // The acquire is granted and only the later check says no, so the failure falls after the page
    // has saved.
    return action == "status" ? Json{{"ready", false}, {"lease", lease}} : Json{{"ready", true}, {"lease", lease}};
  };
  ASSERT_TRUE(request());
  settle();
  termination->acknowledge(id(1), true);
  settle();
  EXPECT_EQ(notices, std::vector<std::string>{std::string(LEASE_EXPIRED_MESSAGE)});
  EXPECT_EQ(completions, std::vector<bool>{false});
  EXPECT_FALSE(termination->approved());
}

TEST_F(Handshake, ASaveThatCannotBeSentFails) {
  save_fails = true;
  ASSERT_TRUE(request());
  settle();
  EXPECT_EQ(notices, std::vector<std::string>{std::string(SAVE_FAILED_MESSAGE)});
  EXPECT_EQ(calls.back(), "release:" + id(1));
  EXPECT_EQ(unlocks, 1);
}

TEST_F(Handshake, TheDisplayStoppingWhilePendingFails) {
  termination->renderer_lost();  // idle: nothing
  EXPECT_TRUE(notices.empty());
  ASSERT_TRUE(request());
  settle();
  termination->renderer_lost();
  // Notice, completion and unlock happen within the call itself. Just the release waits for the
  // background, hence the settle further down.
  EXPECT_EQ(notices, std::vector<std::string>{std::string(DISPLAY_STOPPED_MESSAGE)});
  EXPECT_EQ(completions, std::vector<bool>{false});
  EXPECT_EQ(unlocks, 1);
  settle();
  EXPECT_EQ(calls.back(), "release:" + id(1));
}

TEST_F(Handshake, AnAbortAfterApprovalReleasesAndUnlocksSilently) {
  approve();
  termination->installation_aborted();
  EXPECT_FALSE(termination->approved());
  EXPECT_EQ(unlocks, 1);
  settle();
  EXPECT_EQ(calls.back(), "release:" + id(1));
  // The completion had already been told of success, so the abort is not reported as a failed
  // handshake.
  EXPECT_TRUE(notices.empty());
  // Nothing is held any more: the next handshake releases nothing first.
  ASSERT_TRUE(request());
  settle();
  EXPECT_EQ(calls.back(), "acquire:" + id(2));
  EXPECT_EQ(calls[calls.size() - 2], "release:" + id(1));
  // An abort while pending fails the handshake with its message.
  termination->installation_aborted();
  EXPECT_EQ(notices, std::vector<std::string>{std::string(INSTALL_INTERRUPTED_MESSAGE)});
}

TEST_F(Handshake, ACompletionThatFailsReleasesUnlocksAndSaysSo) {
  completion_fails = true;
  ASSERT_TRUE(request());
  settle();
  termination->acknowledge(id(1), true);
  settle();
  // Exactly one entry: after the throw the completion is not called a second time with false.
  EXPECT_EQ(completions, std::vector<bool>{true});
  EXPECT_EQ(notices, std::vector<std::string>{std::string(CONTINUE_FAILED_MESSAGE)});
  EXPECT_FALSE(termination->approved());
  EXPECT_EQ(unlocks, 1);
  EXPECT_EQ(calls.back(), "release:" + id(1));
}

TEST_F(Handshake, CloseDropsThePendingHandshakeWithoutAFenceCall) {
  ASSERT_TRUE(request());
  settle();
  // Taken after the acquire, so the later comparisons show that closing sends no release for the
  // granted lease.
  const std::vector<std::string> before = calls;
  termination->close();
  EXPECT_FALSE(termination->pending());
  settle();
  EXPECT_EQ(calls, before);
  // Both ways a handshake could still move on, the page's answer and the watchdog, are tried after
  // the close and must change nothing.
  termination->acknowledge(id(1), true);
  advance(HANDSHAKE_SECONDS);
  EXPECT_EQ(calls, before);
  EXPECT_TRUE(completions.empty());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(unlocks, 0);
  // Closing is final: a new request is refused and an abort no longer unlocks.
  EXPECT_FALSE(request());
  termination->installation_aborted();
  EXPECT_EQ(unlocks, 0);
}

TEST_F(Handshake, AnApprovalEndsWithClose) {
  approve();
  // An approval does not outlive the close, although its ten seconds have not passed.
  termination->close();
  EXPECT_FALSE(termination->approved());
}

}  // namespace
}  // namespace vexlo::desktop
