// The order-script session protocol: construction, client events, closed-bar
// intake with its causal evaluation, the snapshot, checkpoint and restore.
#include "replay/order_script/order_script.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include "common/sha256.h"
#include "common/text.h"
#include "oxle/check/input_checks.h"
#include "oxle/check/reference_validation.h"
#include "oxle/check/runtime_state.h"
#include "oxle/check/semantics.h"
#include "oxle/core/coercions.h"
#include "oxle/core/errors.h"
#include "oxle/eval/contexts/data_context.h"
#include "oxle/eval/core/call_args.h"
#include "oxle/eval/core/series_eval.h"
#include "oxle/eval/program/broker_bar.h"
#include "oxle/eval/program/runtime_derives.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/parse_oxle.h"
#include "oxle/values/reference_heap.h"
#include "replay/order_script/order_script_impl.h"
#include "replay/order_sim/order_validators.h"

namespace vexlo::replay::order_script {

// Written at build time from the sources of this directory: "<name> <sha256>"
// lines in name order.
std::string_view identity_listing() noexcept;

namespace sim = order_sim;
using oxle::Value;
using oxle::ValueList;
using oxle::ValueMap;

namespace {

[[noreturn]] void order_script_refuse(const std::string& message) { throw oxle::OxleError(message); }

// An explicit null counts as absent here, unlike a bare contains() test, so "inputs": null means
// the same as leaving inputs out.
bool order_script_present(const Json& record, std::string_view key) {
  if (!record.is_object()) return false;
  const auto it = record.find(key);
  return it != record.end() && !it->is_null();
}

// A runtime value as the plain JSON the policy reads; a non-finite number is
// no number at all.
Json plain(const Value& v) {
  // Bool is tested ahead of the numeric kinds so that a flag stays a JSON boolean. Kinds not named
  // here go through value_to_json.
  if (v.is_null()) return Json(nullptr);
  if (v.is_bool()) return Json(v.as_bool());
  if (v.is_int()) return Json(v.as_int());
  if (v.is_double()) return std::isfinite(v.as_double()) ? Json(v.as_double()) : Json(nullptr);
  if (v.is_text()) return Json(v.as_text());
  return oxle::value_to_json(v);
}

bool same(const Json& a, const Json& b) { return sim::_json(a) == sim::_json(b); }

// Fixed wording that goes into every snapshot, and through it into the checkpoint's stateHash.
// Editing any entry, or MAX_BARS, therefore changes the hash of an otherwise identical session.
Json execution_contract() {
  return Json{{"evaluation", "closed-bar-rising-edge"},
              {"accountState", "pre-decision-supplied-executions"},
              {"referenceTransactions", "existing-bar-cells-1-once-per-closed-decision-and-warmup-bar"},
              {"positionTarget", "source-tag-matching-FIFO-intersect-explicit-leg-ID"},
              {"sourceSizing", "closed-decision-reference-price"},
              {"globalRisk", "closed-decision-admission-and-each-supplied-entry-execution"},
              {"dailyTradeCount", "first-actual-fill-per-parent-order"},
              {"protection", "explicit-OCA-reduce-orders-after-supplied-entry-execution"},
              {"expiry", "decision-close-plus-N-intervals"},
              {"maxBars", MAX_BARS},
              {"noAutomaticFills", true},
              {"configuration", "explicit session config overrides header defaults"},
              {"warmup", "first-bar-no-decisions; first evaluation on second closed bar"}};
}

// Rebuilds an evaluation context from a finished bulk evaluation, so that single expressions can
// be evaluated against its series, inputs and data contexts. context() then overwrites the
// account-dependent columns in it.
std::unique_ptr<oxle::EvalContext> context_over(const oxle::OxleEvalResult& result) {
  auto series = std::make_shared<oxle::SeriesTable>();
  for (const oxle::SeriesColumn& column : result.series) series->set(column.name, column.values);
  auto inputs = std::make_shared<oxle::InputTable>();
  for (const auto& [name, value] : result.inputs) inputs->set(name, value);
  auto contexts = std::make_shared<oxle::DataContextTable>();
  if (result.data_contexts) {
    for (const auto& [name, envelope] : *result.data_contexts) contexts->set(name, oxle::normalize_context(envelope));
  }
  return std::unique_ptr<oxle::EvalContext>(
      new oxle::EvalContext(oxle::build_eval_context(series, inputs, Value("2"), "causal-1", contexts)));
}

// An unknown name or an index outside the column is ignored without an error, so the column must
// exist at full length before the first write. context() sees to that by setting missing columns
// for the names it will fill.
void set_value(oxle::EvalContext& ctx, const std::string& name, std::int64_t index, const Value& value) {
  const oxle::Column* found = ctx.series->find(name);
  if (found == nullptr || index < 0 || static_cast<std::size_t>(index) >= found->size()) return;
  oxle::Column column = *found;  // a shared handle: writing through it writes the table's column
  column.set(static_cast<std::size_t>(index), value);
}

// A tuple value's elements in order (missing ones empty), any other value to the first name.
template <class Check>
void store_assignment(oxle::EvalContext& ctx, const oxle::OxleAssignment& item, std::int64_t index, const Value& value,
                      Check&& check) {
  // With names a, b, c and a tuple of [1, 2], a gets 1, b gets 2 and c is emptied; elements beyond
  // the names are dropped. Each value passes `check` before it is written, so a throwing check
  // leaves that cell untouched.
  if (item.tuple()) {
    const ValueMap* map = value.is_map() ? &value.as_map() : nullptr;
    const Value* tag = map != nullptr ? map->find("_tuple") : nullptr;
    // A map is unpacked only if its "_tuple" entry is the boolean true; any other map is an
    // ordinary value and goes whole to the first name.
    if (tag != nullptr && tag->is_bool() && tag->as_bool()) {
      const Value* listed = map->find("values");
      const ValueList* values = listed != nullptr && listed->is_list() ? &listed->as_list() : nullptr;
      for (std::size_t i = 0; i < item.names.size(); ++i) {
        const Value element = values != nullptr && i < values->size() ? (*values)[i] : Value();
        check(element);
        set_value(ctx, item.names[i], index, element);
      }
    } else {
      check(value);
      set_value(ctx, item.names.front(), index, value);
      // The remaining names are emptied explicitly so that no value from an earlier write stays in
      // this bar's cells.
      for (std::size_t i = 1; i < item.names.size(); ++i) set_value(ctx, item.names[i], index, Value());
    }
  } else if (const auto name = item.name()) {
    // The check sees the value as evaluated, before a bool series turns it into true or false;
    // otherwise the conversion would hide a non-scalar.
    check(value);
    set_value(ctx, std::string(*name), index, item.bool_series ? Value(oxle::_to_bool(value)) : value);
  }
}

// Used as the `check` of store_assignment on the scalar keep path, where a keep is carried from
// bar to bar by copying its cell. Null passes, so a keep or derive may be empty on a bar.
void scalar_only(const Value& v) {
  if (!(v.is_null() || v.is_text() || v.is_bool() || v.is_numeric())) {
    order_script_refuse(
        "Account-dependent keep profile requires scalar values; reference/collection state is not silently copied.");
  }
}

}  // namespace

// Built once per process from the build-time listing. The constructor stores it in the session,
// checkpoint() writes it out, and restore() refuses a payload whose identity differs.
const Json& implementation_identity() {
  static const Json identity = [] {
    std::vector<std::pair<std::string, std::string>> files;
    std::istringstream lines{std::string(identity_listing())};
    std::string name;
    std::string sha;
    while (lines >> name >> sha) files.emplace_back(name, sha);
    // The simulator the session owns is part of what a checkpoint replays.
    files.emplace_back("../order_sim", std::string(sim::engine_source_sha256()));
    // Sorting makes the entry order independent of where the simulator's hash was appended.
    std::sort(files.begin(), files.end());
    Json out = Json::object();
    for (const auto& [n, s] : files) out[n] = s;
    return out;
  }();
  return identity;
}

// Validates the whole strategy before any event arrives: source, inputs and libraries first, then
// the simulator's config, then one binding per trade rule. Last it splits the program into a part
// that can be evaluated in bulk over all bars and a part that needs the account state of each bar.
// Any refusal throws, so no half-built session exists.
OxleOrderScript::OxleOrderScript(const Json& config, const Json& strategy) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  sim::_keys(strategy, {"code", "timeframeMs", "ruleBindings"}, {"inputs", "libraries", "streamCandles"});
  sim::_json(strategy);
  // The strategy is kept as it was given, because checkpoint() writes it back and restore() passes
  // it to this constructor again.
  s.spec = strategy;
  if (!strategy["code"].is_string()) order_script_refuse("Order-script code must be Oxle source text.");
  const std::string& code = strategy["code"].get_ref<const std::string&>();
  const Value libraries =
      order_script_present(strategy, "libraries") ? oxle::value_from_json(strategy["libraries"]) : Value();
  oxle::ParseOxleOptions options;
  // The options hold a pointer to the local `libraries`, which therefore has to stay in scope
  // until parse_oxle returns.
  if (!libraries.is_null()) options.libraries = &libraries;
  s.program = oxle::parse_oxle(code, options);
  oxle::validate_program(s.program, code);
  // Missing inputs become an empty map, whereas missing stream candles below stay null.
  s.inputs_value =
      order_script_present(strategy, "inputs") ? oxle::value_from_json(strategy["inputs"]) : Value(ValueMap());
  oxle::validate_inputs(s.program, s.inputs_value);
  s.stream_candles =
      order_script_present(strategy, "streamCandles") ? oxle::value_from_json(strategy["streamCandles"]) : Value();
  if (s.program.version != "2" || s.program.kind != "strategy") {
    order_script_refuse("Order-script profile requires an explicit V2 strategy.");
  }
  if (!s.program.render.empty() || !s.program.panels.empty()) {
    order_script_refuse(
        "Order-script profile does not render draw/panel output; use the qualified visual backtest path.");
  }
  const Value* refs = s.program.settings.find("references");
  s.reference_profile = refs != nullptr && refs->is_text() && !refs->as_text().empty();
  // Decides how context() works. If true, keeps, derives, signals and alerts are all recomputed
  // bar by bar against the recorded account states; if false, only the runtime-dependent derives
  // are. A reference profile forces the first way even for a program without keeps.
  s.scalar_account_keeps =
      (oxle::program_uses_runtime_state(s.program) && !s.program.keeps.empty()) || s.reference_profile;
  if (s.reference_profile) oxle::validate_broker_reference_phases(s.program);
  s.timeframe = sim::_integer(strategy["timeframeMs"], "timeframeMs", 1);
  s.engine = std::make_unique<sim::OxleOrderEvents>(config);

