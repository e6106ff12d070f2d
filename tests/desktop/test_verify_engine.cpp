// The engine self-test: its fixture, cleaning and report forms; the probes in
// this process with real worker children; and whole self-test runs of the
// workbench (and of a host with one collaborator changed) against a stand-in
// user session bus whose secret service counts every read.
#include <dirent.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "bus_stand_ins.h"
#include "common/canonical.h"
#include "common/json.h"
#include "desktop/launcher.h"
#include "desktop/verify_engine.h"
#include "desktop_test_support.h"
#include "worker/host/host.h"

namespace vexlo::desktop {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// ------------------------------------------------------------------ data forms

TEST(SelfTestData, Fixture) {
  const Json candles = fixture();
  ASSERT_EQ(candles.size(), 600u);
  for (const Json& candle : candles) ASSERT_EQ(candle.size(), 6u);
  // The expected value is kept as JSON and not as a double, so a row also tells whether the number
  // is whole or floating.
  struct Row {
    std::size_t index;
    const char* key;
    Json value;
  };
  // Each pinned value follows from its neighbours. Candle 1 opens at 90.0, where candle 0 closed;
  // the high and low of candle 0 lie 0.5 beyond its open and close; and 36000000 ms over 40
  // candles makes 900000 ms, or 15 minutes, a candle.
  const std::vector<Row> rows = {
      {0, "time", 1700000100000},   {0, "open", 100.0},     {0, "close", 90.0},   {0, "high", 100.5},
      {0, "low", 89.5},             {0, "volume", 1000.0},  {1, "open", 90.0},    {1, "close", 91.125},
      {40, "close", 130.125},       {40, "open", 129.0},    {40, "time", 1700036100000},
      {80, "close", 90.25},         {599, "volume", 1004.0}};
  for (const Row& row : rows) {
    const Json& value = candles[row.index][row.key];
    EXPECT_EQ(value, row.value) << row.index << " " << row.key;
    // The JSON library holds 1000 and 1000.0 to be equal, yet they are written differently and
    // would change the digest. The kind of number is therefore checked apart.
    EXPECT_EQ(value.is_number_float(), row.value.is_number_float()) << row.index << " " << row.key;
  }
  // Computed independently from the same formula (sorted keys, compact, floats with a point).
  EXPECT_EQ(digest(candles), "9907ff03b5f6efb6179a5c54d5bf8d2c7615ddb35ce624b9a29a31b6e592db95");
  EXPECT_EQ(canonical(candles[0]),
            R"({"close":90.0,"high":100.5,"low":89.5,"open":100.0,"time":1700000100000,"volume":1000.0})");
  // A second call must give the same candles, since reports of separate runs are compared by this
  // fixture's digest.
  EXPECT_EQ(fixture(), candles);
}

TEST(SelfTestData, CanonicalForm) {
  EXPECT_EQ(canonical(Json{{"b", 1}, {"a", Json::array({1.5, "é", nullptr, true})}}),
            R"({"a":[1.5,"\u00e9",null,true],"b":1})");
  // The JSON library by itself would write a NaN as null. The canonical form has to refuse it, or
  // two different values would share one text.
  EXPECT_THROW(canonical(Json(std::nan(""))), InvalidInputError);
}

TEST(SelfTestData, CleaningDropsOnlyTheRunMembers) {
  const Json base{{"metrics", Json{{"totalPnl", 1.5}}}, {"rows", Json::array({Json{{"a", 1}}, Json{{"b", 2}}})}};
  // Each name is tried at the top, inside an object and inside a list element, with a text, an
  // object and a number as its value. Removal thus goes by name at these depths, whatever the
  // value is.
  for (const char* key : {"file", "jobId", "runId", "provenance", "runTimestamp", "limitsApplied"}) {
    Json top = base;
    top[key] = "differs";
    Json nested = base;
    nested["metrics"][key] = Json{{"x", 1}};
    Json listed = base;
    listed["rows"][1][key] = 7;
    EXPECT_EQ(clean(top), clean(base)) << key;
    EXPECT_EQ(clean(nested), clean(base)) << key;
    EXPECT_EQ(clean(listed), clean(base)) << key;
  }
  // The counterpart to the loop above: a changed result must survive the cleaning, or a comparison
  // of cleaned reports would prove nothing.
  Json other = base;
  other["metrics"]["totalPnl"] = 2.5;
  EXPECT_NE(clean(other), clean(base));
  Json reordered = base;
  reordered["rows"] = Json::array({base["rows"][1], base["rows"][0]});
  EXPECT_NE(clean(reordered), clean(base));  // lists keep their order
  // A list at the top is cleaned too. An object that loses its last member stays as an empty
  // object, and plain values pass through.
  EXPECT_EQ(clean(Json::array({Json{{"file", 1}}, 3})), Json::array({Json::object(), 3}));
}

// Builds a report with more members than the summary line shows; `config` is there to be left out.
Json small_report() {
  Json checks = Json::object();
  // The checks go in from last to first, so the order of the summary cannot simply be that of
  // insertion.
  for (auto it = std::rbegin(CHECK_NAMES); it != std::rend(CHECK_NAMES); ++it) checks[std::string(*it)] = true;
  return Json{{"singles", Json{{"oxle", Json{{"tradesCount", 7}}}, {"ema", Json{{"tradesCount", 14}}}}},
              {"fixtureSha256", "ab"},
              {"checks", checks},
              {"config", Json{{"z", 1.0}, {"a", "é"}, {"list", Json::array()}}}};
}

TEST(SelfTestData, SummaryLineKeepsItsOrderAndSeparators) {
  // The names under "checks" stand in a set order and not an alphabetical one: nativeCredentials
  // comes before cancelAfterOne. Unlike the canonical form, this line has a space after each comma
  // and colon.
  EXPECT_EQ(summary_line("out/r.json", small_report()),
            R"({"output": "out/r.json", "fixtureSha256": "ab", "trades": {"ema": 14, "oxle": 7}, )"
            R"("checks": {"nativeCredentials": true, "rendererRecovery": true, "liveOxleAlertLedger": true, )"
            R"("livePriceAlertLedger": true, "isolatedStudyWorker": true, "parquetRoundtrip": true, )"
            R"("savedResultRoundtrip": true, "oneAndTwoWorkers": true, "cancelAfterOne": true, "resumeToSix": true}})");
}

TEST(SelfTestData, ReportIsSortedIndentedAndWrittenAfterItsParents) {
  TempDir scratch;
  // Neither "not" nor "yet" exists, so writing the report has to create both folders.
  const fs::path output = scratch.path() / "not" / "yet" / "report.json";
  Json report = Json{{"b", Json{{"z", 1.0}, {"a", "é"}}}, {"a", Json::array({1, 2})}};
  write_report(output, report);
  const std::string expected =
      "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {\n    \"a\": \"\\u00e9\",\n    \"z\": 1.0\n  }\n}";
  EXPECT_EQ(read_text(output), expected);
  EXPECT_EQ(report_text(report), expected);
  // A NaN is refused here as well, before any text is returned.
  report["a"] = Json(std::nan(""));
  EXPECT_THROW(report_text(report), InvalidInputError);
}

// ------------------------------------------------------------------ probes here

class SelfTestProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set up once for the whole suite. The worker children are started from the workbench's
    // executable, not from this test binary.
    worker::HostSettings settings;
    settings.executable = VEXLO_EXECUTABLE;
    worker::configure_worker_host(std::move(settings));
    worker::resume_workers();
  }
  void TearDown() override {
    // Every probe folder is gone again.
    EXPECT_TRUE(fs::is_empty(temporary.path()));
  }
  // Declared before `tmpdir`, whose initializer reads its path. Destruction runs the other way
  // round, so the variable's guard goes before the folder does.
  TempDir temporary;
  ScopedEnv tmpdir{"TMPDIR", temporary.path().string()};
};

