// The agent's research and alert operations: the argument records' rule
// checks in their order, the plain forms they hand to `execute`, and the
// actions over a real alert store and a real experiment store.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <utility>
#include <vector>

#include "alerts/alert_fixtures.h"
#include "experiment_fixtures.h"
#include "research/agent_operations.h"
#include "research/alerts/definitions.h"
#include "research/experiments/contracts.h"
#include "research/experiments/store.h"
#include "research/paper/manager.h"

namespace vexlo::research {
namespace {

namespace asio = boost::asio;
using vexlo::testing::refusal;

// Completes the arguments only and runs nothing, so no store is needed. An accepted record comes
// back as the text "<no refusal>", which the accepting tests compare with.
std::string alert_refusal(const Json& args) {
  return refusal([&] { alert_action().complete(args); });
}
// The same check for research arguments. Ids and dataset references need not exist, since
// completion looks at the record alone.
std::string research_refusal(const Json& args) {
  return refusal([&] { research_action().complete(args); });
}

// Runs one research action to its end on the calling thread. The arguments are completed before
// anything is spawned, so a refused record throws straight from here and the action never starts.
Json research_execute(const ActionBackend& backend, const std::string& owner, const Json& args) {
  asio::io_context io;
  auto done = asio::co_spawn(io, execute_research_action(backend, owner, research_action().complete(args)),
                             asio::use_future);
  // The coroutine makes progress only inside `run`, which returns once no work is left. Waiting on
  // the future before this would block forever. `get` then hands back the result or rethrows what
  // the action threw, which is how `refusal` sees it.
  io.run();
  return done.get();
}

// Receipts compared as documents, whatever their key order.
bool same(const Json& a, const Json& b) { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); }

// Shared by the tests as a record's id and its first operation id. Later mutations take `uuid(3)`
// and `uuid(4)`, because a repeated operation id is answered with the earlier receipt.
const std::string ID = alert_testing::uuid(1);
const std::string OP = alert_testing::uuid(2);

// The table walks the rules in turn: id, operationId, expectedRevision, definition, strategy,
// patch, enabled. Most rules appear from both sides, once with a field missing where it is
// required and once with it present where it is barred.
TEST(AlertActionModel, RuleChecksRefuseInTheirOrder) {
  const Json definition = alert_testing::spec();
  const Json strategy = alert_testing::strategy();
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"action", "list"}, {"id", ID}}, "This alert action requires exactly one id."},
      {{{"action", "read"}}, "This alert action requires exactly one id."},
      {{{"action", "capabilities"}, {"id", ID}}, "This alert action requires exactly one id."},
      {{{"action", "read"}, {"id", ID}, {"operationId", OP}}, "Alert mutations require a stable operationId."},
      {{{"action", "pause"}, {"id", ID}, {"expectedRevision", 1}}, "Alert mutations require a stable operationId."},
      {{{"action", "pause"}, {"id", ID}, {"operationId", OP}},
       "Alert changes require the last observed expectedRevision."},
      {{{"action", "create"}, {"id", ID}, {"operationId", OP}, {"expectedRevision", 1}, {"definition", definition}},
       "Alert changes require the last observed expectedRevision."},
      {{{"action", "create"}, {"id", ID}, {"operationId", OP}}, "Only create/edit take a complete alert definition."},
      {{{"action", "list"}, {"strategy", strategy}}, "Only conditions takes strategy source."},
      {{{"action", "conditions"}}, "Only conditions takes strategy source."},
      {{{"action", "update"}, {"id", ID}, {"operationId", OP}, {"expectedRevision", 1}},
       "Only update takes a partial alert patch."},
      {{{"action", "edit"},
        {"id", ID},
        {"operationId", OP},
        {"expectedRevision", 1},
        {"definition", definition},
        {"enabled", true}},
       "enabled is only accepted when creating an alert."},
  };
  // Messages are compared in full, so a change of wording must be made here too. The dumped
  // arguments tell which row failed.
  for (const auto& [args, message] : cases) EXPECT_EQ(alert_refusal(args), message) << args.dump();
  // Field checks come first: a bound, a form, an undeclared field.
  EXPECT_NE(alert_refusal({{"action", "list"}, {"limit", 17}}).find("limit"), std::string::npos);
  // The id has the right length and dashes and fails only by its last character, as G is no
  // hexadecimal digit.
  EXPECT_NE(alert_refusal({{"action", "read"}, {"id", "00000000-0000-4000-8000-00000000000G"}}).find("id"),
            std::string::npos);
  // An undeclared field is refused by name, not silently dropped.
  EXPECT_NE(alert_refusal({{"action", "list"}, {"archive", true}}).find("archive"), std::string::npos);
  // The number 1 is not taken for `true`.
  EXPECT_NE(alert_refusal({{"action", "list"}, {"enabled", 1}}).find("enabled"), std::string::npos);
  // Accepted shapes.
  EXPECT_EQ(alert_refusal({{"action", "capabilities"}}), "<no refusal>");
  // `create` goes without expectedRevision, which the table shows refused for it, and it is the
  // action that may carry `enabled`.
  EXPECT_EQ(alert_refusal({{"action", "create"}, {"id", ID}, {"operationId", OP}, {"definition", definition},
                           {"enabled", true}}),
            "<no refusal>");
}

