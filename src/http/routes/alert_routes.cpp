/*
 * Turns alert requests into store calls and answers with the JSON they return. A handler settles
 * the owner first, reads its query, path or body values on the event loop, and packs them by value
 * into a closure that answer_call or mutate_call runs on the blocking pool. The handlers keep raw
 * pointers to the store, monitor and pool behind AlertAPI, so that object must outlive the
 * registered routes and the work they have queued. The capability route is the exception: it
 * builds its document on the loop without a store call.
 */
#include "http/routes/alert_routes.h"

#include <boost/asio/thread_pool.hpp>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/errors.h"
#include "http/body_reader.h"
#include "http/router.h"
#include "http/routes/research_support.h"
#include "research/agent_operations.h"
#include "research/alerts/definitions.h"

namespace vexlo::http {

namespace asio = boost::asio;
using foundation::ValidatedModel;
using research::Strict;

namespace {

constexpr std::int64_t DEFAULT_PAGE = 16;

// Shared by each request record below except the condition inspection, so a client names its
// operation the same way in all of them.
research::StrictField operation_field() { return research::text("operationId").require(); }
// A revision below 1 is refused with the body, before a job for the store is made.
research::StrictField revision_field() { return research::integer("expectedRevision").require().range(1, research::NO_UPPER_BOUND); }

// The owner of a request with a token; none without one.
std::optional<std::string> alert_owner(const Request& request) {
  // The token is tested before request_owner is called, so a missing token becomes an empty
  // optional and the handler itself chooses the 401.
  if (!request_token(request)) return std::nullopt;
  return request_owner(request);
}

Response unauthenticated() { return detail_response(401, ALERT_AUTH_REQUIRED); }

// Whole-number text that does not fit 64 bits.
bool beyond_64_bits(std::string_view text) {
  // std::from_chars does not accept a leading plus, so it is dropped first: "+9223372036854775808"
  // is judged as "9223372036854775808".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::size_t sign = !text.empty() && text.front() == '-' ? 1 : 0;
  // Empty text or a lone sign is no number at all; it returns false and is left to integer_query.
  if (text.size() == sign) return false;
  // The full digit check is needed because std::from_chars stops at the first foreign character:
  // "99999999999999999999x" would otherwise be reported as out of range although it is not a whole
  // number.
  for (std::size_t i = sign; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  std::int64_t value = 0;
  // Only overflow counts: 9223372036854775807 and -9223372036854775808 fit and give false, while
  // 9223372036854775808 gives true.
  return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc::result_out_of_range;
}

// The store checks every integer it is given (page, cursor, revision) and
// refuses one it cannot hold with its own message, so an integer past 64 bits
// goes on as a number that is not whole rather than ending here as a 422.
Json store_integer(const Request& request, std::string_view name, Json fallback) {
  const std::optional<std::string> text = request.query_value(name);
  // For example, limit=9223372036854775808 goes on as the floating-point value
  // 9.223372036854775808e18, which the store sees as a non-integer.
  if (text && beyond_64_bits(*text)) return Json(std::strtod(text->c_str(), nullptr));
  // Text that fits, malformed text and an absent parameter all end up here, so the fallback is
  // applied in one place only.
  return integer_query(request, name, std::move(fallback));
}

// The match is exact and case-sensitive, so "Enable" is refused. A new word must also go into
// ALERT_CONTROL_WORDS, the text a client gets on refusal.
bool control_word(const std::string& action) { return action == "enable" || action == "pause" || action == "delete"; }

// A store call on the blocking pool, answered as it returns.
asio::awaitable<Response> answer_call(asio::thread_pool& pool, std::function<Json()> work) {
  // The job is a by-value parameter and lives in the coroutine frame, while the pool is only a
  // reference and has to outlive the wait.
  Offloaded out = co_await offload(pool, std::move(work), OffloadRefusals::AlertStore);
  // An empty value means the job gave no result and out.answer already holds the response to send;
  // the value may be dereferenced only after this check.
  if (!out.value) co_return std::move(out.answer);
  co_return json_response(*out.value);
}

// A mutation: the monitor takes the change up before the receipt goes out. A
// store failure answers before any refresh; a failing refresh leaves the
// committed change, which a retry under the same operation id returns.
asio::awaitable<Response> mutate_call(asio::thread_pool& pool, research::AlertMonitor& monitor,
                                      std::function<Json()> work) {
  Offloaded out = co_await offload(pool, std::move(work), OffloadRefusals::AlertStore);
  if (!out.value) co_return std::move(out.answer);
  // Awaited outside the job, so the refresh starts only once the store call has returned its value
  // and no pool thread is held by this route meanwhile.
  co_await monitor.refresh();
  co_return json_response(*out.value);
}

// A route that reads the owner's records without a body: 401 without an
// owner, then the store call that `prepare` makes of the request (its query
// and path values read on the loop), run off the loop.
using OwnedCall = std::function<std::function<Json()>(const std::string& owner, Request& request)>;
// The closure that `prepare` returns runs later on a pool thread, so it must copy the owner and
// whatever it took from the request; references to either must not be kept in it.
void add_owned(Router& router, std::string method, std::string path, std::string name, asio::thread_pool* pool,
               OwnedCall prepare) {
  // The handler is a coroutine lambda whose frame refers to the closure instead of copying its
  // captures. The registered handler must therefore stay in place while a request is suspended in
  // it.
  router.add(
      {std::move(method)}, std::move(path),
      [pool, prepare = std::move(prepare)](Request& request) -> asio::awaitable<Response> {
        const std::optional<std::string> owner = alert_owner(request);
        if (!owner) co_return unauthenticated();
        std::function<Json()> work = prepare(*owner, request);
        co_return co_await answer_call(*pool, std::move(work));
      },
      std::move(name));
}

}  // namespace


// Built on first use and kept for the life of the process, so the returned reference stays valid.
// A body without "enabled" counts as false: a new alert is enabled only on explicit request.
const Strict& create_alert_request() {
  static const Strict model{"CreateAlert",
                            {research::text("id").require(), operation_field(),
                             research::record("definition", research::alert_spec()).require(),
                             research::flag("enabled").with_default(false)}};
  return model;
}

// Takes a complete alert_spec, where the update record takes an alert_patch; both must name the
// revision they start from.
const Strict& edit_alert_request() {
  static const Strict model{
      "EditAlert",
      {operation_field(), revision_field(), research::record("definition", research::alert_spec()).require()}};
  return model;
}

const Strict& update_alert_request() {
  static const Strict model{
      "UpdateAlert", {operation_field(), revision_field(), research::record("patch", research::alert_patch()).require()}};
  return model;
}

// The action is not part of the body. It comes from the path, which lets one record serve enable,
// pause and delete.
const Strict& control_alert_request() {
  static const Strict model{"ControlAlert", {operation_field(), revision_field()}};
  return model;
}

// Carries no expectedRevision, so a test delivery is not tied to the revision the client last saw.
const Strict& test_delivery_request() {
  static const Strict model{"TestDelivery", {operation_field()}};
  return model;
}

const Strict& inspect_conditions_request() {
  static const Strict model{"InspectConditions",
                            {research::record("strategy", research::research_strategy()).require()}};
  return model;
}

// The monitor receives a reference to store_ and a raw pointer to feeds_, so both must exist
// before it and outlive it. The member order in the class ensures this. The monitor is created in
// the body because its services may first need the default history folder.
AlertAPI::AlertAPI(const foundation::RuntimeSettings& settings, asio::any_io_executor loop, asio::thread_pool& blocking,
                   std::unique_ptr<research::AlertFeeds> feeds, research::AlertMonitorServices services,
                   research::AlertStore::Clock clock)
    : blocking_(blocking),
      store_(settings.state_dir / std::string(ALERT_STORE_FOLDER), std::move(clock)),
      feeds_(std::move(feeds)) {
  // A folder given by the caller wins. The default lies under the data directory, whereas the
  // store lies under the state directory.
  if (services.history_directory.empty()) {
    services.history_directory = settings.data_dir / std::string(ALERT_HISTORY_FOLDER);
  }
  monitor_ = std::make_unique<research::AlertMonitor>(std::move(loop), store_, feeds_.get(), std::move(services));
}

// Members go in reverse order of declaration: the monitor first, then the feeds and the store it
// refers to. A destructor cannot await, so an orderly stop has to await close() beforehand.
AlertAPI::~AlertAPI() = default;

// An asio awaitable starts suspended, so calling this without awaiting it does not start the
// monitor.
asio::awaitable<void> AlertAPI::start() {
  monitor_->start();
  co_return;
}

asio::awaitable<void> AlertAPI::close() { co_await monitor_->close(); }

Json AlertAPI::capabilities() const {
  Json document = research::capability_contract();
  // Either condition alone is enough. With feeds present but allow_public off, live() returns true
  // while this document still reports liveMonitoring as false.
  if (!feeds_ || !monitor_->allow_public) {
    document["availability"] = STORAGE_ONLY_AVAILABILITY;
    document["liveMonitoring"] = false;
  }
  const std::optional<std::string>& health = monitor_->health_error();
  // The key is present in both cases, holding the error text or an empty Json value when the
  // monitor reports no error.
  document["monitorHealthError"] = health ? Json(*health) : Json();
  return document;
}

void AlertAPI::include_routes(Router& router) {
  // Plain pointers are taken so the handlers can copy them. They stay valid because AlertAPI
  // cannot be copied or moved and monitor_ is not replaced after construction.
  asio::thread_pool* pool = &blocking_;
  research::AlertStore* store = &store_;
  research::AlertMonitor* monitor = monitor_.get();

  router.add(
      {"GET"}, "/api/alerts/capabilities",
      [this](Request& request) -> asio::awaitable<Response> {
        if (!alert_owner(request)) co_return unauthenticated();
        co_return json_response(capabilities());
      },
      "api_alert_capabilities");

  add_owned(router, "GET", "/api/alerts", "api_alerts", pool, [store](const std::string& who, Request& request) {
    const Json limit = store_integer(request, "limit", DEFAULT_PAGE);
    const Json offset = store_integer(request, "offset", 0);
    return std::function<Json()>([store, who, limit, offset] { return store->listing(who, limit, offset); });
  });

  // A missing "after" reaches the store as null, which keeps "no cursor" distinct from a cursor of
  // 0.
  add_owned(router, "GET", "/api/alerts/feed", "api_alert_feed", pool,
            [store](const std::string& who, Request& request) {
              const Json after = store_integer(request, "after", nullptr);
              const Json limit = store_integer(request, "limit", DEFAULT_PAGE);
              return std::function<Json()>([store, who, after, limit] { return store->feed(who, after, limit); });
            });

  add_owned(router, "GET", "/api/alerts/open-requests", "api_alert_open_requests", pool,
            [store](const std::string& who, Request&) {
              return std::function<Json()>([store, who] { return store->open_requests(who); });
            });

  // Covers the owner's events across alerts; the route with an identity in its path narrows to one
  // alert. "before" is null when absent.
  add_owned(router, "GET", "/api/alerts/events", "api_alert_event_history", pool,
            [store](const std::string& who, Request& request) {
              const Json limit = store_integer(request, "limit", DEFAULT_PAGE);
              const Json offset = store_integer(request, "offset", 0);
              const Json before = store_integer(request, "before", nullptr);
              return std::function<Json()>(
                  [store, who, limit, offset, before] { return store->event_history(who, limit, offset, before); });
            });

  router.add(
      {"POST"}, "/api/alerts/conditions",
      [pool, store](Request& request) -> asio::awaitable<Response> {
        // The owner is settled before the body is read, so a request without a token is answered
        // without reading or validating up to 2,097,152 bytes.
        const std::optional<std::string> owner = alert_owner(request);
        if (!owner) co_return unauthenticated();
        const ValidatedModel body_record =
            co_await body(request, inspect_conditions_request().spec(), ALERT_BODY_MAX_BYTES);
        // The request is rephrased as a "conditions" action, so this route shares the alert action
        // code instead of calling a store method directly.
        Json arguments = Json::object();
        arguments["action"] = "conditions";
        arguments["strategy"] = body_record["strategy"];
        // Only the strategy is read: the call touches neither the loop nor a store.
        std::function<Json()> work = [store, who = *owner, arguments = std::move(arguments)] {
          // The backend is local to the job and has only its alerts member set. The arguments are
          // completed inside the job too, so a failure there takes the same path as one from the
          // action.
          research::ActionBackend backend;
          backend.alerts = store;
          return research::execute_alert_action(backend, who, research::alert_action().complete(arguments));
        };
        co_return co_await answer_call(*pool, std::move(work));
      },
      "api_alert_conditions");

  router.add(
      {"POST"}, "/api/alerts",
      [pool, store, monitor](Request& request) -> asio::awaitable<Response> {
        const std::optional<std::string> owner = alert_owner(request);
        if (!owner) co_return unauthenticated();
        const ValidatedModel b = co_await body(request, create_alert_request().spec(), ALERT_BODY_MAX_BYTES);
        // The values are copied into the job, which then needs nothing from the request. This is
        // the one mutation whose alert id comes from the body; the others take it from the path.
        std::function<Json()> work = [store, who = *owner, v = b.values] {
          return store->create(who, v["id"], v["operationId"], v["definition"], v["enabled"]);
        };
        co_return co_await mutate_call(*pool, *monitor, std::move(work));
      },
      "api_alert_create");

  // Registered after "/api/alerts/feed" and the other literal GET paths, since this pattern would
  // also fit them and take "feed" as an alert identity.
  add_owned(router, "GET", "/api/alerts/{identity}", "api_alert_read", pool,
            [store](const std::string& who, Request& request) {
              const Json revision = store_integer(request, "revision", nullptr);
              return std::function<Json()>(
                  [store, who, id = request.path_param("identity"), revision] { return store->read(who, id, revision); });
            });

  add_owned(router, "GET", "/api/alerts/{identity}/events", "api_alert_events", pool,
            [store](const std::string& who, Request& request) {
              const Json limit = store_integer(request, "limit", DEFAULT_PAGE);
              const Json offset = store_integer(request, "offset", 0);
              return std::function<Json()>([store, who, id = request.path_param("identity"), limit, offset] {
                return store->events(who, id, limit, offset);
              });
            });

  add_owned(router, "GET", "/api/alerts/{identity}/monitor-history", "api_alert_monitor_history", pool,
            [store](const std::string& who, Request& request) {
              const Json limit = store_integer(request, "limit", DEFAULT_PAGE);
              const Json offset = store_integer(request, "offset", 0);
              return std::function<Json()>([store, who, id = request.path_param("identity"), limit, offset] {
                return store->monitor_history(who, id, limit, offset);
              });
            });

  // Answers through answer_call, because a test delivery does not wait for a monitor refresh as
  // the mutations do.
  router.add(
      {"POST"}, "/api/alerts/{identity}/test-delivery",
      [pool, store](Request& request) -> asio::awaitable<Response> {
        const std::optional<std::string> owner = alert_owner(request);
        if (!owner) co_return unauthenticated();
        const ValidatedModel b = co_await body(request, test_delivery_request().spec(), ALERT_BODY_MAX_BYTES);
        std::function<Json()> work = [store, who = *owner, id = request.path_param("identity"),
                                      operation = b["operationId"]] { return store->test_delivery(who, id, operation); };
        co_return co_await answer_call(*pool, std::move(work));
      },
      "api_alert_test_delivery");

  // The event routes: one store call on the owner, the alert and the event.
  using EventCall = Json (research::AlertStore::*)(const Json&, const Json&, const Json&);
  // The router is captured by reference, which is fine only because this helper is used and
  // dropped within include_routes. The handler it registers lives on and so copies the store
  // pointer and the member pointer.
  const auto event_route = [&router, pool, store](std::string method, std::string path, EventCall call,
                                                  std::string name) {
    add_owned(router, std::move(method), std::move(path), std::move(name), pool,
              [store, call](const std::string& who, Request& request) {
                return std::function<Json()>([store, call, who, id = request.path_param("identity"),
                                              event = request.path_param("event_id")] {
                  return (store->*call)(Json(who), Json(id), Json(event));
                });
              });
  };
  // Both acknowledgements are POSTs that read no body: they carry no operation id or expected
  // revision, and no monitor refresh follows.
  event_route("POST", "/api/alerts/{identity}/events/{event_id}/ack", &research::AlertStore::acknowledge_in_app,
              "api_alert_event_ack");
  event_route("GET", "/api/alerts/{identity}/events/{event_id}", &research::AlertStore::event, "api_alert_event");
  event_route("GET", "/api/alerts/{identity}/events/{event_id}/chart", &research::AlertStore::event_chart,
              "api_alert_event_chart");
  event_route("POST", "/api/alerts/{identity}/events/{event_id}/open-ack", &research::AlertStore::acknowledge_open,
              "api_alert_event_open_ack");

  router.add(
      {"POST"}, "/api/alerts/{identity}/edit",
      [pool, store, monitor](Request& request) -> asio::awaitable<Response> {
        const std::optional<std::string> owner = alert_owner(request);
        if (!owner) co_return unauthenticated();
        const ValidatedModel b = co_await body(request, edit_alert_request().spec(), ALERT_BODY_MAX_BYTES);
        // The path identity is read while the closure is built, on the loop, so the pool thread
        // never touches the request.
        std::function<Json()> work = [store, who = *owner, id = request.path_param("identity"), v = b.values] {
          return store->edit(who, id, v["operationId"], v["definition"], v["expectedRevision"]);
        };
        co_return co_await mutate_call(*pool, *monitor, std::move(work));
      },
      "api_alert_edit");

  router.add(
      {"POST"}, "/api/alerts/{identity}/update",
      [pool, store, monitor](Request& request) -> asio::awaitable<Response> {
        const std::optional<std::string> owner = alert_owner(request);
        if (!owner) co_return unauthenticated();
        const ValidatedModel b = co_await body(request, update_alert_request().spec(), ALERT_BODY_MAX_BYTES);
        // Only the fields the client supplied change.
        std::function<Json()> work = [store, who = *owner, id = request.path_param("identity"), v = b.values,
                                      patch = research::sparse_patch(b.nested("patch"))] {
          // The store gets the sparse patch, not v["patch"], so a field the client left out is not
          // mistaken for one it set.
          return store->update(who, id, v["operationId"], patch, v["expectedRevision"]);
        };
        co_return co_await mutate_call(*pool, *monitor, std::move(work));
      },
      "api_alert_update");

  // Must stay behind "test-delivery", "edit" and "update": this pattern fits those paths as well,
  // and would answer them with 400 because they are not control words.
  router.add(
      {"POST"}, "/api/alerts/{identity}/{action}",
      [pool, store, monitor](Request& request) -> asio::awaitable<Response> {
        const std::optional<std::string> owner = alert_owner(request);
        if (!owner) co_return unauthenticated();
        const std::string action = request.path_param("action");
        // Checked before the body is read, so a POST to "/api/alerts/a1/resume" gets its 400
        // whatever the body holds.
        if (!control_word(action)) co_return detail_response(400, ALERT_CONTROL_WORDS);
        const ValidatedModel b = co_await body(request, control_alert_request().spec(), ALERT_BODY_MAX_BYTES);
        std::function<Json()> work = [store, who = *owner, id = request.path_param("identity"), action, v = b.values] {
          return store->control(who, id, v["operationId"], action, v["expectedRevision"]);
        };
        co_return co_await mutate_call(*pool, *monitor, std::move(work));
      },
      "api_alert_control");
}

}  // namespace vexlo::http
