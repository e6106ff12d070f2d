/*
 * Replays a chart program over a growing list of bars and keeps the outputs for the history so
 * far. An event, either a candle through push() or side streams through update_contexts(), is
 * validated, digested and evaluated by State::compute(), and its data is stored after that
 * succeeds. Sequences must rise, except that an exact repeat of the latest event is answered from
 * the stored result. compute() extends the previous output records where their entries still hold,
 * helped by an optional append cache. checkpoint() saves rows, contexts and identity digests
 * without the outputs, and restore() builds a new session and evaluates again.
 */
#include "replay/visual_replay.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "oxle/append/indicator_append.h"
#include "oxle/append/scalar_append.h"
#include "oxle/check/input_checks.h"
#include "oxle/check/runtime_state.h"
#include "oxle/chart/visual_program.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"
#include "oxle/engine_identity.h"
#include "oxle/eval/contexts/data_context.h"
#include "oxle/eval/kernels/column_view.h"
#include "oxle/evaluate_oxle.h"
#include "oxle/lowering/libraries.h"
#include "oxle/parse_oxle.h"
#include "oxle/values/runtime_codec.h"

namespace vexlo::replay {

using oxle::OxleError;
using oxle::Value;
using oxle::ValueList;

namespace {

constexpr const char* BAR_FIELDS[] = {"time", "open", "high", "low", "close", "volume"};

// True for signed and unsigned whole numbers, false for a float such as 2.0 and for Booleans.
bool whole(const Json& j) { return j.is_number_integer(); }

// A signed 64-bit whole number (never a Boolean, never a float).
std::optional<std::int64_t> as_int(const Json& j) {
  // Unsigned values are handled first because is_number_integer() is true for them too. One above
  // the signed maximum gives no value instead of wrapping to a negative number.
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

// Numbers compared by value without a lossy step for whole numbers.
long double num(const Json& j) {
  if (j.is_number_unsigned()) return static_cast<long double>(j.get<std::uint64_t>());
  if (j.is_number_integer()) return static_cast<long double>(j.get<std::int64_t>());
  return static_cast<long double>(j.get<double>());
}

// Empty and zero values count as unset: 0, "", [] and {} are false, while 1 and even the text "no"
// are true. validate_bar() reads the `partial` flag this way.
bool truthy(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return j.get<double>() != 0.0;
    case Json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !j.empty();
    case Json::value_t::binary:
    case Json::value_t::discarded: return true;
  }
  return true;
}

// Null covers both a non-object and an absent key, so callers test once. The pointer aims into `j`
// and is good while `j` lives unchanged.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The number 2 and the text "2" give the same answer. Other types, such as 2.0 or true, give empty
// text, which execution_contract() matches to neither known version.
std::string language_text(const Json& version) {
  if (version.is_string()) return version.get<std::string>();
  if (auto i = as_int(version)) return std::to_string(*i);
  return {};
}

// The extra status makes four members. output_record_from() requires exactly three, so this
// placeholder is not extended and the first real result builds its record whole.
Json awaiting_record() {
  Json out = Json::object();
  out["series"] = Json::object();
  out["signals"] = Json::object();
  out["alerts"] = Json::object();
  out["status"] = "awaiting-two-bars";
  return out;
}

// One series entry in the runtime encoding; a missing value (and a NaN, the
// evaluator's missing number) is null, so outputs compare and digest alike.
Json entry_json(const oxle::Column& column, std::size_t i) {
  if (column.is_missing(i)) return nullptr;
  const Value v = column.at(i);
  switch (v.kind()) {
    case oxle::ValueKind::Null: return nullptr;
    case oxle::ValueKind::Bool: return v.as_bool();
    case oxle::ValueKind::Int: return v.as_int();
    case oxle::ValueKind::Double: {
      const double d = v.as_double();
      // Infinities become null as well, since JSON has no number for them.
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case oxle::ValueKind::Text:
    case oxle::ValueKind::List:
    case oxle::ValueKind::Map:
    case oxle::ValueKind::Color:
    case oxle::ValueKind::Array:
    case oxle::ValueKind::TypedArray:
    case oxle::ValueKind::Object:
    case oxle::ValueKind::TypedObject:
    case oxle::ValueKind::Reference:
    case oxle::ValueKind::Link: return oxle::encode_runtime_value(v);
  }
  return nullptr;
}

// Members follow the order of the columns, which columns_extend() later relies on. Two columns of
// one name would share a member; the record then has fewer members than there are columns and is
// rebuilt next time.
template <class Columns>
Json columns_json(const Columns& columns, std::size_t count) {
  Json out = Json::object();
  for (const auto& c : columns) {
    Json values = Json::array();
    values.get_ref<Json::array_t&>().reserve(count);
    for (std::size_t i = 0; i < count; ++i) values.push_back(entry_json(c.values, i));
    out[c.name] = std::move(values);
  }
  return out;
}

Json output_record(const oxle::OxleEvalResult& r, std::size_t count) {
  Json out = Json::object();
  out["series"] = columns_json(r.series, count);
  out["signals"] = columns_json(r.signals, count);
  out["alerts"] = columns_json(r.alerts, count);
  return out;
}

// Plain equality would take 0.0 and -0.0 as the same number. Comparing bits makes such a change of
// sign a difference, so the held record is rebuilt.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Whether entry `i` of `column` encodes as `held`, without building numbers.
bool entry_is(const oxle::Column& column, std::size_t i, const Json& held) {
  // Number columns are compared directly as doubles. The held entry must be a float or null, so a
  // whole number of equal value does not match.
  if (column.kind() == oxle::ColumnKind::Number) {
    double d = 0.0;
    if (column.is_missing(i) || !column.number_at(static_cast<std::int64_t>(i), d) || !std::isfinite(d)) {
      return held.is_null();
    }
    return held.is_number_float() && same_bits(held.get<double>(), d);
  }
  const Json fresh = entry_json(column, i);
  // The types are compared first because the JSON library treats 1 and 1.0 as equal, although they
  // are written differently.
  if (fresh.type() != held.type()) return false;
  return fresh.is_number_float() ? same_bits(fresh.get<double>(), held.get<double>()) : fresh == held;
}

// Whether `entries` are the first entries of a number, whole-number or
// Boolean column, read from its numeric spans in the encoding entry_json gives
// each kind. False (the caller checks entry by entry) for any other column or
// any difference.
bool numeric_entries_are(const oxle::Column& column, const Json::array_t& entries) {
  const oxle::ColumnKind kind = column.kind();
  const oxle::ColumnView view = column.view();
  if (view.size() < entries.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& held = entries[i];
    // A position without a number in the view must be held as null, the encoding entry_json()
    // gives a missing value.
    if (!view.is_number(i)) {
      if (!held.is_null()) return false;
      continue;
    }
    const double d = view.values[i];
    switch (kind) {
      case oxle::ColumnKind::Number: {
        // get_ptr() gives null when the stored type does not fit, so one call both checks the type
        // and reads the value in place.
        const double* h = held.get_ptr<const double*>();
        if (!h || !same_bits(*h, d)) return false;
        break;
      }
      case oxle::ColumnKind::Integer: {
        const std::int64_t* h = held.get_ptr<const std::int64_t*>();
        if (!h || static_cast<double>(*h) != d) return false;
        break;
      }
      case oxle::ColumnKind::Boolean: {
        const bool* h = held.get_ptr<const bool*>();
        if (!h || *h != (d != 0.0)) return false;
        break;
      }
      case oxle::ColumnKind::Empty:
      case oxle::ColumnKind::Values: return false;
    }
  }
  return true;
}

// Whether `held` (one kind of an output record) lists exactly `columns`, in
// order, each with at most `count` entries equal to the new ones. Entries
// below `unchanged` are known equal (the record was built from a result whose
// first `unchanged` bars the new one keeps) and are not compared.
template <class Columns>
bool columns_extend(const Json& held, const Columns& columns, std::size_t count, std::size_t unchanged) {
  // Equal sizes let the iterator and the column loop advance together without an end check.
  if (!held.is_object() || held.size() != columns.size()) return false;
  auto it = held.begin();
  for (const auto& c : columns) {
    // Fewer held entries than `count` are fine, since the rest is appended later: 10 held with a
    // count of 11 passes. 12 held with a count of 11 fails, because entries are not removed from a
    // record.
    if (it.key() != c.name || !it->is_array() || it->size() > count || c.values.size() < count) return false;
    const auto& entries = it->template get_ref<const Json::array_t&>();
    // The numeric pass is a shortcut whose false answer proves nothing, for example on a text
    // column. The loop below then decides entry by entry from the start.
    if (entries.size() > unchanged && !numeric_entries_are(c.values, entries)) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entry_is(c.values, i, entries[i])) return false;
      }
    }
    ++it;
  }
  return true;
}

