// Which request model each route reads its body with. The route sets' own
// models come through their hooks; the public ones are named here.
#include "foundation/request_models.h"
#include "http/route_models.h"
#include "http/routes/agent_routes.h"
#include "http/routes/alert_routes.h"
#include "http/routes/chart_runs.h"
#include "http/routes/research_routes.h"
#include "http/sign_in.h"
#include "replay/order_sim/order_validators.h"
#include "research/experiments/finder.h"
#include "texts.h"

namespace vexlo::api_reference {

// The result is keyed by route name and built with emplace, so when two entries share a name the
// first one in `all` stays. The table below comes before the hooks' models, and the hooks run in
// the order listed, so an entry here wins over a hook's entry for the same route without any
// report. write_reference reports a key that is not a registered route name.
std::map<std::string, http::RouteModel> route_models() {
  // Both helpers keep the address of the model, not a copy, so the function passed in must return
  // a reference to an object that outlives the map. The two pointers of a RouteModel tell the
  // kinds apart: models_tables prints a strict model through its JSON Schema and a ModelSpec field
  // by field.
  const auto strict = [](const char* route, const research::Strict& model) {
    return http::RouteModel{route, nullptr, &model};
  };
  const auto spec = [](const char* route, const foundation::ModelSpec& model) {
    return http::RouteModel{route, &model, nullptr};
  };
  std::vector<http::RouteModel> all = {
      spec("api_auth_validate", http::token_request_model()),
      spec("api_auth_local_session", http::native_proof_model()),
      spec("api_system_link_token", http::link_token_request_model()),
      spec("api_backtest_run", foundation::BacktestRunRequest::model()),
      spec("api_chart_run", http::chart_run_model()),
      spec("api_sweep_preview", foundation::SweepRequest::model()),
      spec("api_backtest_sweep", foundation::SweepRequest::model()),
      strict("api_research_experiment_create", http::create_experiment_request()),
      strict("api_research_prepare", research::prepare_finder_request()),
      strict("api_research_paper_create", http::create_paper_request()),
      strict("api_alert_conditions", http::inspect_conditions_request()),
      strict("api_alert_create", http::create_alert_request()),
      strict("api_alert_test_delivery", http::test_delivery_request()),
      strict("api_alert_edit", http::edit_alert_request()),
      strict("api_alert_update", http::update_alert_request()),
      strict("api_alert_control", http::control_alert_request()),
      strict("agent_session_create", http::session_body()),
      strict("agent_permission_decide", http::decision_body()),
      strict("agent_effect_ack", http::ack_body()),
      strict("agent_backtest_chart_ack", http::ack_body()),
      strict("agent_workspace_run_profile", http::profile_selection_body()),
      strict("agent_tools", http::call_body()),
  };
  for (const auto& hook : {http::data_route_models, http::live_route_models, http::study_route_models,
                           http::local_oxle_route_models, http::order_event_route_models,
                           http::provider_route_models}) {
    for (http::RouteModel& model : hook()) all.push_back(std::move(model));
  }
  std::map<std::string, http::RouteModel> out;
  // The key is built from the route name before the model is moved into the value, because a pair
  // builds its first member first.
  for (http::RouteModel& model : all) out.emplace(model.route, std::move(model));
  return out;
}

namespace {

// A decimal amount: text or a JSON number.
Json decimal_kinds() { return Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "number"}}})}}; }

const research::Strict& order_event_instrument() {
  using research::any;
  using research::Strict;
  using research::text;
  // Static, because order_event_config takes this model by reference while building its
  // `instrument` record; the object is built once, on the first call.
  static const Strict model{
      "OrderEventInstrument",
      {text("exchange").require().length(1, replay::order_sim::MAX_TEXT_CHARS),
       text("symbol").require().length(1, replay::order_sim::MAX_TEXT_CHARS),
       text("market").require().length(1, replay::order_sim::MAX_TEXT_CHARS),
       text("baseUnit").require().length(1, replay::order_sim::MAX_TEXT_CHARS),
       text("quoteUnit").require().length(1, replay::order_sim::MAX_TEXT_CHARS).describe(
           "the account's currency; each of these texts without blanks at either end or control characters"),
       any("pointValue").require().schema(decimal_kinds()).describe(
           "a decimal equal to 1: no contract or currency conversion is made")}};
  return model;
}

// An order-event session's `config`. The simulator checks it by hand
// (OxleOrderEvents' constructor, order_events.cpp), not through a request
// model; these tables say what that check takes, field for field, and a step
// and a probe create sessions from them.
const research::Strict& order_event_config() {
  using research::any;
  using research::integer;
  using research::record;
  using research::Strict;
  using research::text;
  // The schema says text or number; the digit limits and the range go into the description, which
  // schema_rows puts in the Limits column. The digit counts come from the simulator's own
  // constants, so they follow a change there, while `rule` is hand-written text and has to be kept
  // in step with the check.
  const auto decimal = [](const char* name, const char* rule) {
    return any(name).require().schema(decimal_kinds()).describe(std::string("a plain decimal, as text or a number without an exponent, of at most ") +
                  std::to_string(replay::order_sim::MAX_AMOUNT_DIGITS) + " significant and " +
                  std::to_string(replay::order_sim::MAX_FRACTION_DIGITS) + " fraction digits; " + rule);
  };
  // Static, because route_body_models hands out the address of this model and the table printer
  // follows that pointer later.
  static const Strict model{
      "OrderEventConfig",
      {text("profile").require().choice({std::string(replay::order_sim::PROFILE)}),
       text("positionMode").require().choice({"hedged-legs"}).describe(
           "each entry opens a position leg of its own, closed by exits that name it"),
       record("instrument", order_event_instrument()).require(),
       decimal("quantityStep", "> 0: every quantity is a whole number of steps"),
       decimal("minimumQuantity", "> 0, on the `quantityStep` grid"),
       decimal("initialCapital", "> 0, in the `quoteUnit`"),
       decimal("commissionPct", ">= 0: the fee in percent of a fill's value"),
       decimal("maintenanceMarginPct", ">= 0 and < 100"),
       any("maxLeverage").or_null().with_default(nullptr).schema(decimal_kinds()).describe(
           "a decimal > 0 as for the amounts above; null or absent: no bound"),
       integer("maxEvents").with_default(replay::order_sim::MAX_EVENTS).range(1, replay::order_sim::MAX_EVENTS)}};
  return model;
}

}  // namespace

// These are further tables for parts of a body that a route's main model does not spell out.
// write_reference prints them after the entry from route_models, in list order:
// `api_research_prepare` gets its strict model, then the sweep request, then the range.
// `order_events_create` has no entry in this file's own table, so its Body line depends on whether
// a hook or its text supplies one.
std::map<std::string, std::vector<http::RouteModel>> route_body_models() {
  const auto spec = [](const char* route, const foundation::ModelSpec& model) {
    return http::RouteModel{route, &model, nullptr};
  };
  // The route name inside these entries is left empty because the map key carries it. Copying
  // `range` into several lists copies two pointers, so the lists share one ModelSpec.
  const http::RouteModel range = spec("", foundation::range_spec_model());
  return {
      {"api_sweep_preview", {range}},
      {"api_backtest_sweep", {range}},
      {"api_research_prepare", {spec("", foundation::SweepRequest::model()), range}},
      {"order_events_create", {http::RouteModel{"", nullptr, &order_event_config()}}},
  };
}

}  // namespace vexlo::api_reference