  const Json& bindings = strategy["ruleBindings"];
  const std::size_t n = s.program.execute.size();
  // The keys must be exactly "0" to "n-1". Equal size together with each index being found leaves
  // no room for extras: for two rules, {"0", "2"} has the right size but fails at "1". A program
  // without trade rules is refused too.
  bool exact = bindings.is_object() && n >= 1 && bindings.size() == n;
  for (std::size_t i = 0; exact && i < n; ++i) exact = bindings.contains(std::to_string(i));
  if (!exact) order_script_refuse("Exactly one explicit rule binding is required for each compiled trade rule.");
  std::set<std::string> ids;
  Json normalized = Json::object();
  for (std::size_t i = 0; i < n; ++i) {
    const oxle::OxleOrderRule& rule = s.program.execute[i];
    const Json& b = bindings[std::to_string(i)];
    sim::_keys(b, {"id"}, {"ocaMode", "ocaGroup", "quantity", "targetLegId", "replacePending", "stopLimitPrice"});
    const std::string id = sim::_text(b["id"], "binding ID");
    // The limit applies to the decoded text, not to its bytes. insert() both records the ID and
    // reports a duplicate, and the short circuit skips it for an ID that is too long.
    if (text::decode(id).size() > MAX_BINDING_ID_CHARS || !ids.insert(id).second) {
      order_script_refuse("Rule binding IDs must be unique and at most 100 characters.");
    }
    // Called for its checks alone, since the returned value is not used; the second argument tells
    // entries from other actions.
    if (order_script_present(b, "quantity")) s.engine->_quantity(b["quantity"], rule.action == "enter");
    // An entry needs at least one source of size: a size or risk expression in the script, or a
    // quantity in the binding. Without one there would be nothing to compute an order quantity
    // from.
    if (rule.action == "enter" && !rule.size_expr && !rule.risk_expr && !order_script_present(b, "quantity")) {
      order_script_refuse("Entry requires explicit quantity or source size/risk.");
    }
    if (b.contains("replacePending") && !b["replacePending"].is_boolean())
      order_script_refuse("replacePending must be Boolean.");
    if (b.contains("targetLegId")) {
      if (rule.action == "enter") order_script_refuse("Only exits/protection may bind a target leg.");
      sim::_text(b["targetLegId"], "targetLegId");
    }
    if (b.contains("stopLimitPrice")) {
      if (rule.order_type != "stop") order_script_refuse("stopLimitPrice only extends an explicit source stop order.");
      sim::_number(b["stopLimitPrice"], "stopLimitPrice", true);
    }
    const Json mode = b.contains("ocaMode") ? b["ocaMode"] : Json("none");
    // A group must be given exactly when the mode is not "none". Mode "cancel" without a group
    // fails, as does a group without a mode, because a missing mode counts as "none". An explicit
    // null mode matches none of the three names and is refused.
    if ((mode != Json("none") && mode != Json("cancel") && mode != Json("reduce")) ||
        ((mode == Json("none")) != !b.contains("ocaGroup"))) {
      order_script_refuse("OCA mode/group must be explicit and consistent.");
    }
    if (b.contains("ocaGroup")) sim::_text(b["ocaGroup"], "ocaGroup");
    // The binding is stored as it was given: the default OCA mode used for the check above is not
    // written into it.
    normalized[std::to_string(i)] = b;
  }
  s.bindings = normalized;
  s.runtime_names = oxle::runtime_dependent_derive_names(s.program);
  s.runtime_derives = oxle::ordered_runtime_derives(s.program);
  // The copy that evaluate_oxle runs over all bars at once. Whatever depends on the account has to
  // leave it, because its value at a bar needs that bar's recorded state, which context() supplies
  // later.
  s.plain_program = s.program;
  if (s.scalar_account_keeps) {
    for (auto* list : {&s.plain_program.keeps, &s.plain_program.derive}) list->clear();
    s.plain_program.keep_names.clear();
    s.plain_program.signals.clear();
    s.plain_program.alerts.clear();
    s.plain_program.guards.clear();
    s.plain_program.rules.clear();
  } else {
    auto& derive = s.plain_program.derive;
    // An assignment goes as a whole if any of its names is runtime dependent, since a tuple has
    // one expression and cannot be computed in part.
    derive.erase(std::remove_if(derive.begin(), derive.end(),
                                [&](const oxle::OxleAssignment& a) {
                                  return std::any_of(a.names.begin(), a.names.end(),
                                                     [&](const std::string& x) { return s.runtime_names.count(x); });
                                }),
                 derive.end());
    auto& signals = s.plain_program.signals;
    signals.erase(std::remove_if(signals.begin(), signals.end(),
                                 [&](const oxle::OxleNamedExpr& e) { return s.runtime_names.count(e.first) > 0; }),
                  signals.end());
  }
  // Trade rules are not run by the bulk evaluation; bar() evaluates their conditions from the full
  // program, one bar at a time.
  s.plain_program.execute.clear();
  // Starting from false means that a condition already true on the first evaluated bar counts as a
  // rising edge and triggers.
  s.book.previous.assign(n, false);
  s.source_sha = sha256_hex(code);
  s.identity = implementation_identity();
}

