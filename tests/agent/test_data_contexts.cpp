// Agent data contexts: the context job's acquisition against an in-memory
// venue into a real snapshot store, the reference admission over stored job
// documents, and the coverage proof of acquired snapshots.
#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <future>
#include <thread>

#include "../contexts/fake_provider.h"
#include "agent/execution.h"
#include "agent/jobs/data_contexts.h"
#include "agent/jobs/jobs.h"
#include "contexts/native_source.h"
#include "oxle/context_store.h"
#include "oxle/parse_oxle.h"
#include "service_fixture.h"
#include "worker/host/host.h"

namespace vexlo::agent::testing {
namespace {

using contexts::testing::FakeProvider;
using contexts::testing::HOUR;
using contexts::testing::MIN;

constexpr std::int64_t DAY0 = contexts::testing::DAY0;

using ::vexlo::testing::regular_files_in;

// The times are epoch milliseconds. The row cap of 100000 lies far above the 48 hourly rows that
// the largest request here covers, so it does not cut an acquisition short.
Json request(const std::string& bar, std::int64_t start, std::int64_t end) {
  return Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"market", "futures"}, {"bar", bar},
              {"start", start},      {"end", end},          {"maxRows", 100000}};
}

class DataContextsTest : public ServiceTest {
 protected:
  // The folder is found by going two levels up from the database file and into its sibling "data".
  // The services hold a plain pointer to the fixture's provider, so whatever uses them must not
  // outlive the fixture.
  void SetUp() override {
    ServiceTest::SetUp();
    folder = database_path().parent_path().parent_path() / "data";
    services = {.provider = &provider, .root = folder / "contexts"};
  }
  // Writes the job document straight into the table, so admission can be tested on stored records
  // without running a job. The service lock is not taken, so call it only while no job is running.
  void store_job(const std::string& workspace, const std::string& id, const Json& document) {
    service->db().begin_write();
    SQLite::Statement q(service->db().connection(), "INSERT INTO completed_jobs VALUES (?, ?, 0, ?)");
    q.bind(1, workspace);
    q.bind(2, id);
    q.bind(3, encoded(document));
    q.exec();
    service->db().commit();
  }
  // Turns the outcome into text that can be compared in one line. Only ActionError becomes a
  // message; another exception type escapes and fails the test.
  std::string admission(const std::string& workspace, const Json& refs) {
    try {
      std::lock_guard guard(service->lock());
      validate_owned_refs(*service, workspace, refs);
    } catch (const ActionError& e) {
      return e.what();
    }
    return "(admitted)";
  }

  FakeProvider provider;
  std::filesystem::path folder;
  contexts::NativeSourceServices services;
};

TEST_F(DataContextsTest, OnlySnapshotsOfThisWorkspaceAreAdmitted) {
  const std::string mine = workspace_key("owner", "mine");
  const std::string theirs = workspace_key("owner", "theirs");
  const std::string acquired(64, 'a');
  const std::string native(64, 'b');
  const std::string foreign(64, 'c');
  // The foreign id is stored twice below: in a cancelled job of this workspace and in a completed
  // job of the other one. Its refusal therefore shows that both the status and the workspace
  // count.
  store_job(mine, "j1", {{"kind", "context"}, {"status", "complete"}, {"result", {{"snapshot", {{"id", acquired}}}}}});
  // A backtest can also bring ownership: the snapshots it lists under nativeTimeframeSources are
  // admitted like the result of a context job.
  store_job(mine, "j2",
            {{"kind", "backtest"},
             {"status", "complete"},
             {"nativeTimeframeSources", Json::array({{{"version", 1}, {"context", "_vexlo_native_3600000"},
                                                      {"snapshotId", native}}})}});
  store_job(mine, "j3", {{"kind", "context"}, {"status", "cancelled"}, {"result", {{"snapshot", {{"id", foreign}}}}}});
  store_job(theirs, "j4", {{"kind", "context"}, {"status", "complete"}, {"result", {{"snapshot", {{"id", foreign}}}}}});

  EXPECT_EQ(admission(mine, {{"h1", acquired}, {"native", native}}), "(admitted)");
  const std::string not_owned =
      "Context snapshot requires a completed acquisition in this workspace; acquire it before plotting or backtesting.";
  EXPECT_EQ(admission(mine, {{"h1", foreign}}), not_owned);
  EXPECT_EQ(admission(theirs, {{"h1", acquired}}), not_owned);
  // The three cases are a name starting with a digit, an id that is not 64 hex characters, and a
  // name with a hyphen. The first and third use an owned id, so only the name can be the cause.
  for (const Json& bad : {Json{{"1h", acquired}}, Json{{"h1", "ABC"}}, Json{{"h-1", acquired}}}) {
    EXPECT_EQ(admission(mine, bad), "Use declared stream names and exact context snapshot IDs.") << bad.dump();
  }
}

