#pragma once
// Effects: the requests that only the owner's web view can complete by an
// acknowledgement — chart updates, market selections and app actions. One
// table for all sessions of the service, in insertion order (the oldest
// first), at most MAX_EFFECTS records.
//
// An effect's `record` holds `workspace`, `target` (a chart target text or
// null), `error` once it failed, and the fields of its kind:
//   chart:  expectedChartRevision, source, inputs, streamContextRefs
//   market: market, loading, progress, marketData
//   app:    operation, payload, state (once applied)
// The id, session, kind, status and workflow step are members of their own;
// `effect_record` (state.h) writes the whole record as the view reads it.
// Read and changed only under the service lock.
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/json.h"

namespace vexlo::agent {

inline constexpr std::size_t MAX_EFFECTS = 128;

// A workflow step: (workflow id, operation id).
struct WorkflowRef {
  std::string workflow_id;
  std::string operation_id;
  Json to_json() const { return Json::array({workflow_id, operation_id}); }
};

struct Effect {
  std::string id;
  std::string session_id;
  std::string kind;  // "chart", "market" or "app"; a chart update's record view has no kind
  std::string status = "pending";  // pending, applied, failed, cancelled
  Json record = Json::object();
  std::optional<WorkflowRef> workflow_step;

  bool pending() const { return status == "pending"; }
  // The workspace key, empty when the record has none.
  std::string workspace() const;
  // The chart target text, or null.
  const Json& target() const;
};

// A new pending effect of a session: a fresh id, the workspace and target in
// its record, and the dispatched workflow step, if any.
Effect new_effect(std::string kind, const std::string& session_id, const std::string& workspace, Json target,
                  const std::optional<WorkflowRef>& workflow_step);

// The effects table: a map by id that iterates in insertion order.
class EffectMap {
 public:
  using value_type = std::pair<const std::string, Effect>;
  using iterator = std::list<value_type>::iterator;
  using const_iterator = std::list<value_type>::const_iterator;

  EffectMap() = default;
  EffectMap(const EffectMap&) = delete;
  EffectMap& operator=(const EffectMap&) = delete;

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }

  iterator find(const std::string& id);
  const_iterator find(const std::string& id) const;
  std::size_t count(const std::string& id) const { return index_.count(id); }
  bool contains(const std::string& id) const { return index_.count(id) > 0; }
  Effect& at(const std::string& id);
  const Effect& at(const std::string& id) const;
  // The effect of the id, appended as a new empty record when absent.
  Effect& operator[](const std::string& id);

  // Appends as the newest; an existing id is left as it is.
  std::pair<iterator, bool> emplace(const std::string& id, Effect effect);
  // Appends the effect under its own id.
  Effect& add(Effect effect);
  iterator erase(iterator it);
  std::size_t erase(const std::string& id);
  std::size_t erase_if(const std::function<bool(const value_type&)>& predicate);
  void clear();

  // Whether any effect of the workspace is pending.
  bool pending_in(const std::string& workspace) const;

 private:
  std::list<value_type> items_;
  std::map<std::string, iterator, std::less<>> index_;
};

}  // namespace vexlo::agent