// Defaulted in this file because unique_ptr needs the complete Impl type to destroy it; the move
// operations follow for the same reason.
OxleOrderScript::~OxleOrderScript() = default;
OxleOrderScript::OxleOrderScript(OxleOrderScript&&) noexcept = default;
OxleOrderScript& OxleOrderScript::operator=(OxleOrderScript&&) noexcept = default;

std::int64_t OxleOrderScript::sequence() const noexcept { return impl_->sequence; }
const sim::OxleOrderEvents& OxleOrderScript::engine() const noexcept { return *impl_->engine; }
const std::vector<Json>& OxleOrderScript::signal_trace() const noexcept { return impl_->signal_trace; }
const std::vector<Json>& OxleOrderScript::history() const noexcept { return impl_->history; }

// The account metrics recorded when the bar closed, before its rules ran; null for a bar not yet
// received.
Json OxleOrderScript::recorded_state(std::size_t bar) const {
  return bar < impl_->states.size() ? oxle::value_to_json(impl_->states[bar]) : Json(nullptr);
}

// Accepts exactly one event per sequence number, starting at 0, and either applies it completely
// or leaves the session as it was. The returned receipt is also stored, so that a repeated call
// can be answered from memory.
Json OxleOrderScript::push(const Json& event_in, const Json& sequence_in, const ReplayControl& control) {
  Impl& s = *impl_;
  const std::int64_t seq = sim::_integer(sequence_in, "sequence");
  sim::_json(event_in);
  const Json event = event_in;
  // A retry with the same number and an equal event gets the stored receipt and changes nothing; a
  // different event under a used number is refused. This comes before the finished check, so the
  // last receipts can still be fetched after the session ends. A negative number would become a
  // huge index and fail the size test.
  if (seq <= s.sequence) {
    const std::size_t at = static_cast<std::size_t>(seq);
    if (at < s.history.size() && same(s.history[at], event)) return s.receipts[at];
    order_script_refuse("Conflicting order-script retry.");
  }
  if (seq != s.sequence + 1 || s.engine->finished())
    order_script_refuse("Order-script sequence gap or finished session.");
  if (static_cast<std::int64_t>(s.history.size()) >= s.engine->max_events()) {
    order_script_refuse("Order-script event bound exceeded.");
  }
  if (!event.is_object()) order_script_refuse("Order-script event must be an object.");
  const std::int64_t time = sim::_integer(event.contains("time") ? event["time"] : Json(nullptr), "time");
  // Equal times are allowed, so several executions may share one instant, or follow a bar at its
  // close; only a step backwards is refused.
  if (!s.history.empty() && time < s.history.back()["time"].get<std::int64_t>())
    order_script_refuse("Stale order-script event time.");

  // What a refused event must leave: the order book is copied, the append-only
  // parts are cut back, and the simulator is replayed to where it stood.
  const OrderBook book = s.book;
  // For the parts that grow only at the end, the length is enough to undo an event, which avoids
  // copying them.
  const std::size_t bars = s.bars.size();
  const std::size_t states = s.states.size();
  const std::size_t signals = s.signal_trace.size();
  const std::size_t alerts = s.alert_trace.size();
  const std::int64_t engine_sequence = s.engine->sequence();
  const std::size_t retained = s.retained_bytes;
  // The pointer refers to the caller's argument and is valid only during this call, so both the
  // normal and the failing exit reset it.
  s.control = &control;
  try {
    const Json kind = event.contains("kind") ? event["kind"] : Json(nullptr);
    // The kinds a client may send besides bars. A submit is missing on purpose of the protocol:
    // orders come from submit_rule, and the clock event is made by bar().
    static const char* const SUPPLIED[] = {"observation", "execution", "rejection", "funding",
                                           "finish",      "cancel",    "replace"};
    if (kind == Json("bar")) {
      s.bar(event);
    } else if (kind.is_string() &&
               std::any_of(std::begin(SUPPLIED), std::end(SUPPLIED), [&](const char* k) { return kind == Json(k); })) {
      s.command(event);
    } else {
      order_script_refuse("Order-script orders originate only from compiled Oxle rules; unsupported event kind.");
    }
    // Sequence and history are advanced before the receipt is built because the snapshot reports
    // the sequence. Until the receipt is stored at the end, any throw still undoes both.
    s.sequence = seq;
    s.history.push_back(event);
    Json receipt{{"profile", SCRIPT_PROFILE}, {"sequence", seq}, {"result", s.snapshot()}};
    // The retained size is the total length of the receipts' JSON texts. It is counted before the
    // receipt is stored, so going over the bound refuses the event itself rather than the next
    // one.
    s.retained_bytes += sim::_json(receipt).size();
    if (s.retained_bytes > MAX_RECEIPT_BYTES) order_script_refuse("Order-script retained receipts exceed 16 MiB.");
    // The hook may throw to stop the run. It is called inside the try block, so the event is then
    // rolled back like any refused one.
    if (control) control("Order script", seq + 1, s.engine->max_events());
    s.receipts.push_back(receipt);
    s.control = nullptr;
    return receipt;
  } catch (...) {
    s.control = nullptr;
    s.book = book;
    s.bars.resize(bars);
    s.states.resize(states);
    s.signal_trace.resize(signals);
    s.alert_trace.resize(alerts);
    // Events are numbered from 0, so before event `seq` both lists held exactly `seq` entries: a
    // failure at event 5 cuts them back to entries 0 to 4. If nothing had been appended yet, the
    // resize changes nothing.
    s.history.resize(static_cast<std::size_t>(seq));
    s.receipts.resize(static_cast<std::size_t>(seq));
    s.sequence = seq - 1;
    s.retained_bytes = retained;
    // The simulator is rebuilt only if it accepted something during this event. With a saved
    // sequence of 4, a fresh one with the same config receives events 0 to 4 again. `events`
    // refers into the old simulator, so the replacement must wait until the loop is done.
    if (s.engine->sequence() != engine_sequence) {
      auto again = std::make_unique<sim::OxleOrderEvents>(s.engine->config());
      const std::vector<Json>& events = s.engine->history();
      for (std::int64_t i = 0; i <= engine_sequence; ++i) again->push(events[static_cast<std::size_t>(i)], Json(i));
      s.engine = std::move(again);
    }
    throw;
  }
}

