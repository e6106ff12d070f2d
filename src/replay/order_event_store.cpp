/*
 * Creates, serializes, rebuilds and advances order-event sessions through the hooks of the shared
 * store. Creation digests the request and passes the shared store a factory that builds either a
 * plain simulator or a script session. After that the session's class decides the adapter name
 * written into its document, and that name decides which class restores it. Results and extras
 * look through a script session to the engine inside it, so both kinds share one result shape.
 */
#include "replay/order_event_store.h"

#include <memory>
#include <typeinfo>
#include <utility>

#include "common/json_big_integers.h"
#include "oxle/core/errors.h"
#include "replay/order_script/order_script.h"
#include "replay/order_sim/order_events.h"
#include "replay/order_sim/order_validators.h"

namespace vexlo::replay {

using order_script::OxleOrderScript;
using order_sim::OxleOrderEvents;
using oxle::OxleError;

namespace {

// The messages the shared creation uses, and this family's wording of them.
constexpr std::string_view SHARED_EXISTS = "Replay session already exists; it was not overwritten.";
// Both texts are compared whole with the message of a caught error in create, so they must match
// the shared wording exactly; otherwise the shared message passes through unchanged.
constexpr std::string_view SHARED_CAPACITY = "Replay session capacity reached; no sessions were removed.";

// A script session holds an engine, while a plain session is the engine itself. The reference cast
// throws std::bad_cast for a session of another class.
const OxleOrderEvents& engine_of(const ReplaySession& session) {
  if (const auto* script = dynamic_cast<const OxleOrderScript*>(&session)) return script->engine();
  return dynamic_cast<const OxleOrderEvents&>(session);
}

}  // namespace

OxleOrderEventsStore::OxleOrderEventsStore(const std::filesystem::path& root) : OxleReplayStore(root) {}

Json OxleOrderEventsStore::create(const Json& session_id, const Json& operation_id, const Json& config,
                                  const ReplayControl& control, const CancelProbe& cancelled) {
  // The explicit null goes into the digest, so a plain session gets the same request digest
  // through either overload.
  return create(session_id, operation_id, config, Json(nullptr), control, cancelled);
}

// Both ids are checked and the control is polled before the request is serialized, so a control
// that throws ends the call before the digest and the factory.
Json OxleOrderEventsStore::create(const Json& session_id, const Json& operation_id, const Json& config,
                                  const Json& strategy, const ReplayControl& control, const CancelProbe& cancelled) {
  const std::string sid = _id(session_id);
  const std::string oid = _id(operation_id);
  const ReplayControl check = _control(control, cancelled);
  if (check) check(std::nullopt, std::nullopt, std::nullopt);
  // The digest covers the kind, config and strategy but neither id, so reusing an operation id
  // with another config yields a different digest.
  Json digested = Json::object();
  digested["kind"] = "create_order_events";
  digested["config"] = config;
  digested["strategy"] = strategy;
  const std::string text = _json(digested);
  const std::string request_sha = _sha(text);
  // The session sees exactly what was digested: the text read back.
  const Json request = order_sim::parse_order_json(text);
  try {
    return _create(
        sid, oid, request_sha,
        [&]() -> std::unique_ptr<ReplaySession> {
          const Json& s = request["strategy"];
          if (s.is_null()) return std::make_unique<OxleOrderEvents>(request["config"]);
          if (!s.is_object()) throw OxleError("Order-event strategy must be an explicit Oxle source specification.");
          return std::make_unique<OxleOrderScript>(request["config"], s);
        },
        check);
  } catch (const ReplayConflict& e) {
    // Only an exact match is reworded, and it stays a ReplayConflict; other conflicts are rethrown
    // as they came.
    if (e.message() == SHARED_EXISTS)
      throw ReplayConflict("Order-event session already exists; it was not overwritten.");
    throw;
  } catch (const ReplayRecoveryRequired&) {
    throw;
  } catch (const OxleError& e) {
    if (e.message() == SHARED_CAPACITY) throw OxleError("Order-event session capacity reached; no sessions removed.");
    throw;
  }
}

// The exact typeid comparison refuses even a subclass of the two session types, since its document
// would be restored as the base type.
std::string OxleOrderEventsStore::_document(const ReplaySession& session) const {
  Json doc = Json::object();
  if (typeid(session) == typeid(OxleOrderEvents)) {
    doc["adapter"] = ADAPTER_ORDER_EVENTS;
  } else if (typeid(session) == typeid(OxleOrderScript)) {
    doc["adapter"] = ADAPTER_ORDER_SCRIPT;
  } else {
    throw OxleError("Only fixed local order-event adapters can be persisted.");
  }
  doc["checkpoint"] = session.checkpoint();
  return _json(doc);
}

DecodedSession OxleOrderEventsStore::decode_order_events(const StoredRow& row, const ReplayControl& control) {
  // Size and digest are checked before parsing, so the parser gets only text that matches the
  // row's recorded digest.
  if (row.document.size() > MAX_DOCUMENT_BYTES || _sha(row.document) != row.sha) {
    throw ReplayRecoveryRequired("Order-event checkpoint checksum failed; explicit recovery is required.");
  }
  const std::string malformed = "Malformed order-event checkpoint; originals preserved.";
  try {
    Json doc = order_sim::parse_order_json(row.document);
    // Exactly the two keys that _document writes are accepted; one extra key is refused as well.
    if (!doc.is_object() || doc.size() != 2 || !doc.contains("adapter") || !doc.contains("checkpoint") ||
        (doc["adapter"] != Json(ADAPTER_ORDER_EVENTS) && doc["adapter"] != Json(ADAPTER_ORDER_SCRIPT))) {
      throw OxleError("Unsupported order-event adapter.");
    }
    if (control) control(std::nullopt, std::nullopt, std::nullopt);
    std::unique_ptr<ReplaySession> session;
    if (doc["adapter"] == Json(ADAPTER_ORDER_EVENTS)) {
      session = std::make_unique<OxleOrderEvents>(OxleOrderEvents::restore(doc["checkpoint"], control));
    } else {
      session = std::make_unique<OxleOrderScript>(OxleOrderScript::restore(doc["checkpoint"], control));
    }
    return {std::move(doc), std::move(session)};
  } catch (const OxleError&) {
    throw;
  } catch (const std::exception&) {
    // Other standard exceptions, such as a JSON type error inside a restore, become a recovery
    // request, while an OxleError keeps its own message.
    throw ReplayRecoveryRequired(malformed);
  }
}

DecodedSession OxleOrderEventsStore::_decode(const StoredRow& row, const ReplayControl& control) const {
  return decode_order_events(row, control);
}

Json OxleOrderEventsStore::_result(const ReplaySession& session) const {
  const auto* script = dynamic_cast<const OxleOrderScript*>(&session);
  const OxleOrderEvents& engine = engine_of(session);
  Json result = script != nullptr ? script->snapshot() : engine.snapshot();
  result["trace"] = Json(engine.trace());
  result["effectiveConfig"] = engine.config();
  result["instrument"] = engine.config().contains("instrument") ? engine.config()["instrument"] : Json(nullptr);
  if (script != nullptr) result["signals"] = Json(script->signal_trace());
  return result;
}

void OxleOrderEventsStore::_apply(ReplaySession& session, const std::string& kind, const Json& value,
                                  const Json& sequence, const ReplayControl& control) const {
  // A recovery leaves the session's content as it is. Supplied events arrive under the kind
  // "candle".
  if (kind == "recover") return;
  if (kind != "candle") throw OxleError("Order-event sessions accept explicit events; contexts are immutable.");
  if (auto* script = dynamic_cast<OxleOrderScript*>(&session)) {
    script->push(value, sequence, control);
  } else {
    dynamic_cast<OxleOrderEvents&>(session).push(value, sequence, control);
  }
}

Json OxleOrderEventsStore::_extras(const ReplaySession& session) const {
  const auto* script = dynamic_cast<const OxleOrderScript*>(&session);
  const Json snap = script != nullptr ? script->snapshot() : engine_of(session).snapshot();
  Json out = Json::object();
  out["profile"] = snap["profile"];
  // Only a literal true counts as finished; a snapshot without the key reads as ready.
  out["status"] = snap.value("finished", Json(false)) == Json(true) ? "finished" : "ready";
  return out;
}

Json OxleOrderEventsStore::restore_database(const std::filesystem::path& root, const Json& backup_id,
                                            const Json& sha256) {
  // The rebuilt session is dropped at once: decoding serves here only to throw for a row that
  // cannot be rebuilt.
  return restore_with(root, backup_id, sha256, [](const StoredRow& row) { decode_order_events(row, {}); });
}

}  // namespace vexlo::replay