TEST_F(DataContextsTest, AContextJobRunsTheAcquisitionAndEndsCancelledOnRequest) {
  provider.fill(DAY0, DAY0 + 48 * HOUR, HOUR);
  // The first page is held in the venue's fetch until the cancel has been asked.
  std::promise<void> fetching, cancelled;
  std::shared_future<void> asked = cancelled.get_future().share();
  std::atomic<bool> first{true};
  // The hook runs for each fetched page, but exchange(false) returns true only once. Without that,
  // a second page would set the promise again and throw. The 30 second limit keeps a failed test
  // from hanging.
  provider.tamper = [&fetching, asked, &first](Json page) {
    if (first.exchange(false)) {
      fetching.set_value();
      asked.wait_for(std::chrono::seconds(30));
    }
    return page;
  };
  std::future<void> in_fetch = fetching.get_future();
  // Declared after the promises and the flag that the hook refers to, so it is destroyed before
  // them.
  AgentJobs jobs(*service, {.acquisition = services});
  const std::string s = sid(open());
  std::string id;
  {
    std::lock_guard guard(service->lock());
    id = jobs.start_job(s, {{"kind", "context"}, {"request", request("1H", DAY0, DAY0 + 48 * HOUR)}})["jobId"];
  }
  // The cancel must meet a running acquisition. Without this wait it could arrive before the job
  // has started and the fetch count below would not be 1.
  EXPECT_EQ(in_fetch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  {
    std::lock_guard guard(service->lock());
    jobs.cancel(s, id);
  }
  // The page is released only after the cancel is on record, so the job finds the request as soon
  // as the fetch returns.
  cancelled.set_value();
  Json done;
  // Polls for at most 500 times 20 ms, about ten seconds. The lock is held for the read alone and
  // released during the sleep.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard guard(service->lock());
      done = jobs.job(s, id);
    }
    if (done["status"] == "cancelled" || done["status"] == "complete" || done["status"] == "error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(done["status"], "cancelled");
  // One fetch means that no further page was asked for after the cancel, and the empty folder
  // means that the page already received left nothing in the store.
  EXPECT_EQ(provider.fetches.load(), 1);
  EXPECT_EQ(regular_files_in(services.root), 0u);
}

// A chart of 5-minute candles over ten hours whose entry reads an hourly context.
class EntryCoverageTest : public DataContextsTest {
 protected:
  // Fills the venue from six hours before the chart, acquires that range as a snapshot and reads
  // it back by name from the store. The end is exclusive: with DAY0 plus ten hours the last candle
  // opens at hour nine and closes at hour ten.
  NamedEnvelopes hourly_until(std::int64_t end) {
    provider.fill(DAY0 - 6 * HOUR, end, HOUR);
    const Json receipt = contexts::acquire_native_source(request("1H", DAY0 - 6 * HOUR, end), nullptr, services);
    const oxle::NamedContexts named = oxle::ContextStore(services.root)
                                          .resolve_contexts(oxle::value_from_json(Json{{"h1", receipt["snapshot"]["id"]}}));
    return NamedEnvelopes(named.begin(), named.end());
  }
  // Ten hours of five minute steps give 120 rows. They carry only a time, which is all the
  // coverage proof needs from the chart here.
  Json chart() {
    Json rows = Json::array();
    for (std::int64_t t = DAY0; t < DAY0 + 10 * HOUR; t += 5 * MIN) rows.push_back(Json{{"time", t}});
    return rows;
  }
  const oxle::OxleProgram program = oxle::parse_oxle(
      "script(name='h', kind=strategy, version=2)\nstream h1 = ohlcv()\nbar:\n"
      "signal go = htf(ema(close, 3), '1H', context='h1') > close\ntrade(when=go, enter=long)\n");
};

TEST_F(EntryCoverageTest, AContextCoveringTheTestedRangeReportsItsCoverage) {
  const Json coverage = entry_coverage(program, Json::object(), hourly_until(DAY0 + 10 * HOUR), chart(), 5 * MIN);
  ASSERT_TRUE(coverage.contains("h1"));
  EXPECT_EQ(coverage["h1"]["insufficient"], false);
  // Six hourly candles before DAY0 and ten from it make 16.
  EXPECT_EQ(coverage["h1"]["availableCandles"], 16);
  // The candles opening six to one hours before DAY0 have closed when the chart begins.
  EXPECT_EQ(coverage["h1"]["warmupAtStart"]["availableCandles"], 6);
}

// The last hourly candle closes at hour nine while the chart runs on to hour ten, so the final
// chart closes have no source value. The count in the middle of the message is left open; only its
// start and end are compared.
TEST_F(EntryCoverageTest, AContextClosingAnHourShortIsIncomplete) {
  try {
    entry_coverage(program, Json::object(), hourly_until(DAY0 + 9 * HOUR), chart(), 5 * MIN);
    ADD_FAILURE() << "no refusal";
  } catch (const InvalidInputError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Incomplete strategy data in context h1: "));
    EXPECT_THAT(e.what(), ::testing::EndsWith(" tested chart closes have no available native source value. Acquire "
                                              "source coverage through the entire tested range with context_acquire; "
                                              "keep the chart interval. No backtest ran."));
  }
}

// The backtest child proves the coverage of the snapshots it is given.
TEST_F(EntryCoverageTest, ABacktestJobCarriesItsContextCoverageOrFails) {
  // The child executable has to be configured before the first backtest starts.
  worker::configure_worker_host({.executable = VEXLO_WORKER_EXECUTABLE, .grace_seconds = 0.05});
  const std::string code =
      "script(name='h', kind=strategy, version=2)\nstream h1 = ohlcv()\nbar:\n"
      "signal go = htf(ema(close, 3), '1H', context='h1') > close\ntrade(when=go, enter=long)\n";
  const std::string s = sid(open());
  insert_revision(service->sessions.at(s).workspace, "ctx", 1, code);
  Json source;
  {
    std::lock_guard guard(service->lock());
    source = service->read(service->sessions.at(s).workspace, "ctx", 1);
  }
  Json candles = Json::array();
  for (std::int64_t t = DAY0; t < DAY0 + 10 * HOUR; t += 5 * MIN) {
    candles.push_back(Json{{"time", t}, {"open", 100.0}, {"high", 101.0}, {"low", 99.0}, {"close", 100.5}, {"volume", 1.0}});
  }
  // Only the root is given, because the snapshots are acquired beforehand by hourly_until and the
  // job just reads them from the store.
  AgentJobs jobs(*service, {.acquisition = {.root = services.root}});
  // Runs one backtest over the given snapshot and returns its final job view. Importing the
  // envelope yields the id to refer to. After about 60 seconds without an end it returns null,
  // which cannot pass as a status.
  const auto run = [&](const NamedEnvelopes& contexts) {
    const Json refs = Json{{"h1", oxle::ContextStore(services.root).import_context(
                                      oxle::context_value(*contexts.front().second))["id"]}};
    std::string id;
    {
      std::lock_guard guard(service->lock());
      id = jobs.start_job(s, {{"kind", "backtest"}, {"source", source}, {"candles", candles},
                              {"timeframeMs", 5 * MIN}, {"streamContextRefs", refs}})["jobId"];
    }
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard guard(service->lock());
        // The reference points into the service's own job table, so it is used only while the lock
        // is held.
        const Json& record = service->jobs.at(id).record;
        if (record["status"] == "complete" || record["status"] == "error") return jobs.job(s, id);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Json();
  };
  const Json covered = run(hourly_until(DAY0 + 10 * HOUR));
  ASSERT_EQ(covered["status"], "complete") << covered.dump().substr(0, 2000);
  EXPECT_EQ(covered["result"]["contextHistoryCoverage"]["h1"]["insufficient"], false);
  // Drops the ten hour history, so that the nine hour fill is the only data behind the second
  // snapshot.
  provider.history.clear();
  const Json short_of = run(hourly_until(DAY0 + 9 * HOUR));
  // Inside a job the coverage refusal does not reach the caller as an exception; it becomes the
  // error text of the job record.
  EXPECT_EQ(short_of["status"], "error");
  EXPECT_THAT(short_of["error"].get<std::string>(), ::testing::StartsWith("Incomplete strategy data in context h1: "));
}

}  // namespace
}  // namespace vexlo::agent::testing
