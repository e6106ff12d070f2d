/*
 * Runs one replay command and answers it with one JSON envelope. Control passes from replay_worker
 * through _reply_envelope to dispatch_replay, which validates the command, opens the store of the
 * command's family and then changes a session or reads its whole view. A change returns the
 * store's own answer, while a read goes through _read_reply, where a function for that family cuts
 * the view down to a status or a page. No session state is held here between commands, since a
 * store object lasts for one dispatch. Failures travel as exceptions to the envelope, or past it
 * to the worker channel.
 */
#include "replay/replay_worker.h"

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/text.h"
#include "oxle/context_store.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"
#include "replay/broker_store.h"
#include "replay/order_event_store.h"
#include "replay/replay_command.h"
#include "replay/replay_store.h"

namespace vexlo::replay {

namespace {

namespace fs = std::filesystem;
using oxle::OxleError;

constexpr std::string_view INVALID_COMMAND = "Invalid isolated replay command.";
constexpr std::string_view RELATIVE_ROOT = "Host replay roots must be absolute.";
constexpr std::string_view UNSUPPORTED_CHANNEL = "Unsupported order-event output channel.";
constexpr std::string_view OUTPUT_PAGE_TOO_LARGE = "Replay output page exceeds 8 MiB; request fewer rows.";
constexpr std::string_view TRACE_PAGE_TOO_LARGE = "Trace page exceeds8MiB; request fewer events.";
constexpr std::string_view ORDER_PAGE_TOO_LARGE = "Order-event page exceeds 8 MiB; request fewer records.";
constexpr std::string_view ORDER_STATUS_TOO_LARGE = "Order-event status exceeds 2 MiB.";

constexpr std::array<std::string_view, 3> VISUAL_KINDS = {"series", "signals", "alerts"};
// The result members that an order status copies. The order and trace lists are left out on
// purpose of size: order_status reports them as counts, and order_page serves lists a page at a
// time.
constexpr std::array<std::string_view, 17> ORDER_STATUS_MEMBERS = {
    "profile",        "executionContract", "executionIdentity", "assumptions", "account",
    "exactAccount",   "riskState",         "riskTimezone",      "managedProtection",
    "sourceOrders",   "effectiveConfig",   "positionMode",      "finished",    "sequence",
    "instrument",     "script",            "normalizedBindings"};

// A member the command table reads that the value lacks: a "missing key",
// answered as the caller's fault like an invalid value.
const Json& member(const Json& value, std::string_view key) {
  // On a value that is not an object, find returns end, so that case is refused like an absent
  // member. The reference returned points into the value and lives no longer than it does.
  const auto it = value.find(key);
  if (it == value.end()) throw InvalidInputError("Replay command value lacks the member " + std::string(key) + ".");
  return *it;
}

// The fallback replaces an absent member only; a member that is present but null comes back as
// null. A value that is not an object has no members to find, so it yields the fallback too.
Json member_or(const Json& value, std::string_view key, Json fallback) {
  const auto it = value.find(key);
  return it == value.end() ? std::move(fallback) : *it;
}

// Absent and null members both read as an empty object, which lets lookups be chained without
// checks. A member of another type is returned as it stands, so callers that iterate must still
// test is_object. The result refers either into the value, which must outlive it, or to the static
// object, which makes passing a temporary null valid.
const Json& object_or_empty(const Json& value, std::string_view key) {
  static const Json empty = Json::object();
  if (!value.is_object()) return empty;
  const auto it = value.find(key);
  return it == value.end() || it->is_null() ? empty : *it;
}

std::int64_t page_index(const Json& value, std::string_view key) {
  const Json& index = member(value, key);
  // The JSON library counts unsigned numbers as integers too, so the sign is tested only on signed
  // ones; reading a huge unsigned number as int64 first could make it look negative. Booleans and
  // floating-point numbers such as 2.0 are refused.
  if (!index.is_number_integer() || (!index.is_number_unsigned() && index.get<std::int64_t>() < 0)) {
    throw InvalidInputError("Replay page " + std::string(key) + " must be a nonnegative integer.");
  }
  // Unsigned values above INT64_MAX are clamped rather than wrapped, so an offset of
  // 18446744073709551615 becomes INT64_MAX and simply selects nothing.
  return index.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                          index.get<std::uint64_t>(), static_cast<std::uint64_t>(INT64_MAX)))
                                    : index.get<std::int64_t>();
}