// Takes in one closed candle and makes the decisions of its close in a fixed order: record the
// account, advance the clock, check global risk, cancel, then trigger rules, then record alerts.
// push() undoes everything if a step throws.
void OxleOrderScript::Impl::bar(const Json& event) {
  sim::_keys(event, {"kind", "time", "candle"});
  const Json& candle = event["candle"];
  sim::_keys(candle, {"open", "high", "low", "close", "volume", "time"}, {"final"});
  const std::int64_t open_time = sim::_integer(candle["time"], "candle.time");
  // A missing "final" is accepted as closed; if the field is present it must be true.
  if (candle.contains("final") && candle["final"] != Json(true)) {
    order_script_refuse("Order-script decisions require final closed candles.");
  }
  const std::int64_t time = event["time"].get<std::int64_t>();
  // With a timeframe of 60000 and an open time of 120000, the event time must be 180000, and by
  // the next check the following candle must open at 180000.
  if (time != open_time + timeframe) order_script_refuse("Decision time must equal explicit candle close time.");
  if (!bars.empty() && open_time != bars.back()["time"].get<std::int64_t>() + timeframe) {
    order_script_refuse("Order-script-1 requires contiguous explicit closed bars; do not invent gap candles.");
  }
  if (bars.size() >= MAX_BARS) order_script_refuse("Order-script replay exceeds the explicit 1024-bar bound.");
  double ohlcv[5];
  const char* const keys[] = {"open", "high", "low", "close", "volume"};
  for (int k = 0; k < 5; ++k) {
    const Json& v = candle[keys[k]];
    if (!v.is_number() || !std::isfinite(v.get<double>())) order_script_refuse("Candle fields must be finite numbers.");
    ohlcv[k] = v.get<double>();
  }
  const auto [o, h, l, c, volume] = std::tuple(ohlcv[0], ohlcv[1], ohlcv[2], ohlcv[3], ohlcv[4]);
  // The high must reach open, close and low, and the low may not exceed open or close. Zero volume
  // and a candle with four equal prices are valid.
  if (volume < 0 || h < std::max({o, c, l}) || l > std::min(o, c)) order_script_refuse("Invalid candle OHLCV.");
  bars.push_back(candle);
  const std::int64_t index = static_cast<std::int64_t>(bars.size()) - 1;
  // The metrics are taken before any order of this bar, so rules see the account as it stood at
  // the close. They must also be stored before context() runs, which reads one state per bar.
  states.push_back(metrics(index));
  // The first bar is recorded without evaluating a rule or sending a clock event, so `previous` is
  // still all false at the second bar.
  if (index == 0) return;

  // Built once for the bar and shared by all rules, so an order submitted by an earlier rule does
  // not alter the recorded state that a later condition reads.
  std::unique_ptr<oxle::EvalContext> ctx = context();
  raw(Json{{"kind", "clock"}, {"time", time}, {"id", "source-bar:" + std::to_string(open_time)}});
  risk_at(index, *ctx, time);
  for (std::size_t r = 0; r < program.execute.size(); ++r) {
    const oxle::OxleOrderRule& rule = program.execute[r];
    // Cancels run in a pass of their own, ahead of every trigger, so a rule's older orders are
    // withdrawn before any rule submits at this close.
    if (!rule.cancel_when_expr || !oxle::_to_bool(oxle::eval_expr_at(rule.cancel_when_expr, index, *ctx))) continue;
    const auto made = book.rule_orders.find(r);
    if (made == book.rule_orders.end()) continue;
    // The loop walks over a copy of the IDs, so it does not depend on the book's list staying
    // unchanged while command() runs.
    for (const std::string& id : std::vector<std::string>(made->second)) {
      const sim::Order* o = engine->order(id);
      // Orders that the simulator no longer knows or that have ended are skipped; for the others
      // the current revision is sent along as the expected one.
      if (o == nullptr || !sim::is_active(o->status)) continue;
      command(Json{{"kind", "cancel"}, {"time", time}, {"id", id}, {"expectedRevision", o->revision}});
    }
  }
  for (std::size_t r = 0; r < program.execute.size(); ++r) {
    const oxle::OxleOrderRule& rule = program.execute[r];
    const bool condition = oxle::_to_bool(oxle::eval_expr_at(rule.condition, index, *ctx));
    // A rule fires on the change from false to true. Conditions false, true, true, false, true on
    // five successive evaluated bars fire on the second and the fifth.
    const bool triggered = condition && !book.previous[r];
    // Updated before the submit and whatever its outcome, so a rule whose order the policy rejects
    // does not try again until its condition has been false once.
    book.previous[r] = condition;
    signal_trace.push_back(
        Json{{"bar", index}, {"time", time}, {"ruleId", r}, {"condition", condition}, {"triggered", triggered}});
    // Prices, sizes and tags are evaluated only for a triggered rule, so an invalid order value on
    // a quiet bar refuses nothing.
    if (triggered) submit_rule(r, index, *ctx, time, values(r, index, *ctx));
  }
  for (const oxle::OxleAlertDef& alert : program.alerts) {
    alert_trace.push_back(Json{{"bar", index},
                               {"time", time},
                               {"name", alert.name},
                               {"value", oxle::_to_bool(oxle::eval_expr_at(alert.expr, index, *ctx))}});
  }
}

