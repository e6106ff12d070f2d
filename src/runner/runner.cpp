/*
 * Wires the runner to the rest of the program and answers its small questions about settings,
 * limits and coverage. The default service table gives the runner its callables for history,
 * workers, snapshots, clock and environment, and the process-wide runner is built from that table
 * and the loaded settings on first use. The other methods work from those two members: the desktop
 * test asks the environment service, while the script policy, the limits block and the warning cap
 * read the settings. Helpers at the top turn loosely typed JSON into checked values or throw
 * InvalidInputError.
 */
#include "runner/runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/redaction.h"
#include "foundation/json_values.h"
#include "foundation/machine_profile.h"
#include "foundation/server/state_db.h"
#include "market/candle_store.h"
#include "market/download/market_services.h"
#include "market/snapshots/research_chart.h"
#include "market/sweep_history.h"
#include "oxle/engine_identity.h"
#include "runner/candle_digests.h"
#include "runner/context_services.h"
#include "runner/stored_histories.h"
#include "worker/engine/backtest_worker.h"
#include "worker/host/host.h"
#include "worker/studies/account_visual.h"
#include "worker/studies/study_services.h"

namespace vexlo::runner {
namespace {

namespace fs = std::filesystem;

// Python's str.strip() over ASCII white space.
std::string trimmed(std::string text) {
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(BLANKS);
  // Text of blanks alone ends here; going on with npos as the start would make substr throw.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(BLANKS);
  return text.substr(first, last - first + 1);
}

// The integer value of a number or a decimal integer text; InvalidInputError otherwise.
std::int64_t whole_number(const Json& value, std::string_view what) {
  // Booleans come first and count as 1 or 0. A float or text that its conversion rejects falls
  // through to the throw at the end, so no default value is ever made up.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    if (const auto v = checked_int64(static_cast<double>(value.get<std::uint64_t>()))) return *v;
  }
  if (value.is_number_float()) {
    if (const auto v = checked_int64(value.get<double>())) return *v;
  }
  if (value.is_string()) {
    if (const auto v = parse_python_int(value.get_ref<const std::string&>())) return *v;
  }
  throw InvalidInputError(std::string(what) + " must be an integer");
}

// A member the caller's record must have; the failure names it.
const Json& required_member(const Json& record, const char* key, std::string_view what) {
  // The result refers into `record`, which must outlive it. A member that is present but null is
  // returned like any other; only an absent key or a record that is not an object throws.
  if (record.is_object()) {
    if (const auto it = record.find(key); it != record.end()) return *it;
  }
  throw InvalidInputError(std::string(what) + " is missing " + key);
}

// The first 8 hex digits of a version-4 UUID are all random bits.
std::string random_id() {
  static constexpr char HEX[] = "0123456789abcdef";
  std::random_device device;
  const std::uint32_t bits = device();
  std::string out(8, '0');
  // Takes four bits at a time from the top: k = 0 shifts by 28 and k = 7 by 0, so 0x1A2B3C4D gives
  // "1a2b3c4d" with its leading digits kept.
  for (int k = 0; k < 8; ++k) out[k] = HEX[(bits >> (28 - 4 * k)) & 0xF];
  return out;
}

}  // namespace