// An update must tell fields the caller supplied from fields left out. If completion filled the
// patch with defaults, executing it could overwrite stored values nobody asked to change.
TEST(AlertActionModel, PlainFormCarriesOnlyTheSuppliedPatchFields) {
  const Json args{{"action", "update"},
                  {"id", ID},
                  {"operationId", OP},
                  {"expectedRevision", 1},
                  {"patch", {{"name", "Renamed"}}}};
  const Json plain = alert_action().complete(args);
  EXPECT_EQ(plain["patch"], (Json{{"name", "Renamed"}}));
  // Outside the patch, defaults are filled in: the arguments name no limit, offset or enabled, yet
  // the plain form has all three.
  EXPECT_EQ(plain["limit"], 8);
  EXPECT_EQ(plain["offset"], 0);
  EXPECT_EQ(plain["enabled"], false);
  // A patch that was not given is null rather than an empty object.
  EXPECT_TRUE(alert_action().complete({{"action", "list"}})["patch"].is_null());
}

// The rules here run from id over definition and operationId to taskId. The second half checks
// that a definition fits the action it comes with.
TEST(ResearchActionModel, RuleChecksRefuseInTheirOrder) {
  // A made-up reference of 64 hexadecimal digits is enough, because completion checks its form and
  // reads no dataset.
  const Json spec = experiment_testing::ExperimentFixture::spec(Json::array({std::string(64, 'a')}));
  const std::string task(64, 'b');
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"action", "read"}}, "Research action requires id."},
      {{{"action", "paper_start"}}, "Research action requires id."},
      {{{"action", "create"}, {"id", ID}, {"definition", spec}}, "Only create takes definition and operationId."},
      {{{"action", "read"}, {"id", ID}, {"operationId", OP}}, "Only create takes definition and operationId."},
      {{{"action", "verify"}, {"id", ID}}, "Only verify requires taskId."},
      {{{"action", "read"}, {"id", ID}, {"taskId", task}}, "Only verify requires taskId."},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(research_refusal(args), message) << args.dump();
  // The two list actions accept an id and ignore it.
  EXPECT_EQ(research_refusal({{"action", "list"}, {"id", ID}}), "<no refusal>");
  // This differs from the alert action, where `list` with an id is refused.
  EXPECT_EQ(research_refusal({{"action", "paper_list"}, {"id", ID}}), "<no refusal>");
  EXPECT_EQ(research_refusal({{"action", "verify"}, {"id", ID}, {"taskId", task}}), "<no refusal>");
  // The length of 64 is right, but G is no hexadecimal digit, so the form check on taskId refuses
  // before any lookup.
  EXPECT_NE(research_refusal({{"action", "verify"}, {"id", ID}, {"taskId", std::string(64, 'G')}}).find("taskId"),
            std::string::npos);
  EXPECT_NE(research_refusal({{"action", "list"}, {"offset", 513}}).find("offset"), std::string::npos);
  // A definition valid as neither record is refused with its own field errors.
  EXPECT_NE(research_refusal({{"action", "create"}, {"id", ID}, {"operationId", OP}, {"definition", {{"x", 1}}}})
                .find("definition."),
            std::string::npos);
  // Each create action takes its own record.
  const Json paper{{"name", "Forward"}, {"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1H"},
                   {"strategy", {{"code", experiment_testing::SCRIPT}}}};
  // The paper record is valid in itself, so the refusal concerns the mismatch with `create` and
  // not a field of the definition. The next check is the mirror image.
  EXPECT_EQ(research_refusal({{"action", "create"}, {"id", ID}, {"operationId", OP}, {"definition", paper}}),
            "Research definition type differs from action.");
  EXPECT_EQ(research_refusal({{"action", "paper_create"}, {"id", ID}, {"operationId", OP}, {"definition", spec}}),
            "Research definition type differs from action.");
  // The carried definition equals what `paper_spec` makes of the same input, so completing it
  // through the action or directly gives one result.
  EXPECT_EQ(research_action().complete({{"action", "paper_create"}, {"id", ID}, {"operationId", OP},
                                        {"definition", paper}})["definition"],
            paper_spec().complete(paper));
  // An ExperimentSpec is carried in its complete form.
  const Json plain = research_action().complete({{"action", "create"}, {"id", ID}, {"operationId", OP},
                                                 {"definition", spec}});
  EXPECT_EQ(plain["definition"], experiment_spec().complete(spec));
}

