/*
 * Compares a version-1 script with its version-2 copy and reports whether the change can be
 * applied. A request is checked and its config flattened, then the same evaluation runs on both
 * sources, each giving a record of compile state, plots and backtest. The records are stripped to
 * their comparable members and walked side by side for differences, while digests of the inputs
 * identify the preview. Both evaluations share one backtest configuration and one clock, started
 * once before the first. The child entry must bind a configuration builder from the payload's run
 * settings before the request itself is read.
 */
#include "worker/engine/migration.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string_view>
#include <vector>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "common/text.h"
#include "foundation/request_models.h"
#include "oxle/check/input_checks.h"
#include "oxle/core/diagnostics.h"
#include "oxle/core/errors.h"
#include "oxle/eval/program/program_eval.h"
#include "oxle/parse_oxle.h"
#include "oxle/versioned_copy.h"
#include "worker/studies/study_worker.h"

namespace vexlo::worker {
namespace {

// The five behaviour changes of version 2, reported with every preview.
constexpr std::array<std::string_view, 5> CHANGES = {
    "Only complete closed higher-timeframe buckets are available; future smoothing is rejected.",
    "nz(null) becomes zero; equal-endpoint sessions cover the full day.",
    "Unresolved requested order protection aborts the run; gate entries until warmup is ready.",
    "Unquoted label text resolves a numeric series; quote literal text.",
    "Order expiry and existing broker fill conventions are unchanged.",
};

// Request members the preview fixes itself; a config naming one is refused.
constexpr std::array<std::string_view, 6> RUN_MEMBERS = {"bar", "end", "exchange", "start", "strategy", "symbol"};
// This is a closed list: read_request refuses a body with any other name, so a member added to the
// payload must be listed here or removed before reading.
constexpr std::array<std::string_view, 5> REQUEST_MEMBERS = {"code", "inputs", "candles", "timeframeMs", "config"};
// The comparable members of an evaluation record.
constexpr std::array<std::string_view, 5> COMPARED = {"plots", "backtest", "error", "plotError", "backtestError"};
// Only these members of a backtest result enter the record; anything else the engine returns is
// neither shown nor compared.
constexpr std::array<std::string_view, 5> BACKTEST_MEMBERS = {"summary", "metrics", "equity", "trades",
                                                              "executionIdentity"};

// The initial values stand for members the request leaves out. Empty candles mean a compile-only
// preview, and the timeframe falls back to the smallest one allowed, 60000 ms.
struct MigrationRequest {
  std::string code;
  Json inputs = Json::object();
  Json candles = Json::array();
  std::int64_t timeframe_ms = MIGRATION_MIN_TIMEFRAME_MS;
  Json config = Json::object();
};

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Checks go from the outside in: the body's type, its member names, then each value. Only code is
// required; an absent member keeps the default from MigrationRequest, but one that is present with
// the wrong type is refused, null included.
MigrationRequest read_request(const Json& body) {
  if (!body.is_object()) throw InvalidInputError("Migration request must be an object.");
  for (const auto& [key, value] : body.items()) {
    if (!one_of(key, REQUEST_MEMBERS)) throw InvalidInputError("Unknown migration request member: " + key);
  }
  MigrationRequest r;
  const Json* code = body.contains("code") ? &body["code"] : nullptr;
  if (!code || !code->is_string()) throw InvalidInputError("Migration code must be text.");
  r.code = code->get<std::string>();
  // Text that is not valid UTF-8 is given a length of 0, so it fails the range check below and is
  // never measured or parsed.
  const std::size_t chars = text::is_valid_utf8(r.code) ? text::length(r.code) : 0;
  if (chars < 1 || chars > MIGRATION_MAX_CODE_CHARS) {
    throw InvalidInputError("Migration code must hold 1 to 100000 characters.");
  }
  if (body.contains("inputs")) {
    r.inputs = body["inputs"];
    if (!r.inputs.is_object() || r.inputs.size() > MIGRATION_MAX_INPUTS) {
      throw InvalidInputError("Migration inputs must be a map of at most 64 entries.");
    }
  }
  if (body.contains("candles")) {
    r.candles = body["candles"];
    if (!r.candles.is_array() || r.candles.size() > MIGRATION_MAX_CANDLES) {
      throw InvalidInputError("Migration candles must be a list of at most 5000 candles.");
    }
    for (const Json& c : r.candles) {
      if (!c.is_object()) throw InvalidInputError("Migration candles must be maps.");
    }
  }
  if (body.contains("timeframeMs")) {
    const Json& t = body["timeframeMs"];
    // The type test comes first because get would convert a float: 60000.0 is refused although its
    // value is in range. Both bounds are themselves allowed.
    if (!t.is_number_integer() || t.get<std::int64_t>() < MIGRATION_MIN_TIMEFRAME_MS ||
        t.get<std::int64_t>() > MIGRATION_MAX_TIMEFRAME_MS) {
      throw InvalidInputError("Migration timeframeMs must be a whole number from 60000 to 31536000000.");
    }
    r.timeframe_ms = t.get<std::int64_t>();
  }
  if (body.contains("config")) {
    r.config = body["config"];
    if (!r.config.is_object()) throw InvalidInputError("Migration config must be a map.");
  }
  return r;
}

// The flat run settings of a config: the validated backtest request's fields
// (defaults included) without the run members, size and pyramiding spread out.
Json flat_config(const Json& config) {
  // An empty config stays empty and skips the request model, so no defaults are filled in here;
  // the configuration builder then gets an empty map. A config with even one setting comes back
  // with the model's other fields too.
  if (config.empty()) return Json::object();
  for (const auto& [key, value] : config.items()) {
    if (one_of(key, RUN_MEMBERS)) throw oxle::OxleError("Migration config must contain backtest settings only.");
  }
  // Unknown names are looked for before the model runs, and the alphabetically smallest is
  // reported, so the message does not depend on the order of members: for "zeta" and "alpha" it
  // names "alpha".
  std::set<std::string> fields;
  for (const auto& field : foundation::BacktestRunRequest::model().fields) fields.insert(field.name);
  std::vector<std::string> unknown;
  for (const auto& [key, value] : config.items()) {
    if (!fields.contains(key)) unknown.push_back(key);
  }
  if (!unknown.empty()) {
    throw oxle::OxleError("Unknown migration config: " + *std::min_element(unknown.begin(), unknown.end()));
  }
  Json body = config;
  // The model validates a whole run request, so exchange and symbol get placeholder values. They
  // are run members, so the loop below drops them again and they reach neither the builder nor the
  // config digest.
  body["exchange"] = "migration-preview";
  body["symbol"] = "PREVIEW/USDT";
  const Json values = foundation::BacktestRunRequest::from_json(body).values();
  Json flat = Json::object();
  for (const auto& [key, value] : values.items()) {
    if (one_of(key, RUN_MEMBERS)) continue;
    // Nested settings are spread into flat names: a size of {type: "x", value: 5} becomes sizeType
    // "x" and sizeValue 5. A size that is no map is copied under its own name by the last branch.
    if (key == "size" && value.is_object()) {
      flat["sizeType"] = value.value("type", Json());
      flat["sizeValue"] = value.value("value", Json());
    } else if (key == "pyramiding" && value.is_object()) {
      flat["pyramidingEnabled"] = value.value("enabled", Json());
      flat["pyramidingMaxEntries"] = value.value("maxEntries", Json());
    } else {
      flat[key] = value;
    }
  }
  return flat;
}

bool is_bool(const Json& v) { return v.is_boolean(); }

// Equal as the comparison counts equality: whole numbers and floats by value.
bool same_value(const Json& a, const Json& b) {
  // Tested first so that true and 1 differ, while 1 and 1.0 go on to the comparison by value.
  if (is_bool(a) != is_bool(b)) return false;
  if (a.is_number() && b.is_number()) return same_json_value(a, b);
  return a == b;
}

// Walks two JSON values together and gathers where they part. A null pointer marks a side that
// lacks the member, which keeps "absent" apart from a JSON null that is present. Counting goes on
// after the example limit is reached, so the count is the full total while the examples stay
// bounded.
class DifferenceWalk {
 public:
  explicit DifferenceWalk(std::size_t limit) : limit_(limit) {}