TEST_F(SelfTestProbe, StudyWorker) {
  const Json record = verify_study_worker();
  EXPECT_EQ(record["pass"], true);
  EXPECT_EQ(record["literalSeries"], Json::array({101.0, 101.0, 101.0, 101.0, 101.0, 101.0}));
  EXPECT_EQ(record["labelStyles"], Json::array({"signature", "minimal"}));
  EXPECT_EQ(record["executionIdentity"]["languageVersion"], "2");
  // A process number other than our own shows that the study ran in a child.
  EXPECT_NE(record["worker"]["pid"], static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(record["worker"]["readerStopped"], true);
}

TEST_F(SelfTestProbe, LiveAlertLedgers) {
  // Whole records are compared, so a member that is added or missing fails the test just as a
  // wrong value does.
  EXPECT_EQ(verify_live_price_alerts(),
            (Json{{"passed", true}, {"syntheticOnly", true}, {"logicalTriggers", 2}, {"duplicateReceipts", true},
                  {"immutableFormingEvidence", true}, {"nativeDelivery", false}}));
  EXPECT_EQ(verify_live_oxle_alerts(),
            (Json{{"passed", true}, {"syntheticOnly", true}, {"logicalTriggers", 2}, {"isolatedWorkers", true},
                  {"confirmedPrefixUnchanged", true}, {"nativeDelivery", false}}));
}

TEST_F(SelfTestProbe, RendererRecovery) {
  EXPECT_EQ(verify_renderer_recovery(), (Json{{"passed", true}, {"requiresExplicitChoice", true},
                                              {"staleSaveAcknowledgementRejected", true},
                                              {"nativeWindowOpened", false}}));
}

// ------------------------------------------------------------ the user's bus

// The secret service of the stand-in user session: one sentinel collection
// holding one item. Property reads of the collection list are counted apart
// from every method call and every read of the collection or its item, none
// of which the self-test may make. `grow` adds a collection after the first
// list read, as if another program had created one meanwhile.
class UserSecretService : public testing::BusPeer {
 public:
  UserSecretService(const std::string& address, bool grow) : BusPeer(address), grow_(grow) {
    // GDBus turns away methods that the interface description does not name before the handler
    // sees them. These are declared so that a forbidden call reaches on_call and is counted.
    static const char* XML =
        "<node>"
        "<interface name='org.freedesktop.Secret.Service'>"
        "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
        "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
        "<method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/>"
        "<arg type='ao' direction='out'/></method>"
        "<method name='GetSecrets'><arg type='ao' direction='in'/><arg type='o' direction='in'/>"
        "<arg type='a{o(oayays)}' direction='out'/></method>"
        "<property name='Collections' type='ao' access='read'/>"
        "</interface>"
        "<interface name='org.freedesktop.Secret.Item'>"
        "<method name='GetSecret'><arg type='o' direction='in'/><arg type='(oayays)' direction='out'/></method>"
        "<property name='Label' type='s' access='read'/>"
        "</interface>"
        "</node>";
    node_ = g_dbus_node_info_new_for_xml(XML, nullptr);
    static const GDBusInterfaceVTable VTABLE = {on_call, on_property, nullptr, {}};
    // GDBus delivers an object's calls on the context that is the thread's default at
    // registration. Without this push the handlers would be tied to the test's own default
    // context.
    g_main_context_push_thread_default(context_);
    service_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/secrets", node_->interfaces[0], &VTABLE,
                                                 this, nullptr, nullptr);
    // The item is a real object on the bus with its own path, so an attempt to read its label is
    // answered and counted, not lost as an unknown object.
    item_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/secrets/collection/sentinel/1",
                                              node_->interfaces[1], &VTABLE, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    start();
    // The name is claimed last: whoever finds the service by name finds its objects already
    // registered.
    own("org.freedesktop.secrets");
  }
  // Undoes the constructor in reverse: the objects are withdrawn through `run` before the peer
  // stops, and the interface description is freed at the end.
  ~UserSecretService() override {
    run([this] {
      g_dbus_connection_unregister_object(bus_, service_);
      g_dbus_connection_unregister_object(bus_, item_);
    });
    stop();
    g_dbus_node_info_unref(node_);
  }
  int list_reads() const { return list_reads_.load(); }
  int secret_reads() const { return secret_reads_.load(); }
  // Serves both as the answer to the property read and as the state a test inspects. It has one
  // path until `grown_` is set, then two.
  std::vector<std::string> collections() const {
    std::vector<std::string> out = {"/org/freedesktop/secrets/collection/sentinel"};
    if (grown_.load()) out.emplace_back("/org/freedesktop/secrets/collection/other");
    return out;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
    // Whatever the method, it is counted and then refused with an error, so a caller never gets
    // hold of a secret or a session.
    static_cast<UserSecretService*>(data)->secret_reads_++;
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "stand-in");
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name,
                               GError**, gpointer data) {
    auto& self = *static_cast<UserSecretService*>(data);
    // The service's collection list is the one harmless read. Any other path or property, such as
    // the item's label, counts as touching the secrets.
    if (std::string(path) != "/org/freedesktop/secrets" || std::string(name) != "Collections") {
      self.secret_reads_++;
      return g_variant_new_string("sentinel item");
    }
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    for (const std::string& p : self.collections()) g_variant_builder_add(&paths, "o", p.c_str());
    // The list for this read is already built, so the change shows from the next one. With `grow`
    // the first reader gets one collection and the second gets two.
    if (self.list_reads_++ == 0 && self.grow_) self.grown_ = true;
    // Returns a floating reference, which GDBus takes over, so nothing is released here.
    return g_variant_builder_end(&paths);
  }

  bool grow_;
  GDBusNodeInfo* node_ = nullptr;
  guint service_ = 0;
  guint item_ = 0;
  // The counters are atomic because the bus handlers write them while the test reads them.
  std::atomic<int> list_reads_{0};
  std::atomic<int> secret_reads_{0};
  std::atomic<bool> grown_{false};
};

