/*
 * Runs the child's study and migration entries over one shared path, and on the host side routes
 * inline work to the place that evaluates it. The two entries differ only in the engine they pass
 * and in the refusal used when that engine is absent. The inline wrapper first merges saved
 * contexts and settles the input limit, then picks the owner's runner, the append store or a plain
 * worker run.
 */
#include "worker/studies/study_worker.h"

#include <algorithm>
#include <exception>

#include "oxle/core/errors.h"
#include "worker/studies/study_append.h"

namespace vexlo::worker {
namespace {

double study_worker_monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// An empty clock falls back to the steady clock, so changes to the system time do not disturb the
// spacing of frames.
ProgressThrottle::ProgressThrottle(ResultChannel& send, Clock now)
    : send_(send), now_(now ? std::move(now) : Clock(study_worker_monotonic_seconds)) {}

void ProgressThrottle::operator()(std::string_view stage, double done, double total) {
  if (stage.empty()) return;
  const double t = now_();
  // The gap is measured from the last frame sent, not the last one offered: calls at 0.00, 0.05
  // and 0.12 s send the first and third. A skipped frame is dropped, not queued.
  if (last_ && t - *last_ < PROGRESS_FRAME_SECONDS) return;
  send_.progress(stage, done, total);  // cuts the stage to its first 128 characters
  last_ = t;
}

std::function<Json(const Json& request, const Control& control)> study_engine(StudyServices services) {
  return [services = std::move(services)](const Json& request, const Control& control) {
    return evaluate_study(StudyRequest::from_json(request), control, services);
  };
}

namespace {

// Throttled progress, then one result or one error; the send end is closed in every case.
void compute_worker(ResultChannel& send, const Json& request, std::int64_t output_limit,
                    const std::function<Json(const Json&, const Control&)>& engine, void (*refuse_missing)(),
                    ProgressThrottle::Clock now) {
  try {
    // Tested inside the try, so that the refusal travels to the parent as an error frame like a
    // failure of the engine itself.
    if (!engine) refuse_missing();
    ProgressThrottle throttle(send, std::move(now));
    const Json result =
        engine(request, [&throttle](std::string_view stage, double done, double total) { throttle(stage, done, total); });
    send_worker_result(send, result, output_limit);
  } catch (...) {
    send_worker_error(send, std::current_exception());
  }
  send.close();
}

}  // namespace

void study_worker(ResultChannel& send, const Json& request, std::int64_t output_limit, const OxleEngines& engines,
                  ProgressThrottle::Clock now) {
  compute_worker(send, request, output_limit, engines.evaluate_study, refuse_missing_study_evaluation, std::move(now));
}

void migration_worker(ResultChannel& send, const Json& request, std::int64_t output_limit, const OxleEngines& engines,
                      ProgressThrottle::Clock now) {
  compute_worker(send, request, output_limit, engines.preview_migration, refuse_missing_migration_preview,
                 std::move(now));
}

Json run_inline_worker(const Json& body, InlineRun options) {
  const Json* refs = body.is_object() && body.contains("streamContextRefs") ? &body["streamContextRefs"] : nullptr;
  Json copy;
  const Json* effective = &body;
  // Absent, non-object or empty references leave the body uncopied.
  if (refs && refs->is_object() && !refs->empty()) {
    if (!options.merge_context_refs) throw oxle::OxleError("Saved data contexts are unavailable in this build.");
    copy = body;
    const Json contexts = body.contains("streamCandles") && body["streamCandles"].is_object() ? body["streamCandles"]
                                                                                            : Json::object();
    copy["streamCandles"] = options.merge_context_refs(contexts, *refs);
    // The references are now merged into streamCandles; emptying them keeps a later step from
    // seeing them as still unresolved.
    copy["streamContextRefs"] = Json::object();
    effective = &copy;
  }
  if (!options.input_limit_given) options.run.input_limit = INLINE_INPUT_BYTES;
  // Ownership matters for the study entry alone; other entries go to the plain worker run even
  // when an owner is set.
  if (options.study_owner && options.run.worker == STUDY_ENTRY) {
    if (options.owner_study) return options.owner_study(*effective, *options.study_owner, options.run);
    return study_append().evaluate(*effective, *options.study_owner, options.run);
  }
  return run_study_worker(*effective, options.run);
}

}  // namespace vexlo::worker
