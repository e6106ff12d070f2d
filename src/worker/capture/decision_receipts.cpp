/*
 * Turns a recorded inspection receipt back into data that can be paged through, and keeps a result
 * document within a byte limit by giving up its inspection first. Every page request goes through
 * the same gate: the receipt is compared with the run's identity and candles, its payload is
 * unpacked under size limits, and only then are bars assembled from it. Mismatches and undecodable
 * payloads leave by one exception path with a fixed text, or with the receipt's own reason.
 * Nothing is cached between calls, so each page decodes and digests the whole payload again.
 */
#include "worker/capture/decision_receipts.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>

#include <zlib.h>

#include "common/canonical.h"
#include "common/errors.h"
#include "foundation/server/base64.h"
#include "oxle/tracing/executed_conditions.h"

namespace vexlo::worker {
namespace {

constexpr std::string_view NO_RECEIPT = "This older run has no recorded inspection. Run Backtest to record it.";
constexpr std::string_view IDENTITY_CHANGED = "Inspection execution identity changed.";
constexpr std::string_view CANDLES_CHANGED = "Inspection candle content changed.";
constexpr std::string_view RECEIPT_CHANGED = "Inspection receipt changed.";
constexpr std::string_view OVERSIZED = "Oversized inspection payload.";
constexpr std::string_view UNBOUNDED = "Invalid bounded inspection payload.";
constexpr std::string_view UNDECODABLE = "Invalid bounded inspection payload; the financial result is retained.";
constexpr std::string_view VALUES_CHANGED = "Inspection candles or values changed.";
constexpr std::string_view PAGE_IDENTITY = "Recorded inspection identity is unavailable or changed.";
constexpr std::string_view PAGE_RANGE = "Inspection pages require a valid offset and 1\u201364 bars.";
constexpr std::string_view PAGE_SCOPE =
    "Recorded decision values; fills and admission events have their actual execution-bar indices. No strategy was "
    "rerun. Dependency observations are potential references, not a complete executed-branch or warmup proof. "
    "Omitted details remain unknown.";
constexpr std::string_view TRANSPORT_REASON =
    "Decision observations did not fit the worker result budget; the financial run was retained.";
constexpr std::size_t INFLATE_CHUNK = 1 << 16;

// The message is copied into the exception, so a view into a receipt that is about to go away may
// be passed.
[[noreturn]] void refuse(std::string_view message) { throw InvalidInputError(std::string(message)); }

// A missing key and a parent that is not an object both give a shared null, which lets lookups be
// chained without checks. The result is a reference into the object, so it must not outlive or
// survive a change to it.
const Json& decision_receipts_member(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// Failures of the unpacking steps that carry their own text.
struct BoundedFailure {
  // Not derived from std::exception, so unpack can tell these failures from parser and library
  // ones. The view must point at text that outlives the throw, as the constants above do.
  std::string_view message;
};

// One zlib stream, at most MAX_RAW bytes out, nothing after its end.
std::string inflate_bounded(const std::string& packed) {
  // Zeroed because inflateInit reads the allocator and input fields before any are set here.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw BoundedFailure{UNDECODABLE};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  // The narrowing cast holds because unpack has already limited the packed size to
  // INSPECTION_MAX_PACKED.
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  std::string chunk(INFLATE_CHUNK, '\0');
  int status = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR is left out on purpose of this list: it means no progress was possible, and the
    // used-up input check below ends the loop for it.
    if (status == Z_STREAM_ERROR || status == Z_DATA_ERROR || status == Z_MEM_ERROR || status == Z_NEED_DICT) {
      inflateEnd(&zs);
      throw BoundedFailure{UNDECODABLE};
    }
    const std::size_t produced = chunk.size() - zs.avail_out;
    // Tested before the append, so a small input that expands enormously costs at most the limit
    // plus one chunk of memory.
    if (out.size() + produced > INSPECTION_MAX_RAW) {
      inflateEnd(&zs);
      throw BoundedFailure{UNBOUNDED};
    }
    out.append(chunk.data(), produced);
    if (status == Z_STREAM_END) break;
    // A full chunk with no input left may still have output pending inside zlib, so the loop goes
    // round again. With 65536 bytes produced it continues; with 100 produced and no end mark, the
    // stream was cut short.
    if (zs.avail_in == 0 && produced < chunk.size()) {  // input used up before the stream's end
      inflateEnd(&zs);
      throw BoundedFailure{UNBOUNDED};
    }
  }
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) throw BoundedFailure{UNBOUNDED};
  return out;
}

Json unpack(const Json& text) {
  // The encoded length is tested before decoding, so an oversized text is turned away without
  // allocating its decoded form. The decoded size has its own limit below.
  if (!text.is_string() || text.get_ref<const std::string&>().size() > INSPECTION_MAX_BASE64) refuse(OVERSIZED);
  const std::optional<std::string> packed = foundation::base64_decode(text.get_ref<const std::string&>());
  if (!packed) refuse(UNDECODABLE);
  if (packed->size() > INSPECTION_MAX_PACKED) refuse(OVERSIZED);
  try {
    // Parser errors end in the generic text of the second handler, while size and truncation
    // failures keep their own.
    return parse_json(inflate_bounded(*packed));
  } catch (const BoundedFailure& failure) {
    refuse(failure.message);
  } catch (const std::exception&) {
    refuse(UNDECODABLE);
  }
}

bool whole_number(const Json& v) { return v.is_number_integer(); }

// Only null takes the fallback; an empty string is kept as it is, and a number or other value
// appears as its JSON text, such as 7 for the number 7.
std::string plain_text(const Json& v, std::string_view fallback) {
  if (v.is_null()) return std::string(fallback);
  return v.is_string() ? v.get<std::string>() : write_json(v);
}

// Joins status and reason into one readable line: "rejected" with "no_cash" becomes "rejected · no
// cash", and an event carrying neither reads "Fill · executed".
Json event_explanation(const Json& event, const Json& rules) {
  std::string text = plain_text(decision_receipts_member(event, "status"), "Fill") + " \u00b7 " +
                     plain_text(decision_receipts_member(event, "reason"), "executed");
  // Working byte by byte does not disturb the middle dot, because the bytes of a multi-byte UTF-8
  // character are never equal to '_'.
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  const Json& rule_id = decision_receipts_member(event, "ruleId");
  Json origin = nullptr;
  if (rules.is_array()) {
    for (const Json& rule : rules) {
      // A null id matches nothing, so an event without a rule does not pick up the origin of a
      // rule record without an id. If several records share an id, the last one's origin is used.
      if (!rule_id.is_null() && same_json_value(decision_receipts_member(rule, "ruleId"), rule_id))
        origin = decision_receipts_member(rule, "origin");
    }
  }
  return Json{{"ruleId", rule_id}, {"text", std::move(text)}, {"origin", std::move(origin)}};
}

// The order of the tests matters: truth means nothing without a value, and a trigger is looked at
// only when the condition is true. Available, true and not triggered gives the "no new rising
// edge" text.
const char* rule_text(bool available, bool truth, bool triggered) {
  if (!available) return "Condition unavailable / warming up";
  if (!truth) return "Condition false";
  if (!triggered) return "Condition remains true; no new rising edge";
  return "Rule triggered; check recorded order decisions and fills";
}

// Counts bytes as the transport would write them and stops past the limit.
class LimitedCount final : public TextSink {
 public:
  // Thrown from inside the writer to stop it early; it carries nothing because the caller needs
  // only the fact.
  struct Exceeded {};
  explicit LimitedCount(std::int64_t limit) : limit_(limit) {}
  void write(std::string_view bytes) override {
    total_ += static_cast<std::int64_t>(bytes.size());
    if (total_ > limit_) throw Exceeded{};
  }

