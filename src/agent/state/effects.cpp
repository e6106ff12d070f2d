/*
 * Keeps effects in two structures that must agree: a list that owns the records in arrival order,
 * and an index from id to list position. Insertions all go through `emplace`, which updates both,
 * and every removal takes the entry out of both. This works because list iterators stay valid
 * while other entries come and go, so the index can store them.
 */
#include "agent/state/effects.h"

#include "agent/jobs/jobs.h"
#include "agent/store/records.h"

namespace vexlo::agent {

std::string Effect::workspace() const {
  const auto it = record.find("workspace");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A record without a target yields one shared static null, so the returned reference is valid in
// either case.
const Json& Effect::target() const {
  static const Json NONE;
  const auto it = record.find("target");
  return it == record.end() ? NONE : *it;
}

Effect new_effect(std::string kind, const std::string& session_id, const std::string& workspace, Json target,
                  const std::optional<WorkflowRef>& workflow_step) {
  Effect effect;
  effect.id = new_random_id();
  effect.session_id = session_id;
  effect.kind = std::move(kind);
  effect.record = Json{{"workspace", workspace}, {"target", std::move(target)}};
  effect.workflow_step = workflow_step;
  return effect;
}

EffectMap::iterator EffectMap::find(const std::string& id) {
  const auto it = index_.find(id);
  return it == index_.end() ? items_.end() : it->second;
}

EffectMap::const_iterator EffectMap::find(const std::string& id) const {
  const auto it = index_.find(id);
  return it == index_.end() ? items_.cend() : const_iterator(it->second);
}

Effect& EffectMap::at(const std::string& id) {
  const auto it = index_.find(id);
  if (it == index_.end()) throw std::out_of_range("effect");
  return it->second->second;
}

const Effect& EffectMap::at(const std::string& id) const {
  const auto it = index_.find(id);
  if (it == index_.end()) throw std::out_of_range("effect");
  return it->second->second;
}

Effect& EffectMap::operator[](const std::string& id) { return emplace(id, Effect{}).first->second; }

// When the id is already present the passed effect is dropped and the second value is false; the
// position returned is that of the existing record.
std::pair<EffectMap::iterator, bool> EffectMap::emplace(const std::string& id, Effect effect) {
  const auto found = index_.find(id);
  if (found != index_.end()) return {found->second, false};
  items_.emplace_back(id, std::move(effect));
  const auto it = std::prev(items_.end());
  index_.emplace(id, it);
  return {it, true};
}

// The id is copied first because the effect is moved into the call, which could leave a reference
// to its own id empty.
Effect& EffectMap::add(Effect effect) {
  const std::string id = effect.id;
  return emplace(id, std::move(effect)).first->second;
}

// The index entry goes first: its key is read from the list node, which the second erase destroys.
EffectMap::iterator EffectMap::erase(iterator it) {
  index_.erase(it->first);
  return items_.erase(it);
}

// Here the list node goes first, since its position is held in the index entry. Returns 0 for an
// unknown id and 1 otherwise.
std::size_t EffectMap::erase(const std::string& id) {
  const auto it = index_.find(id);
  if (it == index_.end()) return 0;
  items_.erase(it->second);
  index_.erase(it);
  return 1;
}

std::size_t EffectMap::erase_if(const std::function<bool(const value_type&)>& predicate) {
  std::size_t removed = 0;
  for (auto it = items_.begin(); it != items_.end();) {
    if (predicate(*it)) {
      it = erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

void EffectMap::clear() {
  index_.clear();
  items_.clear();
}

bool EffectMap::pending_in(const std::string& workspace) const {
  for (const auto& [id, effect] : items_) {
    if (effect.pending() && effect.workspace() == workspace) return true;
  }
  return false;
}

}  // namespace vexlo::agent
