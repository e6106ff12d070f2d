#pragma once
// The reader of a version-2 object draw (segment, ray, box, polyline): its keys
// are checked against the object keys (OxleError labelled "Oxle drawing
// object"); the action (upsert by default), exactly one of a quoted id or an
// object_id series, the when series, the coordinate series of the object's
// shape (none for delete), closed (polylines only) and width in (0, 12] are
// read. Each refusal is an OxleError with the script's own message.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vexlo::oxle {

class ArgMap;

// The object map: "type": "object", "objectKind", "action", "objectId",
// "objectIdSeries", "when", the coordinates, "closed" and "width" when given.
nlohmann::ordered_json parse_object(std::string_view kind, const ArgMap& arg_map);

}  // namespace vexlo::oxle
