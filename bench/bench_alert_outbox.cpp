// Selecting due macOS deliveries over 100,000 outbox rows, of which only the
// newest ten wait: pending_deliveries on the due-delivery index, beside the
// same query kept off every index of the outbox (a scan of every document).
// Both open one connection per call, as the store does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/canonical.h"
#include "common/json.h"
#include "research/alerts/definitions.h"
#include "research/alerts/store.h"
#include "research/alerts/store_rows.h"

namespace {

namespace fs = std::filesystem;
using vexlo::Json;
using vexlo::research::AlertStore;

constexpr int ROWS = 100000;
constexpr int DUE = 10;
constexpr std::int64_t NOW = 1700000000000;
const std::string ALERT = "00000000-0000-4000-8000-000000000001";

// Owns the temporary directory and the filled store that both benchmarks query, so they select
// from identical rows.
struct Outbox {
  fs::path root;
  std::unique_ptr<AlertStore> store;

  Outbox() {
    // mkdtemp replaces the X characters in place, hence a mutable string.
    std::string pattern = (fs::temp_directory_path() / "vexlo-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    // The store's clock is frozen at NOW, the same value the unindexed query binds, so both
    // benchmarks judge what is due at the same instant.
    store = std::make_unique<AlertStore>(root / "oxle-alerts", [] { return NOW; });
    Json raw{{"name", "Bench"},
             {"exchange", "bybit"},
             {"symbol", "BTCUSDT"},
             {"bar", "1H"},
             {"condition", "up"},
             {"delivery", Json{{"native", true}, {"sound", false}}},
             {"strategy", Json{{"code", "script(name='b', version=2)\nbar:\nalert up = close > open\n"}}}};
    store->create("owner", ALERT, "00000000-0000-4000-8000-000000000002", raw, true);
    store->connection([](SQLite::Database& db) {
      SQLite::Statement event(db, "INSERT INTO alert_events (id, alert, revision, document, sha) VALUES (?,?,1,?,?)");
      SQLite::Statement outbox(db, "INSERT INTO alert_native_outbox (event, document, sha) VALUES (?,?,?)");
      for (int i = 0; i < ROWS; ++i) {
        // Hashing the row number gives each event a distinct, repeatable id, which the outbox row
        // below reuses to refer to its event.
        const std::string id = vexlo::digest(Json(i));
        const Json e{{"eventId", id}, {"alertId", ALERT}, {"revision", 1}, {"generation", 0}, {"kind", "condition"}};
        const auto stored_event = vexlo::research::alert_rows::stored(e);
        // A stepped SQLite statement must be reset before it can be bound again; on the first pass
        // this has no effect.
        event.reset();
        event.bind(1, id);
        event.bind(2, ALERT);
        event.bind(3, stored_event.document);
        event.bind(4, stored_event.sha);
        event.exec();
        // Row 99,989 is the last one submitted, with NOW as its submission time. Rows 99,990 to
        // 99,999 are queued with a null time, which makes the ten that wait.
        Json d{{"channel", "macos"}, {"status", i >= ROWS - DUE ? "queued" : "submitted"}, {"attempts", 1},
               {"epoch", 0}, {"revision", 1}, {"leaseToken", nullptr}, {"leaseUntilMs", nullptr},
               {"lastError", nullptr}, {"submittedAtMs", i >= ROWS - DUE ? Json(nullptr) : Json(NOW)}};
        const auto stored_delivery = vexlo::research::alert_rows::stored(d);
        outbox.reset();
        outbox.bind(1, id);
        outbox.bind(2, stored_delivery.document);
        outbox.bind(3, stored_delivery.sha);
        outbox.exec();
      }
    });
  }
  ~Outbox() {
    // The store goes before its directory is deleted. The error code overload keeps a failed
    // removal from throwing out of the destructor.
    store.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// Filled on first use and then shared. Both benchmarks call it before their timed loop, so the
// 100,000 inserts are paid once and stay out of the figures.
Outbox& outbox() {
  static Outbox shared;
  return shared;
}

void BM_PendingDeliveriesIndexed(benchmark::State& state) {
  AlertStore& store = *outbox().store;
  for (auto _ : state) {
    const auto due = store.pending_deliveries("macos", 8);
    // Ten rows are due and eight are asked for, so exactly eight must return. Any other count
    // means the timing measured a different selection.
    if (due.size() != 8) state.SkipWithError("wrong selection");
    benchmark::DoNotOptimize(due.data());
  }
}
BENCHMARK(BM_PendingDeliveriesIndexed)->Unit(benchmark::kMillisecond);

void BM_PendingDeliveriesWithoutIndex(benchmark::State& state) {
  AlertStore& store = *outbox().store;
  // The text is built once outside the loop, while each iteration still opens a connection and
  // prepares the statement.
  const std::string sql = vexlo::research::pending_deliveries_query("macos", false);
  for (auto _ : state) {
    int found = 0;
    store.connection([&](SQLite::Database& db) {
      SQLite::Statement q(db, sql);
      // The parameters are positional: current time, attempt limit, then row limit. The row limit
      // of 8 matches the indexed benchmark, so both do the same selection.
      q.bind(1, NOW);
      q.bind(2, vexlo::research::LIMIT_DELIVERY_ATTEMPTS);
      q.bind(3, std::int64_t{8});
      while (q.executeStep()) ++found;
    });
    if (found != 8) state.SkipWithError("wrong selection");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_PendingDeliveriesWithoutIndex)->Unit(benchmark::kMillisecond);

}  // namespace
