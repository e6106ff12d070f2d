#pragma once
// The services of the application that later route sets provide: the replay
// API (LOCAL_OXLE_API), the research API (RESEARCH_API) and the agent API
// (AGENT_API). Each brings its routes and the lifespan steps of its slot; the
// application includes the routes in the table's order and runs the steps in
// the lifespan's order.
#include <boost/asio/awaitable.hpp>

namespace vexlo::http {

class ErrorAnswers;
class Router;

// LOCAL_OXLE_API: the replay, context-acquisition and order-event routes.
class LocalOxleApi {
 public:
  virtual ~LocalOxleApi() = default;
  virtual void include_routes(Router& router) = 0;
  // Cancels every data-acquisition job and waits for their tasks.
  virtual boost::asio::awaitable<void> close_acquisition() = 0;
};

// RESEARCH_API: experiments, preparation, paper sessions and alerts.
class ResearchApi {
 public:
  virtual ~ResearchApi() = default;
  virtual void include_routes(Router& router) = 0;
  // Blocking (run on a worker thread): the stores' recovery.
  virtual void recover() = 0;
  virtual boost::asio::awaitable<void> start() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

// AGENT_API: the routes under "/api/agent/v1", its action service and, once
// the provider routes attached themselves, the provider API.
class AgentApi {
 public:
  virtual ~AgentApi() = default;
  virtual void include_routes(Router& router) = 0;
  // The error families of the agent (ActionError answered 409 {detail, code}).
  virtual void add_error_families(ErrorAnswers& errors) = 0;
  // The action service's research field.
  virtual void set_research(ResearchApi* research) = 0;
  virtual bool has_providers() const = 0;
  virtual boost::asio::awaitable<void> close_providers() = 0;
  // Blocking (run on a worker thread): closes the action service.
  virtual void close_service() = 0;
};

}  // namespace vexlo::http