// Evaluates the script over all bars received so far and returns a context standing at the last
// one. The plain program runs in bulk first; the account-dependent columns are then filled from
// bar 0 onwards, each with the state recorded at its own bar. Nothing is carried over from the
// previous call, so the result follows from bars, states and inputs.
std::unique_ptr<oxle::EvalContext> OxleOrderScript::Impl::context() {
  ValueList rows;
  rows.reserve(bars.size());
  for (const Json& b : bars) rows.push_back(oxle::value_from_json(b));
  oxle::OxleEvalOptions options;
  options.inputs_override = inputs_value;
  options.stream_candles = stream_candles;
  if (control && *control) options.control = *control;
  const oxle::OxleEvalResult result = oxle::evaluate_oxle(plain_program, rows, options);
  std::unique_ptr<oxle::EvalContext> holder = context_over(result);
  oxle::EvalContext& ctx = *holder;
  // The functions come from the full program, as the expressions evaluated from here on do.
  ctx.functions = std::make_shared<const oxle::OxleFunctionMap>(program.functions);
  ctx.timeframe_ms = timeframe;
  for (std::size_t j = 0; j < states.size(); ++j) ctx.runtime_history[static_cast<std::int64_t>(j)] = states[j];
  if (control && *control) {
    // The hook is copied into the lambda, because the context may not rely on the `control`
    // pointer, which push() clears. Called with three empty values it reports no progress and only
    // gives the caller a chance to stop.
    const ReplayControl hook = *control;
    ctx.budget->set_check([hook] { hook(std::nullopt, std::nullopt, std::nullopt); });
  }
  const std::size_t n = bars.size();
  std::vector<std::string> rewritten(runtime_names.begin(), runtime_names.end());
  if (scalar_account_keeps) {
    for (const auto* group : {&program.keeps, &program.derive}) {
      for (const oxle::OxleAssignment& a : *group) rewritten.insert(rewritten.end(), a.names.begin(), a.names.end());
    }
    for (const auto& signal : program.signals) rewritten.push_back(signal.first);
    for (const auto& alert : program.alerts) rewritten.push_back(alert.name);
  }
  for (const std::string& name : rewritten) {
    // These columns change while the loop below runs, so they may not stay listed as stable. Each
    // is replaced by an empty one of full length, which set_value needs and which keeps later bars
    // from showing values too early.
    ctx.stable_series_names->erase(name);
    ctx.series->set(name, oxle::Column::missing(n));
  }
  if (scalar_account_keeps && reference_profile) {
    ctx.reference_profile = true;
    // A fresh heap for each build, since the reference values are produced again from bar 0.
    ctx.reference_heap = std::make_shared<oxle::ReferenceHeap>(source_sha, ctx.budget.get());
  }
  // Bars must be filled in ascending order, because a bar may read cells that earlier bars have
  // written.
  for (std::size_t j = 0; j < n; ++j) {
    const std::int64_t at = static_cast<std::int64_t>(j);
    ctx.runtime_index = at;
    ctx.runtime_state = states[j];
    // Results cached for the previous bar were computed with another runtime state and with fewer
    // cells filled, so they must be dropped before this bar is evaluated.
    oxle::clear_run_cache(ctx);
    if (!scalar_account_keeps) {
      for (const oxle::OxleAssignment& item : runtime_derives) {
        // Runtime derives are stored in the order fixed at construction, with a check that accepts
        // any value; only the keep path is limited to scalars.
        store_assignment(ctx, item, at, oxle::eval_expr_at(item.expr, at, ctx), [](const Value&) {});
      }
    } else if (reference_profile) {
      oxle::evaluate_broker_bar(program, ctx, at, true);
    } else {
      for (const oxle::OxleAssignment& keep : program.keeps) {
        // The keep's expression gives its starting value on bar 0; each later bar begins with the
        // cell of the bar before. The column lookup cannot fail, as every keep name was set above.
        if (j == 0) {
          store_assignment(ctx, keep, at, oxle::eval_expr_at(keep.expr, at, ctx), scalar_only);
        } else {
          for (const std::string& name : keep.names) set_value(ctx, name, at, ctx.find_column(name)->at(j - 1));
        }
      }
      for (const oxle::OxleAssignment& derive : program.derive) {
        store_assignment(ctx, derive, at, oxle::eval_expr_at(derive.expr, at, ctx), scalar_only);
      }
      // Signals follow the derives and precede the alerts, so each group finds the current bar's
      // cells of the groups before it already written.
      for (const auto& signal : program.signals) {
        set_value(ctx, signal.first, at, Value(oxle::_to_bool(oxle::eval_expr_at(signal.second, at, ctx))));
      }
      for (const auto& alert : program.alerts) {
        set_value(ctx, alert.name, at, Value(oxle::_to_bool(oxle::eval_expr_at(alert.expr, at, ctx))));
      }
    }
  }
  // After the loop the runtime index and state are those of the newest bar, which is what bar()
  // relies on when it evaluates conditions and order values.
  return holder;
}

