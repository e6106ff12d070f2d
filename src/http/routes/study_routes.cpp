// The script editor's routes: owner-scoped study jobs, the single-shot study,
// new scripts, the migration preview, saved data contexts and the parse. Every
// heavy evaluation goes through the guarded inline evaluation.
#include <boost/asio/thread_pool.hpp>

#include <cctype>
#include <functional>

#include "auth/auth.h"
#include "common/errors.h"
#include "foundation/request_model.h"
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
#include "oxle/templates.h"
#include "runner/runner.h"
#include "worker/engine/compile_worker.h"
#include "worker/engine/migration.h"
#include "worker/studies/study.h"
#include "worker/studies/study_jobs.h"

namespace vexlo::http {

namespace asio = boost::asio;
using foundation::ExtraKeys;
using foundation::ModelSpec;
using foundation::ValidatedModel;

namespace {

// A study start may carry up to 64 MiB of stream contexts; a chunk at most
// 1 MiB of candles, which the store itself refuses past that with its text.
constexpr std::size_t STUDY_START_BODY_BYTES = CONTEXT_IMPORT_MAX_BYTES + (std::size_t{1} << 20);
// The route's bound is 4 MiB, wider than the store's 1 MiB, so that a chunk of 2 MiB still gets
// through and is refused with the store's own text instead of the route's.
constexpr std::size_t STUDY_CHUNK_BODY_BYTES = std::size_t{4} << 20;
// 64 MiB plus 1 MiB, 68,157,440 bytes in all, so a full set of contexts still leaves room for the
// rest of the body. The migration preview uses the same bound.
constexpr std::size_t INLINE_STUDY_BODY_BYTES = CONTEXT_IMPORT_MAX_BYTES + (std::size_t{1} << 20);
// 200,000 characters take at most 800,000 bytes in UTF-8, so a script of the longest accepted
// length fits with room left for JSON escapes and libraries.
constexpr std::size_t SCRIPT_BODY_BYTES = std::size_t{8} << 20;
constexpr std::size_t PARSE_MAX_CODE_CHARACTERS = 200'000;
constexpr std::size_t PARSE_MAX_LIBRARIES = 32;

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. An "a"
// followed by a two-byte letter is three bytes but counts as 2, so a script in another alphabet
// gets the same allowance. The text must be valid UTF-8 for the count to mean characters.
std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// The model is built on the first call and lives until the program ends, so the reference returned
// here and the pointer handed out by study_route_models stay valid.
const ModelSpec& parse_request_model() {
  static const ModelSpec model{
      "OxleParseRequest",
      {foundation::text_field("code").require(),
       foundation::mapping_field("libraries").with_default(Json::object()).at_most(PARSE_MAX_LIBRARIES),
       foundation::bool_field("includeInspection").with_default(false)},
      ExtraKeys::Keep,
      {},
      [](ValidatedModel& record) {
        // The length is checked in characters, not bytes. Empty code is refused here, while code
        // of blanks only passes and is refused later by api_oxle_parse with its own text. The
        // message spells out the limit, so it has to change together with
        // PARSE_MAX_CODE_CHARACTERS.
        const std::size_t length = code_points(record["code"].get<std::string>());
        if (length < 1 || length > PARSE_MAX_CODE_CHARACTERS)
          throw InvalidInputError("code: String should have 1 to 200000 characters");
      }};
  return model;
}

// A body without "mode" asks for an indicator. Whether a given mode exists is not decided here but
// by oxle::new_script.
const ModelSpec& new_script_model() {
  static const ModelSpec model{
      "OxleNewRequest", {foundation::text_field("mode").with_default("indicator")}, ExtraKeys::Refuse, {}, {}};
  return model;
}

// A JSON object of at most `limit` bytes: 413 past it, 422 for anything else.
asio::awaitable<Json> object_body(Request& request, std::size_t limit) {
  // No value means the body went past the limit, which is answered before any parsing is tried.
  const std::optional<std::string> text = co_await request.read_body(limit);
  if (!text) throw PayloadTooLarge(std::string(BODY_TOO_LARGE_DETAIL));
  Json value;
  try {
    value = parse_json(*text);
  } catch (const std::exception& e) {
    throw UnprocessableRequest(e.what());
  }
  // Text such as [] or 3 is valid JSON and gets past the parser, but the callers look up keys, so
  // it is refused here.
  if (!value.is_object()) throw UnprocessableRequest("Input should be a valid dictionary");
  co_return value;
}

// The counterpart of object_body for handlers that are not coroutines and cannot await: the body
// must already be buffered when they run. An absent body is treated as empty text and ends in a
// 422, whether the parser refuses it or yields something that is no object.
Json buffered_object(const Request& request) {
  const std::optional<std::string>& text = request.buffered_body();
  Json value;
  try {
    value = parse_json(text ? *text : std::string());
  } catch (const std::exception& e) {
    throw UnprocessableRequest(e.what());
  }
  if (!value.is_object()) throw UnprocessableRequest("Input should be a valid dictionary");
  return value;
}

// A study job body checked as its request model before the store sees it: a
// model failure is request validation's 422, the store's own rules its 400.
Json model_body(const Request& request, const std::function<void(const Json&)>& check) {
  Json value = buffered_object(request);
  try {
    // The check can only accept or refuse. The store receives the JSON as the client sent it, not
    // a form the check may have normalised.
    check(value);
  } catch (const InvalidInputError& e) {
    throw UnprocessableRequest(e.what());
  }
  return value;
}

// The owner is taken from the request's authenticated scope, never from the body or the path, so a
// client cannot name another owner for a job.
std::string owner_of(const Request& request) { return auth::authenticated_owner(&request.scope()); }

// One store operation with the request's owner; StudyBusy answers 429 and
// the store's other refusals the Oxle error answer.
Response _study_call(const Request& request, const std::function<Json(const std::string& owner)>& operation) {
  // Found outside the try block, so a failure to determine the owner passes on and is not answered
  // as a script error.
  const std::string owner = owner_of(request);
  try {
    return json_response(operation(owner));
  } catch (const InvalidInputError&) {
    // current_exception keeps the type that was thrown, although the catch names only the base, so
    // the answer can still depend on the derived type.
    return _oxle_error_response(std::current_exception());
  }
}

// Empty text counts as blank too. The bytes are read as unsigned char because std::isspace is
// undefined for negative values, which bytes above 127 would be where char is signed.
bool blank(const std::string& text) {
  for (unsigned char c : text)
    if (!std::isspace(c)) return false;
  return true;
}

asio::awaitable<Response> api_oxle_study(Application& app, Request& request) {
  const Json raw = co_await object_body(request, INLINE_STUDY_BODY_BYTES);
  Json body;
  try {
    // Validation comes before the evaluation is started, so a bad request does not use one of its
    // slots. What goes on is the model's own rendering of the request, not the client's JSON.
    body = worker::StudyRequest::from_json(raw, worker::MAX_INLINE_CANDLES).to_json();
  } catch (const InvalidInputError& e) {
    throw UnprocessableRequest(e.what());
  }
  worker::InlineOptions options;
  options.owner = owner_of(request);
  InlineOutcome outcome = co_await _isolated_inline(app, request, std::move(body), std::move(options));
  if (!outcome.result) co_return std::move(outcome.answer);
  // A render plan of 5,000 candles is serialised off the loop.
  const Json& result = *outcome.result;
  // The lambda holds a reference into outcome, which stays in this coroutine's frame while the
  // pool's work is awaited. Passing it without awaiting would leave the reference dangling.
  auto serialise = [&result] { return json_response(result); };
  co_return co_await foundation::run_blocking(app.blocking_pool(), serialise);
}

asio::awaitable<Response> api_oxle_new(Request& request) {
  const ValidatedModel body = co_await read_request_model(request, new_script_model(), SCRIPT_BODY_BYTES);
  std::exception_ptr failure;
  try {
    const std::string code = oxle::new_script(body["mode"].get<std::string>());
    co_return json_response(Json{{"code", code}, {"languageVersion", "2"}});
  } catch (const oxle::OxleError&) {
    // Only script errors become the Oxle answer; any other exception passes on to the caller.
    failure = std::current_exception();
  }
  co_return _oxle_error_response(failure);
}

asio::awaitable<Response> api_oxle_migration(Application& app, Request& request) {
  const Json raw = co_await object_body(request, INLINE_STUDY_BODY_BYTES);
  // The worker gets the client's JSON combined with the runner's configuration settings. A refusal
  // raised while they are combined passes on, since it happens before the guarded evaluation.
  Json payload = worker::migration_worker_payload(raw, app.runner().config_settings());
  worker::InlineOptions options;
  options.migration = true;
  options.seconds = worker::MIGRATION_WORKER_SECONDS;
  options.output_limit = worker::MIGRATION_WORKER_OUTPUT_BYTES;
  InlineOutcome outcome = co_await _isolated_inline(app, request, std::move(payload), std::move(options));
  if (!outcome.result) co_return std::move(outcome.answer);
  co_return json_response(*outcome.result);
}

// The body is kept as text and parsed on the blocking pool, because parsing up to 64 MiB on the
// event loop would hold up other requests. A body past the limit gets the import's own 413 text.
asio::awaitable<Response> api_oxle_context_import(Application& app, Request& request) {
  const std::optional<std::string> text = co_await request.read_body(CONTEXT_IMPORT_MAX_BYTES);
  if (!text) co_return detail_response(413, CONTEXT_IMPORT_TOO_LARGE);
  const std::filesystem::path store = oxle::ContextStore::default_directory(app.settings().data_dir);
  const std::string& bytes = *text;
  std::exception_ptr failure;
  // The lambda works on this frame's variables by reference and reports a refusal through
  // `failure`. The frame reads it only after the awaited work has ended, so the two never touch it
  // at once.
  auto import = [&bytes, &store, &failure]() -> Json {
    try {
      return oxle::ContextStore(store).import_context(oxle::value_from_json(parse_json(bytes)));
    } catch (const InvalidInputError&) {
      failure = std::current_exception();
    } catch (const TypeMismatchError& e) {
      try {
        // Thrown and caught at once to obtain an exception_ptr of InvalidInputError with the same
        // text, so that wrongly typed values are answered like the store's own refusals.
        throw InvalidInputError(e.what());
      } catch (...) {
        failure = std::current_exception();
      }
    } catch (const std::invalid_argument& e) {  // the JSON reader's own refusals
      try {
        throw InvalidInputError(e.what());
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // A null placeholder for the failed case; `failure` is tested before the receipt is used.
    return Json();
  };
  const Json receipt = co_await foundation::run_blocking(app.blocking_pool(), import);
  if (failure) co_return _oxle_error_response(failure);
  co_return json_response(receipt);
}

asio::awaitable<Response> api_oxle_context_metadata(Application& app, Request& request) {
  const std::filesystem::path store = oxle::ContextStore::default_directory(app.settings().data_dir);
  const std::string id = request.path_param("id");
  std::exception_ptr failure;
  std::optional<std::string> missing;
  auto read = [&store, &id, &failure, &missing]() -> Json {
    try {
      // Ends in one of three ways: the metadata, `missing` for an unknown id (404), or `failure`
      // for another refusal. Missing has its own handler ahead of the general one so that it keeps
      // its 404.
      return oxle::ContextStore(store).context_metadata(id);
    } catch (const oxle::ContextSnapshotMissing& e) {
      missing = e.what();
    } catch (const InvalidInputError&) {
      failure = std::current_exception();
    }
    return Json();
  };
  const Json receipt = co_await foundation::run_blocking(app.blocking_pool(), read);
  if (missing) co_return detail_response(404, *missing);
  if (failure) co_return _oxle_error_response(failure);
  co_return json_response(receipt);
}

asio::awaitable<Response> api_oxle_parse(Application& app, Request& request) {
  const ValidatedModel body = co_await read_request_model(request, parse_request_model(), SCRIPT_BODY_BYTES);
  // Tested before the compile is prepared, so a script of spaces and line breaks costs no worker.
  if (blank(body["code"].get<std::string>())) co_return detail_response(400, worker::CODE_REQUIRED);
  // Only the payload is taken from the launch; the entry point, time and output bounds are set in
  // the options below.
  worker::CompileLaunch launch = worker::parse_route_compile(body.values, std::make_shared<worker::Cancellation>());
  worker::InlineOptions options;
  options.worker = std::string(worker::COMPILE_ENTRY);
  options.seconds = worker::COMPILE_SECONDS;
  options.output_limit = worker::COMPILE_OUTPUT_BYTES;
  InlineOutcome outcome = co_await _isolated_inline(app, request, std::move(launch.payload), std::move(options));
  if (!outcome.result) co_return std::move(outcome.answer);
  co_return json_response(*outcome.result);
}

}  // namespace

// The handlers keep raw pointers to the application and its job store, so both must outlive the
// router's use of them. The job routes are plain functions working on a buffered body, while the
// others are coroutines that read their own.
void add_study_routes(Router& router, Application& app) {
  Application* a = &app;
  worker::StudyJobs* jobs = &app.study_jobs();
  router.add_thread(
      {"POST"}, "/api/oxle/study/jobs",
      [jobs](Request& request) {
        const Json start = model_body(request, [](const Json& body) { (void)worker::validated_study_start(body); });
        // Capturing by reference works because _study_call runs the operation before it returns.
        return _study_call(request, [&](const std::string& owner) { return jobs->create(start, owner); });
      },
      "api_study_create", STUDY_START_BODY_BYTES);
  router.add_thread(
      {"PUT"}, "/api/oxle/study/jobs/{id}/candles",
      [jobs](Request& request) {
        const Json chunk = model_body(request, worker::check_study_chunk);
        const std::string id = request.path_param("id");
        return _study_call(request, [&](const std::string& owner) { return jobs->append(id, owner, chunk); });
      },
      "api_study_upload", STUDY_CHUNK_BODY_BYTES);
  router.add_thread(
      {"POST"}, "/api/oxle/study/jobs/{id}/start",
      [jobs](Request& request) {
        const std::string id = request.path_param("id");
        return _study_call(request, [&](const std::string& owner) { return jobs->start(id, owner); });
      },
      "api_study_start");
  router.add_thread(
      {"GET"}, "/api/oxle/study/jobs/{id}",
      [jobs](Request& request) {
        const std::string id = request.path_param("id");
        return _study_call(request, [&](const std::string& owner) { return jobs->status(id, owner); });
      },
      "api_study_status");
  router.add_thread(
      {"GET"}, "/api/oxle/study/jobs/{id}/result",
      [jobs](Request& request) {
        const std::string id = request.path_param("id");
        std::int64_t offset = 0;
        if (const auto text = request.query_value("offset")) {
          try {
            std::size_t used = 0;
            // stoll stops at the first character that is no digit: "12abc" gives 12 with 2 of 5
            // characters used, and the comparison refuses it. Text without digits and numbers
            // beyond 64 bits throw by themselves, and all three cases end in the same 422. Without
            // the parameter the offset is 0.
            offset = std::stoll(*text, &used);
            if (used != text->size()) throw std::invalid_argument("offset");
          } catch (const std::exception&) {
            throw UnprocessableRequest("query.offset: Input should be a valid integer");
          }
        }
        return _study_call(request, [&](const std::string& owner) { return jobs->page(id, owner, offset); });
      },
      "api_study_result");
  router.add_thread(
      {"DELETE"}, "/api/oxle/study/jobs/{id}",
      [jobs](Request& request) {
        const std::string id = request.path_param("id");
        return _study_call(request, [&](const std::string& owner) { return jobs->cancel(id, owner); });
      },
      "api_study_cancel");
  router.add({"POST"}, "/api/oxle/study", [a](Request& request) { return api_oxle_study(*a, request); },
             "api_oxle_study");
  router.add({"POST"}, "/api/oxle/new", [](Request& request) { return api_oxle_new(request); }, "api_oxle_new");
  router.add({"POST"}, "/api/oxle/migration/preview",
             [a](Request& request) { return api_oxle_migration(*a, request); }, "api_oxle_migration");
  router.add({"POST"}, "/api/oxle/contexts", [a](Request& request) { return api_oxle_context_import(*a, request); },
             "api_oxle_context_import");
  router.add({"GET"}, "/api/oxle/contexts/{id}",
             [a](Request& request) { return api_oxle_context_metadata(*a, request); }, "api_oxle_context_metadata");
  router.add({"POST"}, "/api/oxle/parse", [a](Request& request) { return api_oxle_parse(*a, request); },
             "api_oxle_parse");
}

// The names must match those given to the router above, since they are what ties a model to its
// route.
std::vector<RouteModel> study_route_models() {
  return {{"api_oxle_new", &new_script_model()}, {"api_oxle_parse", &parse_request_model()}};
}

}  // namespace vexlo::http