// Call this after columns_extend() accepted the same record and columns. Names, order and array
// types are not checked again here, and the iterator would run astray on a record of another
// shape.
template <class Columns>
void columns_append(Json& held, const Columns& columns, std::size_t count) {
  auto it = held.begin();
  for (const auto& c : columns) {
    auto& entries = it->template get_ref<Json::array_t&>();
    // Starting at the column's own length adds just the new bars, and nothing when it already has
    // `count` entries.
    for (std::size_t i = entries.size(); i < count; ++i) entries.push_back(entry_json(c.values, i));
    ++it;
  }
}

// The output record of `r` over `count` rows. A replay's earlier outputs
// normally stay as they were, so `held` (the previous record, taken) is
// extended by the new rows when every entry it has is still the same; any
// difference rebuilds the record whole.
Json output_record_from(Json&& held, const oxle::OxleEvalResult& r, std::size_t count, std::size_t unchanged) {
  const bool shaped = held.is_object() && held.size() == 3 && held.contains("series") && held.contains("signals") &&
                      held.contains("alerts");
  // The three kinds are tested before the first append. A mismatch in alerts therefore cannot
  // leave series extended on their own; the record is built anew instead.
  if (shaped && columns_extend(held["series"], r.series, count, unchanged) &&
      columns_extend(held["signals"], r.signals, count, unchanged) &&
      columns_extend(held["alerts"], r.alerts, count, unchanged)) {
    columns_append(held["series"], r.series, count);
    columns_append(held["signals"], r.signals, count);
    columns_append(held["alerts"], r.alerts, count);
    return std::move(held);
  }
  return output_record(r, count);
}

// Evaluates over the first `count` rows of `all` in place: rows past `count`
// are set aside for the call and put back whatever it ends with.
template <class Evaluate>
auto over_prefix(ValueList& all, std::size_t count, Evaluate&& evaluate) {
  // With nothing to hide, the list is passed on as it stands.
  if (count >= all.size()) return evaluate(static_cast<const ValueList&>(all));
  // The rows are moved, not copied, so the cost follows the length of the tail. With 10 rows and a
  // count of 9, one row is set aside.
  ValueList tail(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(count)),
                 std::make_move_iterator(all.end()));
  all.resize(count);
  // Restoring in a destructor covers an evaluation that throws as well as one that returns.
  // Without it a failed evaluation would leave the caller's list short of its forming row.
  struct PutBack {
    ValueList& all;
    ValueList& tail;
    ~PutBack() { all.insert(all.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end())); }
  } put_back{all, tail};
  return evaluate(static_cast<const ValueList&>(all));
}

// Context admission: a map of at most 16 short names to envelopes with a
// candle list, each normalised; the result ordered by name.
Json admit_contexts(const Json& contexts, const std::function<void()>* control = nullptr) {
  if (!contexts.is_object() || contexts.size() > MAX_REPLAY_CONTEXTS) {
    throw OxleError("Replay contexts must be a mapping of at most 16 declared streams.");
  }
  for (const auto& [key, value] : contexts.items()) {
    (void)value;
    if (key.empty() || key.size() > MAX_CONTEXT_KEY_CHARS) {
      throw OxleError("Replay context keys must be declared short stream names.");
    }
  }
  // Rows are counted across the envelopes before the first one is normalised, so an oversized
  // request is refused before the costlier conversion starts.
  std::size_t total = 0;
  std::map<std::string, Json> sorted;
  for (const auto& [key, env] : contexts.items()) {
    const Json* candles = member(env, "candles");
    if (!candles || !candles->is_array()) throw OxleError("Replay context envelopes require a candle list.");
    total += candles->size();
    if (total > MAX_REPLAY_CONTEXT_ROWS) throw OxleError("Combined replay context row limit is 500000.");
  }
  for (const auto& [key, env] : contexts.items()) {
    // The normalised form is what gets stored, digested and compared later. Callers that need the
    // values as they were sent must keep their own input, as update_contexts() does.
    const oxle::ContextPtr normal = oxle::normalize_context(oxle::value_from_json(env), {}, control);
    sorted[key] = oxle::value_to_json(oxle::context_value(*normal));
  }
  Json out = Json::object();
  // Filling the object from the sorted map makes member order independent of the order the caller
  // used.
  for (auto& [key, env] : sorted) out[key] = std::move(env);
  return out;
}

// Zero is allowed. A new session stands at -1, so 0 is the lowest sequence its first event can
// carry.
std::int64_t checked_sequence(const Json& sequence) {
  const auto n = as_int(sequence);
  if (sequence.is_boolean() || !n || *n < 0) throw OxleError("Event sequence must be a nonnegative integer.");
  return *n;
}

// Two values are the same when their digest-form texts match byte for byte, the same text that
// RowsDigest hashes.
bool same_canonical(const Json& a, const Json& b) {
  return canonical_json(a, CanonicalForm::Digest) == canonical_json(b, CanonicalForm::Digest);
}

// The digest of a row list kept as it grows: a hash state over "[" and every
// row but the last (with their commas), so the digest of the list with any
// last row costs one row's text, not the whole history's.
class RowsDigest {
 public:
  RowsDigest() { reset(); }
  // The object owns a raw hash context, and a copy would free it twice.
  RowsDigest(const RowsDigest&) = delete;
  RowsDigest& operator=(const RowsDigest&) = delete;
  ~RowsDigest() { EVP_MD_CTX_free(ctx_); }