// Turns a triggered rule into the plain JSON record that submit_rule receives, with the policy's
// field names as keys. Expressions the rule does not have appear as null rather than being left
// out.
Json OxleOrderScript::Impl::values(std::size_t r, std::int64_t index, oxle::EvalContext& ctx) const {
  const oxle::OxleOrderRule& rule = program.execute[r];
  const auto eval = [&](const oxle::ExprPtr& e) { return oxle::eval_expr_at(e, index, ctx); };
  oxle::validate_order_values(rule, eval, index);
  // Null stands both for a missing expression and for a result that is not finite, because plain()
  // drops NaN and the infinities.
  const auto at = [&](const oxle::ExprPtr& e) { return e ? plain(eval(e)) : Json(nullptr); };
  const auto text = [&](const oxle::ExprPtr& e) -> Json {
    if (!e) return Json(nullptr);
    const std::optional<std::string> t = oxle::_arg_stringish(e, index, ctx, std::nullopt);
    return t ? Json(*t) : Json(nullptr);
  };
  const auto optional_text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  Json v = Json::object();
  v["action"] = rule.action;
  v["side"] = rule.side;
  v["size_type"] = optional_text(rule.size_type);
  v["risk_type"] = optional_text(rule.risk_type);
  v["max_notional_type"] = optional_text(rule.max_notional_type);
  v["size_value"] = at(rule.size_expr);
  v["risk_value"] = at(rule.risk_expr);
  v["max_notional_value"] = at(rule.max_notional_expr);
  v["min_rr_value"] = at(rule.min_rr_expr);
  v["min_stop_pct_value"] = at(rule.min_stop_pct_expr);
  v["max_stop_pct_value"] = at(rule.max_stop_pct_expr);
  v["stoploss"] = at(rule.stoploss_expr);
  v["takeprofit"] = at(rule.takeprofit_expr);
  v["tag_value"] = text(rule.tag_expr);
  v["target_value"] = text(rule.target_expr);
  // The bar's close stands in only if the rule has no price expression; a price expression that
  // yields nothing gives null, not the close.
  v["referencePrice"] = rule.price_expr ? at(rule.price_expr) : bars[static_cast<std::size_t>(index)]["close"];
  return v;
}

