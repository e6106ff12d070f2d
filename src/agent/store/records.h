#pragma once
// Small readers of the records the agent service handles, from the owner,
// the agent and the provider programs alike, read without trusting their shape,
// and the random identities it gives them.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vexlo::agent {

// The member `key` of an object, or a null value when the record is not an
// object or has no such member.
inline const Json& member(const Json& record, std::string_view key) {
  static const Json NONE;
  if (!record.is_object()) return NONE;
  const auto it = record.find(key);
  return it == record.end() ? NONE : *it;
}

// The six elements of a chart target text, or nothing when it is no JSON
// array of six.
std::optional<Json> chart_target(const Json& text);

// 32 lower-case hex digits of a random version-4 UUID.
std::string new_random_id();

}  // namespace vexlo::agent
