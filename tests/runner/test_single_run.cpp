#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "oxle/core/errors.h"
#include "runner/runner.h"
#include "runner_support.h"
#include "worker/engine/backtest_worker.h"
#include "worker/host/host.h"

namespace vexlo::runner {
namespace {

using testing::RunnerFixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Returns the keys in the record's own iteration order. The callers compare them with ordered
// matchers, so moving a key in an output record fails a test just as adding or dropping one does.
std::vector<std::string> single_run_keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

// A runner whose worker is a recorder: it keeps every body and answers with
// `reply`, or throws `failure` (setting `cancel_on_failure` first when given).
struct FakeWorkerRun {
  // Supplies the base services and environment, and its `errors` list is where the tests look for
  // recorded diagnostics.
  RunnerFixture f;
  std::vector<Json> bodies;
  // The smallest answer most tests need: a result with metrics and warnings, plus the strategy's
  // meta. Tests edit or erase parts of it before the run.
  Json reply = Json{{"result", Json{{"metrics", Json{{"totalTrades", 0}}}, {"warnings", Json{"worker says"}}}},
                    {"meta", Json{{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}}}};
  // While this is empty the worker answers with `reply`; once set, the worker throws with this
  // text instead.
  std::optional<std::string> failure;
  std::shared_ptr<worker::Cancellation> cancel_on_failure;
  int history_loads = 0;
  // Holds the identity given to each preparation call, not the strategy, so an empty list means
  // preparation was never asked for.
  std::vector<Json> prepared;
  Json evidence = Json::array();
  // Stays null until the merge hook is called, then holds the refs it was last given.
  Json merged_refs;

