#pragma once
// The route table the server child serves, as the reference and the tests
// that send every route read it.
#include <vector>

#include "http/router.h"

namespace vexlo::api_reference {

// Built over a scratch data root that is removed again; never served.
std::vector<http::RouteInfo> served_routes();

}  // namespace vexlo::api_reference
