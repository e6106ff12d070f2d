/*
 * Evaluates a study again after candles were added, without recomputing the rows already closed.
 * The server side keeps a checkpoint and the last render plan for each owner and request, sends
 * the checkpoint to the append worker and copies the reused prefix back from its own plan. The
 * worker side accepts a checkpoint that matches the calculation and a prefix of the rows, then
 * advances its indicator states over the later rows; otherwise it evaluates in full and seeds a
 * new checkpoint if the study qualifies. Both sides meet in one envelope, whose fromIndex is the
 * reused row count, or 0 after a full evaluation.
 */
#include "worker/studies/study_append.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>

#include "common/canonical.h"
#include "common/sha256.h"
#include "oxle/append/append_support.h"
#include "oxle/append/indicator_append.h"
#include "oxle/check/input_checks.h"
#include "oxle/check/semantics.h"
#include "oxle/core/budget.h"
#include "oxle/core/errors.h"
#include "oxle/engine_identity.h"
#include "oxle/evaluate_oxle.h"
#include "worker/studies/render_plan.h"

namespace vexlo::worker {
namespace {

using oxle::IndicatorKind;
using oxle::IndicatorState;
using oxle::OxleError;
using oxle::Value;
using oxle::ValueList;
using oxle::ValueMap;

// A received checkpoint with another version is ignored and the study is evaluated in full, so
// raise this when the meaning of the saved members changes.
constexpr std::int64_t CHECKPOINT_VERSION = 1;
// Applies to the rows of a study, to the count of a received checkpoint and to the closed rows a
// new one covers.
constexpr std::size_t MIN_ROWS = 2;
constexpr std::int64_t CALCULATION_JOIN_BYTES = 15;  // ,"calculation":
constexpr std::string_view RECONSTRUCTION = "reconstruction";
constexpr std::string_view INVALID_CHECKPOINT = "Invalid private indicator checkpoint.";
constexpr const char* SIMPLE_DRAW_TYPES[] = {"line", "area", "band", "hline", "shape", "label"};
// Per-entry overhead of the retained-size estimate: a JSON node and, for
// members, its map slot.
constexpr std::int64_t NODE_BYTES = static_cast<std::int64_t>(sizeof(Json));
constexpr std::int64_t MEMBER_BYTES = 64;

// A steady clock keeps entry ages right when the system time is changed. A clock passed in instead
// must count in the unit of STUDY_APPEND_TTL.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- sizes ----

class CountingSink final : public TextSink {
 public:
  void write(std::string_view bytes) override { count += static_cast<std::int64_t>(bytes.size()); }
  std::int64_t count = 0;
};

// Compact JSON in UTF-8 bytes (NaN refused).
std::int64_t compact_size(const Json& value) {
  // The sink counts bytes as they are written, so a large plan is measured without building its
  // text.
  CountingSink sink;
  write_json(value, sink);
  return sink.count;
}

// Counts string capacity rather than length, because the capacity is what stays allocated. The sum
// is an estimate for the cache budget and is unrelated to the JSON text size from compact_size.
std::int64_t retained_bytes(const Json& value) {
  std::int64_t bytes = NODE_BYTES;
  if (value.is_string()) {
    bytes += static_cast<std::int64_t>(value.get_ref<const std::string&>().capacity());
  } else if (value.is_array()) {
    for (const Json& item : value) bytes += retained_bytes(item);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bytes += MEMBER_BYTES + static_cast<std::int64_t>(it.key().capacity()) + retained_bytes(it.value());
    }
  }
  return bytes;
}

// Adds up the lengths of the arrays directly inside each plan entry. Arrays nested deeper are not
// counted: an entry with two lists of 300 values gives 600 cells, whatever those values hold.
std::int64_t plan_cells(const Json& plan) {
  std::int64_t cells = 0;
  for (const Json& entry : plan) {
    if (!entry.is_object()) continue;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (it.value().is_array()) cells += static_cast<std::int64_t>(it.value().size());
    }
  }
  return cells;
}

// A member that is missing, null, of another type or {} counts as absent, so a request with empty
// stream members can still use checkpoints.
bool non_empty_object(const Json& body, const char* key) {
  return body.contains(key) && body[key].is_object() && !body[key].empty();
}