// The list (an object counts as the list of its values) from `offset`, at
// most `limit` entries.
Json slice(const Json& rows, std::int64_t offset, std::int64_t limit) {
  // With offset 2 and limit 3, the rows at 2, 3 and 4 are copied and the loop stops once at
  // reaches 5. The tests subtract the offset from at instead of adding offset and limit, because
  // that sum could overflow when both are near INT64_MAX. A limit of 0 or an offset past the end
  // gives an empty array.
  Json out = Json::array();
  if (!rows.is_array() && !rows.is_object()) return out;
  std::int64_t at = 0;
  for (const Json& row : rows) {
    if (at >= offset && at - offset < limit) out.push_back(row);
    if (++at - offset >= limit) break;
  }
  return out;
}

// Follows the same reading as slice: an object counts its members, and null or any scalar counts
// as 0. This keeps a reported total consistent with the rows that can be paged.
std::int64_t count(const Json& rows) {
  return rows.is_array() || rows.is_object() ? static_cast<std::int64_t>(rows.size()) : 0;
}

std::int64_t whole_or_zero(const Json& value, std::string_view key) {
  if (!value.is_object()) return 0;
  const auto it = value.find(key);
  return it != value.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Turns references into the context data itself, so the stores are handed resolved contexts and
// not references. A reference that fails to resolve throws here, before the create or update call
// that would use it.
Json resolve(const fs::path& context_root, const Json& refs) {
  const oxle::ContextStore store(context_root);
  return oxle::named_contexts_json(store.resolve_contexts(oxle::value_from_json(refs)));
}

Json visual_status(const Json& sid, const Json& view) {
  Json out = Json::object();
  out["sessionId"] = sid;
  for (const char* key : {"revision", "receipt", "retainedRevisions", "resultEncoding", "profile",
                          "executionConfiguration"}) {
    out[key] = member_or(view, key, nullptr);
  }
  Json execution = Json::object();
  const Json& result = member_or(view, "result", nullptr);
  if (result.is_object()) {
    // The plotted data under visible and committed is dropped because it is served by
    // visual_output in pages; all other result members pass through, including ones added later.
    for (const auto& [key, entry] : result.items()) {
      if (key != "visible" && key != "committed") execution[key] = entry;
    }
  }
  out["execution"] = std::move(execution);
  return out;
}

Json visual_output(const Json& sid, const Json& view, const Json& value) {
  const Json& phase = member(value, "phase");
  const std::int64_t offset = page_index(value, "offset");
  const std::int64_t limit = page_index(value, "limit");
  // Held by value for the whole function, because shown and the lists taken from it are references
  // into this object.
  const Json result = member_or(view, "result", nullptr);
  // The phase is used directly as a member name of the result. A phase that is not a string, or
  // that names nothing there, is not refused: each kind is then answered with an empty object.
  const Json& shown = phase.is_string() ? object_or_empty(result, phase.get_ref<const std::string&>())
                                        : object_or_empty(Json(), "");
  Json values = Json::object();
  for (std::string_view kind : VISUAL_KINDS) {
    Json rows = Json::object();
    const Json& named = object_or_empty(shown, kind);
    if (named.is_object()) {
      // Offset and limit apply to each named list separately, so one page covers the same index
      // range in every series, signal and alert.
      for (const auto& [name, entries] : named.items()) rows[name] = slice(entries, offset, limit);
    }
    values[std::string(kind)] = std::move(rows);
  }
  // The total counts bars, not the rows returned. Tentative bars are added only for the visible
  // phase of a live preview: 100 committed and 1 tentative give 101 there, but 100 for the
  // committed phase.
  std::int64_t total = whole_or_zero(result, "committedBars");
  if (phase == Json("visible") && result.is_object() && result.value("mode", Json()) == Json("live_preview")) {
    total += whole_or_zero(result, "tentativeBars");
  }
  Json out = Json::object();
  out["sessionId"] = sid;
  out["revision"] = member_or(view, "revision", nullptr);
  out["phase"] = phase;
  out["offset"] = offset;
  out["limit"] = limit;
  out["values"] = std::move(values);
  out["resultEncoding"] = member_or(view, "resultEncoding", nullptr);
  out["total"] = total;
  return out;
}

Json broker_status(const Json& sid, const Json& view) {
  // The broker view nests its data: the view's result is a receipt that carries sequence and
  // traceHash, and that receipt's own result holds the account and positions. The local copy must
  // outlive receipt and inner, which refer into it. Without a receipt, sequence reads -1 and the
  // nested members take their defaults.
  const Json last = member_or(view, "result", nullptr);
  const Json& receipt = last.is_object() ? last : object_or_empty(Json(), "");
  const Json& inner = object_or_empty(receipt, "result");
  Json out = Json::object();
  out["sessionId"] = sid;
  out["revision"] = member_or(view, "revision", nullptr);
  out["receipt"] = member_or(view, "receipt", nullptr);
  out["resultEncoding"] = member_or(view, "resultEncoding", nullptr);
  out["finished"] = member_or(view, "finished", false);
  out["profile"] = member_or(view, "profile", nullptr);
  out["status"] = member_or(view, "status", nullptr);
  out["sequence"] = member_or(receipt, "sequence", -1);
  out["executionConfiguration"] = member_or(view, "executionConfiguration", nullptr);
  for (const char* key : {"executionContract", "executionIdentity", "account", "metrics"}) {
    out[key] = member_or(inner, key, nullptr);
  }
  out["openPositions"] = member_or(inner, "openPositions", Json::array());
  out["pending"] = member_or(inner, "pending", nullptr);
  out["retainedRevisions"] = member_or(view, "retainedRevisions", nullptr);
  out["traceHash"] = member_or(receipt, "traceHash", nullptr);
  out["traceEvents"] = count(member_or(view, "trace", nullptr));
  return out;
}

Json broker_trace(const Json& sid, const Json& view, const Json& value) {
  const std::int64_t offset = page_index(value, "offset");
  const std::int64_t limit = page_index(value, "limit");
  // The total is taken from the full trace before slicing, so a caller can page until offset
  // reaches it. A null trace gives total 0 and no events.
  const Json trace = member_or(view, "trace", Json::array());
  Json out = Json::object();
  out["sessionId"] = sid;
  out["revision"] = member_or(view, "revision", nullptr);
  out["offset"] = offset;
  out["total"] = count(trace);
  out["resultEncoding"] = member_or(view, "resultEncoding", nullptr);
  out["events"] = slice(trace, offset, limit);
  return out;
}

Json order_status(const Json& sid, const Json& view) {
  const Json& result = object_or_empty(view, "result");
  Json out = Json::object();
  for (std::string_view key : ORDER_STATUS_MEMBERS) {
    const auto it = result.find(key);
    // A listed member that the result lacks is omitted here, unlike the view members below, which
    // are sent as null.
    if (it != result.end()) out[std::string(key)] = *it;
  }
  out["sessionId"] = sid;
  for (const char* key : {"revision", "receipt", "retainedRevisions", "resultEncoding"}) {
    out[key] = member_or(view, key, nullptr);
  }
  out["orderCount"] = count(member_or(result, "orders", nullptr));
  out["traceEvents"] = count(member_or(result, "trace", nullptr));
  return out;
}

Json order_page(const Json& sid, const Json& view, const Json& value) {
  const Json& channel = member(value, "channel");
  // The channel must be one of CHANNELS because it becomes the member name looked up in the
  // result; without the test, any member could be read as a page. An accepted channel that the
  // result lacks gives an empty page with total 0.
  if (!channel.is_string() ||
      std::find(CHANNELS.begin(), CHANNELS.end(), channel.get_ref<const std::string&>()) == CHANNELS.end()) {
    throw OxleError(std::string(UNSUPPORTED_CHANNEL));
  }
  const std::int64_t offset = page_index(value, "offset");
  const std::int64_t limit = page_index(value, "limit");
  const Json& result = object_or_empty(view, "result");
  const Json items = member_or(result, channel.get_ref<const std::string&>(), Json::array());
  Json out = Json::object();
  out["sessionId"] = sid;
  out["revision"] = member_or(view, "revision", nullptr);
  out["offset"] = offset;
  out["limit"] = limit;
  out["total"] = count(items);
  out["items"] = slice(items, offset, limit);
  return out;
}

Json create(const std::string& family, OxleReplayStore& store, const Json& sid, const Json& value,
            const fs::path& context_root) {
  const Json& operation_id = member(value, "operationId");
  if (family == "visual") {
    Json request = Json::object();
    request["code"] = member(value, "code");
    request["timeframe_ms"] = member(value, "timeframeMs");
    // Optional members are copied only when present, so the store can tell an omitted setting from
    // one given as null. The pairs also translate names, such as maxBars to max_bars.
    for (const auto& [from, to] : {std::pair{"inputs", "inputs"}, std::pair{"mode", "mode"},
                                   std::pair{"maxBars", "max_bars"}, std::pair{"libraries", "libraries"}}) {
      if (value.contains(from)) request[to] = value.at(from);
    }
    request["optimization"] = member_or(value, "optimization", "reconstruct");
    if (value.contains("streamContextRefs")) {
      request["stream_candles"] = resolve(context_root, value.at("streamContextRefs"));
    }
    return store.create(sid, operation_id, request);
  }
  if (family == "broker") {
    // A copy, because the reference member is replaced by resolved candles and the command itself
    // is const. The refs are copied before the erase, which would otherwise leave them dangling.
    Json strategy = member(value, "strategy");
    if (strategy.is_object() && strategy.contains("streamContextRefs")) {
      const Json refs = strategy.at("streamContextRefs");
      strategy.erase("streamContextRefs");
      strategy["streamCandles"] = resolve(context_root, refs);
    }
    BrokerCreateOptions options;
    options.profile = member(value, "profile");
    options.max_bars = member_or(value, "maxBars", MAX_BROKER_BARS);
    options.seed = member_or(value, "seed", nullptr);
    options.provenance = member_or(value, "provenance", nullptr);
    // The cast holds because open_store chose the object's class from the same family text.
    // Changing the family tests in one of these two functions requires the same change in the
    // other.
    return static_cast<OxleBrokerReplayStore&>(store).create_broker(sid, operation_id, strategy,
                                                                    member(value, "config"),
                                                                    member(value, "timeframeMs"), options);
  }
  return static_cast<OxleOrderEventsStore&>(store).create(sid, operation_id, member(value, "config"),
                                                          member_or(value, "strategy", nullptr));
}

// Each family has its own directory, and so its own database and lease. Any name other than visual
// and broker gets the order store, so the caller must have checked the operation first.
// Constructing a store may initialise its root on disk or throw ReplayRecoveryRequired.
std::unique_ptr<OxleReplayStore> open_store(const std::string& family, const fs::path& state_root) {
  if (family == "visual") return std::make_unique<OxleReplayStore>(state_root / "oxle-replay");
  if (family == "broker") return std::make_unique<OxleBrokerReplayStore>(state_root / "oxle-replay-broker");
  return std::make_unique<OxleOrderEventsStore>(state_root / std::string(ORDER_EVENTS_ROOT));
}

std::string cut(const std::string& message) {
  // The size is in bytes, and UTF-8 text never has more characters than bytes, so a message within
  // the limit by this test needs no cut. If substring throws on a longer one, the cut falls back
  // to bytes so that the error can still be reported.
  if (message.size() <= MAX_REPLY_MESSAGE_CHARACTERS) return message;
  try {
    return text::substring(message, 0, MAX_REPLY_MESSAGE_CHARACTERS);
  } catch (const std::exception&) {
    return message.substr(0, MAX_REPLY_MESSAGE_CHARACTERS);
  }
}

Json failure_envelope(std::string_view kind, const std::string& message) {
  Json error = Json::object();
  error["kind"] = std::string(kind);
  error["message"] = cut(message);
  Json envelope = Json::object();
  envelope["ok"] = false;
  envelope["error"] = std::move(error);
  return envelope;
}

}  // namespace

