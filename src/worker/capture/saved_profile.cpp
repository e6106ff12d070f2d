/*
 * Turns a stored backtest result into a work order for a second run, then carries that order out
 * in a worker. saved_profile_request compares the stored result with its own receipt and the
 * running engine, stops at the first difference, and packs source, candles, settings and expected
 * digests into one body. saved_profile_worker validates that body again, reruns the backtest and
 * passes the outcome through verify_reconstruction before it builds an answer. Both ends use
 * financial_digest, so the expected and the actual value are computed the same way.
 */
#include "worker/capture/saved_profile.h"

#include <string>

#include "backtest/config.h"
#include "common/canonical.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "common/text.h"
#include "foundation/request_model.h"
#include "oxle/core/errors.h"

namespace vexlo::worker {

namespace {

using foundation::ModelSpec;
using foundation::ExtraKeys;

// Parts of the engine identity that must agree between the running build and the saved run before
// anything is decoded. A part absent from both sides reads as null twice and so agrees.
const char* const ENGINE_MEMBERS[] = {"compiler", "files", "engineSha256", "nativeBinarySha256", "nativeBinaries"};

constexpr std::size_t IDENTITY_HEX_DIGITS = 64;

// ^[a-f0-9]{64}$
bool is_identity(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == IDENTITY_HEX_DIGITS &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The record layer reads 0 and 1 as booleans; these records take only true and false.
void require_booleans(const Json& raw, std::initializer_list<const char*> names) {
  // A body that is not an object, and names that are absent, pass through here; the field rules of
  // the model deal with them afterwards.
  if (!raw.is_object()) return;
  for (const char* name : names) {
    const auto found = raw.find(name);
    if (found != raw.end() && !found->is_boolean()) {
      throw InvalidInputError(std::string(name) + ": must be a boolean");
    }
  }
}

const ModelSpec& selection_spec() {
  static const ModelSpec spec{
      "ProfileSelection",
      {foundation::text_field("identity").require()},
      ExtraKeys::Refuse,
      {},
      [](foundation::ValidatedModel& record) {
        if (!is_identity(record["identity"])) throw InvalidInputError("identity: must match ^[a-f0-9]{64}$");
      }};
  return spec;
}

// Has two hooks around the field rules: the first sees the raw body, where 0 or 1 can still be
// told from false or true, and the second checks sizes on the validated record. Both ends of each
// range are allowed, so 100000 characters pass and 100001 do not.
const ModelSpec& work_spec() {
  static const ModelSpec spec{
      "ProfileWork",
      {foundation::bool_field("profile").with_default(true), foundation::text_field("code").require(),
       foundation::list_field("candles").require().items(foundation::FieldType::Mapping),
       foundation::mapping_field("inputs").require(), foundation::mapping_field("libraries").require(),
       foundation::mapping_field("contexts").require(), foundation::mapping_field("config").require(),
       foundation::bool_field("finalize").require(), foundation::mapping_field("expectedIdentity").require(),
       foundation::text_field("expectedFinancialSha256").require()},
      ExtraKeys::Refuse,
      [](Json& raw) { require_booleans(raw, {"profile", "finalize"}); },
      [](foundation::ValidatedModel& record) {
        const std::size_t code = text::length(record["code"].get_ref<const std::string&>());
        if (code < 1 || code > static_cast<std::size_t>(MAX_PROFILE_SOURCE_CHARACTERS)) {
          throw InvalidInputError("code: must hold 1 to 100000 characters");
        }
        const std::size_t bars = record["candles"].size();
        if (bars < static_cast<std::size_t>(MIN_PROFILE_BARS) || bars > static_cast<std::size_t>(MAX_PROFILE_BARS)) {
          throw InvalidInputError("candles: must hold 2 to 5000 items");
        }
      }};
  return spec;
}

// Lets callers look up members without testing for absence. The reference points into `object` or
// to the one static empty object, so `object` must outlive it. Null, {} and [] all come back as
// {}, while a scalar such as 0 or false is returned as it stands.
const Json& member_or_empty(const Json& object, const char* key) {
  static const Json empty = Json::object();
  if (!object.is_object()) return empty;
  const auto found = object.find(key);
  if (found == object.end() || found->is_null() || (found->is_structured() && found->empty())) return empty;
  return *found;
}

}  // namespace

std::string financial_digest(const Json& result) {
  // Fields the result lacks are left out instead of being set to null, so a result without
  // "pending" and one with a null "pending" give the digest different input.
  Json financial = Json::object();
  for (const std::string_view field : FINANCIAL_FIELDS) {
    const auto found = result.find(std::string(field));
    if (found != result.end()) financial[std::string(field)] = *found;
  }
  return digest(financial);
}

Json validate_profile_selection(const Json& body) { return foundation::validate_model(selection_spec(), body).values; }

Json validate_profile_work(const Json& body) { return foundation::validate_model(work_spec(), body).values; }

Json saved_profile_request(const Json& result, const Json& rows, std::string_view identity,
                           const SavedRunServices& services) {
  const Json& receipt = member_or_empty(result, "oxleInspection");
  // A receipt without an identity yields null here, which does not equal a string, so a result
  // with no receipt is refused too.
  if (receipt.value("identity", Json()) != Json(std::string(identity))) {
    throw InvalidInputError("The recorded run identity changed; no profile started.");
  }
  // Rows that are not an array count as zero bars and fall below the minimum.
  const std::size_t bars = rows.is_array() ? rows.size() : 0;
  if (bars < static_cast<std::size_t>(MIN_PROFILE_BARS) || bars > static_cast<std::size_t>(MAX_PROFILE_BARS)) {
    throw InvalidInputError("Backtest profiling supports 2\u20135,000 saved candles; the original run was not shortened.");
  }
  const Json& recorded = receipt.at("executionIdentity");
  if (!services.engine_identity || !services.decode) {
    throw InvalidInputError("Saved-run verification is not available in this build.");
  }
  const Json current = services.engine_identity();
  for (const char* member : ENGINE_MEMBERS) {
    // By content: a run stored in canonical form has its members in sorted order.
    if (digest(current.value(member, Json())) != digest(recorded.value(member, Json()))) {
      throw InvalidInputError(
          "This saved run uses a different engine. Read its observations or run a separate new backtest; no old result "
          "was reinterpreted.");
    }
  }
  const Json payload = services.decode(receipt, result, rows);
  const Json& options = member_or_empty(payload, "executionOptions");
  const Json config = payload.value("config", Json());
  const Json finalize = options.value("finalize", Json());
  const auto recorded_flag = options.find("recorded");
  // A missing flag is refused just like true, and a finalize that is not a boolean is not replaced
  // by a default, since a guessed setting could change what the re-run produces.
  if (config.is_null() || !finalize.is_boolean() || recorded_flag == options.end() || *recorded_flag != Json(false)) {
    throw InvalidInputError(
        "This record lacks exact historical broker settings for profiling. Its financial result is unchanged.");
  }
  const Json& source = member_or_empty(result, "strategy");
  const Json code = source.value("code", Json());
  // With no recorded hash the right side is null, so the source counts as changed.
  if (!code.is_string() || Json(sha256_hex(code.get<std::string>())) != recorded.value("sourceSha256", Json())) {
    throw InvalidInputError("The original strategy source is unavailable or changed.");
  }
  // A copy, since resolving references replaces it; the row count and digest further down then
  // cover the merged contexts, not just the stored part.
  Json contexts = member_or_empty(source, "streamCandles");
  const Json& refs = member_or_empty(source, "streamContextRefs");
  if (!refs.empty()) {
    if (!services.merge_context_refs) throw InvalidInputError("Saved stream contexts cannot be resolved in this build.");
    contexts = services.merge_context_refs(contexts, refs);
  }
  std::int64_t context_rows = 0;
  // Adds up candle rows over all contexts; entries without a candle array add nothing. Three
  // contexts of 20,000 rows make 60,000 and are refused, while a total of exactly 50,000 passes.
  for (const Json& context : contexts) {
    if (context.is_object() && context.contains("candles") && context["candles"].is_array()) {
      context_rows += static_cast<std::int64_t>(context["candles"].size());
    }
  }
  if (context_rows > MAX_CONTEXT_ROWS) {
    throw InvalidInputError("Profiling supports 50,000 supplied context rows; no history was truncated.");
  }
  // No contexts are represented by null and not by the digest of an empty object, so such a run
  // matches only a receipt whose contextsSha256 is absent or null.
  const Json context_digest = contexts.empty() ? Json() : Json(digest(contexts));
  if (context_digest != recorded.value("contextsSha256", Json())) {
    throw InvalidInputError("Original context snapshots are unavailable or changed; no source was substituted.");
  }
  // `profile` is left to its default of true. The financial digest is taken from the saved result,
  // which gives the worker an expected value that does not depend on the re-run.
  return validate_profile_work(Json{{"code", code},
                                    {"candles", rows},
                                    {"inputs", payload.value("inputs", Json())},
                                    {"libraries", member_or_empty(source, "libraries")},
                                    {"contexts", contexts},
                                    {"config", config},
                                    {"finalize", finalize},
                                    {"expectedIdentity", recorded},
                                    {"expectedFinancialSha256", financial_digest(result)}});
}

void verify_reconstruction(const Json& rerun, const Json& expected_identity, std::string_view expected_financial_sha) {
  const Json identity = rerun.value("executionIdentity", Json());
  // Both parts must match: equal trades under another identity are refused, and so is the same
  // identity with different trades.
  if (digest(identity) != digest(expected_identity) || financial_digest(rerun) != expected_financial_sha) {
    throw InvalidInputError(
        "Profile reconstruction differs from the saved run; no measurements were presented as matching and no result "
        "was replaced.");
  }
}

void saved_profile_worker(ResultChannel& send, const Json& body, std::int64_t output_limit, const OxleEngines& engines) {
  try {
    const Json work = validate_profile_work(body);
    if (!engines.run_oxle_backtest) refuse_missing_oxle_backtest();
    const backtest::BacktestConfig cfg = backtest::BacktestConfig::from_mapping(work["config"]);
    const Json strategy = {{"code", work["code"]},
                           {"inputs", work["inputs"]},
                           {"libraries", work["libraries"]},
                           {"streamCandles", work["contexts"]}};
    // Filled by the callback below and read after it, because the profiler call itself returns
    // only the cost receipt.
    Json rerun;
    auto rerun_with = [&](const Control& control) {
      rerun = engines.run_oxle_backtest({.candles = work["candles"],
                                         .cfg = cfg,
                                         .strategy = strategy,
                                         .finalize = work["finalize"].get<bool>(),
                                         .control = control})
                  .result;
    };
    Json receipt;
    if (engines.historical_source_profile) {
      receipt = engines.historical_source_profile([&](const Control& profile_progress) {
        // Only the stage name is passed on; the amounts done and total are replaced by zeros.
        rerun_with([&profile_progress](std::string_view stage, double, double) { profile_progress(stage, 0, 0); });
      });
    } else {
      // Without source-cost profiling the re-run still says whether the saved
      // run reproduces: a changed run is named as such before the missing
      // profile is.
      rerun_with({});
    }
    // Must come before the answer is built: verifiedAgainstSavedRun is written as a constant true
    // and rests on this call throwing on a difference.
    verify_reconstruction(rerun, work["expectedIdentity"], work["expectedFinancialSha256"].get<std::string>());
    if (!engines.historical_source_profile) refuse_missing_source_profile();
    Json answer = Json::object();
    answer["schemaVersion"] = 1;
    answer["kind"] = "saved-oxle-profile";
    answer["verifiedAgainstSavedRun"] = true;
    answer["executionIdentity"] = rerun["executionIdentity"];
    answer["financialSha256"] = financial_digest(rerun);
    answer["performance"] = receipt;
    send_worker_result(send, answer, output_limit);
  } catch (...) {
    send_worker_error(send, std::current_exception());
  }
  send.close();
}

}  // namespace vexlo::worker
