/*
 * Turns an agent's app tool call into a pending effect and settles it when the view reports what
 * it shows. Under the service lock, execute checks that a chart is selected and no other action is
 * pending, lets Creation build the payload, stores the effect and returns its id for polling. An
 * operation that changes the app usually names an earlier applied read by expectedStateId, and the
 * payload carries the revisions which that read saw. On success, acknowledge compares the captured
 * state with the payload before it changes the session's chart context and the effect. A failed
 * comparison throws, so the effect stays pending.
 */
#include "agent/state/agent_ui.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <set>
#include <vector>

#include "agent/errors.h"
#include "agent/jobs/jobs.h"
#include "agent/state/effects.h"
#include "agent/state/owner_context.h"
#include "agent/state/state.h"
#include "research/records.h"

namespace vexlo::agent::ui {
namespace {

using research::Kind;
using research::flag;
using research::list;
using research::mapping;
using research::text;

// The prefix's length, 9 characters, which execute cuts from the tool name: "vexlo_v1_app_read"
// becomes "app_read".
constexpr std::size_t PREFIX = std::char_traits<char>::length("vexlo_v1_");
constexpr std::int64_t DAY_MS = 86400000;
constexpr const char* BUSY_JOB = "Wait for the current research job before selecting another chart";
constexpr const char* PANE_MISMATCH = "Selected workspace or pane did not match the request";

// Returns a shared null for a missing key or a non-object record, so lookups can be nested without
// a check at each level; absent and null look alike to the caller. The result refers into
// `record`, which must outlive it, so do not pass a temporary whose value is kept.
const Json& at(const Json& record, const char* key) {
  static const Json NONE;
  if (!record.is_object()) return NONE;
  const auto it = record.find(key);
  return it == record.end() ? NONE : *it;
}

// Captures come from the view: members in any order, 1 and 1.0 alike.
bool same(const Json& a, const Json& b) { return same_json_value(a, b); }

// A missing or non-string value becomes the empty string, which then fails the comparisons with
// action names, statuses and ids instead of throwing.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Being noreturn, it may end a function that returns a value, as the last line of
// Creation::payload does.
[[noreturn]] void refuse(const std::string& message) { throw ActionError(message); }

void require(bool condition, const char* message) {
  if (!condition) refuse(message);
}

// These are the states of a job that may still use the chart. Any other text, also the empty
// string of a job without a status, counts as finished.
bool active(const std::string& status) { return status == "queued" || status == "running" || status == "cancelling"; }

// Called before operations that move the chart to another pane, layout or run. Jobs of other
// sessions do not block it.
void require_no_active_job(const ActionService& service, const std::string& session_id) {
  for (const auto& [id, entry] : service.jobs) {
    if (entry.session_id == session_id && active(text_of(at(entry.record, "status")))) refuse(BUSY_JOB);
  }
}

// Looks among the live jobs first, where the session must match, then among the completed ones,
// where the workspace must match. A finished job from another session of the same workspace is
// therefore found, while a live one of that session is not. The session must exist, since
// sessions.at throws otherwise.
Json stored_or_live_job(ActionService& service, const std::string& session_id, const std::string& job_id) {
  const auto it = service.jobs.find(job_id);
  if (it != service.jobs.end() && it->second.session_id == session_id) return public_job_view(it->second.record);
  SQLite::Statement q(service.db().connection(), "SELECT document FROM completed_jobs WHERE workspace = ? AND id = ?");
  q.bind(1, service.sessions.at(session_id).workspace);
  q.bind(2, job_id);
  if (!q.executeStep()) refuse("Job unavailable");
  return parse_json(q.getColumn(0).getString());
}

// Tells which jobs count as saved runs. runs_list filters with it and run_open applies it again,
// so both agree on what can be opened.
bool displayed_backtest(const Json& job) {
  return at(job, "kind") == "backtest" && at(job, "status") == "complete" && at(job, "chartDisplay").is_object();
}

// Prefers the metrics nested one level deeper, at result.result.metrics, and falls back to
// result.metrics. When neither exists the run is listed with null metrics.
Json run_metrics(const Json& job) {
  const Json& result = at(job, "result");
  const Json& nested = at(at(result, "result"), "metrics");
  return nested.is_null() ? at(result, "metrics") : nested;
}

// A saved run's id names one result file of the owner's results folder.
bool valid_saved_run(const std::string& id) {
  static constexpr std::string_view SAVED = "saved:";
  static constexpr std::string_view JSON_SUFFIX = ".json";
  if (id.rfind(SAVED, 0) != 0) return false;
  const std::string rest = id.substr(SAVED.size());
  // The name must be longer than the suffix, so "saved:a.json" passes and "saved:.json" does not.
  if (rest.size() <= JSON_SUFFIX.size() || rest.compare(rest.size() - JSON_SUFFIX.size(), JSON_SUFFIX.size(),
                                                        JSON_SUFFIX) != 0) {
    return false;
  }
  // The id has to stay a single file name: separators and ".." would lead to another folder, and
  // "?" or "#" would end the path if the name were put in a URL.
  for (const char* bad : {"/", "\\", "..", "?", "#"}) {
    if (rest.find(bad) != std::string::npos) return false;
  }
  return rest.find('\0') == std::string::npos;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2;
  // Shifting negative years by 399 makes the division round down, which keeps the year of the era
  // within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year with 1 March as 0. The -3 is converted to unsigned and wraps, which still
  // yields m - 3 for March and later. 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 the era is 4, the year of the era 369 and the day of the era 135080, so 584388
  // + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// 00:00 UTC of a YYYY-MM-DD date, in milliseconds.
std::int64_t date_ms(const std::string& date) {
  // Reads the digits at fixed positions, so the text must already have the form YYYY-MM-DD.
  // "1970-01-02" gives one day, 86400000.
  const std::int64_t y = std::stoll(date.substr(0, 4));
  const auto m = static_cast<unsigned>(std::stoul(date.substr(5, 2)));
  const auto d = static_cast<unsigned>(std::stoul(date.substr(8, 2)));
  return days_from_civil(y, m, d) * DAY_MS;
}

// Null, {} and [] count as empty. Other values do not, not even false or an empty string.
bool empty_or_absent(const Json& value) { return value.is_null() || (value.is_structured() && value.empty()); }

// Every non-null key of `patch` holds the same value in `actual`.
bool patched_equal(const Json& patch, const Json& actual) {
  // A patch that is absent asks for nothing and therefore matches. Keys found only in `actual` are
  // ignored: {"width": 2, "color": null} matches {"width": 2, "color": "red"}.
  if (!patch.is_object()) return true;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_null()) continue;
    if (!same(at(actual, it.key().c_str()), *it)) return false;
  }
  return true;
}

// Gives the first match, or null when there is none or `items` is not an array. The pointer refers
// into `items` and is valid only as long as that array is alive and unchanged.
const Json* find_by_id(const Json& items, const Json& id) {
  if (!items.is_array()) return nullptr;
  for (const Json& item : items) {
    if (item.is_object() && same(at(item, "id"), id)) return &item;
  }
  return nullptr;
}

// ---- creation --------------------------------------------------------------

struct Creation {
  // All members are references, so the object is meant for the single expression in execute that
  // builds it and calls payload() while the service lock is held.
  ActionService& service;
  const std::string& session_id;
  Session& session;
  const std::string& operation;
  const Json& arguments;
  const AppServices& services;

