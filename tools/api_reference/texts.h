#pragma once
// The hand-written parts of the API reference: its opening and closing
// sections and, per route name, what the route table and the request models
// cannot say.
#include <map>
#include <string>
#include <vector>

#include "http/route_models.h"
#include "reference.h"

namespace vexlo::api_reference {

extern const char* const DOCUMENT_HEAD;
extern const char* const DOCUMENT_TAIL;

const std::map<std::string, RouteText>& route_texts();

// The request model of every route that reads its body through one, by route name.
std::map<std::string, http::RouteModel> route_models();

// The models a route reads parts of its body with, by route name: a sweep's
// ranges, the Finder's sweep.
std::map<std::string, std::vector<http::RouteModel>> route_body_models();

}  // namespace vexlo::api_reference
