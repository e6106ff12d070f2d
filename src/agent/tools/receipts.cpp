/*
 * Cuts tool results down to the forms agents read. compact_receipt walks a JSON value recursively
 * through compact and compact_object, which build a new value and leave the input untouched.
 * model_receipt starts from that result, then names the open result tab and swaps a backtest's
 * trade and equity arrays for their counts. Objects are recognised by their kind or by the members
 * they hold, and no state is kept between calls.
 */
#include "agent/tools/receipts.h"

#include <array>
#include <string_view>

namespace vexlo::agent {
namespace {

// Members whose values are bulk series, source text or their own documents:
// copied as they are, never walked.
constexpr std::array<std::string_view, 8> SKIP = {"equity",  "source",  "trades",     "candles",
                                                  "columns", "sources", "inspection", "renderPlan"};

// What a compile inspection keeps, in this order.
constexpr std::array<const char*, 6> INSPECTION_KEPT = {"schema",         "semantics",      "manifestSha256",
                                                        "originContract", "originCoverage", "languageVersion"};

constexpr const char* DECISION_INSPECTION = "oxle-decision-inspection";
constexpr const char* READ_TOOL = "vexlo_v1_run_inspect";
constexpr const char* SERIES_SCOPE =
    "Full fills and equity remain in the saved run and chart. Read recorded decision/fill detail in bounded "
    "run_inspect pages.";

struct TabLabel {
  std::string_view mode;
  const char* label;
};
constexpr std::array<TabLabel, 7> TABS = {{{"current", "Overview"},
                                           {"performance", "Performance"},
                                           {"trades", "List of trades"},
                                           {"details", "Details"},
                                           {"saved", "Saved runs"},
                                           {"oxle", "Oxle Editor"},
                                           {"backtest", "Backtest settings"}}};

bool skipped(std::string_view key) {
  for (const auto name : SKIP)
    if (name == key) return true;
  return false;
}

// A missing or non-string kind is simply no match, so any object may be passed.
bool has_kind(const Json& object, const char* kind) {
  const auto it = object.find("kind");
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

Json compact(const Json& value);

Json compact_object(const Json& object) {
  // Tested before the general walk, because a packed inspection's remaining members are copied as
  // they are. With kind, payload and id as members, the result holds kind, id, payloadOmitted true
  // and readTool.
  if (has_kind(object, DECISION_INSPECTION)) {
    if (object.contains("payload")) {
      Json out = Json::object();
      for (auto it = object.begin(); it != object.end(); ++it)
        if (it.key() != "payload") out[it.key()] = it.value();
      out["payloadOmitted"] = true;
      out["readTool"] = READ_TOOL;
      return out;
    }
    // Already compacted: its members were never walked the first time, so
    // walking them now would change a second compaction.
    const auto omitted = object.find("payloadOmitted");
    if (omitted != object.end() && omitted->is_boolean() && omitted->get<bool>()) return object;
  }
  const auto inspection = object.find("inspection");
  // An inspection is cut down only beside the two sibling members tested here. Without them the
  // name falls through to SKIP, which lists it too, so it is then copied whole.
  const bool compile_result = inspection != object.end() && inspection->is_object() &&
                              object.contains("compilerIdentity") && object.contains("historyRequirements");
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (compile_result && it.key() == "inspection") {
      Json kept = Json::object();
      for (const char* name : INSPECTION_KEPT) {
        const auto member = it->find(name);
        // A name the inspection lacks stays absent instead of becoming null. On a second pass
        // detailsOmitted is dropped and set again, so the result is the same.
        if (member != it->end()) kept[name] = *member;
      }
      kept["detailsOmitted"] = true;
      out[it.key()] = std::move(kept);
    } else if (skipped(it.key())) {
      out[it.key()] = it.value();
    } else {
      out[it.key()] = compact(it.value());
    }
  }
  return out;
}

Json compact(const Json& value) {
  if (value.is_object()) return compact_object(value);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(compact(element));
    return out;
  }
  return value;
}

// Null stands for a mode that is not a string or has no entry in TABS.
Json tab_label(const Json& mode) {
  if (!mode.is_string()) return nullptr;
  const auto& text = mode.get_ref<const std::string&>();
  for (const auto& tab : TABS)
    if (tab.mode == text) return tab.label;
  return nullptr;
}

// The inner backtest result with its trade and equity arrays replaced by
// their counts; null when it has neither array.
Json series_summary(const Json& inner) {
  Json counts = Json::object();
  for (const char* name : {"trades", "equity"}) {
    const auto it = inner.find(name);
    // Compaction copied both arrays whole, so these are the sizes of the full series: 3 trades and
    // 500 equity points give tradesCount 3 and equityCount 500.
    if (it != inner.end() && it->is_array()) counts[std::string(name) + "Count"] = it->size();
  }
  if (counts.empty()) return nullptr;
  Json summary = Json::object();
  for (auto it = inner.begin(); it != inner.end(); ++it) {
    // A trades or equity member that is not an array was not counted above, so it stays in the
    // summary.
    if ((it.key() == "trades" || it.key() == "equity") && it->is_array()) continue;
    summary[it.key()] = it.value();
  }
  counts["detailsOmitted"] = true;
  counts["readTool"] = READ_TOOL;
  counts["scope"] = SERIES_SCOPE;
  summary["seriesSummary"] = std::move(counts);

  // The inspection's execution identity repeats the result's own: point at it.
  const auto inspection = summary.find("oxleInspection");
  const auto identity = inner.find("executionIdentity");
  if (inspection != summary.end() && inspection->is_object() && identity != inner.end()) {
    const auto own = inspection->find("executionIdentity");
    // Only an equal identity may be replaced by the reference; a differing one is kept, since the
    // reference would then lead to other data.
    if (own != inspection->end() && same_json_value(*own, *identity)) {
      Json reduced = Json::object();
      for (auto it = inspection->begin(); it != inspection->end(); ++it)
        if (it.key() != "executionIdentity") reduced[it.key()] = it.value();
      reduced["executionIdentityRef"] = "result.result.executionIdentity";
      *inspection = std::move(reduced);
    }
  }
  return summary;
}

}  // namespace

Json compact_receipt(const Json& value) { return compact(value); }

Json model_receipt(const Json& value) {
  Json out = compact(value);
  if (!out.is_object()) return out;

  const auto state = out.find("state");
  // An open panel gets its tab's label; a closed one, a resultsOpen that is not boolean, or an
  // unknown mode gives a null resultTab.
  if (state != out.end() && state->is_object() && state->contains("resultMode") && state->contains("resultsOpen")) {
    const Json& open = (*state)["resultsOpen"];
    (*state)["resultTab"] = open.is_boolean() && open.get<bool>() ? tab_label((*state)["resultMode"]) : Json();
  }

  if (!has_kind(out, "backtest")) return out;
  const auto outer = out.find("result");
  if (outer == out.end() || !outer->is_object()) return out;
  const auto inner = outer->find("result");
  if (inner == outer->end() || !inner->is_object()) return out;
  const auto metrics = inner->find("metrics");
  if (metrics == inner->end() || !metrics->is_object()) return out;
  // The kind, both nested results and the metrics have been confirmed by here. A null summary
  // means there was no series to count, so the compacted result stands.
  Json summary = series_summary(*inner);
  if (summary.is_null()) return out;
  *inner = std::move(summary);
  return out;
}

}  // namespace vexlo::agent