  void reset() {
    // The context is created on the first call and reused by later resets, which just restart the
    // hash at the opening bracket.
    if (!ctx_) ctx_ = EVP_MD_CTX_new();
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw RuntimeFailure("SHA-256 is unavailable.");
    feed(ctx_, "[");
    count_ = 0;
  }
  // Moves one more row into the held prefix.
  void absorb(const Json& row) { absorb_text(canonical_json(row, CanonicalForm::Digest)); }
  // The same from the row's canonical text.
  void absorb_text(std::string_view text) {
    // The comma goes before a row and not after it, so the prefix can be closed at any point
    // without a trailing comma.
    if (count_ > 0) feed(ctx_, ",");
    feed(ctx_, text);
    ++count_;
  }
  // The digest of the prefix followed by the rows whose canonical texts are
  // `middle` (if any) and `last` (if any).
  std::string with(const std::string* middle, const std::string* last) const {
    // Finishing a hash ends its state, so a copy is finished and the running prefix stays open for
    // more rows. With A and B absorbed and C as `last`, the copy hashes "[A,B,C]"; with no rows
    // and two null texts it hashes "[]".
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (!copy || EVP_MD_CTX_copy_ex(copy, ctx_) != 1) {
      EVP_MD_CTX_free(copy);
      throw RuntimeFailure("SHA-256 is unavailable.");
    }
    std::size_t n = count_;
    for (const std::string* text : {middle, last}) {
      if (!text) continue;
      // The count includes rows already in the prefix, so `middle` gets its comma when rows
      // precede it and none when it opens the list.
      if (n++ > 0) feed(copy, ",");
      feed(copy, *text);
    }
    feed(copy, "]");
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(copy, out, &size);
    EVP_MD_CTX_free(copy);
    return to_hex(out, size);
  }

 private:
  static void feed(EVP_MD_CTX* ctx, std::string_view text) { EVP_DigestUpdate(ctx, text.data(), text.size()); }
  EVP_MD_CTX* ctx_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace

// Builds the description of what a session promises. Several entries restate behaviour enforced
// elsewhere, such as push() refusing revised closed bars and gaps, so a change there needs a
// change here.
Json execution_contract(const Json& language_version) {
  const bool given = !language_version.is_null();
  const std::string v = language_text(language_version);
  Json out = Json::object();
  out["profile"] = VISUAL_PROFILE;
  out["languageVersion"] = given ? Json(v) : Json(nullptr);
  // Versions other than "1" and "2", a null one included, get the neutral wording.
  out["languageSemantics"] = v == "2" ? "causal-1" : v == "1" ? "legacy-1" : "source-version-dependent";
  out["htfFinality"] =
      v == "2" ? "complete-closed-buckets" : v == "1" ? "legacy-may-repaint" : "source-version-dependent";
  out["modes"] = Json::array({MODE_BAR_CLOSE, MODE_LIVE_PREVIEW});
  out["state"] = "full-prefix-reconstruction";
  out["formingState"] = "tentative-never-committed";
  out["closedRevisionPolicy"] = "reject";
  out["missingBars"] = "reject-no-fabrication";
  out["warmup"] = "preserve-null-until-function-ready";
  out["restart"] = "validated-full-prefix-checkpoint";
  out["orders"] = false;
  out["externalAlerts"] = false;
  out["unsupported"] = Json::array({"intrabar_broker", "tick_replay", "intrabar_persistent_variables",
                                    "account_state_visuals", "automatic_remote_context_fetch"});
  out["maxReplayBars"] = MAX_REPLAY_BARS;
  out["dataContexts"] = "explicit-frozen-snapshots-with-publication-time-gating";
  out["contextUpdates"] = "append-only-after-committed-observation-boundary";
  return out;
}

// Four fields describe one list and must change together: `rows_v` holds the values of `rows`,
// `prefix` hashes the rows before the last, and `last_text` is the text of the last. `contexts`,
// `contexts_sha` and `contexts_value` form a second such group.
struct OxleVisualReplay::State {
  std::string code;
  std::int64_t timeframe = 0;
  std::string mode;
  std::int64_t max_bars = MAX_REPLAY_BARS;
  Json inputs = Json::object();
  Value inputs_value;
  Json libraries = Json::object();
  Json contexts = Json::object();
  std::string libraries_sha, contexts_sha;  // their digests, kept with them
  Value contexts_value;
  oxle::OxleProgram program;
  bool references = false;
  std::string references_profile;
  std::string optimization;
  // At most one of the two caches exists, chosen by the optimization profile; with neither, a full
  // evaluation runs.
  std::unique_ptr<oxle::ScalarAppendCache> scalar;
  std::unique_ptr<oxle::IndicatorAppendCache> indicator;
  Json rows = Json::array();
  ValueList rows_v;
  RowsDigest prefix;  // every row but the last
  std::string last_text;  // the last row's canonical text, so each row is written once
  // The indicator cache's call (its calls() after it) whose result the
  // committed and visible records of last_result were built from, 0 for none;
  // computed_* are those of the record compute() returned last, taken over
  // whenever that record becomes last_result.
  std::uint64_t committed_call = 0, visible_call = 0;
  std::uint64_t computed_committed_call = 0, computed_visible_call = 0;
  // Call this in the same step that replaces last_result. If the numbers ran ahead of the record,
  // compute() could skip comparing bars that had in fact changed.
  void take_computed_calls() {
    committed_call = computed_committed_call;
    visible_call = computed_visible_call;
  }
  // Below the lowest accepted sequence, so a first event numbered 0 is not taken as stale.
  std::int64_t sequence = -1;
  Json last_event_hash = nullptr;
  Json last_result = nullptr;
  Json last_event = nullptr;

