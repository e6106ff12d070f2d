#pragma once
// Shared pieces of the experiment tests: a strategy, context snapshots of
// hourly candles in a temporary data folder, a spec over them, canonical
// UUIDs and an experiment store under the state folder.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../refusal.h"
#include "../runner/runner_support.h"
#include "common/canonical.h"
#include "common/json.h"
#include "oxle/context_store.h"
#include "oxle/core/value.h"
#include "research/alerts/definitions.h"
#include "research/experiments/manager.h"
#include "research/experiments/store.h"

namespace vexlo::research::experiment_testing {

namespace fs = std::filesystem;
using runner::testing::FIRST_CANDLE_MS;
using runner::testing::HOUR_MS;
using vexlo::testing::refusal;

inline const std::string OWNER = "owner-a";

// Long on a rising bar, out on a falling one; `n` only tells candidates apart,
// and `len` sets the warm-up the entry needs.
inline const std::string SCRIPT =
    "script(name='Experiment Test', kind=strategy, version=2)\n"
    "param n = int(1, min=0)\n"
    "param len = int(2, min=1)\n"
    "bar:\n"
    "avg = sma(close, len)\n"
    "trade(when=close > avg, enter=long, size=pct(10))\n"
    "trade(when=close < avg, exit=long)\n";

inline std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// `count` final hourly candles of a seeded walk; `skip` leaves one hour out.
inline Json candles(int count, std::uint64_t seed = 11, int skip = -1) {
  Json rows = runner::testing::hourly_candles(count + (skip >= 0 ? 1 : 0), seed);
  Json out = Json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (static_cast<int>(i) == skip) continue;
    Json row = rows[i];
    row["final"] = true;
    out.push_back(std::move(row));
  }
  return out;
}

inline Json chronology(const std::string& mode, int train, int validation, int test, int warmup = 0) {
  return Json{
      {"mode", mode}, {"trainBars", train}, {"validationBars", validation}, {"testBars", test}, {"warmupBars", warmup}};
}

struct ExperimentFixture {
  runner::testing::TempRoot root;
  fs::path contexts = root.path() / "data" / "oxle-contexts";
  std::unique_ptr<ExperimentStore> store =
      std::make_unique<ExperimentStore>(root.path() / "state" / RESEARCH_FOLDER, contexts);

  // A context snapshot of `rows`; its id.
  std::string import(const Json& rows, const std::string& symbol = "BTCUSDT") const {
    const Json envelope{{"exchange", "bybit"},     {"symbol", symbol}, {"market", "futures"}, {"timeframeMs", HOUR_MS},
                        {"staleAfterMs", HOUR_MS}, {"gaps", "null"},   {"candles", rows}};
    return oxle::ContextStore(contexts).import_context(oxle::value_from_json(envelope))["id"].get<std::string>();
  }

  static Json spec(const Json& refs, Json changes = Json::object()) {
    Json out{{"name", "Walk forward"},
             {"strategy", Json{{"code", SCRIPT}}},
             {"datasetRefs", refs},
             {"candidates", Json::array({Json{{"n", 1}}, Json{{"n", 2}}})},
             {"chronology", chronology("split", 20, 10, 10)},
             {"bootstrapSamples", 16}};
    for (auto it = changes.begin(); it != changes.end(); ++it) out[it.key()] = *it;
    return out;
  }

  // One statement over the store's database, inside its lock.
  void sql(const std::string& statement) const {
    store->connection([&](SQLite::Database& db) { db.exec(statement); });
  }
  std::int64_t count(const std::string& query) const {
    std::int64_t n = 0;
    store->connection([&](SQLite::Database& db) {
      SQLite::Statement q(db, query);
      q.executeStep();
      n = q.getColumn(0).getInt64();
    });
    return n;
  }
  // Rewrites the stored definition of `id` through `change`, with a matching digest.
  void rewrite_definition(const std::string& id, const std::function<void(Json&)>& change) const {
    store->connection([&](SQLite::Database& db) {
      SQLite::Statement q(db, "SELECT definition FROM experiments WHERE id = ?");
      q.bind(1, id);
      q.executeStep();
      Json definition = parse_json(q.getColumn(0).getString());
      change(definition);
      SQLite::Statement u(db, "UPDATE experiments SET definition = ?, sha = ? WHERE id = ?");
      u.bind(1, encoded(definition));
      u.bind(2, digest(definition));
      u.bind(3, id);
      u.exec();
    });
  }
};

// Waits until the experiment leaves "running" and "cancelling"; its record.
inline Json settled(ExperimentStore& store, const std::string& id,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Json record = store.read(OWNER, id);
    const std::string status = record["status"];
    if ((status != "running" && status != "cancelling") || std::chrono::steady_clock::now() > deadline) {
      return record;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The settled record once the run has left the manager too: the store takes
// the outcome before the worker lets the run go, so a start, a stop or an
// activity check right after `settled` could still find it active.
inline Json finished(ExperimentStore& store, const ExperimentManager& manager, const std::string& id,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  const Json record = settled(store, id, limit);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (manager.activity().active_experiment && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return record;
}

}  // namespace vexlo::research::experiment_testing
