#pragma once
// Temporary: the declared shape of the owner context check until its module lands.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/canonical.h"
#include "agent/errors.h"
#include "common/json.h"

namespace vexlo::agent {

struct OwnerContext {
  Json context;
  std::string text;
  Json candles;
};

inline OwnerContext validate_owner_context(const Json& context, std::optional<std::int64_t> = std::nullopt) {
  if (!context.is_object()) throw ActionError("Selected chart context is required");
  OwnerContext out;
  out.text = encoded(context);
  out.context = parse_json(out.text);
  out.candles = out.context.contains("candles") ? out.context["candles"] : Json::array();
  return out;
}

}  // namespace vexlo::agent