  // --- bars ---
  Json validate_bar(const Json& candle) const {
    const Json* fin = member(candle, "final");
    // Finality has no default: a missing flag or a number such as 1 is refused.
    if (!fin || !fin->is_boolean()) throw OxleError("Replay events require explicit Boolean finality.");
    const Json* partial = member(candle, "partial");
    const Json* complete = member(candle, "complete");
    // The two flags are read differently. A truthy `partial` of whatever type refuses the candle,
    // but `complete` does so when it is exactly false; leaving it out is accepted.
    if ((partial && truthy(*partial)) || (complete && complete->is_boolean() && !complete->get<bool>())) {
      throw OxleError("Partial/incomplete historical candles cannot enter visual replay.");
    }
    // The row is built from the known fields in a fixed order, so extra members of the candle are
    // dropped and do not reach the digest.
    Json row = Json::object();
    for (const char* f : BAR_FIELDS) {
      const Json* v = member(candle, f);
      if (!v || !v->is_number() || (v->is_number_float() && !std::isfinite(v->get<double>()))) {
        throw OxleError("Replay OHLCV values must be finite numbers.");
      }
      row[f] = *v;
    }
    std::optional<std::int64_t> time = as_int(row["time"]);
    if (!time && row["time"].is_number_float()) {
      // A whole float such as 60000.0 is accepted and stored as an integer below. The bound sits
      // under the 64-bit limit of about 9.22e18, which keeps the cast defined.
      const double t = row["time"].get<double>();
      if (std::trunc(t) == t && std::fabs(t) < 9.0e18) time = static_cast<std::int64_t>(t);
    }
    // With an interval of 60000, a time of 120000 passes and 90000 is refused.
    if (!time || *time < 0 || *time % timeframe != 0) {
      throw OxleError("Replay timestamps must align to the selected fixed interval.");
    }
    row["time"] = *time;
    const long double o = num(row["open"]), h = num(row["high"]), l = num(row["low"]), c = num(row["close"]),
                      vol = num(row["volume"]);
    // An open of 10 and a close of 12 need a low above 0 and at most 10, and a high of at least
    // 12. Zero volume is allowed.
    if (l <= 0 || l > std::min(o, c) || h < std::max(o, c) || vol < 0) {
      throw OxleError("Replay OHLCV geometry is invalid.");
    }
    row["final"] = fin->get<bool>();
    const Json* observed = member(candle, "observedAt");
    if (observed && !observed->is_null()) {
      const auto at = as_int(*observed);
      // Both ends count: a bar at 120000 with an interval of 60000 accepts 120000 to 180000. Null
      // is the same as leaving the field out.
      if (!at || *at < *time || *at > *time + timeframe) {
        throw OxleError("Replay observedAt must be an integer inside the chart interval.");
      }
      row["observedAt"] = *at;
    }
    // Side streams are gated by publication time, so a forming bar that uses them must say when it
    // was seen. Final bars may omit the stamp.
    if (!contexts.empty() && !fin->get<bool>() && !row.contains("observedAt")) {
      throw OxleError("Foreign contexts on forming bars require explicit observedAt.");
    }
    return row;
  }

  // --- evaluation ---
  // The raw evaluation over the first `count` rows; nothing before two rows.
  // Null before two rows. The indicator cache lends its own result (valid
  // until its next call); any other result is kept in `owned`.
  const oxle::OxleEvalResult* evaluate_rows(ValueList& all, std::size_t count, const Value& ctx,
                                            const ReplayControl& control, bool may_use_cache,
                                            std::optional<oxle::OxleEvalResult>& owned) {
    if (count < 2) return nullptr;
    return over_prefix(all, count, [&](const ValueList& rows_part) -> const oxle::OxleEvalResult* {
      // The lent pointer refers to the cache's own result, so a second cached evaluation must not
      // start while the first result is still being read.
      if (may_use_cache && indicator) return &indicator->evaluate_lent(program, rows_part, inputs_value, ctx, control);
      if (may_use_cache && scalar) {
        // `owned` lives in the caller's frame, which keeps the returned pointer good after this
        // function ends.
        owned = scalar->evaluate(program, rows_part, inputs_value, ctx, control);
      } else {
        oxle::OxleEvalOptions options;
        options.inputs_override = inputs_value;
        options.stream_candles = ctx;
        options.control = control;
        owned = oxle::evaluate_oxle(program, rows_part, options);
      }
      return &*owned;
    });
  }

  // A null result stands for fewer than two rows and gives the placeholder; the held record is
  // then dropped.
  static Json record_of(const oxle::OxleEvalResult* r, std::size_t count, Json&& held, std::size_t unchanged = 0) {
    return r ? output_record_from(std::move(held), *r, count, unchanged) : awaiting_record();
  }

  // Takes the latest entry of the series named in keep_names: a series [1, 2, 5] contributes 5.
  // Names without a series or with an empty one are left out, so the placeholder record gives an
  // empty object.
  Json roots(const Json& output) const {
    Json out = Json::object();
    if (!output.is_object()) return out;
    const Json* series = member(output, "series");
    if (!series) return out;
    for (const std::string& name : program.keep_names) {
      const Json* s = member(*series, name.c_str());
      if (s && s->is_array() && !s->empty()) out[name] = s->back();
    }
    return out;
  }

  // Before the first event the result is null and both parts are empty objects, so a fresh session
  // can still be checkpointed and compared.
  Json reference_state(const Json& result) const {
    Json out = Json::object();
    out["profile"] = references_profile;
    out["committed"] = roots(result.is_object() ? result["committed"] : Json(nullptr));
    out["visible"] = roots(result.is_object() ? result["visible"] : Json(nullptr));
    return out;
  }

  // The result record of `new_rows` (JSON and values in step) under `ctx`.
  bool last_forming() const { return !rows.empty() && !rows.back()["final"].get<bool>(); }
  std::string rows_digest() const { return prefix.with(nullptr, rows.empty() ? nullptr : &last_text); }
  // Takes `list` as the rows, the prefix digest rebuilt.
  void take_rows(Json list, ValueList values) {
    prefix.reset();
    // The last row stays outside the prefix because a forming bar may still be replaced. Writing
    // the test as i + 1 < size also keeps an empty list from wrapping the unsigned size.
    for (std::size_t i = 0; i + 1 < list.size(); ++i) prefix.absorb(list[i]);
    last_text = list.empty() ? std::string() : canonical_json(list.back(), CanonicalForm::Digest);
    rows = std::move(list);
    rows_v = std::move(values);
  }