  void walk(const Json* a, const Json* b, const std::string& path) {
    if (a && b && a->is_object() && b->is_object()) {
      // The names of both sides are merged into one sorted set, so a member found on one side only
      // is still visited and the examples come out in a stable order.
      std::set<std::string> keys;
      for (const auto& [key, value] : a->items()) keys.insert(key);
      for (const auto& [key, value] : b->items()) keys.insert(key);
      for (const std::string& key : keys) {
        const auto ia = a->find(key);
        const auto ib = b->find(key);
        walk(ia != a->end() ? &*ia : nullptr, ib != b->end() ? &*ib : nullptr, path + "." + key);
      }
      return;
    }
    if (a && b && a->is_array() && b->is_array()) {
      // The longer list sets the range: [1, 2] against [1, 3, 4] gives two differences, at [1] for
      // the changed value and at [2] for the element missing on the left.
      const std::size_t n = std::max(a->size(), b->size());
      for (std::size_t i = 0; i < n; ++i) {
        walk(i < a->size() ? &(*a)[i] : nullptr, i < b->size() ? &(*b)[i] : nullptr,
             path + "[" + std::to_string(i) + "]");
      }
      return;
    }
    // Reached by plain values, by a missing side and by two values of different kinds. A map
    // against a list therefore counts as one difference holding both values whole, not one for
    // each member.
    if (a && b && same_value(*a, *b)) return;
    ++count_;
    if (examples_.size() >= limit_) return;
    Json entry = Json::object();
    entry["path"] = path;
    entry["before"] = a ? *a : Json();
    entry["after"] = b ? *b : Json();
    // A missing side is written as null above, so these flags are what tells it from a real null.
    if (!a || !b) {
      entry["beforePresent"] = a != nullptr;
      entry["afterPresent"] = b != nullptr;
    }
    examples_.push_back(std::move(entry));
  }