  // Starts from the fixture's services and replaces four of them. The hooks capture `this` and
  // read the fields when called, so `reply`, `failure` and `evidence` may still be changed after
  // this returns, but the struct must not be moved or destroyed while the runner is in use.
  Runner make() {
    RunnerServices s = f.services();
    s.load_history = [this](const HistoryRequest&) {
      ++history_loads;
      // The source of the 50 that later tests expect as candle count, validation count and
      // captured candles.
      return testing::hourly_candles(50);
    };
    s.run_backtest_worker = [this](const Json& body, const worker::BacktestWorkerOptions&) {
      // Kept before the failure check, so a failing run still leaves its body behind.
      bodies.push_back(body);
      if (failure) {
        // Set before the throw, so the event is already raised when the runner handles the
        // exception.
        if (cancel_on_failure) cancel_on_failure->set();
        throw oxle::OxleError(*failure);
      }
      return reply;
    };
    s.prepare = [this](const Json& strategy, const Json&, std::int64_t, const Json& identity,
                       const std::filesystem::path&, const std::shared_ptr<worker::Cancellation>&,
                       const NativeProgress&) {
      prepared.push_back(identity);
      Json out = strategy;
      // A marker that shows whether the worker body carries the strategy returned from here or the
      // caller's own.
      out["prepared"] = true;
      return PreparedStrategy{.strategy = out, .evidence = evidence};
    };
    s.merge_context_refs = [this](const Json& inline_contexts, const Json& refs, const std::filesystem::path&) {
      merged_refs = refs;
      Json out = inline_contexts;
      // An empty `ctx` entry is enough to recognise the merged contexts in the worker body.
      out["ctx"] = Json::array();
      return out;
    };
    return f.make(std::move(s));
  }
};

// A complete request without candles, so a run made from it has to load history. Each call returns
// a fresh value that a test can alter freely.
Json ema_params() {
  return Json{{"exchange", "okx"},
              {"symbol", "BTC-USDT"},
              {"bar", "1H"},
              {"market", "futures"},
              {"strategy", Json{{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}}},
              {"config", Json{{"initialCapital", 1000}}}};
}

// The event is raised before the run starts, so the answer is the bare cancelled summary, with no
// history load and no recorded error.
TEST(RunnerSingle, ACancelledRunLoadsNothing) {
  FakeWorkerRun w;
  const Runner r = w.make();
  auto cancel = std::make_shared<worker::Cancellation>();
  cancel->set();
  EXPECT_EQ(r.run_single_backtest(ema_params(), {.cancel_event = cancel}),
            (Json{{"summary", Json{{"cancelled", true}}}}));
  EXPECT_EQ(w.history_loads, 0);
  EXPECT_TRUE(w.f.errors.empty());
}

// An unsupported type is refused before any candles are validated, hence the null `dataValidation`
// and the empty warnings. The caller's candles stay in the returned params here, unlike in
// refusals after loading.
TEST(RunnerSingle, AStrategyRefusalIsRecordedAndKeepsTheCallersCandles) {
  FakeWorkerRun w;
  const Runner r = w.make();
  Json params = ema_params();
  params["strategy"] = Json{{"type", "grid"}};
  params["candles"] = testing::hourly_candles(3);
  const Json out = r.run_single_backtest(params);
  EXPECT_THAT(single_run_keys_of(out), ElementsAre("error", "params", "warnings", "dataValidation"));
  EXPECT_EQ(out["error"], "Unsupported strategy type: grid");
  EXPECT_EQ(out["params"]["candles"], params["candles"]);
  EXPECT_EQ(out["warnings"], Json::array());
  EXPECT_TRUE(out["dataValidation"].is_null());
  ASSERT_EQ(w.f.errors.size(), 1u);
  EXPECT_EQ(w.f.errors[0].context, "run_single");
  EXPECT_EQ(w.f.errors[0].extra, (Json{{"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"bar", "1H"}}));
  // A request lacking the other required fields throws to the caller instead of returning an error
  // record.
  EXPECT_THROW(r.run_single_backtest(Json{{"exchange", "okx"}, {"symbol", "x"}}), InvalidInputError);
}

// The error records after loading: no candles in the params, the report and
// warnings so far, and no diagnostics entry.
TEST(RunnerSingle, RefusalsBeforeTheWorkerRun) {
  struct Case {
    const char* what;
    Json params;
    std::string error;
  };
  Json few = ema_params();
  few["candles"] = testing::hourly_candles(1);
  Json policy = ema_params();
  policy["config"]["quantityPolicy"] = Json{{"mode", "exchange"}};
  // The run's market is futures, so a spot identity does not match it.
  policy["config"]["instrumentIdentity"] = Json{{"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"market", "spot"}};
  Json no_market = policy;
  // Both sides are now empty and therefore equal, yet the run is still refused: an empty market
  // does not count as an explicit one.
  no_market["market"] = "";
  no_market["config"]["instrumentIdentity"]["market"] = "";
  Json bad_config = ema_params();
  bad_config["config"]["commissionPct"] = "abc";
  // An empty `error` means that only the presence of an error is checked, not its wording.
  const Case cases[] = {
      {"too few", few, "Not enough candles after filtering (need >= 2)."},
      {"identity", policy, "Quantity policy requires matching explicit run exchange/symbol/market identity"},
      {"no market", no_market, "Quantity policy requires matching explicit run exchange/symbol/market identity"},
      {"config", bad_config, ""},
  };
  for (const Case& c : cases) {
    // A new fake for each case keeps the bodies and errors of one case out of the next.
    FakeWorkerRun w;
    const Runner r = w.make();
    const Json out = r.run_single_backtest(c.params);
    ASSERT_TRUE(out.contains("error")) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(out["error"], c.error) << c.what;
    }
    EXPECT_FALSE(out["params"].contains("candles")) << c.what;
    EXPECT_TRUE(out["dataValidation"].is_object()) << c.what;
    EXPECT_TRUE(w.bodies.empty()) << c.what;
    EXPECT_TRUE(w.f.errors.empty()) << c.what;
  }
}

// The same kind of exception leads to two outcomes. With no raised event it becomes an error
// record and one diagnostics entry; with the event raised during the worker call it becomes the
// cancelled summary and no entry.
TEST(RunnerSingle, AWorkerFailureIsAnErrorUnlessTheRunWasCancelled) {
  FakeWorkerRun failed;
  failed.failure = "Study worker failed (boom).";
  const Json out = failed.make().run_single_backtest(ema_params());
  EXPECT_EQ(out["error"], "Study worker failed (boom).");
  // History was loaded before the worker failed, so the validation report is still returned.
  EXPECT_EQ(out["dataValidation"]["count"], 50);
  ASSERT_EQ(failed.f.errors.size(), 1u);
  EXPECT_EQ(failed.f.errors[0].message, "Study worker failed (boom).");

  FakeWorkerRun cancelled;
  cancelled.failure = "Study evaluation cancelled.";
  // This one object is both the run's cancel event and the one the fake raises. It is unset at the
  // start, so the run gets as far as the worker.
  cancelled.cancel_on_failure = std::make_shared<worker::Cancellation>();
  EXPECT_EQ(cancelled.make().run_single_backtest(ema_params(), {.cancel_event = cancelled.cancel_on_failure}),
            (Json{{"summary", Json{{"cancelled", true}}}}));
  EXPECT_TRUE(cancelled.f.errors.empty());

  // A reply without `meta` is treated as a failed run and recorded, even though the worker did not
  // throw.
  FakeWorkerRun no_meta;
  no_meta.reply.erase("meta");
  EXPECT_TRUE(no_meta.make().run_single_backtest(ema_params()).contains("error"));
  EXPECT_EQ(no_meta.f.errors.size(), 1u);
}

TEST(RunnerSingle, TheWorkerBodyAndTheEnrichedResult) {
  FakeWorkerRun w;
  w.reply["result"]["warnings"] = Json{"B", "C", "A"};
  const Runner r = w.make();
  Json params = ema_params();
  params["candles"] = Json{{"not", "a list"}};  // ignored: the store's candles are used
  // The spaces and capitals are deliberate: the worker's cfg and the provenance must show
  // `same_close`, while the returned config keeps the raw text.
  params["config"]["executionModel"] = " SAME_CLOSE ";
  params["jobId"] = "job-7";
  params["sourceCandlesSha256"] = "ab";
  // An empty list of sources adds no `nativeTimeframeSources` key to the result, as the key list
  // below shows.
  params["nativeTimeframeSources"] = Json::array();
  const Json out = r.run_single_backtest(params);
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(w.history_loads, 1);
  ASSERT_EQ(w.bodies.size(), 1u);
  const Json& body = w.bodies[0];
  EXPECT_THAT(single_run_keys_of(body), ElementsAre("candles", "cfg", "strategy", "policy", "captureVisuals", "decisionStartIndex"));
  EXPECT_EQ(body["candles"].size(), 50u);
  EXPECT_EQ(body["cfg"]["execution_model"], "same_close");
  EXPECT_EQ(body["policy"], r.script_policy());
  EXPECT_EQ(body["captureVisuals"], false);
  EXPECT_EQ(body["decisionStartIndex"], 0);
  EXPECT_TRUE(w.prepared.empty());  // ema_cross is never prepared

  EXPECT_THAT(single_run_keys_of(out), ElementsAre("exchange", "symbol", "bar", "strategy", "config", "metrics", "panels",
                                        "tradesCount", "trades", "equity", "candleCount", "timeRange",
                                        "dataValidation", "sourceCandlesSha256", "warnings", "provenance",
                                        "limitsApplied"));
  EXPECT_EQ(out["candleCount"], 50);
  EXPECT_EQ(out["timeRange"]["from"], testing::FIRST_CANDLE_MS);
  EXPECT_EQ(out["config"], params["config"]);
  // The runner's own warning comes first, then the worker's in the order given, unsorted.
  EXPECT_EQ(out["warnings"], (Json{"Execution model same_close is optimistic and should only be used for "
                                   "compatibility checks.",
                                   "B", "C", "A"}));
  // The model the run used, not the raw text of the request.
  EXPECT_EQ(out["provenance"]["executionModel"], "same_close");
  EXPECT_EQ(out["provenance"]["jobId"], "job-7");
  EXPECT_EQ(out["limitsApplied"]["workers"], 1);
}

TEST(RunnerSingle, OxleRunsArePreparedUnlessFrozenAndGetTheirContextsInline) {
  FakeWorkerRun w;
  w.evidence = Json{Json{{"stream", "h4"}}};
  Json capture = Json::object();
  const Runner r = w.make();
  Json params = ema_params();
  params["strategy"] = Json{{"type", "oxle_v1"},
                            {"code", "script(name='S', kind=strategy)\n"},
                            {"streamContextRefs", Json{{"h4", "ref-1"}}}};
  // The request also says futures in `market`; the identity handed to preparation takes perp from
  // here.
  params["tradingType"] = "perp";
  // A supplied block is returned as it is, in place of the computed one that holds `workers`.
  params["limitsApplied"] = Json{{"given", true}};
  params["_researchDecisionStart"] = 7;
  const Json out = r.run_single_backtest(params, {.research_capture = &capture});
  ASSERT_FALSE(out.contains("error")) << out["error"];
  ASSERT_EQ(w.prepared.size(), 1u);
  EXPECT_EQ(w.prepared[0], (Json{{"exchange", "okx"}, {"symbol", "BTC-USDT"}, {"market", "perp"}}));
  const Json& body = w.bodies.at(0);
  EXPECT_EQ(body["strategy"]["prepared"], true);
  // The worker gets the merged contexts inline and an empty refs object, while the returned
  // strategy below still names the original refs.
  EXPECT_EQ(body["strategy"]["streamContextRefs"], Json::object());
  EXPECT_EQ(body["strategy"]["streamCandles"], (Json{{"ctx", Json::array()}}));
  EXPECT_EQ(w.merged_refs, (Json{{"h4", "ref-1"}}));
  EXPECT_EQ(body["captureVisuals"], true);
  EXPECT_EQ(body["decisionStartIndex"], 7);
  EXPECT_EQ(capture["candles"].size(), 50u);
  EXPECT_EQ(out["nativeTimeframeSources"], w.evidence);
  EXPECT_EQ(out["strategy"]["streamContextRefs"], (Json{{"h4", "ref-1"}}));
  EXPECT_EQ(out["limitsApplied"], (Json{{"given", true}}));
  EXPECT_NE(std::find(out["warnings"].begin(), out["warnings"].end(),
                      Json("Native timeframe prerequisites were supplied on their own source clocks; the selected "
                           "chart interval and strategy source were retained.")),
            out["warnings"].end());

  FakeWorkerRun frozen;
  // The same request, now marked frozen, goes to the worker without a preparation call.
  params["_researchFrozen"] = true;
  EXPECT_FALSE(frozen.make().run_single_backtest(params).contains("error"));
  EXPECT_TRUE(frozen.prepared.empty());
}

// Enrichment on its own: optional blocks, defaults and the warning merge.
TEST(RunnerSingle, EnrichmentCopiesOnlyTheBlocksItNames) {
  RunnerFixture f;
  // The runner's A, B and the worker's B, C, A, D merge without repeats, and with a cap of 3 the
  // outcome is A, B, C.
  f.env["VEXLO_OXLE_WARNING_CAP"] = "3";
  const Runner r = f.make();
  const Json params{{"exchange", "okx"},      {"symbol", "BTC-USDT"}, {"bar", "1H"},
                    {"strategy", Json{{"type", "ema_cross"}}}, {"config", Json::object()}};
  const Json meta{{"type", "ema_cross"}, {"fast", 5}, {"slow", 21}};
  // `capitalDepletion` is present but null and must be copied as null, while `unlisted` must be
  // dropped. `compilerWarnings` is dropped too, because this result has no `executionIdentity`.
  const Json result{{"metrics", Json::object()},        {"capitalDepletion", nullptr},
                    {"compilerWarnings", Json{"c"}},   {"oxleInspection", Json::object()},
                    {"unlisted", 1},                    {"warnings", Json{"B", "C", "A", "D"}}};
  const Json candles = Json::array();
  const Json validation = Json::object();
  const std::vector<std::string> warnings = {"A", "B"};
  const Json out = r.enrich_result({.params = params, .candles = candles, .data_validation = validation,
                                    .warnings = warnings, .result = result, .meta = meta});
  EXPECT_THAT(single_run_keys_of(out), ElementsAre("exchange", "symbol", "bar", "strategy", "config", "metrics", "panels",
                                        "tradesCount", "trades", "equity", "capitalDepletion", "candleCount",
                                        "timeRange", "dataValidation", "warnings", "provenance", "limitsApplied",
                                        "oxleInspection"));
  EXPECT_TRUE(out["capitalDepletion"].is_null());
  EXPECT_EQ(out["tradesCount"], 0);
  // With no candles there is no first or last time, so both ends are null.
  EXPECT_EQ(out["timeRange"], (Json{{"from", nullptr}, {"to", nullptr}}));
  EXPECT_EQ(out["warnings"], (Json{"A", "B", "C"}));
  EXPECT_EQ(out["provenance"]["executionModel"], "next_open");  // the setting, as the config has none
  // The default model is reported in the provenance only and is not written back into the caller's
  // config.
  EXPECT_FALSE(out["config"].contains("executionModel"));

  // A null model is the setting's, recorded as the model name, never as "None".
  Json null_model = params;
  null_model["config"]["executionModel"] = nullptr;
  EXPECT_EQ(r.enrich_result({.params = null_model, .candles = candles, .data_validation = validation,
                             .warnings = warnings, .result = result, .meta = meta})["provenance"]["executionModel"],
            "next_open");

  // With an `executionIdentity` the `compilerWarnings` key does appear, as an empty list when the
  // worker sent none.
  Json with_identity = result;
  with_identity.erase("compilerWarnings");
  with_identity["executionIdentity"] = Json{{"digest", "x"}};
  const Json identified = r.enrich_result({.params = params, .candles = candles, .data_validation = validation,
                                           .warnings = warnings, .result = with_identity, .meta = meta});
  EXPECT_EQ(identified["compilerWarnings"], Json::array());
  // Metrics have no default: a result without them throws.
  Json no_metrics = result;
  no_metrics.erase("metrics");
  EXPECT_THROW(r.enrich_result({.params = params, .candles = candles, .data_validation = validation,
                                .warnings = warnings, .result = no_metrics, .meta = meta}),
               Error);
}

}  // namespace
}  // namespace vexlo::runner
