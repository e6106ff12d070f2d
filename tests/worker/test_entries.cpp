#include "test_entries.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "backtest/result.h"
#include "backtest/signal_backtest.h"
#include "backtest/signals.h"
#include "backtest_support.h"
#include "common/canonical.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "common/side_threads.h"
#include "oxle/core/errors.h"
#include "oxle/engine_identity.h"
#include "study_support.h"
#include "worker/capture/saved_profile.h"
#include "worker/engine/compile_worker.h"
#include "worker/engine/migration.h"
#include "worker/engine/oxle_engine.h"
#include "worker/host/transport.h"
#include "worker/studies/study_worker.h"

// POSIX leaves this declaration to the program; the inspect entry walks the array up to its null
// end.
extern char** environ;

namespace vexlo::worker {

namespace {

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Written whole and renamed, so that a reader never sees a part.
void write_text(const std::string& path, const std::string& text) {
  // The part file lies beside its target, so the rename stays within one file system and replaces
  // the target in a single step.
  const std::string part = path + ".part";
  std::FILE* file = std::fopen(part.c_str(), "w");
  if (file == nullptr) std::abort();
  std::fputs(text.c_str(), file);
  std::fclose(file);
  std::rename(part.c_str(), path.c_str());
}

// Reads Linux's /proc/self/fd and pairs each descriptor number with what its link points to; the
// target is empty when the link cannot be read.
Json open_descriptors() {
  Json fds = Json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  // Listing the folder opens a descriptor of its own, which is left out below, or the child would
  // seem to hold one more than it does.
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[512] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminator and cuts long targets silently, so the string is built from the
    // returned length, at most 511 bytes.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    fds.push_back({{"fd", fd}, {"target", n > 0 ? std::string(target, static_cast<std::size_t>(n)) : ""}});
  }
  ::closedir(dir);
  return fds;
}

}  // namespace

Json test_alert_capabilities() { return Json{{"schemaVersion", 1}, {"profile", "test-alerts"}}; }

Json test_engine_identity() { return Json{{"compiler", "test-compiler"}, {"engineSha256", std::string(64, 'e')}}; }

// Extends the engine identity with a hash of each thing the run depends on. The code must be a
// JSON string, since get throws on any other type.
Json test_execution_identity(const Json& code, const Json& candles, const Json& inputs) {
  Json identity = test_engine_identity();
  identity["sourceSha256"] = sha256_hex(code.get<std::string>());
  identity["dataSha256"] = digest(candles);
  identity["inputsSha256"] = digest(inputs);
  return identity;
}

OxleEngines test_engines() {
  OxleEngines engines;
  // The signals come from the candles and the inputs alone. The script's code reaches only the
  // identity hash, so a different script with equal inputs gives the same trades under another
  // sourceSha256.
  engines.run_oxle_backtest = [](const OxleBacktestCall& call) {
    const backtest::Signals signals = backtest::build_signals(call.candles, call.strategy.value("inputs", Json::object()));
    OxleBacktestOutput out;
    out.result = backtest::to_json(backtest::run_backtest(call.candles, call.cfg, signals.long_signals,
                                                          signals.short_signals));
    out.meta = signals.meta;
    out.result["executionIdentity"] = test_execution_identity(call.strategy.value("code", ""), call.candles,
                                                              call.strategy.value("inputs", Json::object()));
    // Reports once, after the backtest has run. If the callback throws, the call ends here, before
    // any bar is audited.
    if (call.control) call.control("Backtest", 1, 1);
    // One audit row per candle, in candle order, with sequence equal to index: 200 candles give
    // rows 0 to 199.
    if (call.audit) {
      for (std::size_t i = 0; i < call.candles.size(); ++i) {
        call.audit({{"sequence", i}, {"kind", "bar"}, {"index", i}, {"time", call.candles[i]["time"]}});
      }
    }
    return out;
  };
  // Runs the body with a control callback that notes the stage names in call order and drops both
  // numbers. The callback refers to the local phases array, so the body must not keep it after
  // returning.
  engines.historical_source_profile = [](const std::function<void(const Control&)>& body) {
    Json phases = Json::array();
    body([&phases](std::string_view stage, double, double) { phases.push_back(std::string(stage)); });
    return Json{{"schemaVersion", 1}, {"kind", "oxle-source-cost"}, {"calculation", "historical-broker"},
                {"phases", phases}};
  };
  // Plots the closing prices as one line: closes 10 and 11 give the values [10, 11]. A request
  // without candles, or a candle without a close, throws from at().
  engines.evaluate_study = [](const Json& request, const Control& control) {
    if (control) control("Evaluate", 1, 1);
    Json closes = Json::array();
    for (const Json& candle : request.at("candles")) closes.push_back(candle.at("close"));
    return Json{{"renderPlan", Json::array({{{"type", "line"}, {"values", closes}}})}};
  };
  engines.alert_capabilities = test_alert_capabilities;
  return engines;
}

