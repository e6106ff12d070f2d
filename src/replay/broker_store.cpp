/*
 * Keeps broker replay sessions as durable documents by filling in the hooks of OxleReplayStore for
 * two session classes, closed-bar and recorded. Creation runs its refusals first, digests the
 * request, then hands _create a factory that builds the session. Events reach a session through
 * _apply, and _document writes it out as an adapter tag plus its checkpoint. decode_broker
 * reverses that: it checks size and digest, picks the class from the tag and restores by
 * re-running the history. The hooks that receive a session tell the classes apart by exact dynamic
 * type, so a further session class needs a branch in each of them.
 */
#include "replay/broker_store.h"

#include <set>
#include <typeinfo>
#include <utility>

#include "common/canonical.h"
#include "common/errors.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"
#include "oxle/parse_oxle.h"
#include "replay/broker_recorded.h"

namespace vexlo::replay {

using backtest::BacktestConfig;
using oxle::OxleError;

namespace {

constexpr std::string_view MALFORMED = "Malformed durable broker checkpoint; originals preserved.";
constexpr std::string_view CONFIG_MISMATCH = "Broker configuration must match BacktestConfig exactly.";

// Calls the control with no stage or counts, purely to give it a chance to throw; an empty control
// is skipped.
void run_check(const ReplayControl& check) {
  if (check) check(std::nullopt, std::nullopt, std::nullopt);
}

// Null, false, zero and empty strings, lists or maps count as unset, so "streamContextRefs": {}
// passes the prelude while {"a": null} is refused.
bool broker_store_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v != Json(0) && v != Json(0.0);
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// typeid on a reference to a polymorphic object gives its dynamic type. The static_casts in the
// hooks below rely on this exact match.
bool is_closed(const ReplaySession& session) { return typeid(session) == typeid(OxleBrokerReplay); }
bool is_recorded(const ReplaySession& session) { return typeid(session) == typeid(OxleRecordedBrokerReplay); }

// The ids, the control check, the profile and the strategy, in this order.
struct Prelude {
  std::string sid, oid;
  ReplayControl check;
};

// Runs before any configuration is looked at, so a bad strategy is reported ahead of a bad
// configuration. Nothing is stored here; the result is the checked ids and the control that later
// steps must use in place of options.control.
Prelude prelude(const Json& session_id, const Json& operation_id, const Json& strategy,
                const BrokerCreateOptions& options) {
  Prelude out;
  out.sid = _id(session_id);
  out.oid = _id(operation_id);
  out.check = [&] {
    if (!options.cancelled) return options.control;
    // Both callables are captured by copy, so the wrapper does not depend on the options object.
    // Cancellation is polled before progress is passed on, so a cancelled call throws without
    // reporting another stage.
    return ReplayControl([control = options.control, cancelled = options.cancelled](
                             std::optional<std::string_view> stage, std::optional<std::int64_t> done,
                             std::optional<std::int64_t> total) {
      if (cancelled()) throw OxleError("Replay operation cancelled; no new revision was acknowledged.");
      if (control) control(stage, done, total);
    });
  }();
  run_check(out.check);
  const Json& profile = options.profile;
  // Compared as JSON values, so a profile that is not a string is refused here too. create_checked
  // relies on this: there, anything but the recorded profile is treated as closed-bar.
  if (profile != Json(CLOSED_BAR_ADAPTER) && profile != Json(RECORDED_ADAPTER)) {
    throw OxleError("Unsupported durable broker simulation profile.");
  }
  // For a non-object, `code` is only a placeholder; the is_object test below short-circuits before
  // it is used. The size is in bytes, not characters, and a source of exactly the limit passes.
  const auto code = strategy.is_object() ? strategy.find("code") : strategy.end();
  if (!strategy.is_object() || code == strategy.end() || !code->is_string() ||
      code->get_ref<const std::string&>().size() > MAX_SOURCE_BYTES) {
    throw OxleError("Broker strategy requires source at most 200000 bytes.");
  }
  const auto refs = strategy.find("streamContextRefs");
  if (refs != strategy.end() && broker_store_truthy(*refs)) {
    throw OxleError(
        "Resolve context references before durable broker creation; stored contexts must be self-contained.");
  }
  oxle::ParseOxleOptions parse_options;
  // Declared outside the if because parse_options keeps a pointer to it, which must stay valid
  // until parse_oxle returns. A null "libraries" is treated like a missing one.
  std::optional<oxle::Value> libraries;
  const auto libs = strategy.find("libraries");
  if (libs != strategy.end() && !libs->is_null()) {
    libraries = oxle::value_from_json(*libs);
    parse_options.libraries = &*libraries;
  }
  // Parsing here makes a broken source fail before a session is built, and yields the input names
  // needed for the key check.
  const oxle::OxleProgram program = oxle::parse_oxle(code->get_ref<const std::string&>(), parse_options);
  std::set<std::string> accepted = {"code",
                                    "name",
                                    "type",
                                    "inputs",
                                    "libraries",
                                    "libraryLock",
                                    "streamCandles",
                                    "languageVersion",
                                    "streamContextRefs"};
  // Declared inputs may appear as top-level strategy keys. If the source declares `length`, the
  // key "length" is accepted, while a misspelt "lenght" is refused instead of being silently
  // ignored.
  for (const auto& [name, value] : program.inputs) accepted.insert(name);
  for (const auto& [key, value] : strategy.items()) {
    if (!accepted.contains(key)) throw OxleError("Broker strategy includes unsupported configuration fields.");
  }
  return out;
}

// A configuration map by its field names. The shape refusals of the record
// become the exact-match refusal; a value of the wrong kind is answered by the
// broker's own rules where they name it, so no kind is converted.
BacktestConfig config_from_map(const Json& fields) {
  if (!fields.is_object()) throw OxleError(std::string(CONFIG_MISMATCH));
  try {
    return BacktestConfig::from_mapping(fields);
  } catch (const TypeMismatchError&) {
    throw OxleError(std::string(CONFIG_MISMATCH));
  } catch (const OxleError&) {
    throw;
  } catch (const InvalidInputError&) {
    // Gives the broker's rules the first chance to refuse with their own wording. If they find
    // nothing to object to, the bare throw passes on the original error.
    validate_broker_config(fields);
    throw;
  }
}

// Turns a stored row back into its document and a live session. A refusal that is an OxleError
// keeps its message; any other standard exception, such as a missing member or unreadable JSON,
// becomes ReplayRecoveryRequired with the MALFORMED text.
DecodedSession decode_broker(const StoredRow& row, const ReplayControl& control, const BrokerBacktest& backtest) {
  // Size is tested first, so an oversized document is never hashed, and no text is parsed until
  // its digest matches.
  if (row.document.size() > MAX_DOCUMENT_BYTES || _sha(row.document) != row.sha) {
    throw ReplayRecoveryRequired("Broker checkpoint checksum failed; explicit recovery is required.");
  }
  try {
    Json doc = parse_json(row.document);
    // Exactly two keys, both of them named, leaves no room for an extra member to go unnoticed.
    if (!doc.is_object() || doc.size() != 2 || !doc.contains("adapter") || !doc.contains("checkpoint")) {
      throw OxleError("Unsupported durable broker adapter.");
    }
    const Json& adapter = doc["adapter"];
    if (adapter != Json(CLOSED_BAR_ADAPTER) && adapter != Json(RECORDED_ADAPTER)) {
      throw OxleError("Unsupported durable broker adapter.");
    }
    // `adapter` and `payload` refer into `doc`, so `doc` must not be moved before the restore is
    // done.
    const Json& payload = doc["checkpoint"].at("payload");
    BrokerRestoreOptions options;
    options.control = control;
    options.backtest = backtest;
    std::unique_ptr<ReplaySession> session;
    if (adapter == Json(CLOSED_BAR_ADAPTER)) {
      const Json& rows = payload.at("rows");
      // The bound comes before restore because restoring re-runs the whole history. 100000 rows
      // pass and 100001 are refused.
      if (!rows.is_array() || static_cast<std::int64_t>(rows.size()) > MAX_BROKER_BARS) {
        throw OxleError("Broker checkpoint history bound exceeded.");
      }
      session = std::make_unique<OxleBrokerReplay>(OxleBrokerReplay::restore(doc["checkpoint"], options));
    } else if (adapter == Json(RECORDED_ADAPTER)) {
      const Json& seed = payload.at("seed");
      const Json& observations = payload.at("observations");
      // The seed and the observations have separate limits; room left in one does not extend the
      // other.
      if (!seed.is_array() || static_cast<std::int64_t>(seed.size()) > MAX_BROKER_BARS || !observations.is_array() ||
          static_cast<std::int64_t>(observations.size()) > MAX_OBSERVATIONS) {
        throw OxleError("Recorded checkpoint history/observation bound exceeded.");
      }
      session =
          std::make_unique<OxleRecordedBrokerReplay>(OxleRecordedBrokerReplay::restore(doc["checkpoint"], options));
    } else {
      throw OxleError("Unsupported durable broker adapter.");
    }
    return {std::move(doc), std::move(session)};
  } catch (const OxleError&) {
    throw;
  } catch (const std::exception&) {
    throw ReplayRecoveryRequired(std::string(MALFORMED));
  }
}

}  // namespace

// The same backtest serves both new sessions and decoded ones, so a restored history is re-run by
// the function the store was given.
OxleBrokerReplayStore::OxleBrokerReplayStore(const std::filesystem::path& root, BrokerBacktest backtest)
    : OxleReplayStore(root), backtest_(std::move(backtest)) {}

// The inherited entry point carries no simulation profile, so it refuses every call.
Json OxleBrokerReplayStore::create(const Json&, const Json&, const Json&, const ReplayControl&, const CancelProbe&) {
  throw OxleError("Use create_broker with an explicit simulation profile.");
}

// `pre` stays alive for the whole call because create_checked takes its ids and control by
// reference. The map is converted only after the prelude has passed.
Json OxleBrokerReplayStore::create_broker(const Json& session_id, const Json& operation_id, const Json& strategy,
                                          const Json& cfg, const Json& timeframe_ms,
                                          const BrokerCreateOptions& options) {
  const Prelude pre = prelude(session_id, operation_id, strategy, options);
  const BacktestConfig config = config_from_map(cfg);
  return create_checked(session_id, operation_id, strategy, config, timeframe_ms, options, pre.sid, pre.oid, pre.check);
}

// Takes a ready configuration, so no map conversion is needed. Both overloads digest
// config_dict(), so a map and a record that yield the same fields give the same request digest.
Json OxleBrokerReplayStore::create_broker(const Json& session_id, const Json& operation_id, const Json& strategy,
                                          const BacktestConfig& cfg, const Json& timeframe_ms,
                                          const BrokerCreateOptions& options) {
  const Prelude pre = prelude(session_id, operation_id, strategy, options);
  return create_checked(session_id, operation_id, strategy, cfg, timeframe_ms, options, pre.sid, pre.oid, pre.check);
}

Json OxleBrokerReplayStore::create_checked(const Json&, const Json&, const Json& strategy, const BacktestConfig& cfg,
                                           const Json& timeframe_ms, const BrokerCreateOptions& options,
                                           const std::string& sid, const std::string& oid, const ReplayControl& check) {
  const bool recorded = options.profile == Json(RECORDED_ADAPTER);
  // Only null counts as not given: even an empty seed list is refused for closed-bar replay.
  if (!recorded && (!options.seed.is_null() || !options.provenance.is_null())) {
    throw OxleError("Closed-bar replay does not accept recorded observation seed/provenance.");
  }
  if (recorded) {
    // An explicit max_bars equal to the default cannot be told from an omitted one and passes;
    // 99999 is refused.
    if (options.max_bars != Json(MAX_BROKER_BARS)) {
      throw OxleError("Recorded replay uses its explicit seed/observation limits; max_bars override is unsupported.");
    }
    // A recorded session needs a list, so null is refused, but an empty list gets past this check.
    if (!options.seed.is_array() || static_cast<std::int64_t>(options.seed.size()) > MAX_BROKER_BARS) {
      throw OxleError("Recorded seed must be a bounded closed-bar list.");
    }
  }
  // Covers everything that shapes the session, defaults included, so changing the seed or one
  // configuration field changes the request digest. The ids go to _create separately, and the
  // control and cancel probe are left out because they do not affect the session's content.
  Json digested = Json::object();
  digested["kind"] = "create_broker";
  digested["profile"] = options.profile;
  digested["strategy"] = strategy;
  digested["cfg"] = cfg.config_dict();
  digested["timeframe_ms"] = timeframe_ms;
  digested["max_bars"] = options.max_bars;
  digested["seed"] = options.seed;
  digested["provenance"] = options.provenance;
  const std::string request_sha = _sha(_json(digested));
  // The factory captures by reference, so it must run before this call returns. The session is
  // constructed inside it, not while the request is being digested.
  return _create(
      sid, oid, request_sha,
      [&]() -> std::unique_ptr<ReplaySession> {
        if (recorded) {
          RecordedBrokerOptions o;
          o.backtest = backtest_;
          return std::make_unique<OxleRecordedBrokerReplay>(strategy, cfg, timeframe_ms, options.seed,
                                                            options.provenance, o);
        }
        // merge_context_refs stays unset: the prelude has already refused strategies with
        // unresolved references.
        BrokerReplayOptions o;
        o.max_bars = options.max_bars;
        o.backtest = backtest_;
        return std::make_unique<OxleBrokerReplay>(strategy, cfg, timeframe_ms, o);
      },
      check, "Broker session already exists; it was not overwritten.",
      "Replay session capacity reached; no sessions removed.");
}

// A finish carries no bar, so the value is null; the finish branches of _apply do not read it.
Json OxleBrokerReplayStore::finish(const Json& session_id, const Json& expected_revision, const Json& operation_id,
                                   const Json& sequence, const ReplayControl& control, const CancelProbe& cancelled) {
  return _change("finish", session_id, expected_revision, operation_id, nullptr, sequence, control, cancelled);
}

// Being static, it has no store backtest to use, so rows are decoded with an empty control and the
// default backtest. The rebuilt session is dropped; decoding serves only to throw on a row that
// cannot be restored.
Json OxleBrokerReplayStore::restore_database(const std::filesystem::path& root, const Json& backup_id,
                                             const Json& sha256) {
  return restore_with(root, backup_id, sha256, [](const StoredRow& row) { decode_broker(row, {}, {}); });
}

// Must keep writing exactly these two keys, since decode_broker refuses any other shape.
std::string OxleBrokerReplayStore::_document(const ReplaySession& session) const {
  Json doc = Json::object();
  if (is_closed(session)) {
    doc["adapter"] = CLOSED_BAR_ADAPTER;
  } else if (is_recorded(session)) {
    doc["adapter"] = RECORDED_ADAPTER;
  } else {
    throw OxleError("Durable broker store only accepts its fixed simulation profiles.");
  }
  doc["checkpoint"] = session.checkpoint();
  return _json(doc);
}

DecodedSession OxleBrokerReplayStore::_decode(const StoredRow& row, const ReplayControl& control) const {
  return decode_broker(row, control, backtest_);
}

Json OxleBrokerReplayStore::_result(const ReplaySession& session) const {
  if (is_closed(session)) return static_cast<const OxleBrokerReplay&>(session).last_receipt();
  if (is_recorded(session)) return static_cast<const OxleRecordedBrokerReplay&>(session).last_receipt();
  throw OxleError("Durable broker store only accepts its fixed simulation profiles.");
}

// The receipts returned by push and finish are dropped here, because _result reads the same one
// back through last_receipt. A refusal from either propagates and leaves the session as it was.
void OxleBrokerReplayStore::_apply(ReplaySession& session, const std::string& kind, const Json& value,
                                   const Json& sequence, const ReplayControl& control) const {
  if (kind == "contexts") {
    throw OxleError("Broker replay contexts are frozen; begin a new explicitly configured session.");
  }
  // Recovery adds no event, so the session and its sequence stay untouched.
  if (kind == "recover") return;
  if (kind != "candle" && kind != "finish") throw OxleError("Unsupported durable broker event.");
  if (is_closed(session)) {
    auto& s = static_cast<OxleBrokerReplay&>(session);
    if (kind == "candle") {
      s.push(value, sequence, control);
    } else {
      s.finish(sequence, control);
    }
  } else if (is_recorded(session)) {
    auto& s = static_cast<OxleRecordedBrokerReplay&>(session);
    if (kind == "candle") {
      s.push(value, sequence, control);
    } else {
      s.finish(sequence, control);
    }
  } else {
    throw OxleError("Durable broker store only accepts its fixed simulation profiles.");
  }
}

Json OxleBrokerReplayStore::_extras(const ReplaySession& session) const {
  const bool recorded = is_recorded(session);
  // Once this passes, not recorded means closed-bar, which is what makes the cast in the else
  // branch below valid.
  if (!recorded && !is_closed(session)) {
    throw OxleError("Durable broker store only accepts its fixed simulation profiles.");
  }
  // These point into the session to avoid copying early; the trace is copied once, into the
  // result.
  const Json* trace = nullptr;
  const Json* receipt = nullptr;
  const BacktestConfig* cfg = nullptr;
  bool finished = false;
  if (recorded) {
    const auto& s = static_cast<const OxleRecordedBrokerReplay&>(session);
    trace = &s.trace();
    receipt = &s.last_receipt();
    cfg = &s.config();
    finished = s.finished();
  } else {
    const auto& s = static_cast<const OxleBrokerReplay&>(session);
    trace = &s.trace();
    receipt = &s.last_receipt();
    cfg = &s.config();
    finished = s.finished();
  }
  Json out = Json::object();
  // Trace events are plain JSON data, which the runtime encoding keeps as it is.
  out["trace"] = *trace;
  out["finished"] = finished;
  out["profile"] = recorded ? RECORDED_PROFILE : BROKER_PROFILE;
  Json execution = Json::object();
  execution["configuredExecutionModel"] = (*cfg)->execution_model;
  // Recorded sessions report next-observation whatever the configuration says, while
  // configuredExecutionModel keeps the configured value, so the two may differ.
  execution["marketExecution"] = recorded ? std::string("next-observation") : (*cfg)->execution_model;
  out["executionConfiguration"] = std::move(execution);
  // Before the first event the receipt is null, so the status comes from the session class: a new
  // closed-bar session already reads "awaiting-two-bars".
  if (receipt->is_object()) {
    out["status"] = (*receipt)["status"];
  } else {
    out["status"] = recorded ? "awaiting-first-observation" : "awaiting-two-bars";
  }
  return out;
}

}  // namespace vexlo::replay