// ---- splice ----

void splice(Json& result, const Json& old_plan, std::int64_t from) {
  // The first two passes only check and the last one writes, so a refused splice leaves the result
  // as the worker sent it. This pass compares entries by position and their non-array members in
  // both directions: a colour or title that was added, removed or changed means the old values
  // belong to a different drawing.
  Json& plan = result["renderPlan"];
  if (!old_plan.is_array() || old_plan.size() != plan.size()) throw OxleError("Study append draw identity changed.");
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const Json& old_entry = old_plan[k];
    const Json& new_entry = plan[k];
    if (!old_entry.is_object() || !new_entry.is_object()) throw OxleError("Study append draw identity changed.");
    for (const Json* pair : {&old_entry, &new_entry}) {
      const Json& other = pair == &old_entry ? new_entry : old_entry;
      for (auto it = pair->begin(); it != pair->end(); ++it) {
        if (it.value().is_array()) continue;
        if (!other.contains(it.key()) || other[it.key()] != it.value()) {
          throw OxleError("Study append draw identity changed.");
        }
      }
    }
  }
  // Without an integer candleCount the count becomes -1, which no list length equals, so any array
  // member is then refused.
  const Json& count_json = result.contains("candleCount") ? result["candleCount"] : Json();
  const std::int64_t count = count_json.is_number_integer() ? count_json.get<std::int64_t>() : -1;
  const auto prefix = static_cast<std::size_t>(from);
  for (std::size_t k = 0; k < plan.size(); ++k) {
    for (auto it = plan[k].begin(); it != plan[k].end(); ++it) {
      if (!it.value().is_array()) continue;
      // New lists must have one value per candle, while old ones only need to cover the prefix. If
      // 100 rows with a forming last row were stored, the checkpoint count is 99 and the old lists
      // hold 100 values; the next splice copies indices 0 to 98 and leaves index 99 to the worker,
      // because that row may have changed since.
      const Json* old_list = old_plan[k].contains(it.key()) ? &old_plan[k][it.key()] : nullptr;
      if (static_cast<std::int64_t>(it.value().size()) != count || !old_list || !old_list->is_array() ||
          old_list->size() < prefix) {
        throw OxleError("Study append output length changed.");
      }
    }
  }
  for (std::size_t k = 0; k < plan.size(); ++k) {
    for (auto it = plan[k].begin(); it != plan[k].end(); ++it) {
      if (!it.value().is_array()) continue;
      const Json& old_list = old_plan[k][it.key()];
      for (std::size_t i = 0; i < prefix; ++i) it.value()[i] = old_list[i];
    }
  }
}

// ---- checkpoint codec ----

Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// A null window means the average keeps none, which differs from an empty one. Empty slots inside
// a window are written as null, so [1.5, null, 2.0] comes back as three slots in the same order.
// read_average reads this form.
Json average_json(const oxle::AverageRecord& r) {
  Json out = Json::object();
  out["total"] = r.total;
  out["count"] = r.count;
  out["seeded"] = r.seeded;
  out["previous"] = optional_number(r.previous);
  if (r.window) {
    Json window = Json::array();
    for (const auto& v : *r.window) window.push_back(optional_number(v));
    out["window"] = std::move(window);
  } else {
    out["window"] = nullptr;
  }
  return out;
}

// The average is always written, while loss is null for an indicator without one; read_states
// relies on that difference. Member names here and in the readers must change together, along with
// CHECKPOINT_VERSION.
Json state_json(const IndicatorState& state) {
  const oxle::IndicatorRecord r = state.record();
  Json out = Json::object();
  out["previous"] = optional_number(r.previous);
  out["average"] = average_json(r.average);
  out["loss"] = r.loss ? average_json(*r.loss) : Json();
  return out;
}

[[noreturn]] void invalid_checkpoint() { throw OxleError(std::string(INVALID_CHECKPOINT)); }

// Null or a missing member reads as no value, but any other non-number refuses the whole
// checkpoint instead of passing for an empty slot.
std::optional<double> read_optional_number(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) invalid_checkpoint();
  return v.get<double>();
}