// The standard table comes first because the assignments below go by name and replace an entry
// that already has that name.
EntryTable test_entries() {
  EntryTable table = standard_entries(test_engines());
  // The real Oxle driver under the stand-in source-cost profile, which the
  // worker executable does not have yet.
  table["oxle-saved-profile"] = [](ResultChannel& send, const Json& body, std::int64_t limit) {
    OxleEngines engines = oxle_driver_engines();
    engines.historical_source_profile = test_engines().historical_source_profile;
    saved_profile_worker(send, body, limit, engines);
  };
  // The threads a pass of side-by-side parts runs on in the child, and the
  // child's threads.
  table["side-threads"] = [](ResultChannel& send, const Json&, std::int64_t limit) {
    // Parts may run at the same time, so the lock guards the set. The set keeps each thread id
    // once, so its size is the number of threads used, however the 64 parts are shared out.
    std::mutex lock;
    std::set<std::thread::id> used;
    auto part = [&](std::size_t) {
      const std::lock_guard guard(lock);
      used.insert(std::this_thread::get_id());
    };
    run_side_by_side(64, part);
    std::int64_t tasks = 0;
    // Linux lists one folder here per live thread, the calling one included, so a child without
    // helpers counts 1.
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++tasks;
    send_worker_result(send,
                       Json{{"renderPlan", Json::array()},
                            {"width", side_by_side_width()},
                            {"passThreads", used.size()},
                            {"threads", tasks}},
                       limit);
  };
  table["echo"] = [](ResultChannel& send, const Json& body, std::int64_t limit) {
    send_worker_result(send, Json{{"renderPlan", Json::array()}, {"echo", body}}, limit);
  };
  // The frames are strings sent unparsed, so a test can pass progress text that is not valid JSON.
  table["progress"] = [](ResultChannel& send, const Json& body, std::int64_t limit) {
    for (const Json& frame : body.at("frames")) send.send(FRAME_PROGRESS, frame.get<std::string>());
    send_worker_result(send, Json{{"renderPlan", Json::array()}}, limit);
  };
  table["sized"] = [](ResultChannel& send, const Json& body, std::int64_t limit) {
    // {"renderPlan":[],"pad":"xxx"} of exactly body.bytes bytes.
    const std::int64_t overhead = static_cast<std::int64_t>(std::string(R"({"renderPlan":[],"pad":""})").size());
    // The empty document takes 26 bytes, so 600000 asks for a pad of 599974. A body.bytes under 26
    // would turn negative and, once cast, become an enormous length.
    const std::string pad(static_cast<std::size_t>(body.at("bytes").get<std::int64_t>() - overhead), 'x');
    try {
      send_worker_result(send, Json{{"renderPlan", Json::array()}, {"pad", pad}}, limit);
    } catch (...) {
      send_worker_error(send, std::current_exception());
    }
  };
  table["raise"] = [](ResultChannel& send, const Json&, std::int64_t) {
    send_worker_error(send, std::make_exception_ptr(oxle::OxleError(
                                "Unknown name foo", {.line = 3, .col = 7, .end_line = 3, .end_col = 10})));
  };
  table["fail_plain"] = [](ResultChannel& send, const Json& body, std::int64_t) {
    try {
      // at() throws for the absent key, and that exception is the one reported. A body that does
      // have the member makes the entry return without sending a frame.
      static_cast<void>(body.at("missing"));
    } catch (...) {
      send_worker_error(send, std::current_exception());
    }
  };
  table["sleep"] = [](ResultChannel& send, const Json& body, std::int64_t limit) {
    sleep_seconds(body.value("seconds", 30.0));
    send_worker_result(send, Json{{"renderPlan", Json::array()}, {"slept", true}}, limit);
  };
  // Runs on a CPU until it is killed.
  table["spin"] = [](ResultChannel&, const Json&, std::int64_t) {
    // The atomic write on each turn counts as progress, so the compiler may not treat the endless
    // loop as one that must finish.
    std::atomic<std::uint64_t> turns{0};
    while (true) turns.fetch_add(1, std::memory_order_relaxed);
  };
  // Writes every page of body.bytes, then makes the file body.touchedFile
  // (when given) and sleeps.
  table["allocate"] = [](ResultChannel&, const Json& body, std::int64_t) {
    const std::size_t bytes = body.at("bytes").get<std::size_t>();
    char* block = static_cast<char*>(std::malloc(bytes));
    // malloc by itself only reserves addresses; a write to each page makes it count as resident
    // memory. 256 MiB takes 65536 writes.
    for (std::size_t i = 0; i < bytes; i += 4096) block[i] = 1;
    // Made only after the last write, so a reader that sees the file knows the memory is in use.
    if (body.contains("touchedFile")) write_text(body.at("touchedFile").get<std::string>(), "");
    sleep_seconds(30);
    std::free(block);
  };
  // _exit skips destructors and exit handlers, so nothing is sent on the way out and the host sees
  // code 3.
  table["exit_early"] = [](ResultChannel&, const Json&, std::int64_t) { ::_exit(3); };
  // Says so once TERM is set aside (from its program's start), then sleeps.
  table["ignore_term"] = [](ResultChannel& send, const Json&, std::int64_t) {
    // Set before the progress message goes out, so whoever reads that message can count on TERM
    // having no effect. KILL still works.
    std::signal(SIGTERM, SIG_IGN);
    send.progress("TERM ignored", 0, 1);
    sleep_seconds(30);
  };
  table["oversize"] = [](ResultChannel& send, const Json&, std::int64_t) {
    // The payload alone fills MAX_FRAME_BYTES, before the kind is added.
    send.send(FRAME_DATA, std::string(MAX_FRAME_BYTES, 'x'));
    sleep_seconds(30);
  };
  table["malformed"] = [](ResultChannel& send, const Json&, std::int64_t) {
    send.send('X', "{}");
    sleep_seconds(30);
  };
  // Sends the body's frames as they stand ({"kind": "E", "payload": "..."}), then waits to be ended.
  table["frames"] = [](ResultChannel& send, const Json& body, std::int64_t) {
    for (const Json& frame : body.at("frames")) {
      // Only the first character of kind is used, and an empty kind throws. A frame without a
      // payload, such as "F", is sent with an empty one.
      send.send(frame.at("kind").get<std::string>().at(0), frame.value("payload", std::string()));
    }
    sleep_seconds(30);
  };
  table["second_ready"] = [](ResultChannel& send, const Json&, std::int64_t) {
    send.send(FRAME_READY);
    sleep_seconds(30);
  };
  // Stands in for the study entry: answers the body's "result" member.
  table["study"] = [](ResultChannel& send, const Json& body, std::int64_t limit) {
    // The member is passed on unchecked, so a test can answer with a result that has no
    // renderPlan.
    send_worker_result(send, body.at("result"), limit);
  };
  // The real study entry over the stand-in services.
  table["real_study"] = [](ResultChannel& send, const Json& body, std::int64_t limit) {
    OxleEngines engines;
    engines.evaluate_study = study_engine(testing::test_study_services());
    study_worker(send, body, limit, engines);
  };
  // The real migration entry over the child's backtest driver and the stand-in study services.
  table["real_migration"] = [](ResultChannel& send, const Json& body, std::int64_t limit) {
    MigrationServices services;
    services.engines = oxle_driver_engines();
    // Must follow the assignment of the whole engines object, which would otherwise overwrite it.
    services.engines.evaluate_study = study_engine(testing::test_study_services());
    // Ignores the request, so each migration runs with the same test configuration.
    services.build_cfg = [](const Json&) { return backtest::BacktestConfig::from_mapping(testing::config_fields()); };
    services.engine_identity = [] { return oxle::engine_identity(); };
    OxleEngines engines;
    engines.preview_migration = migration_engine(std::move(services));
    migration_worker(send, body, limit, engines);
  };
  // The compile entry dying in the middle of its contract.
  table["crashing_compile"] = [](ResultChannel& send, const Json& body, std::int64_t limit) {
    // SIGKILL cannot be caught, so the process ends as soon as the compile entry asks for the
    // identity. The return only satisfies the lambda's type.
    compile_worker(send, body, limit, {.engine_identity = []() -> Json {
                                         ::kill(::getpid(), SIGKILL);
                                         return Json();
                                       }});
  };
  table["silent"] = [](ResultChannel&, const Json&, std::int64_t) {};
  // Writes its pid to the body's "pidFile", then sleeps: a child whose host is killed.
  table["pid_then_sleep"] = [](ResultChannel&, const Json& body, std::int64_t) {
    write_text(body.at("pidFile").get<std::string>(), std::to_string(::getpid()));
    sleep_seconds(60);
  };
  // Forks a grandchild that holds both pipes and sleeps, writes the
  // grandchild's pid to the body's "pidFile", then does as "then" says:
  // "result" answers and exits, "exit" exits with code 3, "sleep" sleeps.
  table["fork_holder"] = [](ResultChannel& send, const Json& body, std::int64_t limit) {
    const pid_t grandchild = ::fork();
    // The grandchild leaves by _exit and so never runs on into the code below, where it would
    // answer a second time. While it lives, the child's exit alone does not bring end-of-file on
    // the pipes.
    if (grandchild == 0) {
      ::sleep(60);
      ::_exit(0);
    }
    // Written before "then" is acted on, so the pid is there even when the child exits without an
    // answer.
    write_text(body.at("pidFile").get<std::string>(), std::to_string(grandchild));
    const std::string then = body.at("then").get<std::string>();
    if (then == "exit") ::_exit(3);
    if (then == "sleep") sleep_seconds(60);
    // Reached by each "then" except "exit"; "sleep" arrives here after its 60 seconds.
    send_worker_result(send, Json{{"renderPlan", Json::array()}, {"grandchild", grandchild}}, limit);
  };
  table["inspect"] = [](ResultChannel& send, const Json&, std::int64_t limit) {
    Json environment = Json::array();
    for (char** at = environ; *at != nullptr; ++at) environment.push_back(*at);
    // The descriptors are listed while the answer is being built, so they show what is open while
    // an entry runs.
    send_worker_result(send, Json{{"fds", open_descriptors()}, {"environment", environment}}, limit);
  };
  return table;
}

}  // namespace vexlo::worker