  // The applied read named by expectedStateId; its captured state.
  const Effect& required_read(const std::string& wanted) const {
    // `wanted` is the operation of the earlier action, for example "app_read" or "runs_list". An
    // unknown id, another session's action, one of another operation and one that is pending or
    // failed are all refused with the same text.
    const std::string message = operation == "editor_apply" ? std::string("Read fresh app state before updating the editor")
                                                            : "Read fresh " + wanted + " state before changing the app";
    const auto it = service.effects.find(text_of(at(arguments, "expectedStateId")));
    if (it == service.effects.end()) refuse(message);
    const Effect& read = it->second;
    if (read.session_id != session_id || read.kind != "app" || at(read.record, "operation") != wanted ||
        read.status != "applied") {
      refuse(message);
    }
    // The revisions in a read belong to the chart it was taken from. If the session has since
    // moved to another target, they say nothing about the current chart and a new read is needed.
    if (!same(at(at(read.record, "state"), "target"), at(session.chart_context, "target"))) {
      refuse(operation == "editor_apply" ? "Chart changed; read app state again"
                                         : "Selected chart changed; read app state again");
    }
    return read;
  }

  // Starts from the tool's arguments and then writes the observed chart revision and draft over
  // them, so the caller cannot supply these two itself.
  Json common(const Json& observed) const {
    Json payload = arguments;
    payload["expectedChart"] = at(at(observed, "chart"), "revision");
    payload["expectedDraft"] = at(observed, "draft");
    return payload;
  }

  // The code comes from the stored script revision in the session's workspace and not from the
  // request. The revision argument must be numeric, since the conversion throws on null or text.
  std::string revision_code() const {
    const Json receipt =
        service.read(session.workspace, text_of(at(arguments, "scriptId")), at(arguments, "revision").get<std::int64_t>());
    return receipt["code"].get<std::string>();
  }