oxle::AverageRecord read_average(const Json& v) {
  if (!v.is_object() || !v.contains("total") || !v["total"].is_number() || !v.contains("count") ||
      !v["count"].is_number_integer() || !v.contains("seeded") || !v["seeded"].is_boolean()) {
    invalid_checkpoint();
  }
  oxle::AverageRecord r;
  r.total = v["total"].get<double>();
  r.count = v["count"].get<std::int64_t>();
  r.seeded = v["seeded"].get<bool>();
  r.previous = read_optional_number(v.value("previous", Json()));
  const Json window = v.value("window", Json());
  if (!window.is_null()) {
    if (!window.is_array()) invalid_checkpoint();
    std::vector<std::optional<double>> values;
    values.reserve(window.size());
    for (const Json& item : window) values.push_back(read_optional_number(item));
    r.window = std::move(values);
  }
  return r;
}

// States carry no kind or period of their own: state c belongs to call c of the plan, so the lists
// must have equal length and order. IndicatorState::restored gets the kind and period from the
// plan and can still refuse the record.
std::vector<IndicatorState> read_states(const Json& states, const oxle::IndicatorPlan& plan) {
  if (!states.is_array() || states.size() != plan.calls.size()) invalid_checkpoint();
  std::vector<IndicatorState> out;
  out.reserve(states.size());
  for (std::size_t c = 0; c < states.size(); ++c) {
    const Json& s = states[c];
    if (!s.is_object()) invalid_checkpoint();
    oxle::IndicatorRecord r;
    r.previous = read_optional_number(s.value("previous", Json()));
    r.average = read_average(s.value("average", Json()));
    const Json loss = s.value("loss", Json());
    if (!loss.is_null()) r.loss = read_average(loss);
    std::optional<IndicatorState> state = IndicatorState::restored(plan.calls[c].kind, plan.calls[c].period, r);
    if (!state) invalid_checkpoint();
    out.push_back(std::move(*state));
  }
  return out;
}

std::vector<std::string> read_names(const Json& names) {
  if (!names.is_array()) invalid_checkpoint();
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const Json& name : names) {
    if (!name.is_string()) invalid_checkpoint();
    out.push_back(name.get<std::string>());
  }
  return out;
}

// Feeds the canonical text of a row list to the digest of a shorter prefix
// and of the longer one at once.
class PrefixSink final : public TextSink {
 public:
  // Bytes go to both digests until the shorter prefix is complete, so the shared rows are
  // serialized once.
  void write(std::string_view bytes) override {
    if (both) shorter.update(bytes);
    longer.update(bytes);
  }
  Sha256 shorter;
  Sha256 longer;
  bool both = true;
};

