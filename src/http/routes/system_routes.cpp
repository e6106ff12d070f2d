/*
 * Answers the system endpoints: profile, presets, link token, release, update check and
 * diagnostics. add_system_routes installs handlers that share one Application, from which they
 * take settings, jobs, the uplink and optional services. The coroutine handlers await the release
 * report, the result and dataset listings and the token write on the blocking pool, so the loop
 * can serve other requests meanwhile. Profile and diagnostics overlap in content, but only the
 * diagnostics bundle passes through redaction, as its last step.
 */
#include "http/routes/system_routes.h"

#include <boost/asio/thread_pool.hpp>

#include "auth/auth.h"
#include "common/errors.h"
#include "common/redaction.h"
#include "common/text.h"
#include "foundation/server/job_manager.h"
#include "foundation/server/task_runner.h"
#include "http/application.h"
#include "http/body_reader.h"
#include "http/release_report.h"
#include "http/router.h"
#include "http/sign_in.h"
#include "http/system_services.h"
#include "http/update_check.h"
#include "market/candle_store.h"

namespace vexlo::http {

namespace asio = boost::asio;

namespace {

constexpr std::size_t DIAGNOSTIC_RESULTS = 5;
constexpr std::size_t DIAGNOSTIC_DATASETS = 10;

Json job_list(Application& app) {
  // Starts as an explicit array so that having no jobs is reported as [].
  Json jobs = Json::array();
  for (Json& job : app.jobs().list_jobs()) jobs.push_back(std::move(job));
  return jobs;
}

// Reads the link status at the moment of the call, so a caller that changes the link must do so
// first.
Json link_answer(Application& app, Json answer) {
  answer["link"] = app.uplink().public_status();
  return answer;
}

asio::awaitable<Response> api_system_profile(Application& app) {
  Json profile = app.settings().public_profile();
  profile["jobs"] = job_list(app);
  profile["release"] = co_await foundation::run_blocking(app.blocking_pool(),
                                                         [&app] { return build_release_report(app.settings()); });
  profile["vexloLink"] = app.uplink().public_status();
  profile["releaseSupport"] = release_support();
  co_return json_response(profile);
}

asio::awaitable<Response> api_system_link_token(Application& app, Request& request) {
  const foundation::ValidatedModel body =
      co_await read_request_model(request, link_token_request_model(), SMALL_REQUEST_BYTES);
  const std::string token(text::trim(body["token"].get<std::string>()));
  const std::optional<std::string> bearer_raw = auth::extract_token(request.header_lookup());
  const std::string bearer = bearer_raw ? std::string(text::trim(*bearer_raw)) : std::string();
  // Both values are trimmed before these checks, so " abc " in the body matches the bearer "abc".
  // The empty checks must precede the comparison: two empty strings are equal and would pass it.
  if (token.empty()) co_return detail_response(400, "token is required");
  if (bearer.empty()) co_return detail_response(401, "Authentication required");
  if (token != bearer) co_return detail_response(400, "link token must match the authenticated bearer token");
  // With local sessions present nothing is stored and the uplink is not started; the caller gets
  // stored=false with a reason instead of an error. The token checks above still apply.
  if (app.local_sessions() != nullptr) {
    co_return json_response(
        link_answer(app, Json{{"stored", false}, {"reason", std::string(LINK_TOKEN_VAULT_REASON)}}));
  }
  // The token must be set before start() runs; if setting it throws, the uplink is not started.
  // Capturing `token` by reference works because this coroutine's frame holds it until the await
  // finishes.
  co_await foundation::run_blocking(app.blocking_pool(), [&app, &token] { app.uplink().set_bootstrap_token(token); });
  co_await app.uplink().start();
  co_return json_response(link_answer(app, Json{{"stored", true}}));
}

asio::awaitable<Response> api_system_diagnostics(Application& app) {
  const SystemServices& services = app.system_services();
  Json bundle;
  bundle["generatedAtMs"] = services.now_ms();
  bundle["profile"] = app.settings().public_profile();
  bundle["recentErrors"] = recent_errors();
  bundle["jobs"] = job_list(app);
  bundle["results"] = co_await foundation::run_blocking(app.blocking_pool(), [&services] {
    Json rows = Json::array();
    // The listing service is optional: without it the bundle carries an empty results list.
    if (!services.list_results) return rows;
    for (Json& row : services.list_results()) {
      if (rows.size() == DIAGNOSTIC_RESULTS) break;
      rows.push_back(std::move(row));
    }
    return rows;
  });
  bundle["dataSummary"] = co_await foundation::run_blocking(app.blocking_pool(), [&app] {
    const auto entries = market::CandleStore(app.settings().data_dir).list_local_data();
    Json items = Json::array();
    // Only the items are capped, not the count: 14 datasets give count 14 and the first 10 items.
    for (std::size_t i = 0; i < entries.size() && i < DIAGNOSTIC_DATASETS; ++i) items.push_back(entries[i].to_json());
    return Json{{"count", entries.size()}, {"items", std::move(items)}};
  });
  bundle["release"] = co_await foundation::run_blocking(app.blocking_pool(),
                                                        [&app] { return build_release_report(app.settings()); });
  bundle["futureConnectivity"] = env_placeholders();
  // Redaction covers the bundle as it stands here, so a new section has to be added above this
  // line.
  co_return json_response(redact_diagnostics(bundle));
}

}  // namespace

// The result's warnings are copied to the top level and also stay inside `result`. A result that
// is not an object, or whose warnings are not an array, gives []: {"warnings": "gap"} yields an
// empty list.
Json _wrap_success(const Json& result, const foundation::RuntimeSettings& settings) {
  Json warnings = Json::array();
  if (result.is_object()) {
    if (const auto it = result.find("warnings"); it != result.end() && it->is_array()) warnings = *it;
  }
  return Json{{"ok", true},
              {"result", result},
              {"warnings", std::move(warnings)},
              {"provenance", Json{{"schemaVersion", settings.schema_version}}},
              {"limitsApplied", settings.limits()}};
}

void add_system_routes(Router& router, Application& app) {
  // The handlers keep this pointer, so the Application must outlive the router's use of them.
  Application* a = &app;
  router.add({"GET"}, "/api/system/profile", [a](Request&) { return api_system_profile(*a); }, "api_system_profile");
  router.add(
      {"GET"}, "/api/system/oxle-presets",
      [a](Request&) -> asio::awaitable<Response> {
        // This lambda is itself a coroutine and reads `a` from its closure, so the stored handler
        // must stay alive until the answer is done. An unset presets service gives 503.
        const auto& presets = a->system_services().oxle_presets;
        if (!presets) co_return detail_response(503, "Strategy templates are not available in this build.");
        co_return json_response(Json{{"ok", true}, {"result", presets()}});
      },
      "api_system_oxle_presets");
  router.add({"POST"}, "/api/system/link-token", [a](Request& r) { return api_system_link_token(*a, r); },
             "api_system_link_token");
  router.add(
      {"DELETE"}, "/api/system/link-token",
      [a](Request&) -> asio::awaitable<Response> {
        // Nothing is removed here: the answer is cleared=false with the reason and the current
        // link status.
        co_return json_response(
            link_answer(*a, Json{{"cleared", false}, {"reason", std::string(LINK_TOKEN_DELETE_REASON)}}));
      },
      "api_system_link_token_delete");
  // The handler is a plain function returning a finished response, so it builds the report
  // directly, without the blocking pool hop that the coroutines above make for the same call.
  router.add_thread(
      {"GET"}, "/api/system/release", [a](Request&) { return json_response(build_release_report(a->settings())); },
      "api_system_release");
  router.add_thread(
      {"GET"}, "/api/check-update",
      [a](Request&) {
        return json_response(
            a->system_services().update_checker->check(a->settings().update_url, a->settings().app_version));
      },
      "api_check_update");
  router.add({"GET"}, "/api/system/diagnostics", [a](Request&) { return api_system_diagnostics(*a); },
             "api_system_diagnostics");
}

}  // namespace vexlo::http