  // A hook in AppServices replaces the service's own lookup when it is set. job() follows the same
  // rule.
  Json jobs() const {
    return services.workspace_jobs ? services.workspace_jobs(session_id) : workspace_jobs(service, session_id);
  }

  Json job(const std::string& id) const {
    return services.job ? services.job(session_id, id) : stored_or_live_job(service, session_id, id);
  }

  // Builds the payload of one operation or refuses. execute calls it before it creates the effect,
  // so a refusal adds no record.
  Json payload() const {
    const std::string action = text_of(at(arguments, "action"));
    if (operation == "app_read") {
      Json payload = Json::object();
      // The optional alert keys are set only for a real true or a string. acknowledge tests
      // whether alertSourceId is contained in the payload, so a null stored here would turn into a
      // demand the view had to meet.
      if (at(arguments, "alertSources") == true) payload["alertSources"] = true;
      if (at(arguments, "alertSourceId").is_string()) payload["alertSourceId"] = arguments["alertSourceId"];
      return payload;
    }
    if (operation == "panel_open") {
      Json payload{{"panel", at(arguments, "panel")}};
      if (at(arguments, "alertId").is_string()) payload["alertId"] = arguments["alertId"];
      return payload;
    }
    if (operation == "runs_list") {
      Json runs = Json::array();
      for (const Json& job : jobs()) {
        // No earlier read is needed here: the list comes from the jobs themselves and not from
        // something the view showed.
        if (!displayed_backtest(job)) continue;
        const Json& name = at(at(job, "source"), "name");
        // The "agent:" prefix lets run_open tell these runs from saved files and recover the job
        // id by cutting six characters.
        runs.push_back(Json{{"runId", "agent:" + text_of(at(job, "jobId"))},
                            {"kind", "agent"},
                            {"title", name.is_string() && !name.get<std::string>().empty() ? name : Json("Agent backtest")},
                            {"metrics", run_metrics(job)}});
      }
      return Json{{"agentRuns", std::move(runs)}};
    }
    if (operation == "editor_apply") {
      const Json& observed = at(required_read("app_read").record, "state");
      // Expects just the draft that was read and no chart revision, because this operation
      // replaces the editor's text.
      return Json{{"code", revision_code()}, {"expectedDraft", at(observed, "draft")}};
    }
    if (operation == "study_control" || operation == "chart_navigate" || operation == "drawing_control") {
      Json payload = common(at(required_read("app_read").record, "state"));
      // The id is chosen before the drawing exists, so that check_drawing can look for exactly
      // this drawing in the captured chart.
      if (operation == "drawing_control" && action == "add") payload["createdId"] = "agent-" + new_random_id();
      if (operation == "chart_navigate" && action == "pane") require_no_active_job(service, session_id);
      return payload;
    }
    if (operation == "strategy_configure") {
      const Json& observed = at(required_read("app_read").record, "state");
      Json payload = common(observed);
      const std::string code = revision_code();
      // Inputs are set on the script in the editor. If the draft differs from the named revision,
      // the values could land on other code.
      if (!same(at(observed, "draft"), code)) refuse("Apply this revision to the Oxle editor before configuring its inputs");
      payload["code"] = code;
      payload["expectedStrategy"] = at(observed, "strategy");
      return payload;
    }
    if (operation == "finder_control") {
      // Starting must name the applied preview itself as its read, while the other actions build
      // on an app_read. A start therefore runs from the state that the preview captured.
      const Effect& read = required_read(action == "start" ? "finder_control" : "app_read");
      const Json& observed = at(read.record, "state");
      const Json& finder = at(observed, "finder");
      if (action == "start") {
        require(at(at(read.record, "payload"), "action") == "preview" && at(finder, "preview") == true,
                "Preview Finder before starting");
      }
      // May be null for actions that need no job. For status and cancel it is stored in the
      // payload, where check_finder compares it with the job shown.
      const Json& job_id = at(at(finder, "job"), "id");
      if (action == "status" || action == "cancel") {
        require(!job_id.is_null(), "No retained Finder job; read app state again");
      }
      Json payload = common(observed);
      payload["expectedFinder"] = at(finder, "revision");
      payload["jobId"] = job_id;
      if (at(arguments, "scriptId").is_string()) payload["code"] = revision_code();
      return payload;
    }
    if (operation == "layout_configure") {
      const Json& observed = at(required_read("app_read").record, "state");
      const Json& layout = at(at(observed, "chart"), "layout");
      const Json* chosen = find_by_id(at(layout, "templates"), at(arguments, "template"));
      require(chosen != nullptr, "Select a layout from the captured template catalog");
      // The second item of the parsed target is the pane; a target that does not parse counts as
      // pane 0.
      const std::optional<Json> target = chart_target(at(session.chart_context, "target"));
      const Json pane = target ? (*target)[1] : Json(0);
      const Json& panes = at(*chosen, "panes");
      // Panes count from 0, so the current one survives only if the new template has more panes
      // than its index. With a template of 2 panes, pane 1 stays 1 and pane 2 falls back to 0. The
      // count is compared as a double because captured numbers may arrive as 2.0.
      const bool fits = pane.is_number_integer() && panes.is_number() && pane.get<std::int64_t>() < panes.get<double>();
      require_no_active_job(service, session_id);
      Json payload = common(observed);
      payload["expectedLayout"] = at(layout, "revision");
      // acknowledge requires the snapshot to show this pane after the layout change.
      payload["expectedPane"] = fits ? pane : Json(0);
      return payload;
    }
    if (operation == "run_open") {
      const Json& observed = at(required_read("runs_list").record, "state");
      const Json& run_id = at(arguments, "runId");
      const Json* run = nullptr;
      // The run must come from the list that the named runs_list action captured, and that entry
      // is copied whole into the payload.
      for (const Json& entry : at(observed, "runs")) {
        if (same(at(entry, "runId"), run_id)) {
          run = &entry;
          break;
        }
      }
      require(run != nullptr, "Run is not in the captured saved-run list");
      const std::string id = text_of(run_id);
      // An agent run is looked up again, since the captured list does not prove that its job can
      // still be found. Any other id must have the form of a saved result file.
      if (id.rfind("agent:", 0) == 0) {
        require(displayed_backtest(job(id.substr(6))), "Saved backtest unavailable");
      } else {
        require(valid_saved_run(id), "Invalid saved run identifier");
      }
      require_no_active_job(service, session_id);
      Json payload = common(observed);
      payload["run"] = *run;
      return payload;
    }
    refuse("App action unavailable");
  }
};

// Makes room for one record: the oldest finished app action, never the read
// the request names.
void evict_one(ActionService& service, const Json& keep) {
  // Runs before payload() looks up expectedStateId, so dropping the named read here would make the
  // request fail on its own read. Pending actions and other kinds of effects are kept, and if
  // nothing can go the new action is refused.
  for (auto it = service.effects.begin(); it != service.effects.end(); ++it) {
    const Effect& effect = it->second;
    if (effect.kind == "app" && !effect.pending() && !(keep.is_string() && keep == effect.id)) {
      service.effects.erase(it);
      return;
    }
  }
  refuse("App action retention limit reached");
}

// ---- acknowledgement -------------------------------------------------------

void check_panel(const std::string& panel, const Json& state) {
  // The results panels are a mode of one area, so that area must be open and in the right mode.
  // "results" is another word for the mode "current".
  const bool results_open = at(state, "resultsOpen") == true;
  const Json& mode = at(state, "resultMode");
  if (panel == "oxle" || panel == "results" || panel == "current" || panel == "performance" || panel == "trades" ||
      panel == "details") {
    require(results_open && mode == (panel == "results" ? std::string("current") : panel), "Results panel did not open");
    if (panel == "oxle") require(at(state, "editorReady") == true, "Oxle editor did not load");
  } else if (panel == "backtest") {
    // Backtest settings may show up as a side panel or as a mode of the results area; either one
    // confirms the request.
    require(at(state, "panel") == "backtest" || (results_open && mode == "backtest"), "Backtest settings did not open");
  } else {
    require(at(state, "panel") == panel, "Research panel did not open");
  }
}

void check_drawing(const Json& payload, const Json& chart) {
  const std::string action = text_of(at(payload, "action"));
  const Json& drawings = at(chart, "drawings");
  if (action == "add") {
    require(find_by_id(drawings, at(payload, "createdId")) != nullptr, "Drawing was not created");
    return;
  }
  // Undo and redo name no drawing that could be looked up, so the capture is accepted as it is.
  if (action == "undo" || action == "redo") return;
  if (action == "show_all" || action == "hide_all") {
    // Both sides are booleans: for show_all the right one is false, so a flag that is false or
    // missing passes, while hide_all needs a real true.
    require((at(chart, "drawingsHidden") == true) == (action == "hide_all"), "Drawing visibility was not applied");
    return;
  }
  const Json* drawing = find_by_id(drawings, at(payload, "drawingId"));
  if (action == "remove") {
    require(drawing == nullptr, "Drawing change was not confirmed");
    return;
  }
  // From here on the drawing must exist. An action without a branch below is confirmed by its
  // presence alone.
  require(drawing != nullptr, "Drawing change was not confirmed");
  if (action == "hide" || action == "show") {
    require((at(*drawing, "hidden") == true) == (action == "hide"), "Drawing visibility was not applied");
  } else if (action == "lock" || action == "unlock") {
    require((at(*drawing, "locked") == true) == (action == "lock"), "Drawing lock was not applied");
  } else if (action == "style") {
    require(patched_equal(at(payload, "style"), at(*drawing, "style")), "Drawing style was not applied");
  }
}

void check_study(const Json& payload, const Json& chart) {
  const std::string action = text_of(at(payload, "action"));
  const Json* study = find_by_id(at(chart, "studies"), at(payload, "studyId"));
  if (action == "remove") {
    require(study == nullptr, "Study change was not confirmed");
    return;
  }
  require(study != nullptr, "Study change was not confirmed");
  // Unlike the drawing flags, visibility must be stated: a study without a "visible" value
  // confirms neither show nor hide.
  if (action == "show" || action == "add") require(at(*study, "visible") == true, "Study change was not confirmed");
  if (action == "hide") require(at(*study, "visible") == false, "Study change was not confirmed");
  if (action == "inputs") {
    require(patched_equal(at(payload, "inputs"), at(*study, "inputs")), "Study inputs were not applied");
  } else if (action == "style") {
    // Styles are kept per plot, so the patch is compared with the entry of the requested plotKey
    // and not with the whole map.
    const Json& styles = at(at(*study, "styles"), text_of(at(payload, "plotKey")).c_str());
    require(patched_equal(at(payload, "style"), styles), "Study style was not applied");
  } else if (action == "reset_style") {
    require(empty_or_absent(at(*study, "styles")) && empty_or_absent(at(*study, "groupStyles")),
            "Study styles were not reset");
  }
}

void check_exits(const Json& exits, const Json& configuration) {
  static const char* const EXIT_KEYS[] = {"longTpPct", "shortTpPct", "longSlPct", "shortSlPct"};
  // Splits the request into single values and ranges, which the configuration holds in two places.
  // For example, tpPct 2 and shortSlPct {start 1, end 3, step 1} become fixed {longTpPct 2,
  // shortTpPct 2} and ranges {shortSlPct {from 1, to 3, step 1}}.
  Json fixed = Json::object();
  Json ranges = Json::object();
  const Json& values = at(exits, "values");
  if (values.is_object()) {
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (it->is_null()) continue;
      if (it->is_object()) {
        ranges[it.key()] = Json{{"from", at(*it, "start")}, {"to", at(*it, "end")}, {"step", at(*it, "step")}};
      } else if (it.key() == "tpPct") {
        fixed["longTpPct"] = *it;
        fixed["shortTpPct"] = *it;
      } else if (it.key() == "slPct") {
        fixed["longSlPct"] = *it;
        fixed["shortSlPct"] = *it;
      } else {
        fixed[it.key()] = *it;
      }
    }
  }
  // Collects just the exits that are set, so null and missing are equal. The comparison below is
  // exact in both directions: an exit left over from an earlier setup fails it, as does one that
  // is missing.
  Json shown = Json::object();
  const Json& config = at(configuration, "config");
  for (const char* key : EXIT_KEYS) {
    if (!at(config, key).is_null()) shown[key] = at(config, key);
  }
  const Json& shown_ranges = at(configuration, "configRanges");
  require(same(shown, fixed) && same(shown_ranges.is_null() ? Json::object() : shown_ranges, ranges),
          "Finder exits were not applied");
}

