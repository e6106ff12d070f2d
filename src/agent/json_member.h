#pragma once
// The member of a record the agent reads, or a null value when the record is
// not an object or has no such member: records from the owner, the agent and
// the provider programs are read without trusting their shape.
#include <string_view>

#include "common/json.h"

namespace vexlo::agent {

inline const Json& member(const Json& record, std::string_view key) {
  static const Json NONE;
  if (!record.is_object()) return NONE;
  const auto it = record.find(key);
  return it == record.end() ? NONE : *it;
}

}  // namespace vexlo::agent