Json dispatch_replay(const Json& command) {
  // Exactly four members plus the four presence tests means that an extra member is refused too.
  // The command, operation and root checks all run before open_store, so a command that fails them
  // creates nothing on disk.
  if (!command.is_object() || command.size() != 4 || !command.contains("value") || !command.contains("operation") ||
      !command.contains("stateRoot") || !command.contains("contextRoot")) {
    throw OxleError(std::string(INVALID_COMMAND));
  }
  const Json& operation = command.at("operation");
  const Json& value = command.at("value");
  if (!operation.is_string() || !is_replay_operation(operation.get_ref<const std::string&>()) || !value.is_object()) {
    throw OxleError(std::string(UNSUPPORTED_OPERATION));
  }
  const Json& state = command.at("stateRoot");
  const Json& contexts = command.at("contextRoot");
  // A relative root would depend on the working directory of the process running the command, and
  // the same command could then reach different stores.
  if (!state.is_string() || !contexts.is_string() || !fs::path(state.get<std::string>()).is_absolute() ||
      !fs::path(contexts.get<std::string>()).is_absolute()) {
    throw OxleError(std::string(RELATIVE_ROOT));
  }
  const fs::path state_root(state.get<std::string>());
  const fs::path context_root(contexts.get<std::string>());
  const std::string& name = operation.get_ref<const std::string&>();
  // Splits at the first dot: "visual.push" gives family "visual" and action "push".
  const std::size_t point = name.find('.');
  const std::string family = name.substr(0, point);
  const std::string action = name.substr(point + 1);
  std::unique_ptr<OxleReplayStore> store = open_store(family, state_root);
  // When both names are present, identity wins and sessionId is ignored.
  const Json sid = value.contains("identity") ? value.at("identity") : member(value, "sessionId");

  if (action == "create") return create(family, *store, sid, value, context_root);
  if (action == "push") {
    const char* event = family == "visual" ? "candle" : "event";
    return store->push(sid, member(value, "expectedRevision"), member(value, "operationId"), member(value, event),
                       member(value, "sequence"));
  }
  if (action == "contexts") {
    return store->update_contexts(sid, member(value, "expectedRevision"), member(value, "operationId"),
                                  resolve(context_root, member(value, "streamContextRefs")),
                                  member(value, "sequence"));
  }
  if (action == "recover") {
    return store->recover(sid, member(value, "expectedRevision"), member(value, "operationId"),
                          member(value, "checkpointRevision"));
  }
  if (action == "finish") {
    // The cast is valid only for a broker store, so this branch relies on is_replay_operation
    // accepting finish for that family alone.
    return static_cast<OxleBrokerReplayStore&>(*store).finish(sid, member(value, "expectedRevision"),
                                                              member(value, "operationId"), member(value, "sequence"));
  }
  // The remaining actions are reads. The store rebuilds the complete view even for a single page,
  // and the page members are checked only afterwards.
  return _read_reply(family, action, sid, store->get(sid), value);
}