void check_finder_settings(const Json& settings, const Json& configuration) {
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    // A null setting was not requested and is not compared.
    if (it->is_null()) continue;
    const std::string& key = it.key();
    if (key == "workers") {
      // "auto" is shown by the configuration as a null maxWorkers.
      const Json expected = *it == "auto" ? Json() : *it;
      require(same(at(configuration, "maxWorkers"), expected), "Finder workers were not applied");
    } else if (key == "dates") {
      const Json& start = at(configuration, "start");
      const Json& end = at(configuration, "end");
      if (at(*it, "mode") == "all") {
        require(start.is_null() && end.is_null(), "Finder dates were not cleared");
      } else {
        // Both dates are included, so the end is the last millisecond of its day. From 1970-01-01
        // to 1970-01-02 the bounds are 0 and 86400000 + 86400000 - 1 = 172799999.
        const std::int64_t first = date_ms(text_of(at(*it, "start")));
        const std::int64_t last = date_ms(text_of(at(*it, "end"))) + DAY_MS - 1;
        require(same(start, Json(first)) && same(end, Json(last)), "Finder dates were not applied");
      }
    } else if (key == "exits") {
      check_exits(*it, configuration);
    } else if (!same(at(at(configuration, "config"), key.c_str()), *it)) {
      refuse("Finder " + key + " was not applied");
    }
  }
}

