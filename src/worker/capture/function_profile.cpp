#include "worker/capture/function_profile.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace vexlo::worker {

namespace {

thread_local FunctionProfiler* active_profiler = nullptr;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The folder the program was compiled from, as the compiler spells file names
// (empty when it spells them from that folder): this file's name less its own
// place in the tree. A folder of the same name above the checkout, or in
// another project's path, is no part of it.
std::string_view application_root() {
  constexpr std::string_view self = __FILE__;
  constexpr std::string_view place = "src/worker/capture/function_profile.cpp";
  if (!self.ends_with(place)) return {};
  return self.substr(0, self.size() - place.size());
}

// The file's path from the application root on, when it lies under the
// root's folder `root`; nothing otherwise.
std::optional<std::string> under_root(std::string_view file, std::string_view root) {
  const std::string_view application = application_root();
  if (!file.starts_with(application)) return std::nullopt;
  file.remove_prefix(application.size());
  if (!file.starts_with(root)) return std::nullopt;
  return std::string(file);
}

}  // namespace

Json FunctionProfiler::rows(std::string_view root) const {
  struct Row {
    std::string source;
    std::uint_least32_t line;
    std::string function;
    std::int64_t primitive_calls;
    std::int64_t calls;
    double self_seconds;
    double cumulative_seconds;
  };
  // A scope in a header is one function however many files include it.
  std::map<std::tuple<std::string, std::uint_least32_t, std::string>, Row> merged;
  for (const auto& [key, stats] : stats_) {
    std::optional<std::string> source = under_root(stats.file, root);
    if (!source) continue;
    const auto id = std::make_tuple(*source, stats.line, std::string(stats.function));
    auto [it, fresh] = merged.try_emplace(id, Row{*source, stats.line, std::string(stats.function), 0, 0, 0.0, 0.0});
    it->second.primitive_calls += stats.primitive_calls;
    it->second.calls += stats.calls;
    it->second.self_seconds += stats.self_seconds;
    it->second.cumulative_seconds += stats.cumulative_seconds;
  }
  std::vector<Row> sorted;
  sorted.reserve(merged.size());
  for (auto& [id, row] : merged) sorted.push_back(std::move(row));
  std::sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) {
    if (a.cumulative_seconds != b.cumulative_seconds) return a.cumulative_seconds > b.cumulative_seconds;
    if (a.source != b.source) return a.source < b.source;
    return a.line < b.line;
  });
  if (sorted.size() > MAX_PROFILED_FUNCTIONS) sorted.resize(MAX_PROFILED_FUNCTIONS);
  Json out = Json::array();
  for (const Row& row : sorted) {
    Json entry = Json::object();
    entry["source"] = row.source;
    entry["line"] = row.line;
    entry["function"] = row.function;
    entry["primitiveCalls"] = row.primitive_calls;
    entry["calls"] = row.calls;
    entry["selfSeconds"] = row.self_seconds;
    entry["cumulativeSeconds"] = row.cumulative_seconds;
    out.push_back(std::move(entry));
  }
  return out;
}

ActiveFunctionProfile::ActiveFunctionProfile(FunctionProfiler& profiler) noexcept : previous_(active_profiler) {
  active_profiler = &profiler;
}

ActiveFunctionProfile::~ActiveFunctionProfile() { active_profiler = previous_; }

ProfiledScope::ProfiledScope(std::string_view function, const char* file, unsigned line) : profiler_(active_profiler) {
  if (profiler_ == nullptr) return;
  FunctionProfiler::Stats& stats =
      profiler_->stats_
          .try_emplace(FunctionProfiler::Key{file, line, function.data()},
                       FunctionProfiler::Stats{.file = file, .line = line, .function = function})
          .first->second;
  ++stats.calls;
  if (stats.active == 0) ++stats.primitive_calls;
  ++stats.active;
  profiler_->stack_.push_back({&stats, now(), 0.0});
}

ProfiledScope::~ProfiledScope() {
  if (profiler_ == nullptr) return;
  const FunctionProfiler::Frame frame = profiler_->stack_.back();
  profiler_->stack_.pop_back();
  const double spent = now() - frame.start;
  FunctionProfiler::Stats& stats = *frame.stats;
  stats.self_seconds += spent - frame.in_callees;
  --stats.active;
  // A recursive call's time is already inside its outermost call's.
  if (stats.active == 0) stats.cumulative_seconds += spent;
  if (!profiler_->stack_.empty()) profiler_->stack_.back().in_callees += spent;
}

}  // namespace vexlo::worker
