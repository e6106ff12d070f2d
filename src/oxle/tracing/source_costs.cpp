/*
 * Adds up evaluation charges per source location and elapsed time per phase, then packs both into
 * one JSON receipt. Binding fills a map from expression address to origin; a charge looks its node
 * up there and lands on a row shared by the records that start at the same place. Origins must be
 * bound before the charges they should explain, because a charge on an unbound node goes to the
 * unattributed total and is not moved later. The phase clock runs independently of the charges.
 */
#include "oxle/tracing/source_costs.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "common/errors.h"
#include "oxle/tracing/manifest_paths.h"

namespace vexlo::oxle {
namespace {

constexpr double NS_PER_MS = 1e6;

// Absent parts are written as null, so origins without a source, line and column share one key and
// therefore one row.
std::string location_key(const Json& origin) {
  const Json* source = origin.is_object() && origin.contains("sourceId") ? &origin["sourceId"] : nullptr;
  const Json* start = origin.is_object() && origin.contains("start") ? &origin["start"] : nullptr;
  auto part = [](const Json* v) { return v == nullptr ? std::string("null") : write_json(*v); };
  const Json* line = start != nullptr && start->contains("line") ? &(*start)["line"] : nullptr;
  const Json* column = start != nullptr && start->contains("column") ? &(*start)["column"] : nullptr;
  return part(source) + "\n" + part(line) + "\n" + part(column);
}

}  // namespace

SourceCosts::SourceCosts(std::string calculation, Clock clock)
    : calculation_(std::move(calculation)), clock_(std::move(clock)) {
  // Both marks come from one reading, so the first phase covers the time since construction.
  started_ = now();
  last_ = started_;
}

std::int64_t SourceCosts::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SourceCosts::bind(const OxleProgram& program, const Json& manifest) {
  std::vector<std::pair<ExprPtr, Json>> origins;
  const auto nodes = manifest.find("nodes");
  if (nodes == manifest.end() || !nodes->is_array()) return;
  for (const Json& node : *nodes) {
    const auto kind = node.find("kind");
    const auto path = node.find("path");
    if (kind == node.end() || !kind->is_string() || !kind->get_ref<const std::string&>().starts_with("Expr") ||
        path == node.end() || !path->is_string())
      continue;
    try {
      // A manifest node without an origin is bound with a null one, so its charges still count as
      // attributed.
      origins.emplace_back(runtime_expr(program, path->get<std::string>()), node.value("origin", Json()));
    } catch (const NotFoundError&) {
      // A path that no longer resolves is simply not attributed.
    }
  }
  bind_origins(origins);
}

void SourceCosts::bind_origins(const std::vector<std::pair<ExprPtr, Json>>& origins) {
  for (const auto& [record, origin] : origins) {
    if (!record) continue;
    // Replacing an entry resets its row to -1, but row_of_location_ survives, so the next charge
    // finds the existing row of that location instead of opening a second one.
    origins_.insert_or_assign(record.get(), Mapped{record, origin, location_key(origin)});
  }
}

void SourceCosts::visit(const ExprNode* node, std::int64_t steps) {
  auto it = node != nullptr ? origins_.find(node) : origins_.end();
  if (it == origins_.end()) {
    unmapped_ += steps;
    return;
  }
  Mapped& mapped = it->second;
  if (mapped.row < 0) [[unlikely]] {
    // The size taken before the push is the index of the row about to be added. An index stays
    // valid when rows_ grows, where a pointer might not.
    auto [slot, fresh] = row_of_location_.try_emplace(mapped.location, static_cast<std::int64_t>(rows_.size()));
    // The row keeps the origin of the first record charged at its location.
    if (fresh) rows_.push_back(Row{mapped.origin});
    mapped.row = slot->second;
  }
  Row& row = rows_[static_cast<std::size_t>(mapped.row)];
  row.budget_steps += steps;
  row.expression_visits += 1;
}

void SourceCosts::progress(std::string_view stage) {
  // Leaving last_ untouched here keeps the time running for the current phase.
  if (stage.empty() || stage == phase_) return;
  const std::int64_t t = now();
  // A phase entered again adds to its first entry: 5 ms of compile, 2 ms of another stage and 3 ms
  // of compile give compile 8 ms.
  auto it = std::find_if(phases_.begin(), phases_.end(), [&](const auto& p) { return p.first == phase_; });
  if (it == phases_.end()) {
    phases_.emplace_back(phase_, 0);
    it = std::prev(phases_.end());
  }
  it->second += t - last_;
  last_ = t;
  phase_ = std::string(stage);
}

Json SourceCosts::receipt() {
  progress("complete");
  // Indices are sorted instead of rows_ itself, because the bound records refer to rows by
  // position and may be charged again after a receipt.
  std::vector<std::size_t> order(rows_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rows_[a].budget_steps > rows_[b].budget_steps; });
  Json rows = Json::array();
  for (std::size_t i = 0; i < order.size() && i < MAX_SOURCE_COST_ROWS; ++i) {
    const Row& row = rows_[order[i]];
    rows.push_back(Json{{"origin", row.origin},
                        {"budgetSteps", row.budget_steps},
                        {"expressionVisits", row.expression_visits}});
  }
  Json phases = Json::object();
  for (const auto& [name, ns] : phases_) phases[name] = static_cast<double>(ns) / NS_PER_MS;
  std::string scope = "Actual expression visits and evaluator budget charges; not elapsed-time estimates per source line. ";
  scope += calculation_ == CALCULATION_HISTORICAL_BROKER
               ? "Instrumented saved historical broker simulation; results are compared with the original financial "
                 "run and never published as a new run. "
               : "Instrumented chart calculation only, no broker orders. ";
  scope += "Phase times include profiling overhead and exclude network, worker startup/input and canvas paint.";
  // With 130 locations the receipt lists 128 and reports 2 omitted. wallMs takes its own later
  // clock reading, so it can exceed the sum of phaseMs.
  return Json{
      {"schemaVersion", 1},
      {"kind", SOURCE_COST_KIND},
      {"calculation", calculation_},
      {"wallMs", static_cast<double>(now() - started_) / NS_PER_MS},
      {"phaseMs", phases},
      {"sourceCosts", rows},
      {"omittedLocations", order.size() > MAX_SOURCE_COST_ROWS ? order.size() - MAX_SOURCE_COST_ROWS : 0},
      {"unattributedBudgetSteps", unmapped_},
      {"scope", scope},
  };
}

}  // namespace vexlo::oxle