RunnerServices default_services(const PublicMarketAccess& markets) {
  // Designated initializers must follow the order in which RunnerServices declares its fields. The
  // history cache sits behind a shared pointer, so copies of the load_history callable use one
  // cache instead of starting empty.
  return RunnerServices{
      // Kept for the runner's life: a market's files unchanged since its last
      // run are not read and checked again.
      .load_history = [kept = std::make_shared<StoredHistories>()](
                          const HistoryRequest& request) { return kept->load(request, read_store_history); },
      .prepare = native_prepare_service(markets),
      .merge_context_refs = merge_saved_contexts,
      .run_backtest_worker = [](const Json& body, const worker::BacktestWorkerOptions& options) {
        return worker::run_backtest_worker(body, options);
      },
      .remove_snapshot = market::snapshots::remove_snapshot,
      .record_error = [](std::string_view context, std::string_view message,
                         const Json& extra) { vexlo::record_error(context, message, extra); },
      .now_ms =
          [] {
            // Wall-clock milliseconds since the epoch, because load_run_candles compares this
            // value with candle times plus the bar length; a steady clock would have no common
            // origin with them.
            return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
          },
      .env = [](const std::string& name) -> std::optional<std::string> {
        // The text is copied at once, since a later change of the environment may invalidate
        // getenv's pointer. A variable set to nothing gives an empty string, not nullopt.
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .new_id = random_id,
      .engine_identity = [] { return oxle::engine_identity(); },
      .save_snapshot =
          [](const fs::path& results_dir, const std::string& filename, const Json& result, const Json& candles,
             const std::string& candles_digest) {
            // An empty digest means that none was computed and is passed as a null pointer.
            // Otherwise the pointer is to the caller's own string.
            return market::snapshots::save_snapshot(results_dir, filename, result, candles,
                                                    candles_digest.empty() ? nullptr : &candles_digest);
          },
      .read_chart = [](const fs::path& results_dir, const std::string& filename, const Json& document) -> Json {
        market::snapshots::RunCaptureServices capture;
        capture.require_saved_run_visual = [](const Json& result, const Json& candles,
                                              const std::optional<std::string>& source) {
          return worker::require_saved_run_visual(result, candles, source);
        };
        capture.requires_saved_visuals = [](const std::string& code, const Json& libraries) {
          return worker::requires_saved_visuals(code, libraries);
        };
        return market::snapshots::read_chart(results_dir, filename, document, capture);
      },
      .machine_profile = [] { return foundation::detect_machine_profile(); },
      .record_sweep_checkpoint =
          [](foundation::StateDB& db, const std::string& job_id, const std::string& run_key, const std::string& status,
             std::optional<double> score, const Json& result, const Json& error) {
            db.record_sweep_checkpoint(job_id, run_key, status, score, result, error);
          },
      .sweep_checkpoint_state =
          [](foundation::StateDB& db, const std::string& job_id, std::int64_t result_limit,
             std::int64_t error_limit) { return db.get_sweep_checkpoint_state(job_id, result_limit, error_limit); },
  };
}

// Members are initialized in declaration order, and state_db_ reads the member settings_ because
// the parameter has already been moved from; settings_ must therefore stay declared before it. The
// database is held by address and not owned.
Runner::Runner(foundation::RuntimeSettings settings, RunnerServices services)
    : settings_(std::move(settings)),
      services_(std::move(services)),
      state_db_(&foundation::get_state_db(settings_)),
      candle_digests_(std::make_shared<CandleDigests>()) {}

// The first call builds the instance, and the language makes concurrent first calls wait for it.
// Settings are fetched only then.
Runner& runner() {
  static Runner instance(foundation::get_settings(), default_services());
  return instance;
}

// Asked anew on each call, and true for exactly "1"; without an environment service it is false.
// When true, saves are marked for manual retention and poxle_saved_results deletes nothing.
bool Runner::desktop() const {
  const auto value = services_.env ? services_.env(std::string(DESKTOP_MARKER)) : std::nullopt;
  return value && *value == "1";
}

Json Runner::script_policy() const {
  return Json{{"oxle_max_streams", settings_.oxle_max_streams},
              {"oxle_external_streams_enabled", settings_.oxle_external_streams_enabled},
              {"oxle_max_external_streams", settings_.oxle_max_external_streams},
              {"oxle_max_panels", settings_.oxle_max_panels},
              {"oxle_max_alerts", settings_.oxle_max_alerts},
              {"oxle_alerts_enabled", settings_.oxle_alerts_enabled}};
}

std::int64_t Runner::oxle_program_external_stream_count(const oxle::OxleProgram& program) const {
  return worker::oxle_program_external_stream_count(program);
}

// The worker runs the same check with the policy of its request; one
// definition keeps the order and the messages of both in step.
void Runner::validate_oxle_program_contract(const oxle::OxleProgram& program) const {
  worker::validate_oxle_program_contract(program, script_policy());
}

// A non-empty plan object from the caller is reported as it is, and requested_workers is then only
// echoed. Anything else leads to a plan made here for one combination on one market.
Json Runner::limits_applied(std::optional<std::int64_t> requested_workers, const Json& worker_plan) const {
  Json plan;
  if (worker_plan.is_object() && !worker_plan.empty()) {
    plan = worker_plan;
  } else {
    plan = foundation::plan_sweep_workers({.machine = foundation::detect_machine_profile(),
                                           .max_workers_cap = settings_.max_workers,
                                           .max_inflight_factor = settings_.max_inflight_factor,
                                           .requested_workers = requested_workers,
                                           .total_combinations = 1,
                                           .ready_market_count = 1,
                                           .candle_counts = std::vector<std::int64_t>{}});
  }
  // Both values are copied, not held by reference, because the plan they come from is moved into
  // the block at the end. A plan lacking either one throws.
  const Json workers = required_member(plan, "workers", "The worker plan");
  const Json inflight = required_member(plan, "inflightCap", "The worker plan");
  Json isolation = Json::object();
  isolation["backtestSeconds"] = BACKTEST_WORKER_SECONDS;
  isolation["sampledRssBytesPerWorker"] = BACKTEST_WORKER_RSS_BYTES;
  isolation["inputBytes"] = BACKTEST_WORKER_INPUT_BYTES;
  isolation["outputBytes"] = BACKTEST_WORKER_OUTPUT_BYTES;
  isolation["hostConcurrency"] = worker::worker_concurrency();
  isolation["sweepAdmissionSlots"] = workers;
  Json block = Json::object();
  block["workerIsolation"] = std::move(isolation);
  block["requestedWorkers"] = requested_workers ? Json(*requested_workers) : Json();
  block["workers"] = workers;
  block["inflightCap"] = inflight;
  block["maxTotalCombinations"] = settings_.max_total_combinations;
  block["maxResultRows"] = settings_.max_result_rows;
  block["maxRangeValues"] = settings_.max_range_values;
  block["workerPlan"] = std::move(plan);
  return block;
}

std::vector<std::string> Runner::cap_warning_list(const Json& warnings, std::optional<std::int64_t> cap) const {
  std::vector<std::string> out;
  if (!warnings.is_array()) return out;
  // A cap of zero or less still lets one warning through, which also makes the check after the
  // push sufficient. Blank entries do not count: with a cap of 2, "", " a ", "b", "c" gives "a",
  // "b".
  const std::int64_t limit = std::max<std::int64_t>(1, cap.value_or(settings_.oxle_warning_cap));
  for (const Json& entry : warnings) {
    std::string text = foundation::is_empty_value(entry) ? std::string() : foundation::text_form(entry);
    text = trimmed(std::move(text));
    if (text.empty()) continue;
    out.push_back(std::move(text));
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
  }
  return out;
}

// Only the first and last rows are read for the range, so the rows must already be in time order.
Json coverage(const Json& candles) {
  Json out = Json::object();
  if (!candles.is_array() || candles.empty()) {
    out["count"] = 0;
    out["from"] = nullptr;
    out["to"] = nullptr;
    out["days"] = 0;
    return out;
  }
  const std::int64_t from = whole_number(required_member(candles.front(), "time", "A candle"), "Candle time");
  const std::int64_t to = whole_number(required_member(candles.back(), "time", "A candle"), "Candle time");
  out["count"] = candles.size();
  out["from"] = from;
  out["to"] = to;
  if (to >= from) {
    // Measures from the first candle's time to the last one's, without the last bar's own length:
    // 24 hourly candles span 23 hours, which gives 0.96 days.
    out["days"] = round_half_even(static_cast<double>(to - from) / static_cast<double>(MS_PER_DAY), 2);
  } else {
    out["days"] = 0;
  }
  return out;
}

}  // namespace vexlo::runner
