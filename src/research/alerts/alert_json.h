#pragma once
// The small readings of JSON records that every part of the alert system
// makes the same way: refusals, members of possibly absent objects, truth,
// candle finality, bounded reason texts and the live observation of a feed
// update.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vexlo::research::alert_json {

// InvalidInputError with `message`.
[[noreturn]] void refuse(std::string_view message);
// `object[key]`, or null when `object` is not an object or lacks the key.
const Json& member(const Json& object, std::string_view key);
// JSON truth: false, 0, "", [], {} and null are false.
bool truthy(const Json& value);
// A candle marked partial or not complete.
bool incomplete(const Json& candle);
// The first `characters` code points of a UTF-8 text.
std::string cut_characters(std::string_view text, std::size_t characters);
// {connectionId, sequence, source, market, candle, observedAtMs} of a live update.
Json live_observation(const Json& update);

}  // namespace vexlo::research::alert_json
