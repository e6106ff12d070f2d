// The order-event session routes, on the replay gate of the local routes.
#include <string>

#include "http/body_reader.h"
#include "http/errors.h"
#include "http/route_models.h"
#include "http/router.h"
#include "http/routes/local_oxle.h"
#include "replay/replay_command.h"

namespace vexlo::http {

namespace asio = boost::asio;
using foundation::ModelSpec;
using namespace local_oxle_detail;

namespace {

// Strict like every local command; no bounds past the 2 MiB body.
const ModelSpec& order_create_model() {
  // The model is built on the first call and lives for the rest of the process, so the reference
  // returned stays valid. An absent strategy and an explicit null both reach the worker as null,
  // and an unknown key is refused. The two ids are only text at this point; their form is checked
  // in the handler.
  static const ModelSpec model{
      "Create",
      {foundation::text_field("sessionId").require(), foundation::text_field("operationId").require(),
       foundation::mapping_field("config").require(),
       foundation::mapping_field("strategy").or_null().with_default(nullptr)}, foundation::ExtraKeys::Refuse, {}, {}};
  return model;
}

const ModelSpec& order_event_model() {
  // mutation_fields adds operationId and expectedRevision, so only what is special to an event is
  // listed. The sequence must be a JSON integer from 0 up.
  static const ModelSpec model{"Event", mutation_fields({strict_integer("sequence").min(0).require(),
                                                         foundation::mapping_field("event").require()}), foundation::ExtraKeys::Refuse, {}, {}};
  return model;
}

}  // namespace

void register_order_events(LocalOxleAPI& api, Router& router) {
  // The handlers run long after this call returns and hold only this address, so the API object
  // must live as long as the router can serve these routes.
  LocalOxleAPI* self = &api;
  const std::string base(ORDER_EVENTS_BASE);
  // The creation reads and validates its body before it checks the ids.
  router.add(
      {"POST"}, base,
      [self](Request& request) -> asio::awaitable<Response> {
        const Json body = co_await exact_body(request, order_create_model());
        canonical_id(body["sessionId"]);
        canonical_id(body["operationId"]);
        const std::string op = "order.create";
        const Json reply = co_await self->invoke(request, op, body);
        co_return json_response(reply);
      },
      "order_events_create");
  router.add(
      {"POST"}, base + "/{identity}/events",
      [self](Request& request) -> asio::awaitable<Response> {
        // The path is checked before the body is read, so a malformed identity is refused without
        // waiting for the body.
        const std::string identity = path_identity(request);
        Json value = co_await exact_body(request, order_event_model());
        canonical_id(value["operationId"]);
        // Set after validation: the model refuses unknown keys, so a body cannot bring an identity
        // of its own.
        value["identity"] = identity;
        const std::string op = "order.push";
        const Json reply = co_await self->invoke(request, op, value);
        co_return json_response(reply);
      },
      "order_events_push");
  router.add(
      {"GET"}, base + "/{identity}",
      [self](Request& request) -> asio::awaitable<Response> {
        Json value = Json::object();
        value["identity"] = path_identity(request);
        const std::string op = "order.status";
        const Json reply = co_await self->invoke(request, op, value);
        co_return json_response(reply);
      },
      "order_events_status");
  // One handler serves six read-only pages. The channel comes from this fixed list and never from
  // the request.
  for (const char* channel : {"trace", "orders", "legs", "signals", "policyDecisions", "alerts"}) {
    const std::string name = channel;
    router.add(
        {"GET"}, base + "/{identity}/" + name,
        [self, name](Request& request) -> asio::awaitable<Response> {
          Json value = Json::object();
          value["identity"] = path_identity(request);
          value["channel"] = name;
          // Without a query the worker is sent offset 0 and limit 256. A limit of 0 or 1025 is
          // refused here, before a command takes a replay place.
          value["offset"] = query_integer(request, "offset", 0, 0, INT64_MAX);
          value["limit"] = query_integer(request, "limit", DEFAULT_PAGE_LIMIT, 1, MAX_PAGE_LIMIT);
          const std::string op = "order.page";
          const Json reply = co_await self->invoke(request, op, value);
          co_return json_response(reply);
        },
        "order_events_" + name);
  }
  router.add(
      {"POST"}, base + "/{identity}/recover",
      [self](Request& request) -> asio::awaitable<Response> {
        const std::string identity = path_identity(request);
        Json value = co_await exact_body(request, recover_model());
        canonical_id(value["operationId"]);
        value["identity"] = identity;
        const std::string op = "order.recover";
        const Json reply = co_await self->invoke(request, op, value);
        co_return json_response(reply);
      },
      "order_events_recover");
}

// The names must equal those given to router.add above. The GET routes read no body and so are
// absent.
std::vector<RouteModel> order_event_route_models() {
  return {{"order_events_create", &order_create_model()},
          {"order_events_push", &order_event_model()},
          {"order_events_recover", &recover_model()}};
}

}  // namespace vexlo::http