  // The result record over `new_rows_v` (the last row forming when `forming`),
  // whose digest is `data_sha`. `previous` (the last result, or null) lends its
  // output records to be extended; it is taken only once evaluation succeeded.
  Json compute(ValueList& new_rows_v, bool forming, const std::string& data_sha, std::int64_t seq,
               const Json& ctx_json, const Value& ctx, const ReplayControl& control, Json* previous = nullptr) {
    // Five rows with the last one forming give 4 closed bars and 1 tentative bar. `forming`
    // requires at least one row, or the subtraction would wrap.
    const std::size_t closed = forming ? new_rows_v.size() - 1 : new_rows_v.size();
    std::optional<oxle::OxleEvalResult> committed_owned, visible_owned;
    const oxle::OxleEvalResult* committed_r = evaluate_rows(new_rows_v, closed, ctx, control, true, committed_owned);
    const bool separate = forming && mode == MODE_LIVE_PREVIEW;
    // The preview with the forming bar bypasses the cache. A second cached call would end the
    // validity of the lent result in `committed_r`, which is read further down, and would feed a
    // tentative bar into the cache.
    const oxle::OxleEvalResult* visible_r =
        separate ? evaluate_rows(new_rows_v, new_rows_v.size(), ctx, control, false, visible_owned) : nullptr;
    // Once these moves are done, `previous` lacks its two output records, so the caller must
    // replace it with the returned record.
    Json held_committed = nullptr, held_visible = nullptr;
    if (previous && previous->is_object()) {
      if (auto it = previous->find("committed"); it != previous->end()) held_committed = std::move(*it);
      if (auto it = previous->find("visible"); it != previous->end()) held_visible = std::move(*it);
    }
    // A held record built from the cache's previous result keeps the bars
    // the cache vouches for without comparing them.
    const std::uint64_t call = indicator && committed_r ? indicator->calls() : 0;
    const auto unchanged_since = [&](std::uint64_t built_from) -> std::size_t {
      // The cache's count of unchanged bars relates its latest call to the one just before. A
      // record built from call 7 may use it at call 8. If call 8 belonged to a push that failed
      // later on, the next is call 9, the numbers do not adjoin and the held entries are compared
      // in full.
      return previous && call != 0 && built_from != 0 && call == built_from + 1 ? indicator->unchanged_bars() : 0;
    };
    Json committed = record_of(committed_r, closed, std::move(held_committed), unchanged_since(committed_call));
    // Without a separate preview both records come from the same committed result, each extended
    // from its own predecessor. In bar-close mode a forming bar therefore adds no output.
    Json visible = separate ? record_of(visible_r, new_rows_v.size(), std::move(held_visible))
                            : record_of(committed_r, closed, std::move(held_visible), unchanged_since(visible_call));
    computed_committed_call = call;
    // A separate preview did not come from the cache, so 0 makes its next use compare the entries.
    computed_visible_call = separate ? 0 : call;
    Json out = Json::object();
    // An ordered object copies its members when it grows (its pairs cannot
    // move), which would copy both output records whole.
    out.get_ref<Json::object_t&>().reserve(16);
    // The fourteen members set from here on fit the reservation; growing past 16 would bring that
    // copy back.
    out["profile"] = VISUAL_PROFILE;
    out["languageVersion"] = program.version;
    out["semantics"] = oxle::program_semantics(program);
    out["mode"] = mode;
    out["sequence"] = seq;
    out["committedBars"] = static_cast<std::int64_t>(closed);
    out["tentativeBars"] = forming ? 1 : 0;
    out["committed"] = std::move(committed);
    out["visible"] = std::move(visible);
    out["ordersEvaluated"] = false;
    out["externalAlertsDelivered"] = false;
    out["dataSha256"] = data_sha;
    // This compares addresses, not contents. push() and restore() pass the session's own contexts
    // and reuse the stored digest, while update_contexts() passes a candidate that must be
    // digested. The stored digest must therefore change whenever the contexts do.
    out["contextsSha256"] = &ctx_json == &contexts ? contexts_sha : digest(ctx_json);
    out["librariesSha256"] = libraries_sha;
    return out;
  }
};

OxleVisualReplay::OxleVisualReplay(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined below State because destroying the unique_ptr needs the complete type. A moved-from
// session holds a null pointer and may just be destroyed or assigned to.
OxleVisualReplay::~OxleVisualReplay() = default;
OxleVisualReplay::OxleVisualReplay(OxleVisualReplay&&) noexcept = default;
OxleVisualReplay& OxleVisualReplay::operator=(OxleVisualReplay&&) noexcept = default;

// Builds an empty session: cheap option checks first, then libraries and contexts, then the parse
// and the checks that need the program. A throw at any step leaves no session behind.
OxleVisualReplay::OxleVisualReplay(std::string code, const Json& timeframe_ms, const VisualReplayOptions& options)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  if (options.optimization != OPTIMIZATION_RECONSTRUCT && options.optimization != OPTIMIZATION_SCALAR &&
      options.optimization != OPTIMIZATION_INDICATOR) {
    throw OxleError("Unknown replay optimization profile.");
  }
  s.optimization = options.optimization;
  if (s.optimization == OPTIMIZATION_SCALAR) s.scalar = std::make_unique<oxle::ScalarAppendCache>();
  if (s.optimization == OPTIMIZATION_INDICATOR) {
    s.indicator = std::make_unique<oxle::IndicatorAppendCache>(Value(sha256_hex(code)));
  }
  if (options.mode != MODE_BAR_CLOSE && options.mode != MODE_LIVE_PREVIEW) {
    throw OxleError(
        "Unsupported visual replay mode; use bar_close or live_preview. Recorded-observation simulation requires "
        "its explicit broker replay profile.");
  }
  s.mode = options.mode;
  const auto tf = as_int(timeframe_ms);
  if (timeframe_ms.is_boolean() || !tf || *tf < MIN_REPLAY_TIMEFRAME_MS) {
    throw OxleError("Replay timeframe must be an integer of at least 60000 milliseconds.");
  }
  s.timeframe = *tf;
  const auto mb = as_int(options.max_bars);
  if (options.max_bars.is_boolean() || !mb || *mb < 1 || *mb > MAX_REPLAY_BARS) {
    throw OxleError("Replay max_bars must be between 1 and 100000; no history is silently evicted.");
  }
  s.max_bars = *mb;
  // Null inputs become an empty object. restore_checked() makes the same replacement before it
  // compares the digest, so both sides hash the same value.
  s.inputs = options.inputs.is_null() ? Json::object() : options.inputs;
  s.inputs_value = oxle::value_from_json(s.inputs);
  {
    const Value libs = oxle::value_from_json(options.libraries);
    // The validated registry replaces what the caller sent, and its digest and the parse below
    // work from that form.
    const oxle::ValueMap checked = oxle::composition::validate_library_registry(options.libraries.is_null() ? nullptr : &libs);
    s.libraries = oxle::value_to_json(Value(checked));
    if (!s.libraries.is_object()) s.libraries = Json::object();
  }
  s.contexts = options.stream_contexts.is_null() ? Json::object() : admit_contexts(options.stream_contexts);
  s.contexts_sha = digest(s.contexts);
  s.libraries_sha = digest(s.libraries);
  s.contexts_value = oxle::value_from_json(s.contexts);
  // The parse options hold a pointer to this value, so it has to outlive the parse call.
  const Value libs_value = oxle::value_from_json(s.libraries);
  oxle::ParseOxleOptions parse_options;
  if (!s.libraries.empty()) parse_options.libraries = &libs_value;
  s.program = oxle::visual_program(oxle::parse_oxle(code, parse_options));
  if (oxle::program_uses_runtime_state(s.program)) {
    throw OxleError("Account-state visual replay requires a backtest account history.");
  }
  if (!s.contexts.empty() && s.program.version != "2") {
    throw OxleError("Explicit causal context replay requires Oxle V2; V1 semantics remain unchanged.");
  }
  for (const auto& item : s.contexts.items()) {
    // A context must belong to a stream the program declares. The reverse is not tested here: a
    // declared stream without a context is let through.
    const std::string& name = item.key();
    const bool declared = std::any_of(s.program.streams.begin(), s.program.streams.end(),
                                      [&](const oxle::OxleStreamRecord& r) { return r.name == name; });
    if (!declared) throw OxleError("Replay context does not name a declared visual stream.");
  }
  oxle::validate_inputs(s.program, s.inputs_value);
  // A non-empty references setting switches checkpoints to schema 3, which carries a reference
  // state for restore() to verify.
  const Value* refs = s.program.settings.find("references");
  if (refs && refs->is_text() && !refs->as_text().empty()) {
    s.references = true;
    s.references_profile = std::string(refs->as_text());
  }
  // The source is moved last, since the cache key and the parser above read it.
  s.code = std::move(code);
}

const Json& OxleVisualReplay::push(const Json& candle, const Json& sequence, const ReplayControl& control) {
  State& s = *s_;
  const std::int64_t seq = checked_sequence(sequence);
  Json row = s.validate_bar(candle);
  Json event = Json::object();
  event["kind"] = "candle";
  event["sequence"] = seq;
  // The digest covers the validated row, not the raw candle, so a resend that differs in dropped
  // members or writes its time as 60000.0 still counts as the same event.
  event["candle"] = row;
  const std::string hash = digest(event);
  // An exact repeat returns the stored result without evaluating, so a sender that missed the
  // reply can send again. The same sequence with other content falls through to the refusal below.
  if (seq == s.sequence && s.last_event_hash.is_string() && s.last_event_hash.get<std::string>() == hash) {
    return s.last_result;
  }
  if (seq <= s.sequence) throw OxleError("Stale or conflicting event sequence; resynchronize explicitly.");
  const std::int64_t time = row["time"].get<std::int64_t>();
  const bool replace = !s.rows.empty() && s.rows.back()["time"].get<std::int64_t>() == time;
  std::string data_sha, row_text;
  if (replace) {
    const Json& last = s.rows.back();
    // A closed bar may be sent again under a new sequence when it is identical, its final flag
    // included; it is then evaluated like another event.
    if (last["final"].get<bool>()) {
      if (!same_canonical(row, last)) throw OxleError("A committed candle cannot be revised or reopened in this profile.");
    } else {
      // With a held high of 12, low of 9 and volume of 100, an update of 13, 8 and 140 passes,
      // while a high of 11 is refused. The close may move freely within the bar.
      if (num(row["open"]) != num(last["open"]) || num(row["high"]) < num(last["high"]) ||
          num(row["low"]) > num(last["low"]) || num(row["volume"]) < num(last["volume"])) {
        throw OxleError(
            "Forming updates must retain open and accumulated high/low/volume; revisions need explicit "
            "resynchronization.");
      }
      // A missing stamp defaults to the latest possible time on the new row and the earliest on
      // the held one, so leaving it out on either side does not cause a refusal.
      const std::int64_t now = row.contains("observedAt") ? row["observedAt"].get<std::int64_t>() : time + s.timeframe;
      const std::int64_t before = last.contains("observedAt") ? last["observedAt"].get<std::int64_t>() : time;
      if (now < before) throw OxleError("Forming observation time cannot move backward.");
    }
    row_text = canonical_json(row, CanonicalForm::Digest);
    // The prefix already excludes the last row, so replacing that row costs the hashing of one
    // text.
    data_sha = s.prefix.with(nullptr, &row_text);
  } else {
    if (!s.rows.empty() && !s.rows.back()["final"].get<bool>()) {
      throw OxleError("Confirm the forming candle before appending the next bar.");
    }
    // After a bar at 120000 with an interval of 60000 the next must be at 180000. The first bar of
    // a session may start at any aligned time.
    if (!s.rows.empty() && time != s.rows.back()["time"].get<std::int64_t>() + s.timeframe) {
      throw OxleError("Missing or out-of-order bars; no synthetic candles will be inserted.");
    }
    // The bound applies to appending. Updates to the last bar still work when the list is full.
    if (static_cast<std::int64_t>(s.rows.size()) >= s.max_bars) {
      throw OxleError("Replay history bound reached; no committed history was discarded.");
    }
    row_text = canonical_json(row, CanonicalForm::Digest);
    // The current last row is not in the prefix yet, so it is passed as the middle text, followed
    // by the new one.
    data_sha = s.prefix.with(s.rows.empty() ? nullptr : &s.last_text, &row_text);
  }
  const bool forming = !row["final"].get<bool>();
  // The held values take the new row for the evaluation and give it back if
  // it fails, so a refused push leaves the session as it was without copying
  // the history.
  Value displaced;
  if (replace) {
    displaced = std::exchange(s.rows_v.back(), oxle::value_from_json(row));
  } else {
    s.rows_v.push_back(oxle::value_from_json(row));
  }
  Json result;
  try {
    // Evaluation sees the new row through `rows_v` while `rows`, the prefix and the sequence still
    // describe the old state. Those are changed after this call returns.
    result = s.compute(s.rows_v, forming, data_sha, seq, s.contexts, s.contexts_value, control, &s.last_result);
  } catch (...) {
    if (replace) {
      s.rows_v.back() = std::move(displaced);
    } else {
      s.rows_v.pop_back();
    }
    throw;
  }
  if (replace) {
    s.rows.back() = std::move(row);
  } else {
    // The old last row can no longer change, so it joins the prefix. This has to happen before
    // `last_text` is overwritten, and not at all when a row was replaced.
    if (!s.rows.empty()) s.prefix.absorb_text(s.last_text);
    s.rows.push_back(std::move(row));
  }
  s.last_text = std::move(row_text);
  s.sequence = seq;
  s.last_event_hash = hash;
  s.last_event = std::move(event);
  s.last_result = std::move(result);
  s.take_computed_calls();
  return s.last_result;
}

Json OxleVisualReplay::update_contexts(const Json& contexts, const Json& sequence, const ReplayControl& control) {
  State& s = *s_;
  const std::int64_t seq = checked_sequence(sequence);
  // `contexts` keeps the caller's raw form beside the normalised copy because a check below needs
  // the publication times as they were sent.
  Json admitted = admit_contexts(contexts);
  Json event = Json::object();
  event["kind"] = "contexts";
  event["sequence"] = seq;
  event["contexts"] = admitted;
  const std::string hash = digest(event);
  if (seq == s.sequence && s.last_event_hash.is_string() && s.last_event_hash.get<std::string>() == hash) {
    return s.last_result;
  }
  if (seq <= s.sequence) throw OxleError("Stale or conflicting event sequence; resynchronize explicitly.");
  // Equal sizes plus the presence of the held names prove that both sets are the same.
  bool same_names = admitted.size() == s.contexts.size();
  for (const auto& [name, env] : s.contexts.items()) {
    (void)env;
    same_names = same_names && admitted.contains(name);
  }
  if (!same_names) throw OxleError("Context updates must preserve the frozen stream set.");
  // The cutoff is the end of the last closed bar. With an interval of 60000 and bars at 0 and
  // 60000 it is 120000 when both are final and 60000 when the second is forming. With no closed
  // bar it stays at -1.
  std::int64_t cutoff = -1;
  if (!s.rows.empty()) {
    const bool forming = !s.rows.back()["final"].get<bool>();
    if (!forming) cutoff = s.rows.back()["time"].get<std::int64_t>() + s.timeframe;
    else if (s.rows.size() >= 2) cutoff = s.rows[s.rows.size() - 2]["time"].get<std::int64_t>() + s.timeframe;
  }
  for (const auto& [name, old_env] : s.contexts.items()) {
    const Json& new_env = admitted[name];
    // Stream identity is the envelope without its candles; whatever else it holds must stay equal.
    Json old_identity = old_env, new_identity = new_env;
    old_identity.erase("candles");
    new_identity.erase("candles");
    if (old_identity != new_identity) {
      throw OxleError("Context identity or missing/stale policy changed; start a new session.");
    }
    const std::int64_t stream_tf = old_env["timeframeMs"].get<std::int64_t>();
    // The maps point into the held and the admitted envelopes, so neither may be altered while
    // these checks run.
    std::map<std::int64_t, const Json*> old_by_time, new_by_time;
    for (const Json& c : old_env["candles"]) old_by_time[c["time"].get<std::int64_t>()] = &c;
    for (const Json& c : new_env["candles"]) new_by_time[c["time"].get<std::int64_t>()] = &c;
    const Json& raw_candles = contexts[name]["candles"];
    for (const auto& [time, old_c] : old_by_time) {
      const auto found = new_by_time.find(time);
      // A candle may not disappear, final or not, and a final one may not change. A changed
      // forming candle goes on to the checks below.
      if (found == new_by_time.end() || (*found->second != *old_c && (*old_c)["final"].get<bool>())) {
        throw OxleError("Existing finalized context observations cannot be revised or removed.");
      }
      const Json& new_c = *found->second;
      if (new_c == *old_c) continue;
      // The floor is the later of the previous publication time and the source close. A candle at
      // 0 in a 300000 stream, last published at 240000, needs at least 300000.
      const std::int64_t floor = std::max((*old_c)["availableAt"].get<std::int64_t>(), time + stream_tf);
      for (const Json& raw : raw_candles) {
        const Json* t = member(raw, "time");
        // Raw times may be floats, so they are matched by numeric value. If several raw candles
        // share the time, each one has to state an acceptable publication time.
        if (!t || !t->is_number() || num(*t) != static_cast<long double>(time)) continue;
        const Json* at = member(raw, "availableAt");
        if (!at || !at->is_number() || num(*at) < static_cast<long double>(floor)) {
          throw OxleError(
              "Forming context updates require explicit nondecreasing publication time after the source close.");
        }
      }
      // The accumulation rule matches the one push() applies to forming bars, with the added
      // condition that publication time does not go back.
      if (num(new_c["open"]) != num((*old_c)["open"]) || num(new_c["high"]) < num((*old_c)["high"]) ||
          num(new_c["low"]) > num((*old_c)["low"]) || num(new_c["volume"]) < num((*old_c)["volume"]) ||
          new_c["availableAt"].get<std::int64_t>() < (*old_c)["availableAt"].get<std::int64_t>()) {
        throw OxleError("Forming context update must accumulate monotonically; resynchronize corrections explicitly.");
      }
    }
    // New and changed candles must be published after the cutoff. At a cutoff of 120000, a candle
    // available at 120000 is refused and one at 120001 is accepted, because closed bars could have
    // seen the former.
    for (const auto& [time, new_c] : new_by_time) {
      const auto old = old_by_time.find(time);
      if (old != old_by_time.end() && *old->second == *new_c) continue;
      if ((*new_c)["availableAt"].get<std::int64_t>() <= cutoff) {
        throw OxleError("Context update would revise committed history; start an explicit new replay.");
      }
    }
  }
  const Value admitted_value = oxle::value_from_json(admitted);
  // No previous result is lent here, so the stored one stays whole for the comparison that follows
  // and both output records are built afresh.
  Json result = s.compute(s.rows_v, s.last_forming(), s.rows_digest(), seq, admitted, admitted_value, control);
  // This tests the outcome itself, beyond the time rules above. The assignments come after it, so
  // a rejected update keeps the old contexts, sequence and result. Committed outputs from an
  // indicator cache have used up a call by then, which makes the next push() compare its held
  // records in full.
  if (s.last_result.is_object() && !same_canonical(result["committed"], s.last_result["committed"])) {
    throw OxleError("Context update changed committed outputs; update rejected.");
  }
  s.contexts = std::move(admitted);
  // compute() has already digested the candidate, so the digest is taken from its record. It must
  // be stored together with the contexts, or later results would report the old one.
  s.contexts_sha = result["contextsSha256"].get<std::string>();
  s.contexts_value = admitted_value;
  s.sequence = seq;
  s.last_event_hash = hash;
  s.last_event = std::move(event);
  s.last_result = result;
  s.take_computed_calls();
  return result;
}

Json OxleVisualReplay::checkpoint() const {
  const State& s = *s_;
  Json payload = Json::object();
  payload["schema"] = s.references ? 3 : 2;
  payload["profile"] = VISUAL_PROFILE;
  payload["engineSha256"] = oxle::engine_identity()["engineSha256"];
  // The source and inputs go in as digests, so whoever restores must supply both again. The
  // computed outputs are left out because restore() evaluates them anew.
  payload["sourceSha256"] = sha256_hex(s.code);
  payload["inputsSha256"] = digest(s.inputs);
  payload["timeframeMs"] = s.timeframe;
  payload["mode"] = s.mode;
  payload["maxBars"] = s.max_bars;
  payload["rows"] = s.rows;
  payload["sequence"] = s.sequence;
  payload["lastEventHash"] = s.last_event_hash;
  payload["lastEvent"] = s.last_event;
  payload["streamCandles"] = s.contexts;
  payload["contextsSha256"] = digest(s.contexts);
  payload["libraries"] = s.libraries;
  payload["librariesSha256"] = digest(s.libraries);
  // The default profile is left out, and restore_checked() reads its absence as reconstruct.
  if (s.optimization != OPTIMIZATION_RECONSTRUCT) payload["optimization"] = s.optimization;
  if (s.references) payload["referenceState"] = s.reference_state(s.last_result);
  Json out = Json::object();
  // The checksum is taken before the payload is moved into the envelope.
  out["sha256"] = digest(payload);
  out["payload"] = std::move(payload);
  return out;
}

namespace {

// Checks a checkpoint against itself and against what the caller supplies, then builds a session
// through `construct` and lets `finish` fill in its history. Libraries and contexts are optional
// for the caller: null accepts those in the checkpoint, and other values must match them.
OxleVisualReplay restore_checked(const Json& checkpoint, std::string code, const VisualRestoreOptions& options,
                                 const std::function<OxleVisualReplay(std::string, const Json&,
                                                                      const VisualReplayOptions&)>& construct,
                                 const std::function<Json(OxleVisualReplay&, const Json&)>& finish) {
  const Json* payload_ptr = member(checkpoint, "payload");
  if (!payload_ptr || !payload_ptr->is_object()) throw OxleError("Malformed replay checkpoint payload.");
  const Json& p = *payload_ptr;
  const Json* sha = member(checkpoint, "sha256");
  const Json schema = p.value("schema", Json(nullptr));
  // The checksum is compared first, and the schema is tested to be a whole number before it is
  // read as one.
  if (!sha || !sha->is_string() || sha->get<std::string>() != digest(p) || !whole(schema) ||
      (schema.get<std::int64_t>() != 2 && schema.get<std::int64_t>() != 3) ||
      p.value("profile", Json(nullptr)) != Json(VISUAL_PROFILE)) {
    throw OxleError("Checkpoint checksum, schema or profile mismatch.");
  }
  const Json inputs = options.inputs.is_null() ? Json::object() : options.inputs;
  // at() throws on a missing member, which restore() turns into its malformed-checkpoint error.
  if (p.at("engineSha256") != oxle::engine_identity()["engineSha256"] ||
      p.at("sourceSha256") != Json(sha256_hex(code)) || p.at("inputsSha256") != Json(digest(inputs))) {
    throw OxleError("Checkpoint engine, source or inputs changed; explicit fresh replay is required.");
  }
  const Json& libraries = p.at("libraries");
  if (p.at("librariesSha256") != Json(digest(libraries)) ||
      (!options.libraries.is_null() && !same_canonical(options.libraries, libraries))) {
    throw OxleError("Checkpoint library registry changed; supply the exact versioned library sources.");
  }
  // Stored contexts are normalised again before their digest is compared. This works as long as
  // normalising an already normalised envelope changes nothing.
  const Json admitted = admit_contexts(p.at("streamCandles"));
  if (p.at("contextsSha256") != Json(digest(admitted)) ||
      (!options.stream_contexts.is_null() && !same_canonical(admit_contexts(options.stream_contexts), admitted))) {
    throw OxleError("Checkpoint context identity or observations changed.");
  }
  VisualReplayOptions o;
  o.inputs = inputs;
  o.mode = p.at("mode").get<std::string>();
  o.max_bars = p.at("maxBars");
  o.stream_contexts = admitted;
  o.libraries = libraries;
  o.optimization = p.contains("optimization") ? p.at("optimization").get<std::string>()
                                              : std::string(OPTIMIZATION_RECONSTRUCT);
  // The constructor applies its usual checks to the stored mode, bar limit and timeframe, so these
  // are not repeated here.
  OxleVisualReplay session = construct(std::move(code), p.at("timeframeMs"), o);
  finish(session, p);
  return session;
}

}  // namespace

OxleVisualReplay OxleVisualReplay::restore(const Json& checkpoint, std::string code,
                                           const VisualRestoreOptions& options) {
  try {
    return restore_checked(
        checkpoint, std::move(code), options,
        [](std::string c, const Json& tf, const VisualReplayOptions& o) { return OxleVisualReplay(std::move(c), tf, o); },
        [&](OxleVisualReplay& session, const Json& p) -> Json {
          State& s = *session.s_;
          const std::int64_t schema = p.at("schema").get<std::int64_t>();
          // The schema must fit the program just parsed: 3 when it sets references, otherwise 2
          // and without a reference state.
          if (schema != (s.references ? 3 : 2) || (schema == 2 && p.contains("referenceState"))) {
            throw OxleError("Reference checkpoint profile/schema mismatch.");
          }
          const Json& stored_rows = p.at("rows");
          if (!stored_rows.is_array()) throw OxleError("Malformed replay checkpoint.");
          Json rows = Json::array();
          ValueList rows_v;
          for (const Json& r : stored_rows) {
            // Stored rows pass the same validation as pushed candles, with the session's timeframe
            // and contexts already in place.
            rows.push_back(s.validate_bar(r));
            rows_v.push_back(oxle::value_from_json(rows.back()));
          }
          bool regular = static_cast<std::int64_t>(rows.size()) <= s.max_bars;
          for (std::size_t i = 0; regular && i < rows.size(); ++i) {
            // A forming bar is allowed in the last position and nowhere else.
            if (i + 1 < rows.size() && !rows[i]["final"].get<bool>()) regular = false;
            if (i > 0 && rows[i]["time"].get<std::int64_t>() != rows[i - 1]["time"].get<std::int64_t>() + s.timeframe) {
              regular = false;
            }
          }
          if (!regular) throw OxleError("Checkpoint contains incomplete or irregular committed history.");
          const Json& seq_json = p.at("sequence");
          const auto seq = as_int(seq_json);
          // Each appended bar takes its own event and sequences start at 0 or higher, so three
          // rows need a sequence of at least 2. With no rows, -1 is the lower bound.
          if (seq_json.is_boolean() || !seq || *seq < static_cast<std::int64_t>(rows.size()) - 1) {
            throw OxleError("Checkpoint event sequence is invalid.");
          }
          const Json& event = p.at("lastEvent");
          const Json& event_hash = p.at("lastEventHash");
          Json result = nullptr;
          // A null event means a session that has received nothing, so the sequence, rows and hash
          // must all be at their starting values.
          if (event.is_null()) {
            if (*seq != -1 || !rows.empty() || !event_hash.is_null()) {
              throw OxleError("Empty checkpoint event identity is inconsistent.");
            }
          } else {
            if (!event.is_object()) throw OxleError("Malformed replay checkpoint event.");
            if (event.value("sequence", Json(nullptr)) != Json(*seq) || event_hash != Json(digest(event))) {
              throw OxleError("Checkpoint latest event identity is inconsistent.");
            }
            // The latest event must agree with the state it left behind: a candle with the last
            // row, a context update with the admitted contexts.
            const Json kind = event.value("kind", Json(nullptr));
            if (kind == "candle") {
              if (rows.empty() || !same_canonical(event.value("candle", Json(nullptr)), rows.back())) {
                throw OxleError("Checkpoint last candle is inconsistent.");
              }
            } else if (kind == "contexts") {
              if (!same_canonical(event.value("contexts", Json(nullptr)), s.contexts)) {
                throw OxleError("Checkpoint latest contexts are inconsistent.");
              }
            } else {
              throw OxleError("Unsupported checkpoint event kind.");
            }
            const bool forming = !rows.empty() && !rows.back()["final"].get<bool>();
            // Later pushes get this digest from RowsDigest, so hashing the whole array here must
            // give the same answer as the incremental form.
            result = s.compute(rows_v, forming, digest(rows), *seq, s.contexts, s.contexts_value, options.control);
          }
          // The stored reference values are compared with the ones just computed, so a checkpoint
          // whose outputs cannot be reproduced is refused.
          if (schema == 3 && !same_canonical(p.value("referenceState", Json(nullptr)), s.reference_state(result))) {
            throw OxleError("Reference checkpoint graph does not match deterministic replay; refusing restored state.");
          }
          // The history enters the session after the last check. The prefix is rebuilt here
          // because it is not part of the checkpoint.
          s.take_rows(std::move(rows), std::move(rows_v));
          s.sequence = *seq;
          s.last_event_hash = event_hash;
          s.last_result = std::move(result);
          // Recording the cache call of the fresh result lets the next push() rely on the bars the
          // cache reports as unchanged.
          s.take_computed_calls();
          s.last_event = event;
          return nullptr;
        });
  } catch (const OxleError&) {
    // Domain errors keep their own message; a missing member or wrong type reported by the JSON
    // library becomes the general one below.
    throw;
  } catch (const std::exception&) {
    throw OxleError("Malformed replay checkpoint.");
  }
}

const std::string& OxleVisualReplay::code() const noexcept { return s_->code; }
const Json& OxleVisualReplay::inputs() const noexcept { return s_->inputs; }
const std::string& OxleVisualReplay::mode() const noexcept { return s_->mode; }
std::int64_t OxleVisualReplay::sequence() const noexcept { return s_->sequence; }
// The reference is to the stored record, whose contents the next accepted event replaces; copy it
// to keep it longer.
const Json& OxleVisualReplay::last_result() const noexcept { return s_->last_result; }
std::string OxleVisualReplay::optimization() const { return s_->optimization; }
// There is no value unless the session runs the indicator profile.
std::optional<Json> OxleVisualReplay::append_diagnostics() const {
  if (!s_->indicator) return std::nullopt;
  return oxle::value_to_json(Value(s_->indicator->diagnostics()));
}

}  // namespace vexlo::replay