// `digest` of the first `a` rows and of the first `b` rows (a <= b), written
// as canonical JSON once: the prefix digest is the largest cost of an append.
// Nothing when a row is not finite JSON.
std::optional<std::pair<std::string, std::string>> prefix_digests(const ValueList& rows, std::size_t a,
                                                                  std::size_t b) {
  PrefixSink sink;
  std::string first;
  try {
    sink.write("[");
    for (std::size_t i = 0; i < b; ++i) {
      // Closes the short list before the comma that leads to row a. With a = 2 and b = 3 the
      // shorter digest sees [r0,r1] and the longer one [r0,r1,r2]. After this the shorter digest
      // is finished and must get no more bytes, hence both = false.
      if (i == a) {
        sink.shorter.update("]");
        first = sink.shorter.finish_hex();
        sink.both = false;
      }
      if (i > 0) sink.write(",");
      write_canonical_json(oxle::value_to_json(rows[i]), CanonicalForm::Digest, sink);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // With equal lengths the loop ends before reaching row a, so the short list is closed here. This
  // must come before the final bracket is written, or the shorter digest would be fed after it was
  // finished.
  if (a == b) {
    sink.shorter.update("]");
    first = sink.shorter.finish_hex();
    sink.both = false;
  }
  sink.write("]");
  return std::make_pair(std::move(first), sink.longer.finish_hex());
}

// The checkpoint of the first `closed` rows (`data` their digest), or null
// when it is not finite JSON or too large.
Json build_checkpoint(const std::string& key, const std::optional<std::string>& data, std::size_t closed,
                      const std::vector<oxle::SeriesColumn>& series, const std::vector<IndicatorState>& states) {
  if (!data) return nullptr;
  try {
    Json names = Json::array();
    for (const auto& column : series) names.push_back(column.name);
    Json state_list = Json::array();
    for (const IndicatorState& state : states) state_list.push_back(state_json(state));
    Json checkpoint = Json::object();
    checkpoint["version"] = CHECKPOINT_VERSION;
    checkpoint["key"] = key;
    checkpoint["count"] = static_cast<std::int64_t>(closed);
    checkpoint["data"] = *data;
    checkpoint["seriesNames"] = std::move(names);
    checkpoint["states"] = std::move(state_list);
    // Measuring also serializes the checkpoint, so a NaN among the states throws here and ends in
    // the null return below. The study result itself is not affected; the next evaluation simply
    // has nothing to reuse.
    if (compact_size(checkpoint) > STUDY_APPEND_MAX_CHECKPOINT_BYTES) return nullptr;
    return checkpoint;
  } catch (const std::exception&) {
    return nullptr;  // a non-finite state or row has no checkpoint
  }
}

// ---- eligibility ----

bool flag(const Value& row, std::string_view key, bool value) {
  // True only when the member exists, is a boolean and equals the value asked for. A row without
  // the member matches neither true nor false, so a candle with no "final" member is treated as
  // closed.
  const ValueMap* map = row.if_map();
  const Value* v = map ? map->find(key) : nullptr;
  return v && v->is_bool() && v->as_bool() == value;
}

// Each draw needs one of the listed types and the slice must have no colour cell pairs. A draw
// without a text type disqualifies the slice, which then gets a full evaluation without a
// checkpoint.
bool simple_slice(const oxle::OxleProgram& slice) {
  for (const Value& draw : slice.render) {
    const ValueMap* map = draw.if_map();
    const Value* type = map ? map->find("type") : nullptr;
    if (!type || !type->is_text()) return false;
    if (std::find(std::begin(SIMPLE_DRAW_TYPES), std::end(SIMPLE_DRAW_TYPES), type->as_text()) ==
        std::end(SIMPLE_DRAW_TYPES)) {
      return false;
    }
  }
  return colour_cell_pairs(slice) == 0;
}

// Only the last row may carry final = false, as the forming candle. The same flag on an earlier
// row, or a partial or incomplete row anywhere, rules out checkpoints for these rows.
bool complete_rows(const ValueList& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (flag(rows[i], "partial", true) || flag(rows[i], "complete", false)) return false;
    if (i + 1 < rows.size() && flag(rows[i], "final", false)) return false;
  }
  return true;
}

// Estimates cells and work from the row count before anything runs. A slice with 3 derived series,
// no streams and 2 indicator calls needs 3 + 7 + 0 + 2 = 12 cells per row, so 60,000 for 5,000
// rows; each stream would add 9 per row.
bool fits(const oxle::OxleProgram& slice, const oxle::IndicatorPlan& plan, std::size_t row_count) {
  const auto n = static_cast<std::int64_t>(row_count);
  const std::int64_t per_row = static_cast<std::int64_t>(slice.derive.size()) + STUDY_SERIES_BASE +
                               STUDY_SERIES_PER_STREAM * static_cast<std::int64_t>(slice.streams.size()) +
                               static_cast<std::int64_t>(plan.calls.size());
  return n * per_row <= oxle::OXLE_MAX_SERIES_CELLS && n * plan.weight <= oxle::EvalBudget(n).limit();
}

Json full_record(std::size_t rows, bool qualified) {
  return Json{{"path", RECONSTRUCTION}, {"evaluatedBars", static_cast<std::int64_t>(rows)}, {"qualified", qualified}};
}

}  // namespace

// ---- store ----

StudyAppendStore::StudyAppendStore(Clock now) : now_(now ? std::move(now) : Clock(monotonic_seconds)) {}

std::size_t StudyAppendStore::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

// Raising the epoch keeps evaluations that are still running from storing what they computed
// before the clear.
void StudyAppendStore::clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
  newest_.clear();
  ++epoch_;
}

void StudyAppendStore::drop_expired(double now) {
  std::erase_if(entries_, [&](const Entry& e) { return now - e.at > STUDY_APPEND_TTL; });
}

