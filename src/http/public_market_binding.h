#pragma once
// The server's public market side bound into the application: the catalogue,
// market resolution, history pages, live feeds, the runners' native
// preparation and the download side's OKX reads over one side, so that all of
// them pace through the side's one transport.
#include <memory>

namespace vexlo::market::live {
class PublicMarketSide;
}

namespace vexlo::http {

struct ApplicationParts;

void bind_public_market_side(ApplicationParts& parts, std::shared_ptr<market::live::PublicMarketSide> side);

}  // namespace vexlo::http
