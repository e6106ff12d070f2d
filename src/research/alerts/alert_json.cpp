/*
 * Reads JSON records whose members may be missing, without treating absence as an error. The other
 * readings go through member, which hands out one shared null for a missing key, so an absent
 * member becomes null in a live observation.
 */
#include "research/alerts/alert_json.h"

#include "common/errors.h"

namespace vexlo::research::alert_json {

void refuse(std::string_view message) { throw InvalidInputError(std::string(message)); }

const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(std::string(key));
  return it == object.end() ? null_value : *it;
}

bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// A candle without a complete key is not incomplete: only a literal false there, or a truthy
// partial, makes it so.
bool incomplete(const Json& candle) {
  return truthy(member(candle, "partial")) || member(candle, "complete") == Json(false);
}

std::string cut_characters(std::string_view text, std::size_t characters) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls before
    // a whole character: C3 A9 31 cut to 1 gives C3 A9.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == characters) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

Json live_observation(const Json& update) {
  return Json{{"connectionId", member(update, "connectionId")},
              {"sequence", member(update, "sequence")},
              {"source", member(update, "source")},
              {"market", member(update, "market")},
              {"candle", member(update, "candle")},
              {"observedAtMs", member(update, "observedAt")}};
}

}  // namespace vexlo::research::alert_json