void check_finder(const Json& payload, const Json& finder) {
  const std::string action = text_of(at(payload, "action"));
  if (action == "preview") {
    require(at(finder, "preview") == true, "Finder preview was not confirmed");
  } else if (action == "start" || action == "status" || action == "cancel") {
    const Json& id = at(at(finder, "job"), "id");
    // A start may bring up a job with a new id, so any id confirms it. Status and cancel must show
    // the job that the payload was built for.
    require(!id.is_null() && (action == "start" || same(id, at(payload, "jobId"))), "Finder job was not confirmed");
  } else if (action == "configure") {
    // The payload holds code only when the request named a script; otherwise the script in the
    // Finder is not compared.
    if (payload.contains("code")) require(same(at(finder, "code"), payload["code"]), "Finder script was not applied");
    const Json& settings = at(payload, "settings");
    if (settings.is_object()) check_finder_settings(settings, at(finder, "configuration"));
  }
}

void check_operation(const std::string& operation, const Json& payload, const Json& state) {
  // Compares the capture with what the payload asked for. The context moves of run_open, layout
  // changes and pane switches, and the alert options of app_read, are checked by acknowledge
  // before this call.
  const Json& chart = at(state, "chart");
  const std::string action = text_of(at(payload, "action"));
  if (operation == "editor_apply") {
    require(same(at(state, "draft"), at(payload, "code")) && at(state, "editorReady") == true &&
                at(state, "resultsOpen") == true && at(state, "resultMode") == "oxle",
            "Editor update was not confirmed");
  } else if (operation == "panel_open") {
    check_panel(text_of(at(payload, "panel")), state);
  } else if (operation == "layout_configure") {
    const Json& layout = at(chart, "layout");
    require(same(at(layout, "template"), at(payload, "template")), "Requested layout was not applied");
    require(patched_equal(at(payload, "sync"), at(layout, "sync")), "Chart sync was not applied");
    for (const char* key : {"columnRatio", "rowRatio"}) {
      if (!at(payload, key).is_null()) require(same(at(layout, key), payload[key]), "Requested split was not applied");
    }
  } else if (operation == "drawing_control") {
    check_drawing(payload, chart);
  } else if (operation == "finder_control") {
    check_finder(payload, at(state, "finder"));
  } else if (operation == "study_control") {
    check_study(payload, chart);
  } else if (operation == "chart_navigate") {
    if (action == "replay") {
      const Json& replay = at(chart, "replay");
      bool ok = same(at(replay, "enabled"), at(payload, "enabled"));
      // The time matters only when replay is switched on; switching it off is confirmed by the
      // flag alone.
      if (ok && at(payload, "enabled") == true) ok = same(at(replay, "time"), at(payload, "replayTime"));
      require(ok, "Replay change was not confirmed");
    } else if (action == "trade") {
      require(same(at(chart, "selectedTrade"), at(payload, "tradeIndex")), "Requested trade was not selected");
    }
  } else if (operation == "strategy_configure") {
    const Json& strategy = at(state, "strategy");
    require(same(at(state, "draft"), at(payload, "code")) && patched_equal(at(payload, "inputs"), at(strategy, "inputs")),
            "Strategy inputs were not applied");
    for (const char* key : {"initialCapital", "commissionPct", "commissionCashPerOrder", "slippagePct"}) {
      if (!at(payload, key).is_null()) require(same(at(strategy, key), payload[key]), "Backtest setting was not applied");
    }
    // A percentage given without a cash fee is meant to replace it. With commissionPct 0.1
    // requested, a strategy that still shows a commissionCashPerOrder of 2 is refused.
    if (!at(payload, "commissionPct").is_null() && at(payload, "commissionCashPerOrder").is_null()) {
      require(at(strategy, "commissionCashPerOrder").is_null(),
              "Percentage commission did not replace the prior cash fee");
    }
  }
}

