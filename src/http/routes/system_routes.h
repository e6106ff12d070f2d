#pragma once
// The route sets of the system, data and live groups, installed by the
// application when no set of the group is supplied.
#include <cstddef>
#include <string_view>

#include "common/json.h"
#include "market/candle.h"

namespace vexlo::foundation {
struct RuntimeSettings;
}

namespace vexlo::http {

class Application;
class Router;

// 600,000 candles of six numbers in compact or spaced JSON: the longest such
// candle is under 200 bytes.
inline constexpr std::size_t MAX_UPLOAD_CANDLES = static_cast<std::size_t>(market::MAX_CANDLE_LIST);
inline constexpr std::size_t MAX_UPLOAD_BYTES = MAX_UPLOAD_CANDLES * 256;
// The budget of the small request records of these routes.
inline constexpr std::size_t SMALL_REQUEST_BYTES = 65'536;
inline constexpr std::string_view LINK_TOKEN_VAULT_REASON = "Native sign-in already manages protected credentials.";
inline constexpr std::string_view LINK_TOKEN_DELETE_REASON =
    "Browser logout is local; unlink the node from VEXLO before removing its credential.";

// {ok: true, result, warnings (the result's), provenance {schemaVersion}, limitsApplied}
Json _wrap_success(const Json& result, const foundation::RuntimeSettings& settings);

// GET /api/system/profile ... /api/system/diagnostics
void add_system_routes(Router& router, Application& app);
// GET /api/exchanges ... POST /api/data/fill
void add_data_routes(Router& router, Application& app);
// GET /api/live/catalogue ... GET /api/live/backfill/{key}/file and the live socket
void add_live_routes(Router& router, Application& app);
// POST /api/live/repair
void add_live_repair_route(Router& router, Application& app);

}  // namespace vexlo::http