void StudyAppendStore::store(const std::string& key, std::uint64_t ticket, std::uint64_t epoch, const Json& envelope,
                             const Json& plan, bool cancelled) {
  std::lock_guard guard(lock_);
  const auto newest = newest_.find(key);
  // If evaluations with tickets 7 and 8 share a key, 7 finds 8 registered as newest, or no ticket
  // at all once 8 has finished, and stores nothing. A late, older run therefore cannot replace a
  // newer checkpoint.
  if (epoch != epoch_ || newest == newest_.end() || newest->second != ticket || cancelled) return;
  // The key's former entry goes even when the new checkpoint turns out to be null or too large, so
  // checkpoint and plan always come from the same evaluation.
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
  const Json& checkpoint = envelope.contains("checkpoint") ? envelope["checkpoint"] : Json();
  if (checkpoint.is_object() && checkpoint.contains("count") &&
      compact_size(checkpoint) <= STUDY_APPEND_MAX_CHECKPOINT_BYTES && plan_cells(plan) <= STUDY_APPEND_MAX_RENDER_CELLS) {
    Entry entry{key, checkpoint, plan, now_(), 0};
    entry.bytes = retained_bytes(entry.checkpoint) + retained_bytes(entry.render_plan) +
                  static_cast<std::int64_t>(key.capacity());
    if (entry.bytes <= STUDY_APPEND_MAX_CACHE_BYTES) entries_.push_back(std::move(entry));
  }
  auto total = [this] {
    std::int64_t sum = 0;
    for (const Entry& e : entries_) sum += e.bytes;
    return sum;
  };
  // New entries are appended, so the front holds the one stored longest ago. Reading an entry
  // neither moves it nor renews its time: both eviction and expiry count from when it was stored.
  while (!entries_.empty() && (entries_.size() > STUDY_APPEND_MAX_ENTRIES || total() > STUDY_APPEND_MAX_CACHE_BYTES)) {
    entries_.erase(entries_.begin());
  }
}

