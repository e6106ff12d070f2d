// The local replay and context-acquisition routes and the gate every replay
// command passes.
#include "http/routes/local_oxle.h"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_big_integers.h"
#include "common/text.h"
#include "foundation/server/task_runner.h"
#include "http/application.h"
#include "http/body_reader.h"
#include "http/errors.h"
#include "http/route_models.h"
#include "http/router.h"
#include "http/routes/run_routes.h"
#include "oxle/context_store.h"
#include "oxle/core/errors.h"
#include "oxle/core/value.h"
#include "replay/replay_store.h"
#include "worker/host/host.h"

namespace vexlo::http {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using foundation::FieldError;
using foundation::FieldType;
using foundation::ModelSpec;
using foundation::RequestValidationError;
using foundation::ValidatedModel;

namespace local_oxle_detail {

// Turns a request body into the checked values the handlers read. It fails in a fixed order: size,
// JSON syntax, top-level type, then the model's field rules. The read sits outside the try blocks,
// so a failure while reading keeps its own type and does not get the invalid-command prefix.
asio::awaitable<Json> exact_body(Request& request, const ModelSpec& model) {
  const std::optional<std::string> text = co_await request.read_body(LOCAL_COMMAND_MAX_BYTES);
  // An empty optional means the body went over the byte budget; an empty body arrives as an empty
  // string and fails in the parser instead.
  if (!text) throw PayloadTooLarge(local_command_budget_message(LOCAL_COMMAND_MAX_BYTES));
  Json value;
  try {
    value = parse_json_exact_integers(*text);
  } catch (const std::exception& e) {
    throw UnprocessableRequest(std::string(INVALID_LOCAL_COMMAND_PREFIX) + e.what());
  }
  // Valid JSON such as [1] or 7 parses without error, so the object check has to come before the
  // model looks up fields by name.
  if (!value.is_object()) {
    throw UnprocessableRequest(std::string(INVALID_LOCAL_COMMAND_PREFIX) + "Input should be a valid dictionary");
  }
  try {
    // Only InvalidInputError is reworded as an unprocessable request; an exception of an unrelated
    // type leaves here unchanged.
    co_return foundation::validate_model(model, value).values;
  } catch (const InvalidInputError& e) {
    throw UnprocessableRequest(std::string(INVALID_LOCAL_COMMAND_PREFIX) + e.what());
  }
}

// Handlers that use this pass on what canonical_id returns, not the raw path segment, so the
// replay command gets the canonical form.
std::string path_identity(const Request& request) { return canonical_id(request.path_param("identity")); }

// Reads an optional integer query parameter. An absent parameter gives the fallback directly,
// without a range check, so callers must pass a fallback that already lies within min and max.
// Both bounds are inclusive.
std::int64_t query_integer(const Request& request, std::string_view name, std::int64_t fallback, std::int64_t min,
                           std::int64_t max) {
  const std::optional<std::string> text = request.query_value(name);
  if (!text) return fallback;
  const std::string where = "query." + std::string(name) + ": ";
  std::int64_t value = 0;
  try {
    std::size_t used = 0;
    value = std::stoll(*text, &used);
    // stoll stops at the first character it cannot use and skips leading blanks, so success alone
    // proves little. For "12x" it returns 12 with used at 2 against a size of 3, which is refused
    // here; " 7" uses both characters and is caught by the leading-space test. Empty text and
    // values beyond 64 bits make stoll throw by itself, and all of these end in the same "valid
    // integer" message.
    if (used != text->size() || text->empty() || (*text)[0] == ' ') throw std::invalid_argument("trailing");
  } catch (const std::exception&) {
    throw UnprocessableRequest(where + "Input should be a valid integer");
  }
  if (value < min) throw UnprocessableRequest(where + "Input should be greater than or equal to " + std::to_string(min));
  if (value > max) throw UnprocessableRequest(where + "Input should be less than or equal to " + std::to_string(max));
  return value;
}

// The integer fields of every model in these routes are built through this helper, so a change
// here reaches all of them.
foundation::FieldSpec strict_integer(std::string name) { return foundation::integer_field(std::move(name)).strict(); }

// Puts the two fields shared by every command that changes an existing session or broker ahead of
// the command's own. The change handlers read operationId from the result, so it has to stay
// required here.
std::vector<foundation::FieldSpec> mutation_fields(std::vector<foundation::FieldSpec> more) {
  std::vector<foundation::FieldSpec> fields = {foundation::text_field("operationId").require(),
                                               strict_integer("expectedRevision").min(0).require()};
  for (foundation::FieldSpec& f : more) fields.push_back(std::move(f));
  return fields;
}

// Serves both the visual and the broker recover routes, so a field added here changes both. The
// function-local static is built once, on first use, and keeps its address for the rest of the
// program; route handlers hold that address, as they do for the other models below.
const ModelSpec& recover_model() {
  static const ModelSpec model{"Recover", mutation_fields({strict_integer("checkpointRevision").min(0).require()}), foundation::ExtraKeys::Refuse, {}, {}};
  return model;
}

}  // namespace local_oxle_detail

namespace {

using namespace local_oxle_detail;

// Both limits are inclusive. The name is a borrowed pointer that the checking function keeps, so
// it must point to text that lives as long as the model, such as a string literal.
struct TextBound {
  const char* name;
  std::size_t min;
  std::size_t max;
};

// Text lengths in characters, checked once the field types passed.
std::function<void(ValidatedModel&)> text_bounds(std::vector<TextBound> bounds) {
  // Collects every violation before throwing, so one reply can name several fields. With the bound
  // {"bar", 1, 16}, an empty bar gives "at least 1 character", 16 characters pass and 17 give "at
  // most 16 characters".
  return [bounds = std::move(bounds)](ValidatedModel& record) {
    std::vector<FieldError> errors;
    for (const TextBound& b : bounds) {
      const Json& value = record[b.name];
      // A value that is not a string has no length to measure, and get_ref to a string would throw
      // on it.
      if (!value.is_string()) continue;
      const std::size_t n = text::length(value.get_ref<const std::string&>());
      if (n < b.min) {
        errors.push_back({b.name, "String should have at least " + std::to_string(b.min) +
                                      (b.min == 1 ? " character" : " characters")});
      } else if (n > b.max) {
        errors.push_back({b.name, "String should have at most " + std::to_string(b.max) + " characters"});
      }
    }
    if (!errors.empty()) throw RequestValidationError(std::move(errors));
  };
}

// The command that replaces contexts must name them, while the creation models may leave them out
// and get an empty object. The cap of 16 entries applies either way.
foundation::FieldSpec context_refs(bool required) {
  foundation::FieldSpec f = foundation::mapping_field("streamContextRefs").items(FieldType::Text).at_most(16);
  if (required) return f.require();
  return f.with_default(Json::object());
}

// The start may be 0, but the end must be above 0. Each field is either required or has a default,
// and the acquire handler relies on that when it reads every key without testing for it.
const ModelSpec& acquire_model() {
  static const ModelSpec model{
      "Acquire",
      {foundation::text_field("exchange").require(), foundation::text_field("symbol").require(),
       foundation::text_field("market").choice({"spot", "futures"}).require(),
       foundation::text_field("bar").require(), strict_integer("start").min(0).require(),
       strict_integer("end").above(0).require(), strict_integer("staleAfterMs").min(0).require(),
       foundation::text_field("gaps").choice({"null", "error"}).require(),
       foundation::text_field("alignment").choice({"asof", "exact"}).with_default("asof"),
       foundation::mapping_field("calendar").or_null().with_default(nullptr),
       strict_integer("maxRows").min(1).max(100000).with_default(100000)},
      foundation::ExtraKeys::Refuse,
      {},
      text_bounds({{"exchange", 1, 64}, {"symbol", 1, 128}, {"bar", 1, 16}})};
  return model;
}

// Only the code has a length bound, counted in characters; the libraries are bounded by their
// number of entries.
const ModelSpec& create_model() {
  static const ModelSpec model{
      "Create",
      {foundation::text_field("sessionId").require(), foundation::text_field("operationId").require(),
       foundation::text_field("code").require(), strict_integer("timeframeMs").min(60000).require(),
       foundation::mapping_field("inputs").with_default(Json::object()),
       foundation::text_field("mode").choice({"bar_close", "live_preview"}).with_default("live_preview"),
       foundation::text_field("optimization")
           .choice({"reconstruct", "scalar-append-1", "common-indicator-append-1"})
           .with_default("reconstruct"),
       strict_integer("maxBars").min(1).max(100000).with_default(100000),
       foundation::mapping_field("libraries").at_most(32).with_default(Json::object()), context_refs(false)},
      foundation::ExtraKeys::Refuse,
      {},
      text_bounds({{"code", 1, 200000}})};
  return model;
}

const ModelSpec& event_model() {
  static const ModelSpec model{"Event", mutation_fields({strict_integer("sequence").min(0).require(),
                                                         foundation::mapping_field("candle").require()}), foundation::ExtraKeys::Refuse, {}, {}};
  return model;
}

const ModelSpec& contexts_model() {
  static const ModelSpec model{"Contexts",
                               mutation_fields({strict_integer("sequence").min(0).require(), context_refs(true)}), foundation::ExtraKeys::Refuse, {}, {}};
  return model;
}

const ModelSpec& broker_event_model() {
  static const ModelSpec model{"BrokerEvent", mutation_fields({strict_integer("sequence").min(0).require(),
                                                               foundation::mapping_field("event").require()}), foundation::ExtraKeys::Refuse, {}, {}};
  return model;
}

const ModelSpec& finish_model() {
  static const ModelSpec model{"Finish", mutation_fields({strict_integer("sequence").min(0).require()}), foundation::ExtraKeys::Refuse, {}, {}};
  return model;
}

// Used as a nested model inside broker_create_model, not by a route of its own. It repeats the
// code, inputs, libraries and context rules of create_model, so a limit changed in one has to be
// changed in the other to keep them alike.
const ModelSpec& broker_strategy_model() {
  static const ModelSpec model{
      "BrokerStrategy",
      {foundation::text_field("code").require(), foundation::mapping_field("inputs").with_default(Json::object()),
       foundation::mapping_field("libraries").at_most(32).with_default(Json::object()), context_refs(false)},
      foundation::ExtraKeys::Refuse,
      {},
      text_bounds({{"code", 1, 200000}})};
  return model;
}

// A broker needs at least 2 bars where a visual session accepts 1. For seed and provenance,
// leaving the field out and sending null come to the same value, null.
const ModelSpec& broker_create_model() {
  static const ModelSpec model{
      "BrokerCreate",
      {foundation::text_field("sessionId").require(), foundation::text_field("operationId").require(),
       foundation::model_field("strategy", broker_strategy_model()).require(),
       foundation::mapping_field("config").require(), strict_integer("timeframeMs").min(60000).require(),
       foundation::text_field("profile").choice({"closed_bar", "recorded_observations"}).require(),
       strict_integer("maxBars").min(2).max(100000).with_default(100000),
       foundation::list_field("seed").items(FieldType::Mapping).at_most(100000).or_null().with_default(nullptr),
       foundation::mapping_field("provenance").or_null().with_default(nullptr)}, foundation::ExtraKeys::Refuse, {}, {}};
  return model;
}

// Takes the value by copy, so the caller's body stays as it was. The path's identity is written
// last and would replace an entry of the same name.
Json with_identity(Json value, const std::string& identity) {
  value["identity"] = identity;
  return value;
}

// The acquisition table's missing-job refusal, in the routes' own words.
template <class F>
Json acquisition_job(F&& call) {
  try {
    return call();
  } catch (const NotFoundError&) {
    throw NotFoundError(std::string(UNKNOWN_ACQUISITION_JOB));
  } catch (const std::out_of_range&) {
    throw NotFoundError(std::string(UNKNOWN_ACQUISITION_JOB));
  }
}

void add_replay_routes(LocalOxleAPI& api, Router& router) {
  // The handlers keep this raw pointer, so the API object must outlive the router's handlers and
  // any request still running in them. The handlers are also coroutine lambdas, whose captures
  // live in the closure and not in the coroutine frame, so the stored closure must stay alive
  // until its coroutine ends.
  LocalOxleAPI* self = &api;
  router.add(
      {"POST"}, "/api/oxle/contexts/acquire",
      [self](Request& request) -> asio::awaitable<Response> {
        const Json body = co_await exact_body(request, acquire_model());
        Json job = Json::object();
        // These six keys have the same name on both sides. The rest are renamed one by one below,
        // for example staleAfterMs to stale_after_ms, so a new field reaches the job only if it is
        // copied here as well.
        for (const char* key : {"exchange", "symbol", "market", "bar", "start", "end"}) job[key] = body[key];
        job["stale_after_ms"] = body["staleAfterMs"];
        job["gaps"] = body["gaps"];
        job["alignment"] = body["alignment"];
        job["calendar"] = body["calendar"];
        job["max_rows"] = body["maxRows"];
        Json view;
        try {
          view = self->acquisition().start(std::move(job));
        } catch (const oxle::OxleError& e) {  // busy, or the table is full
          throw BusyError(e.message());
        }
        co_return json_response(view);
      },
      "oxle_acquire_context");
  router.add(
      {"GET"}, "/api/oxle/contexts/acquire/{identity}",
      [self](Request& request) -> asio::awaitable<Response> {
        const std::string id = request.path_param("identity");
        co_return json_response(acquisition_job([&] { return self->acquisition().get(id); }));
      },
      "oxle_acquisition_status");
  router.add(
      {"DELETE"}, "/api/oxle/contexts/acquire/{identity}",
      [self](Request& request) -> asio::awaitable<Response> {
        const std::string id = request.path_param("identity");
        co_return json_response(acquisition_job([&] { return self->acquisition().cancel(id); }));
      },
      "oxle_acquisition_cancel");

  // A creation checks its session id, then its operation id; the other
  // commands check the path's id before the body is read.
  const auto creation = [self](const ModelSpec* model, std::string operation) {
    return [self, model, operation](Request& request) -> asio::awaitable<Response> {
      const Json body = co_await exact_body(request, *model);
      // Called only for its check: the returned form is dropped and the body goes on with the ids
      // as the client sent them.
      canonical_id(body["sessionId"]);
      canonical_id(body["operationId"]);
      const std::string op = operation;
      const Json reply = co_await self->invoke(request, op, body);
      co_return json_response(reply);
    };
  };
  const auto change = [self](const ModelSpec* model, std::string operation) {
    return [self, model, operation](Request& request) -> asio::awaitable<Response> {
      const std::string identity = path_identity(request);
      const Json body = co_await exact_body(request, *model);
      canonical_id(body["operationId"]);
      const std::string op = operation;
      // The command receives one object, the checked body plus the canonical identity from the
      // path.
      const Json value = with_identity(body, identity);
      const Json reply = co_await self->invoke(request, op, value);
      co_return json_response(reply);
    };
  };
  const auto read = [self](std::string operation) {
    return [self, operation](Request& request) -> asio::awaitable<Response> {
      const std::string identity = path_identity(request);
      Json value = Json::object();
      value["identity"] = identity;
      const std::string op = operation;
      const Json reply = co_await self->invoke(request, op, value);
      co_return json_response(reply);
    };
  };

  const std::string sessions = "/api/oxle/replay/sessions";
  router.add({"POST"}, sessions, creation(&create_model(), "visual.create"), "oxle_replay_create");
  router.add({"GET"}, sessions + "/{identity}", read("visual.status"), "oxle_replay_status");
  router.add(
      {"GET"}, sessions + "/{identity}/output",
      [self](Request& request) -> asio::awaitable<Response> {
        const std::string identity = path_identity(request);
        const std::string phase = request.query_value("phase").value_or("visible");
        // The match is exact and case-sensitive, and it is made before any command is started, so
        // a bad phase takes no place in flight.
        if (phase != "visible" && phase != "committed") {
          throw UnprocessableRequest("query.phase: Input should be 'visible' or 'committed'");
        }
        Json value = Json::object();
        value["identity"] = identity;
        value["phase"] = phase;
        // The offset is checked before the limit, so when both are bad the reply names the offset.
        // A request with limit=0 fails the minimum of 1 with "query.limit: Input should be greater
        // than or equal to 1".
        value["offset"] = query_integer(request, "offset", 0, 0, INT64_MAX);
        value["limit"] = query_integer(request, "limit", DEFAULT_PAGE_LIMIT, 1, MAX_PAGE_LIMIT);
        const std::string op = "visual.output";
        const Json reply = co_await self->invoke(request, op, value);
        co_return json_response(reply);
      },
      "oxle_replay_output");
  router.add({"POST"}, sessions + "/{identity}/events", change(&event_model(), "visual.push"), "oxle_replay_event");
  router.add({"POST"}, sessions + "/{identity}/contexts", change(&contexts_model(), "visual.contexts"),
             "oxle_replay_contexts");
  router.add({"POST"}, sessions + "/{identity}/recover", change(&recover_model(), "visual.recover"),
             "oxle_replay_recover");

  const std::string brokers = "/api/oxle/replay/brokers";
  router.add({"POST"}, brokers, creation(&broker_create_model(), "broker.create"), "oxle_broker_create");
  router.add({"GET"}, brokers + "/{identity}", read("broker.status"), "oxle_broker_status");
  router.add(
      {"GET"}, brokers + "/{identity}/trace",
      [self](Request& request) -> asio::awaitable<Response> {
        const std::string identity = path_identity(request);
        Json value = Json::object();
        value["identity"] = identity;
        value["offset"] = query_integer(request, "offset", 0, 0, INT64_MAX);
        value["limit"] = query_integer(request, "limit", DEFAULT_PAGE_LIMIT, 1, MAX_PAGE_LIMIT);
        const std::string op = "broker.trace";
        const Json reply = co_await self->invoke(request, op, value);
        co_return json_response(reply);
      },
      "oxle_broker_trace");
  router.add({"POST"}, brokers + "/{identity}/events", change(&broker_event_model(), "broker.push"),
             "oxle_broker_event");
  router.add({"POST"}, brokers + "/{identity}/finish", change(&finish_model(), "broker.finish"), "oxle_broker_finish");
  router.add({"POST"}, brokers + "/{identity}/recover", change(&recover_model(), "broker.recover"),
             "oxle_broker_recover");
}

}  // namespace

LocalOxleAPI::LocalOxleAPI(Application& app, LocalOxleOptions options)
    : app_(app),
      state_root_(app.settings().state_dir),
      context_root_(oxle::ContextStore::default_directory(app.settings().data_dir)),
      provider_(std::move(options.provider)),
      run_(std::move(options.run)) {
  contexts::AcquisitionJobs::Settings settings = std::move(options.acquisition);
  // The API's own provider fills in only when the options give neither an acquire function nor a
  // provider. It is lent as a raw pointer, so provider_ must outlive the acquisition jobs that use
  // it.
  if (!settings.acquire && settings.provider == nullptr) settings.provider = provider_.get();
  acquisition_ = std::make_unique<contexts::AcquisitionJobs>(app.loop(), context_root_, std::move(settings));
  // A run function given in the options wins; without one, commands go to
  // replay::run_replay_command. Either way it is called on a blocking-pool thread and, with
  // several commands in flight, possibly from more than one at a time.
  if (!run_) {
    run_ = [](const std::string& operation, const Json& value, const replay::ReplayCommandOptions& options) {
      return replay::run_replay_command(operation, value, options);
    };
  }
}

LocalOxleAPI::~LocalOxleAPI() = default;

void LocalOxleAPI::include_routes(Router& router) {
  add_replay_routes(*this, router);
  register_order_events(*this, router);
}

asio::awaitable<void> LocalOxleAPI::close_acquisition() { co_await acquisition_->close(); }

// Opens a store on the context root for each call, resolves the references through it and turns
// the named contexts back into JSON. Nothing is caught here, so a reference that fails to resolve
// reaches the caller as the store's own exception.
Json LocalOxleAPI::contexts(const Json& refs) const {
  const oxle::ContextStore store(context_root_);
  return oxle::named_contexts_json(store.resolve_contexts(oxle::value_from_json(refs)));
}

// The two values are read one after the other, not as a single snapshot. The replay count is the
// one invoke raises, so it still includes a command whose client has gone while its worker thread
// is running.
foundation::DataPreparationActivity LocalOxleAPI::activity() const {
  foundation::DataPreparationActivity a;
  a.replay_evaluations_in_flight = active_->load();
  a.unfinished_acquisition = acquisition_->unfinished() > 0;
  return a;
}

// The command's own task, spawned apart from the request: the place in flight
// is given back here, on the loop, only once the worker thread has returned.
asio::awaitable<Json> LocalOxleAPI::run_counted(asio::thread_pool* pool, std::shared_ptr<Count> active,
                                                std::function<Json()> work) {
  // The destructor gives the place back whether the work returns or throws. It shares ownership of
  // the counter, so the counter stays valid even if the API object goes first.
  struct Place {
    std::shared_ptr<Count> active;
    ~Place() { active->fetch_sub(1); }
  } place{std::move(active)};
  co_return co_await foundation::run_blocking(*pool, std::move(work));
}

// Runs one replay command on the blocking pool and translates its errors for the HTTP layer. The
// operation and value are taken by copy because the coroutine keeps them across suspension.
asio::awaitable<Json> LocalOxleAPI::invoke(Request& request, std::string operation, Json value) {
  // The refusal comes before a place is taken, so there is nothing to give back. No suspension
  // lies between this test and the increment below; a co_await added there would let two commands
  // on the loop both see the last free place.
  if (active_->load() >= MAX_REPLAY_IN_FLIGHT) throw BusyError(std::string(REPLAY_BUSY));
  auto cancel = std::make_shared<worker::Cancellation>();
  active_->fetch_add(1);
  replay::ReplayCommandOptions options;
  options.state_root = state_root_;
  options.context_root = context_root_;
  // The same token goes to the command here and to run_watched below, which is how a cancellation
  // on the request side can reach the running work.
  options.cancelled = cancel;
  // The closure owns its copies of the run function, operation, value and options, since the work
  // may still be running after the request that started it has ended.
  std::function<Json()> work = [run = run_, operation = std::move(operation), value = std::move(value),
                                options = std::move(options)] { return run(operation, value, options); };
  // An asio awaitable does not start until it is awaited or spawned. The place taken above is
  // given back only inside run_counted, so the task has to be handed on from here and not dropped.
  asio::awaitable<Json> task = run_counted(&app_.blocking_pool(), active_, std::move(work));
  // The replay errors are kinds of OxleError, so they come first.
  try {
    // The co_await must stay inside the try: the command's exceptions surface at this point, and
    // the handlers below could not translate them otherwise. Types not listed pass through as they
    // are.
    co_return co_await run_watched(app_, request, cancel, std::move(task));
  } catch (const replay::ReplayConflict& e) {
    throw ConflictError(e.what());
  } catch (const replay::ReplayRecoveryRequired& e) {
    // Needing recovery and having no worker both become UnavailableError; only the message tells
    // them apart.
    throw UnavailableError(e.what());
  } catch (const replay::ReplayWorkerUnavailable& e) {
    throw UnavailableError(e.what());
  } catch (const InvalidInputError& e) {
    // Throws a new plain InvalidInputError with the same message, so a more specific derived type
    // does not travel further.
    throw InvalidInputError(e.what());
  } catch (const TypeMismatchError& e) {
    throw InvalidInputError(e.what());
  } catch (const Json::exception& e) {
    // A JSON access or conversion error raised while the command runs is reported as invalid input
    // too.
    throw InvalidInputError(e.what());
  }
}

std::unique_ptr<LocalOxleApi> make_local_oxle_api(Application& app, LocalOxleOptions options) {
  return std::make_unique<LocalOxleAPI>(app, std::move(options));
}

// Pairs route names with the models that check their bodies. The names must match those given to
// router.add, and the entries cover the POST routes of add_replay_routes; its GET and DELETE
// routes read no body and have no entry. Both recover routes share one model.
std::vector<RouteModel> local_oxle_route_models() {
  return {{"oxle_acquire_context", &acquire_model()},          {"oxle_replay_create", &create_model()},
          {"oxle_replay_event", &event_model()},               {"oxle_replay_contexts", &contexts_model()},
          {"oxle_replay_recover", &recover_model()},           {"oxle_broker_create", &broker_create_model()},
          {"oxle_broker_event", &broker_event_model()},        {"oxle_broker_finish", &finish_model()},
          {"oxle_broker_recover", &recover_model()}};
}

}  // namespace vexlo::http
