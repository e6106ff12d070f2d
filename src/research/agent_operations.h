#pragma once
// The two bounded operations through which an agent manages the owner's
// alerts, experiments and paper sessions: their argument records (strict:
// undeclared fields refused, values never converted) with the rule checks
// that tie each field to the actions that take it, and `execute` of each.
//
//   const Json args = alert_action().complete(tool_arguments);   // RequestValidationError
//   Json answer = execute_alert_action(backend, owner, args);
//   Json answer = co_await execute_research_action(backend, owner, research_action().complete(...));
//
// Both act on the caller's thread and only on the owner's own records.
// Refusals of the stores and managers and script errors pass through
// unchanged. The alert operation never refreshes the alert monitor: its own
// periodic pass takes up every change.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "research/records.h"

namespace vexlo::research {

class AlertStore;
class ExperimentStore;
class ExperimentManager;
class PaperManager;

// What the operations act on; the server's research services own them all.
// An operation needs only the members its action uses ("capabilities" and
// "conditions" none).
struct ActionBackend {
  AlertStore* alerts = nullptr;
  ExperimentStore* store = nullptr;
  ExperimentManager* experiments = nullptr;
  PaperManager* paper = nullptr;
};

inline constexpr std::int64_t ACTION_PAGE_LIMIT = 16;
inline constexpr std::int64_t ACTION_ALERT_MAX_OFFSET = 100000;
inline constexpr std::int64_t ACTION_RUN_MAX_OFFSET = 512;

inline constexpr std::string_view CONDITIONS_LIMITATION =
    "Creation performs market, timeframe, inputs and dependency admission; a declared name is not proof of readiness.";
inline constexpr std::string_view SIMULATION_CLAIM =
    "Independent simulations; training-only selection. Resampling is simulated uncertainty, never evidence of future "
    "profitability.";

// The supplied fields of a validated AlertPatch (null: none), its delivery
// patch with only its supplied settings: the plain form of a patch.
Json sparse_patch(const foundation::ValidatedModel* patch);

// The argument record of the alert operation. Its plain form carries a
// `patch` of only the fields the caller supplied, or null.
const Strict& alert_action();
// The argument record of the research operation; a `definition` is validated
// as an ExperimentSpec or a PaperSpec and carried in that record's complete form.
const Strict& research_action();

// `value`: a validated AlertAction in its plain form. Needs `alerts` for every
// action but "capabilities" and "conditions".
Json execute_alert_action(const ActionBackend& backend, const std::string& owner, const Json& value);

// `value`: a validated ResearchAction in its plain form. Runs on the server's
// event loop: "paper_start" starts the session's forward task there, and the
// storage calls block the loop for their transaction.
boost::asio::awaitable<Json> execute_research_action(ActionBackend backend, std::string owner, Json value);

// The declared alert conditions of a strategy (a ResearchStrategy in its
// complete form): parsed, never stored (OxleError).
Json alert_conditions(const Json& strategy);

// The experiment summary of a full experiment record: its runs from `offset`,
// at most `limit` of them.
Json experiment_summary(const Json& record, std::int64_t offset, std::int64_t limit);

}  // namespace vexlo::research
