#pragma once
// What the owner's web view reads and acknowledges of an agent session: the
// session state it polls, the stored chart documents of completed agent
// backtests with their saved account plots, decision inspection and profile
// requests, and the acknowledgements of backtest charts and effects.
//
// Every operation takes the service lock for its whole run (re-entrantly);
// `workspace_jobs` expects the caller to hold it. Operations with a session id
// first require the session for the owner. Refusals are ActionErrors; the
// value errors of the plot verifier, pager and profile builder become
// ActionErrors with their own text.
#include <cstdint>
#include <filesystem>
#include <string>

#include "agent/action_service.h"
#include "common/json.h"

namespace vexlo::agent {

inline constexpr std::size_t STATE_AUDIT_ROWS = 50;
inline constexpr std::size_t STATE_STORED_JOBS = 32;
inline constexpr std::int64_t VISUAL_PAGE_ROWS = 1024;
inline constexpr std::int64_t INSPECTION_PAGE_BARS = 1;
inline constexpr const char* NO_CHART_SNAPSHOT =
    "This backtest has no saved chart snapshot. Run it again from the selected chart.";
inline constexpr const char* OLDER_RUN_NO_PLOTS =
    "This older agent run did not capture account plots. Run Backtest again to record them.";
inline constexpr const char* MARKET_NOT_COMPLETED = "Chart selection did not complete. No new snapshot was admitted.";

// The public record of an effect: id, sessionId, kind (absent for a chart
// update), the kind's own fields, status and workflowStep.
Json effect_record(const Effect& effect);

// {workspaceTrusted, permissions, effects, jobs, audit}.
Json state(ActionService& service, const std::string& session_id, const std::string& owner);

// The stored documents of the workspace's 32 most recently completed jobs,
// newest first, with this session's live jobs in place of their stored
// document or appended in start order; `historical` on every entry.
Json workspace_jobs(ActionService& service, const std::string& session_id);

// The chart document of (workspace key, job id), an older run's document
// filled from its run metadata; null when there is none. The filled fields
// are not written back.
Json find_chart_document(ActionService& service, const std::string& workspace, const std::string& job_id);

Json backtest_chart(ActionService& service, const std::string& session_id, const std::string& owner,
                    const std::string& job_id);
// A workspace named by its owner, without a live session.
Json workspace_backtest_chart(ActionService& service, const std::string& owner, const Json& workspace_name,
                              const std::string& job_id);
Json workspace_backtest_visual(ActionService& service, const std::string& owner, const Json& workspace_name,
                               const std::string& job_id, const Json& identity, const Json& offset = 0,
                               const Json& limit = VISUAL_PAGE_ROWS);
Json workspace_backtest_inspection(ActionService& service, const std::string& owner, const Json& workspace_name,
                                   const std::string& job_id, const Json& identity, const Json& offset = 0,
                                   const Json& limit = INSPECTION_PAGE_BARS);
// The saved-run profile work for a worker child; `context_root` is the
// snapshot directory the run's named contexts are read from.
Json workspace_backtest_profile_request(ActionService& service, const std::string& owner,
                                        const Json& workspace_name, const std::string& job_id,
                                        const std::string& identity, const std::filesystem::path& context_root);

// The job's new chartDisplay {status, target}.
Json ack_backtest_chart(ActionService& service, const std::string& session_id, const std::string& owner,
                        const std::string& job_id, bool success);

// What the web view reports of an effect. `target` counts only for market
// selections, `ui_state` and `error` only for app actions.
struct EffectAcknowledgement {
  bool success = false;
  Json target{};
  Json ui_state{};
  Json error{};
};

// The effect's status text, or the app action acknowledgement's result.
Json ack_chart(ActionService& service, const std::string& session_id, const std::string& owner,
               const std::string& effect_id, const EffectAcknowledgement& acknowledgement);

}  // namespace vexlo::agent