// The steps build on each other: every mutation names the revision left by the one before, so
// moving or dropping one changes the numbers below it.
TEST(AlertActions, ActOnTheOwnersRecordsThroughTheStore) {
  alert_testing::StoreFixture fx;
  ActionBackend backend;
  // The backend borrows the store that the fixture owns, so `fx` has to outlive it. No other
  // member is set, as alert actions get by with the alert store.
  backend.alerts = fx.store.get();
  const std::string owner = alert_testing::OWNER.get<std::string>();
  // Binds the owner and completes the arguments on every call, so each step passes through the
  // same rule checks as a real request.
  const auto run = [&](const Json& args) { return execute_alert_action(backend, owner, alert_action().complete(args)); };

  const Json created = run({{"action", "create"}, {"id", ID}, {"operationId", OP}, {"definition", alert_testing::spec()}});
  EXPECT_EQ(created["revision"], 1);
  // The same operation again returns its first receipt.
  EXPECT_TRUE(
      same(run({{"action", "create"}, {"id", ID}, {"operationId", OP}, {"definition", alert_testing::spec()}}), created));
  // A patch of one supplied field changes that field alone.
  const Json updated = run({{"action", "update"},
                            {"id", ID},
                            {"operationId", alert_testing::uuid(3)},
                            {"expectedRevision", 1},
                            {"patch", {{"name", "Renamed"}}}});
  // The repeated `create` did not raise the revision: it was still 1 when the update named it, and
  // the update made it 2. The `enable` below therefore expects 2.
  EXPECT_EQ(updated["revision"], 2);
  const Json read = run({{"action", "read"}, {"id", ID}});
  EXPECT_EQ(read["definition"]["spec"]["name"], "Renamed");
  // Condition and bar come from `spec()` and must survive. A patch that replaced the whole
  // definition would lose them.
  EXPECT_EQ(read["definition"]["spec"]["condition"], "up");
  EXPECT_EQ(read["definition"]["spec"]["bar"], "1H");
  const Json enabled = run({{"action", "enable"}, {"id", ID}, {"operationId", alert_testing::uuid(4)},
                           {"expectedRevision", 2}});
  // The alert was created without `enabled`, which completes to false, so the true value here
  // comes from the `enable` action.
  EXPECT_TRUE(enabled["desiredEnabled"].get<bool>());
  // `create` was sent twice under one operation id and still left a single record.
  EXPECT_EQ(run({{"action", "list"}})["items"].size(), 1u);
  // Another owner sees nothing of it.
  EXPECT_TRUE(execute_alert_action(backend, "owner-b", alert_action().complete({{"action", "list"}}))["items"].empty());
  // Creating, updating and enabling an alert add nothing to its history, so the total is still 0
  // after three mutations.
  EXPECT_EQ(run({{"action", "history"}, {"id", ID}})["total"], 0);
  // The capability document is the contract's own, unadjusted.
  const Json capabilities = run({{"action", "capabilities"}});
  const Json contract = capability_contract();
  EXPECT_EQ(capabilities["availability"], contract["availability"]);
  EXPECT_EQ(capabilities["liveMonitoring"], contract["liveMonitoring"]);
  // The key is absent altogether, not present with a null value.
  EXPECT_FALSE(capabilities.contains("monitorHealthError"));
}