Json StudyAppendStore::evaluate(const Json& request, const std::string& owner, const WorkerRun& run,
                                const StudyRunner& runner) {
  const StudyRunner run_worker = runner ? runner : StudyRunner(run_study_worker);
  // 1. What the checkpoints cannot serve runs as a plain study.
  const bool profiled = request.contains("profile") && request["profile"] == true;
  const bool plain = !request.is_object() || profiled || non_empty_object(request, "streamCandles") ||
                     non_empty_object(request, "streamContextRefs") || !request.contains("candles") ||
                     !request["candles"].is_array() || request["candles"].size() > STUDY_APPEND_MAX_ROWS;
  if (plain) return run_worker(request, run);

  Json members = request;
  // Without the candles the key stays the same as the chart grows, which is how a longer request
  // finds its checkpoint. Every other request member and the owner are part of the key, so a
  // changed input or another owner starts from nothing.
  members.erase("candles");
  const std::string key = digest(Json{{"owner", owner}, {"request", std::move(members)}});
  // 2. Bookkeeping under the lock, never held while the worker runs.
  Json checkpoint;
  Json old_plan;
  std::optional<std::int64_t> cached_count;
  std::uint64_t ticket = 0;
  std::uint64_t epoch = 0;
  {
    std::lock_guard guard(lock_);
    drop_expired(now_());
    for (const Entry& e : entries_) {
      if (e.key != key) continue;
      // Checkpoint and plan are copied out because the entry may be evicted or replaced while the
      // worker runs, and the splice needs the very plan that belongs to the checkpoint sent.
      checkpoint = e.checkpoint;
      old_plan = e.render_plan;
      const Json& count = e.checkpoint["count"];
      cached_count = count.is_number_integer() ? count.get<std::int64_t>() : -1;
    }
    ticket = ++serial_;
    epoch = epoch_;
    newest_[key] = ticket;
  }
  // 12. Always: the key's ticket goes once this evaluation is the newest.
  struct Release {
    StudyAppendStore& store;
    const std::string& key;
    std::uint64_t ticket;
    // Runs on errors and cancellation too, so newest_ does not collect keys of finished runs. A
    // newer ticket for the key is left alone. On success it runs after store, which needs the
    // ticket to be present.
    ~Release() {
      std::lock_guard guard(store.lock_);
      const auto it = store.newest_.find(key);
      if (it != store.newest_.end() && it->second == ticket) store.newest_.erase(it);
    }
  } release{*this, key, ticket};

  // 3. The append worker, with room for the checkpoint both ways.
  WorkerRun append_run = run;
  append_run.worker = std::string(APPEND_STUDY_ENTRY);
  append_run.output_limit = run.output_limit + STUDY_APPEND_TRANSPORT_MARGIN;
  append_run.input_limit = run.input_limit + STUDY_APPEND_TRANSPORT_MARGIN;
  Json envelope = run_worker(Json{{"request", request}, {"checkpoint", checkpoint}}, append_run);
  // 4.
  if (!envelope.is_object() || !envelope.contains("result") || !envelope["result"].is_object() ||
      !envelope["result"].contains("renderPlan") || !envelope["result"]["renderPlan"].is_array()) {
    throw OxleError("Invalid study append result.");
  }
  Json result = std::move(envelope["result"]);
  // 5. Splice the reused prefix from the server's copy.
  const Json& from_json = envelope.contains("fromIndex") ? envelope["fromIndex"] : Json();
  const std::int64_t from = from_json.is_number_integer() ? from_json.get<std::int64_t>() : -1;
  // Zero means the worker evaluated every row and its plan is used as it is. Any other index must
  // equal the count of the checkpoint that was sent; the test for negative values also keeps a
  // missing fromIndex from matching a cached count of -1.
  if (from != 0) {
    if (!cached_count || from != *cached_count || from < 0) {
      throw OxleError("Study append prefix acknowledgement changed.");
    }
    splice(result, old_plan, from);
  }
  // 6-7. The output budget, then the calculation record when it fits too.
  const std::int64_t size = compact_size(result);
  if (size > run.output_limit) throw OxleError("Study output exceeds the render transport budget.");
  Json calculation = envelope.contains("calculation") && envelope["calculation"].is_object() ? envelope["calculation"]
                                                                                            : Json::object();
  calculation["profile"] = STUDY_APPEND_PROFILE;
  calculation["scope"] = STUDY_APPEND_SCOPE;
  // The record is left out rather than failing the study when it does not fit. A result of 1,000
  // bytes with a record of 200 needs a limit of at least 1,215.
  if (size + compact_size(calculation) + CALCULATION_JOIN_BYTES <= run.output_limit) {
    result["calculation"] = std::move(calculation);
  }
  // 8.
  if (run.cancelled && run.cancelled->is_set()) throw OxleError("Study evaluation cancelled.");
  // 9-10. Only the newest evaluation of the key, in the same epoch, stores.
  store(key, ticket, epoch, envelope, result["renderPlan"], run.cancelled && run.cancelled->is_set());
  return result;
}

StudyAppendStore& study_append() {
  static StudyAppendStore store;
  // Stopping the workers drops the checkpoints their children computed.
  [[maybe_unused]] static const bool cleared_on_stop = (on_workers_stopped([] { store.clear(); }), true);
  return store;
}

// ---- worker-side evaluator ----

StudyAppendEvaluation::StudyAppendEvaluation(std::string source, Json checkpoint, Json engine)
    : source_(std::move(source)),
      received_(std::move(checkpoint)),
      engine_(std::move(engine)),
      calculation_(Json{{"path", RECONSTRUCTION}, {"evaluatedBars", 0}}) {}