// Works from a view already fetched and touches no store. A pair of family and action not matched
// below, such as an order trace, ends in the unsupported-operation refusal.
Json _read_reply(std::string_view family, std::string_view action, const Json& sid, const Json& view,
                 const Json& value) {
  if (family == "visual" && action == "status") return visual_status(sid, view);
  if (family == "visual" && action == "output") {
    return _bounded(visual_output(sid, view, value), MAX_PAGE_BYTES, OUTPUT_PAGE_TOO_LARGE);
  }
  if (family == "broker" && action == "status") return broker_status(sid, view);
  if (family == "broker" && action == "trace") {
    return _bounded(broker_trace(sid, view, value), MAX_PAGE_BYTES, TRACE_PAGE_TOO_LARGE);
  }
  if (family == "order" && action == "status") {
    return _bounded(order_status(sid, view), MAX_ORDER_STATUS_BYTES, ORDER_STATUS_TOO_LARGE);
  }
  if (family == "order" && action == "page") {
    return _bounded(order_page(sid, view, value), MAX_PAGE_BYTES, ORDER_PAGE_TOO_LARGE);
  }
  throw OxleError(std::string(UNSUPPORTED_OPERATION));
}

// Handles failures that can be told to the caller as a conflict, a recovery need or a source
// fault. Any other exception, such as std::bad_alloc, passes through to the catch in
// replay_worker.
Json _reply_envelope(const std::function<Json()>& dispatch) {
  // The first two are kinds of OxleError, so they are tested first.
  try {
    Json value = dispatch();
    Json envelope = Json::object();
    envelope["ok"] = true;
    envelope["value"] = std::move(value);
    return envelope;
  } catch (const ReplayConflict& e) {
    return failure_envelope("conflict", e.what());
  } catch (const ReplayRecoveryRequired& e) {
    return failure_envelope("recovery", e.what());
  } catch (const InvalidInputError& e) {  // OxleError and every invalid value
    return failure_envelope("source", e.what());
  } catch (const TypeMismatchError& e) {
    return failure_envelope("source", e.what());
  } catch (const Json::type_error& e) {
    // The JSON library raises this when a value has another type than the code asks for, so it is
    // reported like any other invalid input.
    return failure_envelope("source", e.what());
  } catch (const Json::out_of_range& e) {
    return failure_envelope("source", e.what());
  }
}

void replay_worker(worker::ResultChannel& send, const Json& command, std::int64_t output_limit) {
  // Declared outside the try block so that the channel is closed after the handler has sent its
  // error. Closing inside the block would happen before the handler runs.
  struct Closer {
    worker::ResultChannel& send;
    ~Closer() { send.close(); }
  } closer{send};
  try {
    const Json envelope = _reply_envelope([&] { return dispatch_replay(command); });
    // Sending stays within the try, so an exception thrown while sending the envelope is also
    // reported through send_worker_error.
    worker::send_worker_result(send, envelope, output_limit);
  } catch (...) {
    worker::send_worker_error(send, std::current_exception());
  }
}

}  // namespace vexlo::replay