// Reading conditions needs the source alone. The default backend has no store attached, so any
// store access on this path would show up here.
TEST(AlertActions, ConditionsListTheDeclaredAlertsWithoutAStore) {
  const std::string code =
      "script(name='Conditions', kind=strategy, version=2)\n"
      "bar:\n"
      "alert rising = close > open\n"
      "alert held = position_qty(long) > 0\n"
      "trade(when=close > open, enter=long, size=pct(10))\n";
  const Json answer = execute_alert_action(
      ActionBackend{}, "owner-a",
      alert_action().complete({{"action", "conditions"}, {"strategy", alert_testing::strategy(code)}}));
  // `rising` compares prices and needs no account, while `held` calls `position_qty` and so
  // depends on account history. The `trade` line is not listed, and the order is that of the
  // declarations.
  EXPECT_EQ(answer["conditions"], Json::parse(R"([{"name":"rising","requiresAccountHistory":false},
                                                  {"name":"held","requiresAccountHistory":true}])"));
  EXPECT_EQ(answer["languageVersion"], "2");
  EXPECT_EQ(answer["semantics"], "causal-1");
  EXPECT_EQ(answer["sourceOnly"], true);
  EXPECT_EQ(answer["limitation"], CONDITIONS_LIMITATION);
  // A script error passes through as the script's own refusal.
  EXPECT_NE(refusal([&] {
              // The source has an unclosed parenthesis. Completion and execution both run inside
              // the lambda, so the check holds whichever of them refuses, and it leaves the
              // wording open.
              execute_alert_action(ActionBackend{}, "owner-a",
                                   alert_action().complete({{"action", "conditions"},
                                                            {"strategy", alert_testing::strategy("bar:\nx = (\n")}}));
            }),
            "<no refusal>");
}