// Starts from the simulator's snapshot and adds the script's own state; a key set here replaces
// the simulator's entry of the same name. Its digest is the checkpoint's stateHash, so every value
// in it must come out the same when the events are replayed.
Json OxleOrderScript::Impl::snapshot() const {
  Json snap = engine->snapshot();
  snap["profile"] = SCRIPT_PROFILE;
  snap["sequence"] = sequence;
  // The two counters differ because one bar event can lead to a clock event, several cancels and
  // submits in the simulator, and the first bar to none.
  snap["engineSequence"] = engine->sequence();
  snap["script"] = Json{{"sourceSha256", source_sha},
                        {"name", program.name},
                        {"version", "2"},
                        {"bars", bars.size()},
                        {"headerSettings", oxle::value_to_json(Value(program.settings))}};
  Json normalized = Json::array();
  for (std::size_t r = 0; r < program.execute.size(); ++r) {
    const oxle::OxleOrderRule& rule = program.execute[r];
    Json entry{{"ruleId", r},
               {"action", rule.action},
               {"side", rule.side},
               {"sourceOrderType", rule.order_type ? Json(*rule.order_type) : Json(nullptr)}};
    const Json b = binding(r);
    for (auto it = b.begin(); it != b.end(); ++it) entry[it.key()] = it.value();
    normalized.push_back(std::move(entry));
  }
  snap["normalizedBindings"] = std::move(normalized);
  snap["riskState"] = Json{{"dayKey", book.risk_day}, {"entryHalted", book.entry_halted}};
  snap["riskTimezone"] = book.risk_timezone ? Json(*book.risk_timezone) : Json(nullptr);
  snap["managedProtection"] = managed_protection();
  snap["sourceOrders"] = book.order_meta;
  snap["policyDecisions"] = Json(book.policy_trace);
  snap["alerts"] = Json(alert_trace);
  snap["executionContract"] = execution_contract();
  return snap;
}

