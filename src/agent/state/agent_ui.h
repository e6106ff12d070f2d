#pragma once
// App actions: how an agent reads and changes what the owner sees (the Oxle
// editor, the research panels, the chart with its studies, drawings and
// layout, the Finder and the saved runs) without ever driving the window.
// Each tool call becomes a pending effect of kind "app" that the web view
// applies and acknowledges with a capture of its live state; the agent polls
// it with app_action_get. A changing action names an acknowledged read in
// `expectedStateId` and carries what that read observed, so the view can
// refuse it when the chart, draft, Finder or layout moved in between; the
// acknowledgement is checked against the request before it counts.
//
// Both operations run with the service lock held (creation inside tool
// invocation, acknowledgement inside the effect acknowledgement).
#include <functional>
#include <optional>
#include <string>

#include "agent/action_service.h"
#include "agent/tools/argument_models.h"
#include "common/json.h"

namespace vexlo::agent::ui {

inline constexpr std::size_t MAX_CAPTURED_RUNS = 132;
inline constexpr std::size_t MAX_CAPTURED_ALERT_SOURCES = 16;
inline constexpr const char* NOT_APPLIED_TEXT = "The app did not apply this action.";

// The captured web-view state of a successful acknowledgement (strict: no
// undeclared field, no conversion between kinds).
const Strict& ui_state_model();

struct AppServices {
  // The session's job list: the 32 most recently completed jobs of the
  // workspace with the session's live jobs over them; `workspace_jobs` when
  // empty.
  std::function<Json(const std::string& session_id)> workspace_jobs{};
  // One job of the session or its workspace; ActionError "Job unavailable".
  // The live record, else the stored document, when empty.
  std::function<Json(const std::string& session_id, const std::string& job_id)> job{};
};

// One of the twelve app tools (arguments already validated by their models):
// app_action_get answers the action's {id, status, operation, state, error};
// every other tool creates a pending app action and answers
// {"status": "awaiting_app", "actionId", "next"}.
Json execute(ActionService& service, const std::string& session_id, Session& session, const std::string& tool,
             const Json& arguments, const AppServices& services = {});

// The owner's acknowledgement of a pending app action: "failed" with the
// view's error text (or NOT_APPLIED_TEXT), or "applied" once the captured
// state passes every check. A refused acknowledgement (ActionError, or the
// model's RequestValidationError for a malformed capture) changes nothing and
// leaves the action pending. The caller tells the workflow store.
std::string acknowledge(ActionService& service, const std::string& session_id, Effect& effect, bool success,
                        const Json& state, const std::optional<std::string>& error);
// The same for an effect named by id, with the acknowledgement's JSON `error`
// (a text or null): "Chart action unavailable" for an id that is not an app
// action of this session.
std::string acknowledge(ActionService& service, const std::string& session_id, const std::string& effect_id,
                        bool success, const Json& state, const Json& error);

// Installs `acknowledge` as the service's acknowledgement of app actions (the
// effect acknowledgement refuses app actions until it is installed).
void install(ActionService& service);

}  // namespace vexlo::agent::ui