// The experiment is prepared directly on the store and then read through the action, so the
// summary is tested against known runs without executing a simulation.
TEST(ResearchActions, ReadPagesTheRunsOfTheSummary) {
  experiment_testing::ExperimentFixture fx;
  const std::string ref = fx.import(experiment_testing::candles(60));
  const std::string id = experiment_testing::uuid(1);
  const std::string owner = experiment_testing::OWNER;
  fx.store->create(owner, id, experiment_testing::uuid(2), fx.spec(Json::array({ref})));
  // Starting yields the epoch that each checkpoint below must pass along. Without an acquired
  // start that epoch would mean nothing, hence the ASSERT that follows.
  const Transition started = fx.store->transition(owner, id, "start");
  ASSERT_TRUE(started.acquired);
  for (int i = 0; i < 10; ++i) {
    // Every run gets its own key, `run-0` to `run-9`, so the ten checkpoints are ten separate
    // entries.
    fx.store->checkpoint(owner, id, started.epoch, "runs", "run-" + std::to_string(i), Json{{"index", i}});
  }
  ActionBackend backend;
  backend.store = fx.store.get();
  // Of ten runs, offset 8 skips the first eight and leaves indices 8 and 9. A limit of 16 reaching
  // past the end gives a shorter page, not a refusal.
  const Json summary = research_execute(backend, owner, {{"action", "read"}, {"id", id}, {"offset", 8}, {"limit", 16}});
  EXPECT_EQ(summary["runs"], Json::parse(R"([{"index":8},{"index":9}])"));
  EXPECT_EQ(summary["totalRuns"], 10);
  EXPECT_EQ(summary["offset"], 8);
  // The totals count all ten runs, whatever the page shows.
  EXPECT_EQ(summary["completedTasks"], 10);
  EXPECT_EQ(summary["status"], "running");
  EXPECT_EQ(summary["claim"], SIMULATION_CLAIM);
  // The summary identifies the definition by its hash and leaves out the definition itself, which
  // can be read from the store.
  EXPECT_EQ(summary["definitionSha256"], fx.store->read(owner, id)["definition"]["definitionSha256"]);
  EXPECT_FALSE(summary.contains("definition"));
  // The default page holds the first eight; the listing ignores an id.
  EXPECT_EQ(research_execute(backend, owner, {{"action", "read"}, {"id", id}})["runs"].size(), 8u);
  // No experiment has `uuid(9)`, so a listing that filtered by id would come back empty.
  const Json listing = research_execute(backend, owner, {{"action", "list"}, {"id", experiment_testing::uuid(9)}});
  ASSERT_EQ(listing["experiments"].size(), 1u);
  EXPECT_EQ(listing["experiments"][0]["id"], id);
  // Creates carry the caller's operation id: a retry returns the stored receipt.
  const std::string second = experiment_testing::uuid(3);
  const Json create{{"action", "create"}, {"id", second}, {"operationId", experiment_testing::uuid(4)},
                    {"definition", fx.spec(Json::array({ref}))}};
  // The first call creates the experiment and the second, with identical arguments, must answer
  // with the same receipt.
  const Json receipt = research_execute(backend, owner, create);
  EXPECT_TRUE(same(research_execute(backend, owner, create), receipt));
}

// Follows one paper session from creation to pause, then checks its operation id against
// experiments and its visibility to another owner.
TEST(ResearchActions, PaperSessionsThroughTheOperation) {
  experiment_testing::ExperimentFixture fx;
  // The manager works on the same store that serves the experiments, which is why their operation
  // ids can collide further down. It is declared after the fixture and so destroyed before it.
  PaperManager paper(*fx.store, nullptr);
  ActionBackend backend;
  backend.store = fx.store.get();
  backend.paper = &paper;
  const std::string owner = experiment_testing::OWNER;
  const std::string id = experiment_testing::uuid(1);
  const Json definition{{"name", "Forward"}, {"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"bar", "1H"},
                        {"strategy", {{"code", experiment_testing::SCRIPT}}}};
  const Json receipt = research_execute(
      backend, owner,
      {{"action", "paper_create"}, {"id", id}, {"operationId", experiment_testing::uuid(2)}, {"definition", definition}});
  EXPECT_EQ(receipt["status"], "ready");
  EXPECT_EQ(research_execute(backend, owner, {{"action", "paper_read"}, {"id", id}})["status"], "ready");
  const Json sessions = research_execute(backend, owner, {{"action", "paper_list"}})["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  // The session is paused straight from `ready`, without having been started.
  EXPECT_EQ(research_execute(backend, owner, {{"action", "paper_pause"}, {"id", id}})["status"], "paused");
  // The operation id is the owner's: an experiment create under it conflicts.
  const std::string ref = fx.import(experiment_testing::candles(60));
  // The experiment id `uuid(3)` is new and the definition refers to imported data. What is taken
  // is operation id `uuid(2)`, used by `paper_create` above for a different request.
  EXPECT_NE(refusal([&] {
              research_execute(backend, owner,
                               {{"action", "create"}, {"id", experiment_testing::uuid(3)},
                                {"operationId", experiment_testing::uuid(2)},
                                {"definition", fx.spec(Json::array({ref}))}});
            }),
            "<no refusal>");
  // Another owner's listing is empty.
  EXPECT_TRUE(research_execute(backend, "owner-b", {{"action", "paper_list"}})["sessions"].empty());
}

}  // namespace
}  // namespace vexlo::research