std::int64_t wall_ms(ActionService& service) {
  // The clock counts seconds; 1.2345 becomes 1234 milliseconds, rounded down.
  return static_cast<std::int64_t>(std::floor(service.clock().wall() * 1000.0));
}

}  // namespace

const Strict& ui_state_model() {
  // Built once and then shared. Only target and draft are marked as required. A capture without a
  // snapshot gets null there, which acknowledge reads as "no new chart context".
  static const Strict model{"UIState",
                            {
                                text("target").require().length(1, 512),
                                text("draft").require().length(0, MAX_SOURCE_CHARACTERS),
                                text("panel").length(0, 32).or_null().with_default(nullptr),
                                flag("resultsOpen").with_default(false),
                                text("resultMode").length(0, 32).with_default("current"),
                                flag("editorReady").with_default(false),
                                mapping("chart"),
                                mapping("strategy"),
                                mapping("finder"),
                                mapping("alerts"),
                                list("runs").of(Kind::Mapping).at_most(MAX_CAPTURED_RUNS),
                                flag("runsTruncated").with_default(false),
                                text("activeRun").length(0, 300).or_null().with_default(nullptr),
                                mapping("snapshot").or_null().with_default(nullptr),
                            }};
  return model;
}

Json execute(ActionService& service, const std::string& session_id, Session& session, const std::string& tool,
             const Json& arguments, const AppServices& services) {
  // Held from the check for pending actions until the new effect is stored, so two calls cannot
  // both find the workspace free.
  std::lock_guard guard(service.lock());
  const std::string operation = tool.size() > PREFIX ? tool.substr(PREFIX) : tool;
  if (operation == "app_action_get") {
    // Polling is answered before the checks below, because it has to work while the action is
    // still pending. Another session's action looks the same as an unknown one.
    const auto it = service.effects.find(text_of(at(arguments, "actionId")));
    if (it == service.effects.end() || it->second.session_id != session_id || it->second.kind != "app") {
      refuse("App action unavailable");
    }
    const Effect& effect = it->second;
    Json out{{"id", effect.id}, {"status", effect.status}};
    for (const char* key : {"operation", "state", "error"}) {
      // Copies only what the record has, so a pending action shows no state and no error.
      if (effect.record.contains(key)) out[key] = effect.record[key];
    }
    return out;
  }
  const Json& target = at(session.chart_context, "target");
  require(target.is_string() && !target.get<std::string>().empty(), "App controls require a selected research chart");
  // One action at a time per workspace: a second one would be built on a state that the first is
  // about to change.
  require(!service.effects.pending_in(session.workspace), "Wait for the pending app or chart action");
  if (service.effects.size() >= MAX_EFFECTS) evict_one(service, at(arguments, "expectedStateId"));

  Json payload = Creation{service, session_id, session, operation, arguments, services}.payload();
  Effect effect = new_effect("app", session_id, session.workspace, target, session.workflow_dispatch);
  effect.record["operation"] = operation;
  effect.record["payload"] = std::move(payload);
  const std::string id = service.effects.add(std::move(effect)).id;
  // These operations move the session to another chart context, so their id replaces whatever
  // selection was noted before.
  if (operation == "run_open" || operation == "layout_configure" ||
      (operation == "chart_navigate" && at(arguments, "action") == "pane")) {
    session.market_selection = id;
  }
  return Json{{"status", "awaiting_app"}, {"actionId", id}, {"next", "Poll app_action_get for UI confirmation."}};
}

