#pragma once
// The server's public market side bound into the application: the catalogue,
// market resolution, history pages and live feeds over one side.
#include <memory>

namespace vexlo::market::live {
class PublicMarketSide;
}

namespace vexlo::http {

struct ApplicationParts;

void bind_public_market_side(ApplicationParts& parts, std::shared_ptr<market::live::PublicMarketSide> side);

}  // namespace vexlo::http
