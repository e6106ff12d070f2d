#pragma once
// The request models that route sets keep to themselves, by route name, for
// the API reference tool (tools/api_reference), which writes its body tables
// from them. No request path calls these.
#include <string>
#include <vector>

namespace vexlo::foundation {
struct ModelSpec;
}
namespace vexlo::research {
class Strict;
}

namespace vexlo::http {

// One of the two is set.
struct RouteModel {
  std::string route;  // the route's name in the table
  const foundation::ModelSpec* model = nullptr;
  const research::Strict* strict = nullptr;
};

std::vector<RouteModel> data_route_models();
std::vector<RouteModel> live_route_models();
std::vector<RouteModel> study_route_models();
std::vector<RouteModel> local_oxle_route_models();
std::vector<RouteModel> order_event_route_models();
std::vector<RouteModel> provider_route_models();

}  // namespace vexlo::http