Json OxleOrderScript::snapshot() const { return impl_->snapshot(); }

// Stores what is needed to repeat the session, not its working state: config, strategy and events,
// plus two digests to compare after the replay. The signal trace has its own digest because the
// snapshot does not contain it.
Json OxleOrderScript::checkpoint() const {
  const Impl& s = *impl_;
  Json payload{{"schema", 1},
               {"profile", SCRIPT_PROFILE},
               {"identity", s.identity},
               {"config", s.engine->config()},
               {"strategy", s.spec},
               {"events", Json(s.history)},
               {"stateHash", sim::_digest(s.snapshot())},
               {"signalHash", sim::_digest(Json(s.signal_trace))}};
  // The digest must be taken before the payload is moved into the result in the next statement.
  const std::string sha = sim::_digest(payload);
  return Json{{"payload", std::move(payload)}, {"sha256", sha}};
}

// Builds a new session from the stored config and strategy and pushes every event again, so
// receipts, traces and simulator state come from the same code path as in the first run. Shape,
// digest, identity and event count are checked before the replay starts.
OxleOrderScript OxleOrderScript::restore(const Json& checkpoint, const ReplayControl& control) {
  sim::_keys(checkpoint, {"payload", "sha256"});
  const Json& payload = checkpoint["payload"];
  sim::_keys(payload, {"schema", "profile", "identity", "config", "strategy", "events", "stateHash", "signalHash"});
  if (!sim::is_integer_equal(payload["schema"], 1) || payload["profile"] != Json(SCRIPT_PROFILE) ||
      Json(sim::_digest(payload)) != checkpoint["sha256"]) {
    order_script_refuse("Order-script checkpoint mismatch.");
  }
  OxleOrderScript session(payload["config"], payload["strategy"]);
  // Compared before any event is replayed, so a change in the implementation is reported as such
  // and not as a divergence of results.
  if (!same(session.impl_->identity, payload["identity"])) {
    order_script_refuse("Order-script implementation identity changed; explicit migration is required.");
  }
  const Json& events = payload["events"];
  if (!events.is_array() || static_cast<std::int64_t>(events.size()) > session.impl_->engine->max_events()) {
    order_script_refuse("Order-script checkpoint events exceed bounds.");
  }
  // Events are numbered from 0 as in the first run and meet the same checks in push(); a refused
  // event or a throwing control hook ends the restore.
  for (std::size_t i = 0; i < events.size(); ++i) session.push(events[i], Json(i), control);
  // Both digests must match: the first covers the snapshot, the second the condition of each rule
  // on each evaluated bar, which could differ without any order being affected.
  if (Json(sim::_digest(session.snapshot())) != payload["stateHash"] ||
      Json(sim::_digest(Json(session.impl_->signal_trace))) != payload["signalHash"]) {
    order_script_refuse("Order-script replay divergence.");
  }
  return session;
}

}  // namespace vexlo::replay::order_script