 private:
  std::int64_t limit_;
  std::int64_t total_ = 0;
};

// At least as long as the document's text: six bytes for each byte of a text
// (the longest escape), 32 for a scalar, two for each separator; nullopt for
// a kind the writer alone can measure (binary, discarded).
std::optional<std::size_t> text_bound(const Json& value) {
  constexpr std::size_t NUMBER = 32;
  constexpr std::size_t SEPARATOR = 2;
  const auto text = [](std::size_t bytes) { return 6 * bytes + 2; };
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return NUMBER;
    case Json::value_t::string:
      return text(value.get_ref<const std::string&>().size());
    case Json::value_t::array: {
      std::size_t total = 2;
      for (const Json& item : value) {
        const std::optional<std::size_t> part = text_bound(item);
        if (!part) return std::nullopt;
        total += *part + SEPARATOR;
      }
      return total;
    }
    case Json::value_t::object: {
      std::size_t total = 2;
      for (const auto& [key, item] : value.items()) {
        const std::optional<std::size_t> part = text_bound(item);
        if (!part) return std::nullopt;
        // Both separators are charged to each member, for the colon and the comma. {"a":1} comes
        // to 2 + 8 + 32 + 4 = 46 against 7 real bytes, so the bound is loose but not short.
        total += text(key.size()) + *part + 2 * SEPARATOR;
      }
      return total;
    }
    default:
      return std::nullopt;
  }
}