  Json result() const {
    // With a limit of 40, 40 differences are all listed and truncated is false; the 41st raises
    // the count alone and makes truncated true.
    return Json{{"count", count_}, {"examples", examples_}, {"truncated", count_ > limit_}};
  }

 private:
  std::size_t limit_;
  std::size_t count_ = 0;
  Json examples_ = Json::array();
};

// A source that fails to compile becomes a record, not an exception, so the preview can still show
// the other source beside it.
Json failed_record(const oxle::OxleError& error) {
  Json record = Json::object();
  record["compiled"] = false;
  record["error"] = error.message();
  record["diagnostics"] = Json::array({oxle::diagnostic(error)});
  return record;
}

std::string failure_text(const std::exception& e) {
  if (const auto* oxle_error = dynamic_cast<const oxle::OxleError*>(&e)) return oxle_error->message();
  return e.what();
}

// Takes out what is not to count as a difference. Members outside COMPARED, such as
// languageVersion, are left behind, and the execution identity is removed from a copy, so the
// record shown to the caller keeps it.
Json comparable(const Json& record) {
  Json out = Json::object();
  for (std::string_view key : COMPARED) {
    const auto it = record.find(std::string(key));
    if (it == record.end()) continue;
    Json value = *it;
    if ((key == "plots" || key == "backtest") && value.is_object()) value.erase("executionIdentity");
    out[std::string(key)] = std::move(value);
  }
  return out;
}

// A record passes when it compiled and carries no failure member. The suffix test covers plotError
// and backtestError, and would cover another member named the same way.
bool clean(const Json& record) {
  if (record.value("compiled", false) != true) return false;
  for (const auto& [key, value] : record.items()) {
    if (key == "error" || key.ends_with("Error")) return false;
  }
  return true;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

[[noreturn]] void refuse_missing_migration_preview() {
  throw oxle::OxleError("Migration preview is not available in this build of the worker.");
}

std::function<Json(const Json& request, const Control& control)> migration_engine(MigrationServices services) {
  return [services = std::move(services)](const Json& request, const Control& control) {
    return preview_migration(request, control, services);
  };
}

std::function<Json(const Json& payload, const Control& control)> child_migration_engine(
    MigrationServices services, std::function<ConfigBuilder(const Json& run_settings)> bind_builder) {
  return [services = std::move(services), bind_builder = std::move(bind_builder)](const Json& payload,
                                                                                 const Control& control) {
    // The settings are required even if the request has no strategy to run, because the builder is
    // bound before the script is parsed.
    const std::string key(MIGRATION_RUN_SETTINGS);
    if (!payload.is_object() || !payload.contains(key)) {
      throw InvalidInputError("Migration preview needs the run settings of its parent process.");
    }
    // Each call binds its builder to its own copy of the services, so one request's settings do
    // not carry over to the next.
    MigrationServices bound = services;
    bound.build_cfg = bind_builder(payload[key]);
    Json request = payload;
    // The settings must leave the request here, since read_request refuses a member it does not
    // know.
    request.erase(key);
    return preview_migration(request, control, bound);
  };
}

Json migration_worker_payload(const Json& request, const Json& run_settings) {
  Json payload = request;
  // A request that is no map passes unchanged, and the child then refuses it for lacking run
  // settings.
  if (payload.is_object()) payload[std::string(MIGRATION_RUN_SETTINGS)] = run_settings;
  return payload;
}

Json run_migration_worker(const Json& request, const Json& run_settings, std::shared_ptr<Cancellation> cancelled,
                          Progress progress) {
  // An empty token or progress callback is replaced before launch, so the run carries a usable one
  // of each. Leaving progress out means that it is ignored.
  WorkerRun run{.cancelled = cancelled ? std::move(cancelled) : std::make_shared<Cancellation>(),
                .progress = progress ? std::move(progress) : Progress([](std::string_view, double) {}),
                .seconds = MIGRATION_WORKER_SECONDS,
                .output_limit = MIGRATION_WORKER_OUTPUT_BYTES,
                .worker = std::string(MIGRATION_ENTRY)};
  return run_inline_worker(migration_worker_payload(request, run_settings), InlineRun{.run = std::move(run)});
}

Json differences(const Json& a, const Json& b, std::size_t limit) {
  DifferenceWalk walk(limit);
  walk.walk(&a, &b, "");
  return walk.result();
}

// Errors take two ways out. A bad request, a source that does not parse at the start, a bad config
// or a missing engine identity ends the preview by exception; a failure to compile within an
// evaluation is kept in that side's record, so a result still comes back with canApply false.
Json preview_migration(const Json& body, const Control& control, const MigrationServices& services) {
  const MigrationRequest request = read_request(body);
  // 1-2. Only a version-1 script migrates; the proposal changes its header.
  if (oxle::parse_oxle(request.code).version != "1") {
    throw oxle::OxleError("This script is already V2; no migration was applied.");
  }
  const std::string proposed = oxle::versioned_copy(request.code, "2");

  // 3. Every progress check reports first, then enforces the clock.
  const std::function<double()> now = services.now ? services.now : std::function<double()>(steady_seconds);
  // The clock starts after the request has been read and the proposal formed, and covers both
  // evaluations together, so a slow first one leaves less time for the second.
  const double started = now();
  const Control check = [&](std::string_view stage, double done, double total) {
    if (control) control(stage, done, total);
    // Time is looked at only when check is called, so work between two calls is not interrupted.
    // Exactly 30 seconds still passes; only more than that fails.
    if (now() - started > MIGRATION_MAX_SECONDS) {
      throw oxle::OxleError("Migration preview exceeded 30 seconds; use a smaller range.");
    }
  };

  // 4. Configuration.
  const Json flat = flat_config(request.config);
  const bool with_candles = !request.candles.empty();
  std::optional<backtest::BacktestConfig> cfg;

  // 5. The request's code, then the proposed code.
  const auto evaluate = [&](const std::string& code) {
    check("Preview", 0, static_cast<double>(request.candles.size()));
    oxle::OxleProgram program;
    try {
      program = oxle::parse_oxle(code);
      oxle::validate_inputs(program, oxle::value_from_json(request.inputs));
    } catch (const oxle::OxleError& error) {
      return failed_record(error);
    }
    Json record = Json::object();
    record["languageVersion"] = program.version;
    record["semantics"] = oxle::program_semantics(program);
    record["compiled"] = true;
    if (!with_candles) return record;
    if (!program.render.empty()) {
      try {
        if (!services.engines.evaluate_study) refuse_missing_study_evaluation();
        const Json study = Json{{"code", code},
                                {"inputs", request.inputs},
                                {"candles", request.candles},
                                {"timeframeMs", request.timeframe_ms}};
        // The engine gets check as its control, so its progress calls are held to the same clock
        // as the preview.
        const Json result = services.engines.evaluate_study(study, check);
        record["plots"] = Json{{"renderPlan", result.value("renderPlan", Json())},
                               {"executionIdentity", result.value("executionIdentity", Json())}};
      } catch (const InvalidInputError& e) {
        record["plotError"] = failure_text(e);
      }
    }
    if (program.kind == "strategy") {
      try {
        if (!services.engines.run_oxle_backtest) refuse_missing_oxle_backtest();
        // Built when the first strategy backtest needs it and then reused, so both sources run
        // under the same configuration. A builder that throws leaves cfg empty, and the other
        // evaluation tries again.
        if (!cfg) {
          if (!services.build_cfg) throw oxle::OxleError("The backtest configuration builder is unavailable.");
          cfg.emplace(services.build_cfg(flat));
        }
        const Json strategy = Json{{"type", "oxle_v1"}, {"code", code}, {"inputs", request.inputs}};
        const OxleBacktestOutput out =
            services.engines.run_oxle_backtest({.candles = request.candles, .cfg = *cfg, .strategy = strategy,
                                                .control = check});
        Json kept = Json::object();
        // Members are copied only if the engine returned them; a missing one stays absent instead
        // of becoming null.
        for (std::string_view key : BACKTEST_MEMBERS) {
          if (out.result.is_object() && out.result.contains(std::string(key))) {
            kept[std::string(key)] = out.result[std::string(key)];
          }
        }
        record["backtest"] = std::move(kept);
      } catch (const InvalidInputError& e) {
        record["backtestError"] = failure_text(e);
      }
    }
    return record;
  };
  // The order matters only for progress and time: the request's code reports first and uses the
  // shared 30 seconds first.
  const Json before = evaluate(request.code);
  const Json after = evaluate(proposed);

  // 6-7. The comparison and its completeness.
  const bool complete = with_candles && clean(before) && clean(after);
  Json identity = Json::object();
  identity["sourceSha256"] = sha256_hex(request.code);
  identity["proposedSourceSha256"] = sha256_hex(proposed);
  identity["dataSha256"] = digest(request.candles);
  identity["inputsSha256"] = digest(request.inputs);
  // The digest covers the flattened config, not the caller's text, so settings that validate to
  // the same values give the same digest.
  identity["configSha256"] = digest(flat);
  if (!services.engine_identity) throw oxle::OxleError("The engine identity is unavailable in this build.");
  const Json engine = services.engine_identity();
  // The engine's members are written last, so one with the name of a digest above would replace
  // it.
  for (const auto& [key, value] : engine.items()) identity[key] = value;

  Json result = Json::object();
  result["originalCode"] = request.code;
  result["proposedCode"] = proposed;
  // Rolling back means restoring the request's own source, so this equals originalCode.
  result["rollbackCode"] = request.code;
  Json changes = Json::array();
  for (std::string_view change : CHANGES) changes.push_back(std::string(change));
  result["changes"] = std::move(changes);
  result["comparisonComplete"] = complete;
  result["comparisonScope"] = with_candles ? "selected supplied candles only" : "compile only; no data comparison";
  result["canApply"] = complete;
  result["before"] = before;
  result["after"] = after;
  // Only the reduced records are compared, while before and after above are returned in full.
  result["differences"] = differences(comparable(before), comparable(after));
  result["previewIdentity"] = std::move(identity);
  return result;
}

}  // namespace vexlo::worker