std::string acknowledge(ActionService& service, const std::string& session_id, Effect& effect, bool success,
                        const Json& captured, const std::optional<std::string>& error) {
  std::lock_guard guard(service.lock());
  // Looks the session up again, since the effect must belong to a session that still exists.
  const auto session_it = service.sessions.find(session_id);
  if (session_it == service.sessions.end() || effect.session_id != session_id || effect.kind != "app") {
    refuse("Chart action unavailable");
  }
  // A repeated acknowledgement returns the settled status and leaves the session, the record and
  // the audit log as they are.
  if (!effect.pending()) return effect.status;
  Session& session = session_it->second;
  const std::string operation = text_of(at(effect.record, "operation"));
  const Json& payload = at(effect.record, "payload");

  // Keeps the new context aside until every check has passed and the audit row is written; only
  // then does the session take it.
  std::optional<OwnerContext> moved;
  Json state;
  if (success) {
    state = ui_state_model().complete(captured);
    const Json& alerts = at(state, "alerts");
    if (operation == "app_read") {
      if (payload.contains("alertSourceId")) {
        require(same(at(at(alerts, "source"), "id"), payload["alertSourceId"]),
                "The requested chart alert source was not captured.");
      }
      if (at(payload, "alertSources") == true) {
        const Json& sources = at(alerts, "sources");
        require(sources.is_array() && sources.size() <= MAX_CAPTURED_ALERT_SOURCES,
                "A bounded alert source list was not captured.");
      }
    }
    if (operation == "panel_open" && at(payload, "panel") == "alerts") {
      require(at(state, "panel") == "alerts", "Alerts panel did not open.");
      if (payload.contains("alertId")) {
        require(same(at(alerts, "selectedId"), payload["alertId"]) && at(alerts, "view") == "detail",
                "The requested saved alert did not open.");
      }
    }
    // An app_read with a snapshot may bring the session to the chart that the owner has open now.
    // Without one it must show the target it was created for.
    const bool refresh = operation == "app_read" && !state["snapshot"].is_null();
    const bool moves = refresh || operation == "run_open" || operation == "layout_configure" ||
                       (operation == "chart_navigate" && at(payload, "action") == "pane");
    if (!moves) {
      require(same(state["target"], effect.target()), "App target changed");
    } else {
      moved = validate_owner_context(state["snapshot"], wall_ms(service));
      const std::optional<Json> wanted = chart_target(effect.target());
      const std::optional<Json> shown = chart_target(at(moved->context, "target"));
      require(wanted.has_value() && shown.has_value(), "Selected chart context is invalid");
      // Chooses the pane that must be visible: the requested one for a pane switch, the one
      // computed at creation for a layout, and the original one for a run. Moving from pane 1 to
      // pane 2 thus requires the snapshot to show 2.
      const Json pane = operation == "chart_navigate"     ? at(payload, "pane")
                        : operation == "layout_configure" ? at(payload, "expectedPane")
                                                          : (*wanted)[1];
      // The first item of the target must stay the same for every move. A refresh may show another
      // pane, as the owner can have switched it, but the snapshot and the captured state must name
      // the same target.
      bool matches = same((*shown)[0], (*wanted)[0]);
      if (!refresh) matches = matches && same((*shown)[1], pane);
      require(matches && same(at(moved->context, "target"), state["target"]), PANE_MISMATCH);
      if (operation == "run_open") {
        require(same(state["activeRun"], at(payload, "runId")), "Saved run did not open");
      }
    }
    check_operation(operation, payload, state);
  }

  // The audit row first: when it cannot be stored, nothing has changed yet.
  const std::string status = success ? "applied" : "failed";
  service.audit(session_id, "app." + status, Json{{"id", effect.id}, {"operation", operation}});
  if (success) {
    if (moved) {
      const Json before = at(session.chart_context, "target");
      session.chart_context = moved->context;
      // If the read found another chart, an earlier selection no longer belongs to the session's
      // context and is dropped. The other moves keep the id that execute noted for them.
      if (operation == "app_read" && !same(at(session.chart_context, "target"), before)) session.market_selection.reset();
    }
    if (!session.chart_context.is_object()) session.chart_context = Json::object();
    // Every successful action refreshes the draft and the strategy, even when the chart context
    // itself did not move.
    session.chart_context["draft"] = state["draft"];
    session.chart_context["strategy"] = state["strategy"];
    // A snapshot that was used is already in the chart context. The rest is kept as the state that
    // required_read hands to later actions.
    state.erase("snapshot");
    effect.record["state"] = std::move(state);
    effect.record.erase("error");
  } else {
    // A missing or empty message is replaced by the fixed text, so a failed action still has an
    // error to show when polled.
    effect.record["error"] = error && !error->empty() ? *error : std::string(NOT_APPLIED_TEXT);
  }
  effect.status = status;
  return effect.status;
}

std::string acknowledge(ActionService& service, const std::string& session_id, const std::string& effect_id,
                        bool success, const Json& state, const Json& error) {
  // Covers the lookup and the change, so the effect cannot be erased in between. The overload
  // called below locks again, so the service lock has to be recursive.
  std::lock_guard guard(service.lock());
  const auto it = service.effects.find(effect_id);
  if (it == service.effects.end()) refuse("Chart action unavailable");
  return acknowledge(service, session_id, it->second, success, state,
                     error.is_string() ? std::optional<std::string>(error.get<std::string>()) : std::nullopt);
}

void install(ActionService& service) {
  std::lock_guard guard(service.lock());
  // The callback captures nothing and works on the service it is handed. An error that is not a
  // string is passed on as none, which leads to the fixed failure text.
  service.acknowledgers.app = [](ActionService& owner, const std::string& session_id, Effect& effect, bool success,
                                 const Json& state, const Json& error) {
    return Json(acknowledge(owner, session_id, effect, success, state,
                            error.is_string() ? std::optional<std::string>(error.get<std::string>()) : std::nullopt));
  };
}

}  // namespace vexlo::agent::ui