// nullopt when the writer refuses the document (the transport refuses it later).
std::optional<bool> fits(const Json& document, std::int64_t limit) {
  // A document well inside the budget is not written out only to be counted.
  if (const std::optional<std::size_t> bound = text_bound(document);
      bound && *bound <= static_cast<std::size_t>(std::max<std::int64_t>(limit, 0))) {
    // A bound within the limit proves the document fits; a larger one proves nothing and leads to
    // the exact count below. The limit is raised to zero first, since a negative one would turn
    // into a huge size when cast.
    return true;
  }
  LimitedCount count(limit);
  try {
    // Escaping changes the size: a two-byte accented letter counts as six bytes here, so the
    // option must agree with how the document is sent.
    write_json(document, count, JsonWriteOptions{.ensure_ascii = true});
    return true;
  } catch (const LimitedCount::Exceeded&) {
    return false;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The checks run in a fixed order, and unpacking waits until the receipt's own digest has matched.
// A new check on payload contents belongs after unpack, one on receipt fields before it.
Json decode_inspection(const Json& receipt, const Json& result, const Json& rows) {
  if (!receipt.is_object() || decision_receipts_member(receipt, "status") != Json("ready")) {
    const Json& reason = decision_receipts_member(receipt, "reason");
    // An unavailable receipt explains itself through its recorded reason; the general text is for
    // results with no reason to give.
    refuse(reason.is_string() ? reason.get_ref<const std::string&>() : NO_RECEIPT);
  }
  if (!same_json_value(decision_receipts_member(receipt, "executionIdentity"),
                       decision_receipts_member(result, "executionIdentity"))) {
    refuse(IDENTITY_CHANGED);
  }
  // The digest covers the complete rows value, so one altered, added or removed candle is enough
  // to refuse the receipt.
  if (decision_receipts_member(receipt, "candlesSha256") != Json(digest(rows))) refuse(CANDLES_CHANGED);
  Json rest = receipt;
  // A digest cannot include itself, so identity is removed from a copy before hashing. Any other
  // member added to a receipt after its identity was computed makes this comparison fail.
  rest.erase("identity");
  if (decision_receipts_member(receipt, "identity") != Json(digest(rest))) refuse(RECEIPT_CHANGED);
  Json payload = unpack(decision_receipts_member(receipt, "payload"));
  Json times = Json::array();
  if (rows.is_array()) {
    // A row without a time contributes null, which keeps positions aligned with the bars.
    for (const Json& row : rows) times.push_back(decision_receipts_member(row, "time"));
  }
  // This digest is taken over the parsed payload rather than its packed bytes. The times are
  // compared as well because the page code reads candles and recorded columns by the same index.
  if (decision_receipts_member(receipt, "payloadSha256") != Json(digest(payload)) ||
      !same_json_value(decision_receipts_member(payload, "times"), times)) {
    refuse(VALUES_CHANGED);
  }
  return payload;
}

// Builds a small pointer to a recorded inspection without verifying it; the digests are checked
// when a page is requested with this identity.
Json inspection_reference(const Json& result, const std::string& filename, std::int64_t timeframe_ms,
                          const std::optional<std::string>& workspace) {
  const Json& receipt = decision_receipts_member(result, "oxleInspection");
  if (decision_receipts_member(receipt, "status") != Json("ready")) return nullptr;
  Json out = Json::object();
  out["version"] = 1;
  out["resultFile"] = filename;
  out["identity"] = decision_receipts_member(receipt, "identity");
  out["timeframeMs"] = timeframe_ms;
  // The member is absent, not null, when there is no workspace.
  if (workspace) out["workspace"] = *workspace;
  return out;
}

Json inspection_page(const Json& result, const Json& rows, const std::string& identity, const Json& offset_value,
                     const Json& limit_value) {
  const Json& receipt = decision_receipts_member(result, "oxleInspection");
  // The caller's identity must match the receipt's, so a reference made for an earlier result is
  // turned away before any decoding.
  if (!receipt.is_object() || receipt.empty() || decision_receipts_member(receipt, "identity") != Json(identity))
    refuse(PAGE_IDENTITY);
  const auto n = static_cast<std::int64_t>(rows.is_array() ? rows.size() : 0);
  if (!whole_number(offset_value) || !whole_number(limit_value)) refuse(PAGE_RANGE);
  // Whole numbers beyond the signed range come out negative here and fail the range test below.
  const auto offset = offset_value.get<std::int64_t>();
  const auto limit = limit_value.get<std::int64_t>();
  // An offset equal to the bar count is refused, so a run without candles has no valid page at
  // all.
  if (offset < 0 || offset >= n || limit < 1 || limit > INSPECTION_MAX_PAGE_BARS) refuse(PAGE_RANGE);
  const Json payload = decode_inspection(receipt, result, rows);
  // The last page may be short: with 100 bars, offset 95 and limit 10, the end is 100. The sum
  // cannot overflow, as both terms have just been bounded.
  const std::int64_t end = std::min(n, offset + limit);

  // These are references into the decoded payload, which must stay alive and unmoved until the
  // page is built.
  const Json& rules = decision_receipts_member(payload, "rules");
  const Json& conditions = decision_receipts_member(payload, "conditions");
  const Json& columns = decision_receipts_member(payload, "columns");
  const Json& account = decision_receipts_member(payload, "account");
  const Json& events = decision_receipts_member(payload, "events");
  // Conditions are keyed by the rule id as text while rule records hold it as a number, hence the
  // conversion. An unmatched id gives an empty object, so its fields read as null on the page.
  auto rule_record = [&rules](const std::string& id) -> const Json& {
    static const Json none = Json::object();
    if (rules.is_array()) {
      for (const Json& rule : rules) {
        const Json& rid = decision_receipts_member(rule, "ruleId");
        if (rid.is_number_integer() && std::to_string(rid.get<std::int64_t>()) == id) return rule;
      }
    }
    return none;
  };
  // Columns shorter than the run, or missing altogether, yield null for the bar instead of
  // failing.
  auto at = [](const Json& list, std::int64_t i) -> Json {
    return list.is_array() && i >= 0 && static_cast<std::size_t>(i) < list.size() ? list[static_cast<std::size_t>(i)]
                                                                                   : Json(nullptr);
  };

  // Both budgets are shared by the whole page, not renewed per bar or rule. Earlier bars and rules
  // draw on them first, and later ones get what is left, down to zero.
  std::int64_t dependency_budget = static_cast<std::int64_t>(oxle::MAX_PAGE_DEPENDENCIES);
  std::int64_t trace_budget = oxle::MAX_PAGE_EVENTS;
  Json bars = Json::array();
  for (std::int64_t i = offset; i < end; ++i) {
    const Json& candle = rows[static_cast<std::size_t>(i)];
    Json values = Json::object();
    if (columns.is_object()) {
      for (const auto& [name, column] : columns.items()) values[name] = at(column, i);
    }
    Json rule_pages = Json::array();
    Json explanations = Json::array();
    if (conditions.is_object()) {
      for (const auto& [id, per_bar] : conditions.items()) {
        const Json& rule = rule_record(id);
        const Json triple = at(per_bar, i);
        // Each recorded entry is [value, truth, triggered]. [3.5, true, false] is available and
        // true without a new trigger; a null value counts as unavailable whatever its flags say.
        const bool has = triple.is_array() && triple.size() == 3;
        const Json value = has ? triple[0] : Json(nullptr);
        const bool available = has && !value.is_null();
        const bool truth = has && triple[1] == Json(true);
        const bool triggered = has && triple[2] == Json(true);
        Json observed = oxle::observed_dependencies(decision_receipts_member(rule, "conditionDependencies"), payload,
                                                    candle, i, std::max<std::int64_t>(dependency_budget, 0));
        dependency_budget -= static_cast<std::int64_t>(decision_receipts_member(observed, "dependencies").size());
        // Without a rule record the id is parsed from the condition's key, so the trace can still
        // be looked up; a key that is not numeric makes std::stoll throw.
        const std::int64_t rule_id = decision_receipts_member(rule, "ruleId").is_number_integer()
                                         ? rule["ruleId"].get<std::int64_t>()
                                         : std::stoll(id);
        Json trace = oxle::trace_page(payload, i, rule_id, std::max<std::int64_t>(trace_budget, 0));
        trace_budget -= static_cast<std::int64_t>(decision_receipts_member(trace, "evaluations").size());
        // Facts are derived from the page's already limited trace, so they cover only evaluations
        // that fitted the budget.
        const Json facts = oxle::trace_facts(trace);
        trace["facts"] = facts;
        Json page_rule = Json::object();
        page_rule["ruleId"] = decision_receipts_member(rule, "ruleId");
        page_rule["action"] = decision_receipts_member(rule, "action");
        page_rule["side"] = decision_receipts_member(rule, "side");
        page_rule["origin"] = decision_receipts_member(rule, "origin");
        page_rule["value"] = value;
        page_rule["conditionAvailable"] = available;
        page_rule["conditionTrue"] = truth;
        page_rule["triggered"] = triggered;
        page_rule["dependencyObservations"] = std::move(observed);
        page_rule["conditionTrace"] = std::move(trace);
        rule_pages.push_back(std::move(page_rule));

        explanations.push_back(Json{{"ruleId", decision_receipts_member(rule, "ruleId")},
                                    {"text", rule_text(available, truth, triggered)},
                                    {"origin", decision_receipts_member(rule, "origin")}});
        if (facts.is_array()) {
          for (const Json& fact : facts) {
            Json record = fact;
            const Json& fact_bar = decision_receipts_member(fact, "barIndex");
            std::string text = plain_text(decision_receipts_member(fact, "text"), "");
            // A fact may come from another bar than the one shown. On bar 12, a fact recorded at
            // bar 10 is prefixed "Recorded bar 10: " so it is not read as current.
            if (!fact_bar.is_null() && fact_bar != Json(i)) text = "Recorded bar " + write_json(fact_bar) + ": " + text;
            record["text"] = std::move(text);
            record["ruleId"] = decision_receipts_member(rule, "ruleId");
            record["kind"] = "executed-condition";
            explanations.push_back(std::move(record));
          }
        }
      }
    }
    Json bar_events = Json::array();
    if (events.is_array()) {
      for (const Json& event : events) {
        if (decision_receipts_member(event, "barIndex") == Json(i)) bar_events.push_back(event);
      }
    }
    // Event lines follow the rule lines and their facts. This must run before bar_events is moved
    // into the bar below.
    for (const Json& event : bar_events) explanations.push_back(event_explanation(event, rules));
    Json bar = Json::object();
    bar["index"] = i;
    bar["time"] = decision_receipts_member(candle, "time");
    bar["candle"] = candle;
    bar["values"] = std::move(values);
    bar["account"] = Json{{"cash", at(decision_receipts_member(account, "cash"), i)},
                          {"equity", at(decision_receipts_member(account, "equity"), i)},
                          {"longQty", at(decision_receipts_member(account, "longQty"), i)},
                          {"shortQty", at(decision_receipts_member(account, "shortQty"), i)}};
    bar["rules"] = std::move(rule_pages);
    bar["events"] = std::move(bar_events);
    bar["explanations"] = std::move(explanations);
    bars.push_back(std::move(bar));
  }
  const Json& options = decision_receipts_member(payload, "executionOptions");
  // All three conditions are needed, and recorded must be literally false: a payload lacking that
  // option yields null and counts as not available.
  const bool broker_profile = !decision_receipts_member(payload, "config").is_null() &&
                              n <= INSPECTION_BROKER_PROFILE_CANDLES &&
                              decision_receipts_member(options, "recorded") == Json(false);
  Json page = Json::object();
  page["schemaVersion"] = INSPECTION_SCHEMA_VERSION;
  page["status"] = "ready";
  page["identity"] = identity;
  page["executionIdentity"] = decision_receipts_member(receipt, "executionIdentity");
  page["phase"] = INSPECTION_PHASE;
  page["inputs"] = decision_receipts_member(payload, "inputs");
  page["variables"] = decision_receipts_member(payload, "variables");
  page["sources"] = decision_receipts_member(payload, "sources");
  page["brokerProfileAvailable"] = broker_profile;
  page["omittedVariables"] = decision_receipts_member(payload, "omittedVariables");
  page["omittedEvents"] = decision_receipts_member(payload, "omittedEvents");
  page["offset"] = offset;
  // On the last page this equals candleCount, which tells the reader to stop; asking for that
  // offset would be refused.
  page["nextOffset"] = end;
  page["candleCount"] = n;
  page["bars"] = std::move(bars);
  page["scope"] = PAGE_SCOPE;
  return page;
}

// Gives way in two steps: the full receipt is replaced by a short stub with a reason, and if that
// is still too large the member is removed. The rest of the document is returned whatever its
// size.
Json fit_inspection_transport(Json document, std::int64_t limit) {
  const Json& receipt = decision_receipts_member(decision_receipts_member(document, "result"), "oxleInspection");
  if (decision_receipts_member(receipt, "status") != Json("ready")) return document;
  const std::optional<bool> whole = fits(document, limit);
  // When the size cannot be measured the document is passed on unchanged, so the writer's refusal
  // shows up at the real send.
  if (!whole || *whole) return document;
  // This overwrites the value that receipt refers to, so receipt must not be read as the old one
  // from here on.
  document["result"]["oxleInspection"] = Json{{"schemaVersion", INSPECTION_SCHEMA_VERSION},
                                              {"kind", INSPECTION_KIND},
                                              {"status", "unavailable"},
                                              {"reason", TRANSPORT_REASON}};
  const std::optional<bool> stubbed = fits(document, limit);
  if (stubbed && !*stubbed) document["result"].erase("oxleInspection");
  return document;
}

}  // namespace vexlo::worker