oxle::OxleEvalResult StudyAppendEvaluation::operator()(const oxle::OxleProgram& slice, const ValueList& rows,
                                                       const ValueMap& inputs, const Json& contexts,
                                                       const Control& control) {
  const std::size_t n = rows.size();
  const Value input_value(inputs);
  const std::optional<oxle::IndicatorPlan> plan = oxle::indicator_plan(slice, input_value);
  const bool no_contexts = !contexts.is_object() || contexts.empty();
  // The tests run left to right and stop at the first failure, so the plan is not dereferenced
  // when there is none; fits is guarded the same way below.
  bool eligible = plan && !plan->calls.empty() && simple_slice(slice) && no_contexts &&
                  oxle::current_profile() == nullptr && n >= MIN_ROWS && n <= STUDY_APPEND_MAX_ROWS &&
                  complete_rows(rows);
  eligible = eligible && fits(slice, *plan, n);
  // Rows before this index are final and may enter a checkpoint. With 300 rows whose last has
  // final = false it is 299; otherwise it is 300.
  const std::size_t closed = n > 0 && flag(rows[n - 1], "final", false) ? n - 1 : n;
  const oxle::EvalControl eval_control = study_eval_control(control);
  new_checkpoint_ = nullptr;
  reused_ = 0;

  std::string key;
  // Ties a checkpoint to the slice, source, inputs and engine identity, so a change in any of them
  // leads to a full evaluation.
  if (eligible) key = oxle::append_cache_key(slice, Value(source_), input_value, Value(), engine_);
  // A checkpoint of the same calculation over a prefix of these closed rows.
  bool reuse = false;
  std::size_t count = 0;
  std::optional<std::string> closed_digest;
  if (eligible && received_.is_object() && received_.value("version", Json()) == CHECKPOINT_VERSION &&
      received_.value("key", Json()) == key && received_.contains("count") && received_["count"].is_number_integer()) {
    const std::int64_t c = received_["count"].get<std::int64_t>();
    // A count above the closed rows means the chart got shorter or a closed row is forming again,
    // so the checkpoint cannot be a prefix of it.
    if (c >= static_cast<std::int64_t>(MIN_ROWS) && c <= static_cast<std::int64_t>(closed)) {
      count = static_cast<std::size_t>(c);
      const auto digests = prefix_digests(rows, count, closed);
      if (digests) closed_digest = digests->second;
      // The digest covers the contents of the first count rows, so a corrected old candle prevents
      // reuse even when the number of rows fits.
      reuse = digests && received_.value("data", Json()) == digests->first;
    }
  }
  // Uses the digest from the reuse check if there is one, and otherwise hashes the closed rows
  // only when a checkpoint is really built.
  auto data = [&]() -> std::optional<std::string> {
    if (closed_digest) return closed_digest;
    const auto digests = prefix_digests(rows, closed, closed);
    return digests ? std::optional<std::string>(digests->second) : std::nullopt;
  };

  if (reuse) {
    // Refused for the same faults as a full evaluation.
    oxle::validate_program(slice);
    (void)oxle::validate_inputs(slice, input_value);
    oxle::validate_causal_data(rows);
    // From here on a fault ends the evaluation with an error: states or names that do not decode
    // do not fall back to a full run.
    std::vector<IndicatorState> states = read_states(received_.value("states", Json()), *plan);
    std::vector<oxle::SeriesColumn> series =
        oxle::resumed_series(*plan, rows, count, read_names(received_.value("seriesNames", Json())));
    const ValueList closed_rows(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(closed));
    // Advances states and series from row count up to closed. With count 299, closed 301 and 302
    // rows in all, rows 299 and 300 run here and the checkpoint then covers 301 rows. Row 301 is
    // the forming one and runs afterwards, giving 3 evaluated bars, 1 of them tentative.
    oxle::append_indicator_rows(slice, *plan, closed_rows, input_value, series, states, count, eval_control);
    new_checkpoint_ = build_checkpoint(key, data(), closed, series, states);
    if (closed < n) {
      // The forming row runs on copies, so the checkpoint stays at the closed rows.
      std::vector<IndicatorState> forming = states;
      oxle::append_indicator_rows(slice, *plan, rows, input_value, series, forming, closed, eval_control);
    }
    oxle::OxleEvalResult result;
    result.name = slice.name;
    result.version = slice.version;
    result.kind = slice.kind;
    result.inputs = inputs;
    result.series = std::move(series);
    result.events_by_index = oxle::empty_events_by_index(n);
    reused_ = static_cast<std::int64_t>(count);
    calculation_ = Json{{"path", STUDY_APPEND_PROFILE},
                        {"reusedBars", static_cast<std::int64_t>(count)},
                        {"evaluatedBars", static_cast<std::int64_t>(n - count)},
                        {"finalizedBars", static_cast<std::int64_t>(closed)},
                        {"tentativeBars", static_cast<std::int64_t>(n - closed)}};
    return result;
  }

  oxle::OxleEvalOptions options;
  options.inputs_override = input_value;
  if (!no_contexts) options.stream_candles = oxle::value_from_json(contexts);
  options.control = eval_control;
  std::optional<std::vector<IndicatorState>> seeded;
  // Two rows of which the last is forming leave one closed row, which is too few for a checkpoint.
  const bool seed = eligible && closed >= MIN_ROWS;
  // When all rows are closed, the evaluation that produces the result also seeds the states
  // through append_context, so no second run is needed.
  if (seed && closed == n) {
    options.append_context = [&](oxle::EvalContext& ctx) {
      seeded = oxle::seed_indicators(*plan, ctx, closed, eval_control);
    };
  }
  oxle::OxleEvalResult result = oxle::evaluate_oxle(slice, rows, options);
  if (seeded) {
    new_checkpoint_ = build_checkpoint(key, data(), closed, result.series, *seeded);
  } else if (seed && closed < n) {
    // States are seeded over the closed rows alone: one more evaluation without
    // the forming row.
    const ValueList closed_rows(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(closed));
    // Stream candles are not set because seeding requires a study without contexts. Only the
    // states and series names of this run are kept; the result returned is the one that includes
    // the forming row.
    oxle::OxleEvalOptions closed_options;
    closed_options.inputs_override = input_value;
    closed_options.append_context = [&](oxle::EvalContext& ctx) {
      seeded = oxle::seed_indicators(*plan, ctx, closed, eval_control);
    };
    const oxle::OxleEvalResult closed_result = oxle::evaluate_oxle(slice, closed_rows, closed_options);
    if (seeded) new_checkpoint_ = build_checkpoint(key, data(), closed, closed_result.series, *seeded);
  }
  calculation_ = full_record(n, !new_checkpoint_.is_null());
  return result;
}

