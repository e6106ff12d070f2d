#pragma once
// The engine self-test: synthetic candles through the candle store, two single
// runs and four sweeps of the runner, then five probes of the engine's and the
// shell's own parts (a study in a worker process, the live price and live
// script alert ledgers, the renderer recovery, the credential vault on a
// private secret service). It writes one report that compares builds and
// environments; the first failed check ends it and nothing is written.
//
//   configure(temporary_root);   // the supervisor's step before this
//   verify("report.json");       // throws SelfTestFailure with the check's text
//
// Everything runs on synthetic data in temporary folders: the user's data,
// saved credentials and session bus secrets are never read, and no window
// or notification is shown.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/application_files.h"
#include "common/errors.h"
#include "common/json.h"

namespace vexlo::runner {
struct SweepRequest;
}

namespace vexlo::desktop {

inline constexpr std::string_view SELF_TEST_ROOT_PREFIX = "vexlo-selftest-";
inline constexpr std::string_view LIVE_PRICE_FOLDER_PREFIX = "vexlo-live-price-selftest-";
inline constexpr std::string_view LIVE_OXLE_FOLDER_PREFIX = "vexlo-live-oxle-selftest-";
inline constexpr std::string_view PRIVATE_KEYCHAIN_FOLDER_PREFIX = "vexlo-private-keychain-selftest-";
// The collection of the private secret service that stands for the isolated keychain.
inline constexpr std::string_view ISOLATED_COLLECTION = "vexlo-qa-isolated";

inline constexpr std::size_t FIXTURE_CANDLES = 600;
inline constexpr std::int64_t FIXTURE_FIRST_TIME_MS = 1700000100000;
inline constexpr std::int64_t FIXTURE_STEP_MS = 900000;
inline constexpr std::string_view FIXTURE_EXCHANGE = "bybit";
inline constexpr std::string_view FIXTURE_SYMBOL = "POCUSDT";
inline constexpr std::string_view FIXTURE_BAR = "15m";
inline constexpr std::string_view EMA_EXAMPLE_PATH = application_files::EMA_EXAMPLE;
inline constexpr std::string_view CANCEL_JOB_ID = "poc-cancel";

inline constexpr double STUDY_PROBE_SECONDS = 10;
inline constexpr std::int64_t STUDY_PROBE_OUTPUT_BYTES = 1048576;
inline constexpr double HELPER_PROBE_SECONDS = 10;
// The private secret service's start (both daemons) and each of its calls.
inline constexpr double PRIVATE_SERVICE_START_SECONDS = 10;
inline constexpr int PRIVATE_SERVICE_CALL_MS = 5000;
// URL-safe characters of the private keyring's password.
inline constexpr std::size_t KEYRING_PASSWORD_CHARACTERS = 43;

// The ten check flags, in the summary line's order.
inline constexpr std::string_view CHECK_NAMES[] = {
    "nativeCredentials", "rendererRecovery", "liveOxleAlertLedger", "livePriceAlertLedger", "isolatedStudyWorker",
    "parquetRoundtrip",  "savedResultRoundtrip", "oneAndTwoWorkers", "cancelAfterOne",   "resumeToSix"};

// A failed check; the message is the check's own.
class SelfTestFailure : public RuntimeFailure {
 public:
  using RuntimeFailure::RuntimeFailure;
};

// The 600 synthetic 15-minute candles {time, open, high, low, close, volume}.
Json fixture();
// The digest form's canonical text: sorted keys, no blanks, ASCII escapes,
// NaN refused, floats always with a point or an exponent.
std::string canonical(const Json& value);
// A copy without the members that change from run to run (file, jobId, runId,
// provenance, runTimestamp, limitsApplied) in every map at every depth.
Json clean(const Json& value);
// The backtest configuration of every run.
Json self_test_config();

// The probes, each returning its report record; SelfTestFailure on a failed check.
Json verify_study_worker();
Json verify_live_price_alerts();
Json verify_live_oxle_alerts();
Json verify_renderer_recovery();
Json verify_native_credentials();

// The report text: sorted keys, two-space indent, ": ", ASCII, no final newline.
std::string report_text(const Json& report);
// The summary line (no newline): output, fixtureSha256, trades, checks, in
// this order, with ", " and ": ".
std::string summary_line(std::string_view output, const Json& report);
// Creates the parent folders and writes the report in place (not atomically).
void write_report(const std::filesystem::path& output, const Json& report);

// What the self-test calls beyond its own steps; each member defaults to the
// engine's own when empty.
struct VerifyOptions {
  // The folder holding desktop/ and examples/; default the application root.
  std::optional<std::filesystem::path> resource_root{};
  std::function<Json(const runner::SweepRequest& request)> run_sweep{};
  // Where the summary line goes; default standard output.
  std::function<void(const std::string& line)> print{};
};

// Runs every step and probe against the configured data root, writes the
// report at `output` and prints the summary line.
void verify(const std::string& output, const VerifyOptions& options = {});

}  // namespace vexlo::desktop
