#pragma once
// Truth of a JSON value as the stored state and the front-end's operations
// read it: null, false, zero (NaN counts as true) and empty texts, arrays and
// objects are false; everything else is true.
#include "common/json.h"

namespace vexlo {

bool json_truthy(const Json& value) noexcept;

}  // namespace vexlo
