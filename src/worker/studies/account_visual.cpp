/*
 * Captures what an account-dependent script's draws saw at each broker decision and turns it into
 * a digest-stamped record that can later be checked against its run. The constructor works out
 * which series names the draws and panels need, sample() copies their values for one row at a
 * time, and finish() renders the plan from those copies and returns the record. An OxleError met
 * while preparing or an over-budget or missing series while sampling is held in error_, so the run
 * goes on and finish() reports the visual as unavailable. require_saved_run_visual() is the
 * reading side: it recomputes the digests and applies the same storage limits before handing the
 * record back.
 */
#include "worker/studies/account_visual.h"

#include <cmath>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "oxle/check/runtime_state.h"
#include "oxle/core/errors.h"
#include "oxle/eval/core/eval_context.h"
#include "oxle/values/color.h"
#include "worker/studies/panels.h"

namespace vexlo::worker {
namespace {

using oxle::OxleError;
using oxle::Value;

// Keys of a draw whose text value is a series name to be sampled. The names inside a heat colour
// are collected separately in the constructor.
constexpr const char* DRAW_NAME_KEYS[] = {"series", "seriesA", "seriesB", "when", "at", "textSeries", "objectIdSeries",
                                          "x1",     "x2",      "y1",      "y2",   "xs", "ys"};


// A progress call that raised: the run was cancelled and the error passes on.
struct Cancelled {
  // Held as a pointer so that finish() can rethrow the callback's own exception with its type
  // intact.
  std::exception_ptr error;
};

// An absent key and a value that is not text both give the empty string, which callers read as "no
// name here".
std::string text_of(const oxle::ValueMap& map, std::string_view key) {
  const Value* v = map.find(key);
  return v && v->is_text() ? v->as_text() : std::string();
}

// Only derive and keeps are searched; inputs, signals and alerts do not count as assignments here.
bool assigns(const oxle::OxleProgram& program, std::string_view name) {
  for (const auto* list : {&program.derive, &program.keeps}) {
    for (const auto& a : *list) {
      for (const auto& n : a.names) {
        if (n == name) return true;
      }
    }
  }
  return false;
}

Json value_json(const Value& v) { return oxle::value_to_json(v); }

// Metadata is written after "name" and "default", so an input's metadata entry under either of
// those keys replaces the value set here.
Json params_of(const oxle::OxleProgram& program) {
  Json params = Json::array();
  for (const auto& [name, fallback] : program.inputs) {
    Json entry = Json::object();
    entry["name"] = name;
    entry["default"] = value_json(fallback);
    if (const Value* meta = program.input_meta.find(name); meta && meta->is_map()) {
      for (const auto& [key, v] : meta->as_map()) entry[key] = value_json(v);
    }
    params.push_back(std::move(entry));
  }
  return params;
}

// Throws when a record's plan is malformed or too large. finish() calls it before stamping the
// identity and require_saved_run_visual() calls it on reading, so both sides hold to one set of
// limits.
void storage_budget(const Json& record) {
  const std::int64_t count = record.contains("times") && record["times"].is_array()
                                 ? static_cast<std::int64_t>(record["times"].size())
                                 : 0;
  const Json& plan = record.at("renderPlan");
  if (!plan.is_array() || plan.empty() || plan.size() > VISUAL_MAX_DRAWS) throw OxleError("Invalid saved visual draw count.");
  std::size_t panels = 0, others = 0;
  for (const Json& draw : plan) {
    if (!draw.is_object()) throw OxleError("Invalid saved visual draw.");
    (draw.value("type", std::string()) == "panel" ? panels : others)++;
  }
  if (panels > VISUAL_MAX_PANEL_DRAWS || others > MAX_PLOTS) throw OxleError("Invalid saved visual draw count.");
  // The three columns times, observedAt and final are counted first, then each array held directly
  // in a draw. With 1000 rows and two draws of one array each, that is 3000 + 2000 = 5000 cells.
  std::int64_t cells = count * 3;
  for (const Json& draw : plan) {
    for (auto it = draw.begin(); it != draw.end(); ++it) {
      if (!it.value().is_array()) continue;
      // Any array directly under a draw's key, in panel draws too, must have one entry per time.
      // Arrays nested deeper are not looked at here.
      if (static_cast<std::int64_t>(it.value().size()) != count) throw OxleError("Saved visual series length mismatch.");
      cells += count;
    }
  }
  // The cell count is tested first, so a record already over it is refused without being
  // serialised for the byte count.
  if (cells > oxle::OXLE_MAX_SERIES_CELLS ||
      static_cast<std::int64_t>(canonical_json(record, CanonicalForm::Digest).size()) > VISUAL_MAX_BYTES) {
    throw OxleError("Saved account visual output exceeds its storage budget.");
  }
}

Json times_of(const Json& rows) {
  Json times = Json::array();
  for (const Json& row : rows) times.push_back(row.at("time"));
  return times;
}

}  // namespace

// An OxleError raised here is stored rather than thrown: the object stays usable, sample() then
// does nothing and finish() gives the reason.
AccountVisualCapture::AccountVisualCapture(const oxle::OxleProgram& program, VisualCaptureOptions options)
    : program_(program), options_(std::move(options)) {
  try {
    visual_ = options_.visual_program ? options_.visual_program(program_) : program_;
    // A program with panels may have no draw statements at all; without panels it needs at least
    // one.
    const std::size_t lower = program_.panels.empty() ? 1 : 0;
    if (program_.render.size() < lower || program_.render.size() > MAX_PLOTS) {
      throw OxleError("Saved account visuals require 1 to 32 draw statements.");
    }
    for (const Value& draw : visual_.render) {
      if (!draw.is_map()) continue;
      const auto& map = draw.as_map();
      for (const char* key : DRAW_NAME_KEYS) {
        const std::string name = text_of(map, key);
        if (name.empty()) continue;
        names_.insert(name);
        if (std::string_view(key) == "xs" || std::string_view(key) == "ys") array_names_.insert(name);
        if (std::string_view(key) == "textSeries" || std::string_view(key) == "objectIdSeries") text_names_.insert(name);
      }
      const Value* colour = map.find("color");
      if (colour && colour->is_map() && text_of(colour->as_map(), "type") == "heat") {
        names_.insert(text_of(colour->as_map(), "series"));
        const std::string dir = text_of(colour->as_map(), "dir");
        if (!dir.empty()) {
          names_.insert(dir);
        } else if (assigns(program_, "trend_dir")) {
          // A heat colour without "dir" falls back to the trend_dir series, but only if the
          // program assigns it. Requesting it otherwise would make sample() fail, since every name
          // in names_ must have an evaluated column.
          names_.insert("trend_dir");
        }
      }
    }
    for (const auto& name : oxle::series_names(visual_)) {
      names_.insert(name);
      // Only names in this set may keep a colour value in sample(); a colour under another name is
      // stored as a default Value.
      color_names_.insert(name);
    }
    // Panels may read any assigned name, signal or alert, so all are recorded. They stay apart
    // from names_ because a panel name without a column is tolerated, while a missing draw series
    // ends the capture.
    if (!program_.panels.empty()) {
      for (const auto* list : {&program_.derive, &program_.keeps}) {
        for (const auto& a : *list) panel_names_.insert(a.names.begin(), a.names.end());
      }
      for (const auto& s : program_.signals) panel_names_.insert(s.first);
      for (const auto& a : program_.alerts) panel_names_.insert(a.name);
    }
    if (program_.version != "2" && !program_.settings.contains("references")) {
      for (const auto& alert : visual_.alerts) {
        if (account_needed(program_, alert.expr)) {
          throw OxleError(
              "Saved account-dependent alert draws are unsupported: alerts are not evaluated in the broker decision "
              "phase.");
        }
      }
    }
  } catch (const OxleError& e) {
    names_.clear();
    error_ = e.message();
  }
}

// Ends the capture for good: sample() returns at once while error_ is set, so the first failure is
// the one reported, and the samples gathered so far are released.
void AccountVisualCapture::fail(std::string message) {
  error_ = std::move(message);
  samples_.clear();
  panel_samples_.clear();
  panel_runtime_.clear();
}

// `index` is the row's position, used both as the sample's key and as the offset into each column.
// A second call for the same index replaces the draw sample but still adds to the counts.
void AccountVisualCapture::sample(std::int64_t index, const Json& row, oxle::EvalContext& ctx, const Json* observation,
                                  bool warmup) {
  if (error_) return;
  // Tested before the increment, so the very first sample reports progress. An exception from this
  // call is not wrapped and goes straight to the caller of sample().
  if (options_.control && sample_count_ % VISUAL_PROGRESS_EVERY == 0) {
    options_.control("Capturing visuals", static_cast<double>(sample_count_), 0);
  }
  ++sample_count_;
  if (warmup) ++warmup_count_;
  // The union counts a name once even if both draws and panels use it; the 3 stands for time,
  // observed-at and final. With 10 distinct names and 100 samples held, a new index needs 101 * 13
  // = 1313 cells. Resampling a held index adds no row, so it skips the test.
  std::set<std::string, std::less<>> all = names_;
  all.insert(panel_names_.begin(), panel_names_.end());
  if (!samples_.count(index) &&
      (static_cast<std::int64_t>(samples_.size()) + 1) * (static_cast<std::int64_t>(all.size()) + 3) >
          oxle::OXLE_MAX_SERIES_CELLS) {
    fail("Saved account visual capture exceeds the series-cell budget.");
    return;
  }
  const auto at = static_cast<std::size_t>(index);
  if (!program_.panels.empty()) {
    auto& recorded = panel_samples_[index];
    for (const auto& name : panel_names_) {
      const oxle::Column* column = ctx.series ? ctx.series->find(name) : nullptr;
      if (column && column->size() > at) recorded[name] = column->at(at);
    }
    if (ctx.runtime_state.is_map()) panel_runtime_[index] = ctx.runtime_state;
  }
  Sample sample;
  for (const auto& name : names_) {
    const oxle::Column* column = ctx.series ? ctx.series->find(name) : nullptr;
    // A column shorter than this row is treated like a missing one: drawing from it would leave a
    // gap that looks like a real value.
    if (!column || column->size() <= at) {
      fail("Saved account visual series was not evaluated: " + name);
      return;
    }
    const Value v = column->at(at);
    // Stays a default Value when no branch below accepts v, as with a NaN, an infinity, an
    // overlong text or a colour under a name not in color_names_. Booleans, integers and finite
    // doubles are accepted under any name.
    Value kept;
    if (color_names_.count(name) && v.is_color()) {
      kept = v;
    } else if (array_names_.count(name) && v.array_items() && v.array_items()->size() <= VISUAL_MAX_ARRAY &&
               std::all_of(v.array_items()->begin(), v.array_items()->end(), [](const Value& item) {
                 return item.is_null() || item.is_int() || (item.is_double() && std::isfinite(*item.if_double()));
               })) {
      kept = v;
    } else if (text_names_.count(name) && v.is_text() && v.as_text().size() <= MAX_PLOT_TEXT) {
      kept = v;
    } else if (v.is_bool() || v.is_int() || (v.is_double() && std::isfinite(*v.if_double()))) {
      kept = v;
    }
    sample.values[name] = kept;
  }
  sample.time = row.at("time");
  // The two sources have opposite defaults. A non-empty observation is final only if it says true,
  // so {"observedAt": 5} gives false; without an observation the row is final unless it says
  // false, so a row with no "final" gives true.
  if (observation && observation->is_object() && !observation->empty()) {
    sample.observed_at = observation->contains("observedAt") ? (*observation)["observedAt"] : Json();
    sample.final = observation->contains("final") && (*observation)["final"].is_boolean() && (*observation)["final"].get<bool>();
  } else {
    sample.observed_at = row.contains("observedAt") ? row["observedAt"] : Json();
    sample.final = !(row.contains("final") && row["final"] == false);
  }
  samples_[index] = std::move(sample);
}

// Gives a record whether or not the capture succeeded: "ready" with the plan, or "unavailable"
// with a reason. Only a cancelled run or an exception other than OxleError leaves by throwing.
Json AccountVisualCapture::finish(const Json& result, const Json& rows, oxle::EvalContext* ctx) {
  Json record = Json::object();
  record["version"] = VISUAL_VERSION;
  record["executionIdentity"] = result.contains("executionIdentity") ? result["executionIdentity"] : Json();
  record["sourceHash"] = sha256_hex(options_.source);
  record["phase"] = DECISION_PHASE;
  record["samplePolicy"] = SAMPLE_POLICY;
  record["decisionSampleCount"] = sample_count_;
  record["warmupSampleCount"] = warmup_count_;
  // Warm-up samples are taken off the total: 120 samples of which 20 were warm-up give 100.
  record["observationCount"] = options_.recorded ? sample_count_ - warmup_count_ : 0;
  record["name"] = program_.name;
  record["overlay"] = program_.overlay;
  record["languageVersion"] = program_.version;
  Json inputs = Json::object();
  for (const auto& [name, value] : options_.inputs) inputs[name] = value_json(value);
  record["inputs"] = std::move(inputs);
  record["params"] = params_of(program_);
  record["studyId"] = "local-oxle:" + sha256_hex(program_.name).substr(0, 16);
  Control guarded;
  if (options_.control) {
    // Wrapping keeps a cancellation apart from a rendering failure: a callback that throws an
    // OxleError would otherwise land in the handler below and be recorded as an unavailable
    // visual.
    guarded = [control = options_.control](std::string_view stage, double done, double total) {
      try {
        control(stage, done, total);
      } catch (...) {
        throw Cancelled{std::current_exception()};
      }
    };
  }
  try {
    // Sends a failure held since construction or sampling through the same handler as one raised
    // here.
    if (error_) throw OxleError(*error_);
    const std::size_t n = rows.size();
    // Keys are distinct and ordered, so n of them running from 0 to n - 1 leave no gap. For n = 3,
    // keys 0, 1, 3 are refused because the last is not 2.
    if (samples_.size() != n || (n > 0 && (samples_.begin()->first != 0 ||
                                           samples_.rbegin()->first != static_cast<std::int64_t>(n) - 1))) {
      throw OxleError("Saved account visuals have incomplete decision samples.");
    }
    Json times = Json::array(), observed = Json::array(), finals = Json::array();
    for (const auto& [index, s] : samples_) {
      times.push_back(s.time);
      observed.push_back(s.observed_at);
      finals.push_back(s.final);
    }
    if (times != times_of(rows)) throw OxleError("Saved account visual samples do not match the final data snapshot.");
    SeriesValues series;
    for (const auto& name : names_) {
      oxle::ValueList values;
      values.reserve(n);
      // at() finds every name because sample() stores a sample only after filling all of names_.
      for (const auto& [index, s] : samples_) values.push_back(s.values.at(name));
      series[name] = oxle::Column::from_values(values);
    }
    Json plan = render_evaluated_visual({.program = visual_,
                                         .rows = rows,
                                         .inputs = options_.inputs,
                                         .series = series,
                                         .control = guarded,
                                         .record_object_history = true,
                                         .object_states = options_.object_states});
    if (!program_.panels.empty()) {
      if (!ctx) throw OxleError("Panel account history requires the actual broker calculation context.");
      oxle::EvalContext panel_context = oxle::EvalContext::panel_copy(*ctx);
      for (const auto& name : panel_names_) {
        // Starts as n default Values, so a bar or name without a recording keeps its place and
        // later values stay aligned with their rows.
        oxle::ValueList values(n);
        for (std::size_t i = 0; i < n; ++i) {
          auto bar = panel_samples_.find(static_cast<std::int64_t>(i));
          if (bar == panel_samples_.end()) continue;
          if (auto v = bar->second.find(name); v != bar->second.end()) values[i] = v->second;
        }
        panel_context.series->set(name, oxle::Column::from_values(values));
      }
      const Json* trades = result.contains("trades") ? &result["trades"] : nullptr;
      Json panels = render_panels({.program = program_,
                                   .rows = rows,
                                   .context = panel_context,
                                   .account = true,
                                   .runtime_frames = panel_runtime_,
                                   .control = guarded,
                                   .trades = trades});
      for (auto& p : panels) plan.push_back(std::move(p));
    }
    record["status"] = "ready";
    record["times"] = std::move(times);
    record["observedAt"] = std::move(observed);
    record["final"] = std::move(finals);
    record["renderPlan"] = std::move(plan);
    // Runs once the record holds its large fields; a refusal here erases them again in the handler
    // below.
    storage_budget(record);
  } catch (const Cancelled& cancelled) {
    std::rethrow_exception(cancelled.error);
  } catch (const OxleError& e) {
    for (const char* key : {"status", "times", "observedAt", "final", "renderPlan"}) record.erase(key);
    record["status"] = "unavailable";
    record["reason"] = e.message();
  }
  // The right side is evaluated before the key is created, so the digest covers every field except
  // "identity" itself. Any field added to the record must be set above this line.
  record["identity"] = digest(record);
  return record;
}

// Returns the stored visual, identity included, or throws an OxleError. `rows` must be the run's
// own candles; `source` is compared only when given.
Json require_saved_run_visual(const Json& result, const Json& rows, std::optional<std::string_view> source) {
  const Json* visual = result.is_object() && result.contains("savedRunVisual") ? &result["savedRunVisual"] : nullptr;
  if (!visual || !visual->is_object() || !visual->contains("version") || (*visual)["version"] != VISUAL_VERSION) {
    throw OxleError("This saved run has no captured account visual history; rerun explicitly to capture it.");
  }
  // An unavailable record passes on the reason finish() stored, before any digest is compared.
  if (visual->value("status", Json()) != "ready") {
    const Json reason = visual->value("reason", Json());
    throw OxleError(reason.is_string() ? reason.get<std::string>() : "Saved account visual history is unavailable.");
  }
  try {
    Json body = *visual;
    // Removed from a copy, because finish() computed the digest before this key existed.
    body.erase("identity");
    if (!visual->contains("identity") || (*visual)["identity"] != digest(body)) {
      throw OxleError("Saved account visual digest mismatch.");
    }
    const Json& identity = result.at("executionIdentity");
    if (!identity.is_object() || identity != visual->at("executionIdentity")) {
      throw OxleError("Saved account visual execution identity mismatch.");
    }
    if (identity.at("dataSha256") != digest(rows) ||
        identity.at("candleCount") != static_cast<std::int64_t>(rows.size())) {
      throw OxleError("Saved account visual data identity mismatch.");
    }
    if (visual->at("sourceHash") != identity.at("sourceSha256")) {
      throw OxleError("Saved account visual source identity mismatch.");
    }
    if (source && sha256_hex(*source) != visual->at("sourceHash")) throw OxleError("Saved account visual source was edited.");
    if (digest(visual->at("inputs")) != identity.at("inputsSha256")) {
      throw OxleError("Saved account visual input identity mismatch.");
    }
    if (visual->at("times") != times_of(rows)) throw OxleError("Saved account visual timestamp mismatch.");
    const Json& observed = visual->at("observedAt");
    const Json& finals = visual->at("final");
    // The sizes are compared first, so the loop below indexes finals only when it is an array of
    // the right length.
    bool finality = observed.is_array() && finals.is_array() && observed.size() == rows.size() &&
                    finals.size() == rows.size();
    for (std::size_t i = 0; finality && i < finals.size(); ++i) finality = finals[i].is_boolean();
    if (!finality) throw OxleError("Saved account visual finality metadata mismatch.");
    if (visual->at("phase") != DECISION_PHASE || visual->at("samplePolicy") != SAMPLE_POLICY) {
      throw OxleError("Unsupported saved account visual evaluation phase.");
    }
    storage_budget(*visual);
  } catch (const OxleError&) {
    // Keeps the specific messages above; other standard exceptions, such as one from at() on a
    // missing key, become the general message below.
    throw;
  } catch (const std::exception&) {
    throw OxleError("Invalid saved account visual metadata.");
  }
  return *visual;
}

}  // namespace vexlo::worker