// ------------------------------------------------------------ whole runs

struct Outcome {
  // Stays -1 if the command did not exit normally, which no expected status equals.
  int status = -1;
  std::string out;
  std::string err;
};

// Makes one shell word of any text without NULs. A quote inside closes the word, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Processes whose command line or environment names `text` (the private
// daemons name their folder in both).
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    // Process folders are named by digits alone; entries such as "self" or "meminfo" are passed
    // over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* file : {"cmdline", "environ"}) {
      const std::string content = read_text(entry.path() / file);
      if (content.find(text) != std::string::npos) {
        found.push_back(pid + " " + read_text(entry.path() / "comm"));
        // One match is enough, so a process that names the text in both files is listed once.
        break;
      }
    }
  }
  return found;
}

class SelfTestRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in user session bus: a second private bus of this test.
    bus = std::make_unique<testing::PrivateBus>();
  }
  // Runs after each test of the fixture, also after a failed ASSERT, so leftovers are caught on
  // the failing paths too.
  void TearDown() override {
    // Nothing of the self-test outlives it, whatever the outcome.
    EXPECT_TRUE(fs::is_empty(temporary()));
    EXPECT_EQ(processes_naming(temporary().string()), std::vector<std::string>{});
    if (user) {
      EXPECT_EQ(user->secret_reads(), 0);
      // A full self-test reads the collection list at least twice, before and after its own work,
      // to be able to compare. Tests that stop earlier must drop `user` beforehand.
      EXPECT_GE(user->list_reads(), 2);
    }
  }
  fs::path temporary() const { return short_tmp.path(); }
  void start_user_service(bool grow = false) { user = std::make_unique<UserSecretService>(bus->address(), grow); }

  // Runs a command through the shell with both outputs kept in files. `environment` goes in
  // unquoted, so it may hold several NAME=value words but must not need quoting itself.
  Outcome run(const std::vector<std::string>& command, const std::string& environment = "", int seconds = 280) {
    // TMPDIR is handed over by `env` and is not set in this process, so the search for processes
    // naming that folder does not find the test itself.
    std::string line = "env " + environment + " TMPDIR=" + quoted(temporary().string()) +
                       " DBUS_SESSION_BUS_ADDRESS=" + quoted(bus->address()) + " timeout -s KILL " +
                       std::to_string(seconds);
    for (const std::string& arg : command) line += " " + quoted(arg);
    const fs::path out = scratch.path() / "stdout.txt";
    const fs::path err = scratch.path() / "stderr.txt";
    line += " </dev/null >" + quoted(out.string()) + " 2>" + quoted(err.string());
    const int raw = std::system(line.c_str());
    Outcome outcome;
    // A run that outlasts `seconds` is killed and so does not come back with status 0.
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.out = read_text(out);
    outcome.err = read_text(err);
    return outcome;
  }

  // The self-test's TMPDIR, where its private bus and keyring bind their
  // sockets: under /tmp, as a long TMPDIR would pass sun_path's bound.
  const TempDir short_tmp = ::vexlo::testing::short_temp_folder("vexlo-selftest");
  // Kept apart from the self-test's TMPDIR: outputs and reports written here do not disturb the
  // check that the other folder is empty.
  TempDir scratch;
  std::unique_ptr<testing::PrivateBus> bus;
  // Declared after the bus, so the service is gone before the bus it is connected to.
  std::unique_ptr<UserSecretService> user;
};