// ---- worker entry ----

Json append_study_envelope(const Json& payload, const Control& control, const StudyServices& services,
                           const Json& engine) {
  if (!payload.is_object() || !payload.contains("request")) throw InvalidInputError("Invalid study append request.");
  const StudyRequest request = StudyRequest::from_json(payload["request"]);
  // Shared ownership matters because std::function may copy its target. All copies then write to
  // the same evaluation, whose checkpoint, reused count and record are read below once
  // evaluate_study has returned. If the evaluator is not called, the record keeps the 0 evaluated
  // bars set by the constructor.
  auto evaluation = std::make_shared<StudyAppendEvaluation>(
      request.code, payload.contains("checkpoint") ? payload["checkpoint"] : Json(), engine);
  StudyServices with_evaluator = services;
  with_evaluator.append_evaluator = [evaluation](const oxle::OxleProgram& slice, const ValueList& rows,
                                                 const ValueMap& inputs, const Json& contexts,
                                                 const Control& progress) {
    return (*evaluation)(slice, rows, inputs, contexts, progress);
  };
  Json result = evaluate_study(request, control, with_evaluator);
  Json envelope = Json::object();
  envelope["result"] = std::move(result);
  envelope["checkpoint"] = evaluation->checkpoint();
  envelope["fromIndex"] = evaluation->reused();
  envelope["calculation"] = evaluation->calculation();
  return envelope;
}

std::function<Json(const Json& payload, const Control& control)> append_study_engine(
    StudyServices services, std::function<Json()> engine_identity) {
  return [services = std::move(services), engine_identity = std::move(engine_identity)](const Json& payload,
                                                                                        const Control& control) {
    // The identity is fetched on each call and becomes part of the checkpoint key.
    const Json engine = engine_identity ? engine_identity() : oxle::engine_identity();
    return append_study_envelope(payload, control, services, engine);
  };
}

void append_study_worker(ResultChannel& send, const Json& payload, std::int64_t output_limit,
                         const OxleEngines& engines, ProgressThrottle::Clock now) {
  try {
    // This check sits inside the try, so a refusal by exception reaches the receiver as a worker
    // error like any other failure. The channel is closed after a result as well as after an
    // error.
    if (!engines.evaluate_append_study) refuse_missing_study_evaluation();
    ProgressThrottle throttle(send, std::move(now));
    const Json envelope = engines.evaluate_append_study(
        payload, [&throttle](std::string_view stage, double done, double total) { throttle(stage, done, total); });
    send_worker_result(send, envelope, output_limit);
  } catch (...) {
    send_worker_error(send, std::current_exception());
  }
  send.close();
}

}  // namespace vexlo::worker