TEST_F(SelfTestRun, TwoRunsAgreeApartFromTheWorkerMeasurements) {
  start_user_service();
  std::vector<Json> reports;
  // The first report goes into folders that do not exist yet, the second into one that does. The
  // reports must agree all the same, so the output path may not appear in them.
  for (const fs::path& output : {scratch.path() / "new" / "folder" / "first.json", scratch.path() / "second.json"}) {
    const Outcome outcome = run({VEXLO_EXECUTABLE, "--self-test", output.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string text = read_text(output);
    const Json report = parse_json(text);
    EXPECT_EQ(text, report_text(report));  // sorted, indented, no final newline
    EXPECT_EQ(outcome.out, summary_line(output.string(), report) + "\n");
    reports.push_back(report);
  }
  const std::vector<std::string> keys = {"candleCount", "checks", "config", "engineIdentity", "fixtureSha256",
                                         "liveOxleAlerts", "livePriceAlerts", "nativeCredentials",
                                         "rendererRecovery", "singles", "studyWorker", "sweeps"};
  std::vector<std::string> present;
  // The full list of top-level names is collected, so an unexpected extra section fails as well as
  // a missing one.
  for (auto it = reports[0].begin(); it != reports[0].end(); ++it) present.push_back(it.key());
  EXPECT_EQ(present, keys);
  // These are covered by the full comparison at the end too, but comparing them one by one names
  // the section that differs.
  for (const char* key : {"singles", "sweeps", "fixtureSha256", "candleCount", "config", "checks"}) {
    EXPECT_EQ(reports[0][key], reports[1][key]) << key;
  }
  EXPECT_EQ(reports[0]["fixtureSha256"], digest(fixture()));
  EXPECT_EQ(reports[0]["sweeps"]["1"].size(), 6u);
  EXPECT_GT(reports[0]["singles"]["ema"]["tradesCount"], 0);
  EXPECT_GT(reports[0]["singles"]["oxle"]["tradesCount"], 0);
  EXPECT_EQ(reports[0]["nativeCredentials"],
            (Json{{"defaultSearchListUnchanged", true}, {"nativeWindowOpened", false}, {"passed", true},
                  {"personalCredentialsRead", false}, {"privateTemporaryKeychain", true}}));
  // Only the worker measurements differ.
  EXPECT_NE(reports[0]["studyWorker"]["worker"]["pid"], reports[1]["studyWorker"]["worker"]["pid"]);
  // With the worker's measurements taken out, everything else must be equal, including the rest of
  // the study record.
  for (Json& report : reports) report["studyWorker"].erase("worker");
  EXPECT_EQ(reports[0], reports[1]);
  // One path still: the run left no collection of its own in the user's session.
  EXPECT_EQ(user->collections(), std::vector<std::string>{"/org/freedesktop/secrets/collection/sentinel"});
}

TEST_F(SelfTestRun, WithoutAUserSessionBusTheSearchListIsEmpty) {
  const fs::path output = scratch.path() / "report.json";
  // Put together by hand because `run` always sets the bus address, and here the variable has to
  // be absent altogether.
  const std::string line = "env -u DBUS_SESSION_BUS_ADDRESS TMPDIR=" + quoted(temporary().string()) + " " +
                           quoted(VEXLO_VERIFY_HOST) + " plain " + quoted(output.string()) + " >/dev/null 2>&1";
  const int raw = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  // With no session bus there is no list to read before or after, and that must count as unchanged
  // and not as a failure.
  EXPECT_EQ(parse_json(read_text(output))["nativeCredentials"]["defaultSearchListUnchanged"], true);
}

// A user's long TMPDIR would put the private keyring's sockets past their
// path's bound: the self-test makes that folder under /tmp instead, and
// leaves nothing in either.
TEST_F(SelfTestRun, ALongTemporaryFolderLeavesThePrivateKeyringRoomForItsSockets) {
  // A socket path on Linux has 108 bytes. These 80 letters and the folders before them leave too
  // few for a further folder and a socket name.
  const fs::path long_tmp = scratch.path() / std::string(80, 't');
  fs::create_directories(long_tmp);
  const fs::path output = scratch.path() / "report.json";
  const fs::path printed = scratch.path() / "printed.txt";  // shown if the host fails
  const std::string line = "env -u DBUS_SESSION_BUS_ADDRESS TMPDIR=" + quoted(long_tmp.string()) + " " +
                           quoted(VEXLO_VERIFY_HOST) + " plain " + quoted(output.string()) + " >" +
                           quoted(printed.string()) + " 2>&1";
  const int raw = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(raw)) << read_text(printed);
  EXPECT_EQ(WEXITSTATUS(raw), 0) << read_text(printed);
  ASSERT_TRUE(fs::exists(output));
  EXPECT_EQ(parse_json(read_text(output))["nativeCredentials"]["privateTemporaryKeychain"], true);
  EXPECT_TRUE(fs::is_empty(long_tmp));
  // The search uses the long folder, as that is the one the host was given in its environment.
  EXPECT_EQ(processes_naming(long_tmp.string()), std::vector<std::string>{});
}

// Each failure ends the self-test with its check's text and no report.
TEST_F(SelfTestRun, AFailedCheckWritesNoReport) {
  // `environment` comes last with a default, so just the row that needs a setting has to spell it
  // out.
  struct Case {
    const char* name;
    std::vector<std::string> command;
    bool growing_list;
    const char* message;
    std::string environment = "";
  };
  const fs::path resources = scratch.path() / "resources";
  fs::create_directories(resources / "examples");
  // A valid strategy that runs but does nothing: an average of positive closes cannot fall below
  // zero, so the entry condition is never met. The run has to fail for want of trades, not for a
  // script error.
  write_text(resources / "examples" / "ema_cross.oxle",
             "script(name='Never Trades', kind=strategy, version=2)\n"
             "param fast_len = int(9, min=1)\n"
             "param slow_len = int(21, min=2)\n"
             "bar:\n"
             "fast = ema(close, fast_len)\n"
             "trade(when=fast < 0, enter=long, size=pct(10))\n");
  // The "out" folder is not created here, and the check for a missing report below is made for
  // each case.
  const fs::path output = scratch.path() / "out" / "report.json";
  // The second case hands the host a resources folder holding the idle strategy. The third lets
  // the collection list grow between two reads, which the credential step must notice. The last
  // sets a limit of one worker, so a sweep meant for two cannot have them.
  const std::vector<Case> cases = {
      {"late cancel", {VEXLO_VERIFY_HOST, "late-cancel", output.string()}, false,
       "The cancelled sweep did not stop after one run"},
      {"no trades", {VEXLO_VERIFY_HOST, "resources", output.string(), resources.string()}, false,
       "oxle did not exercise trades"},
      {"credential step", {VEXLO_EXECUTABLE, "--self-test", output.string()}, true,
       "The default keychain search list changed"},
      // Settings that allow one worker: the two-worker sweep runs on one.
      {"one worker allowed", {VEXLO_EXECUTABLE, "--self-test", output.string()}, false,
       "2-worker sweep did not use 2 workers", "VEXLO_MAX_WORKERS=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old service must go first. Assigning the new one directly would build it while the old
    // one still owned the same bus name.
    user.reset();
    start_user_service(c.growing_list);
    const Outcome outcome = run(c.command, c.environment);
    EXPECT_EQ(outcome.status, EXIT_START_FAILURE) << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    // The summary line belongs to a finished run, so a failed one prints nothing to standard
    // output.
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(fs::exists(output));
    // TearDown makes the same checks once at the end; here they also tell which case left
    // something behind.
    EXPECT_TRUE(fs::is_empty(temporary()));
    EXPECT_EQ(processes_naming(temporary().string()), std::vector<std::string>{});
    // The other failures end the self-test before it reads the collection list at all, which shows
    // that the credential step comes after them.
    if (std::string(c.name) != "credential step") {
      EXPECT_EQ(user->list_reads(), 0);
    }
  }
  // The last case made no list read, and TearDown expects at least two whenever a service is still
  // there.
  user.reset();
}

}  // namespace
}  // namespace vexlo::desktop
