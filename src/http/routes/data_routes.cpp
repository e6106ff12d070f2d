// The exchange list, the instruments of a venue and the local candle store:
// list, coverage, validation, delete, upload, repair, the journaled downloads
// and the request-scoped download and fill streams.
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "common/errors.h"
#include "common/redaction.h"
#include "foundation/request_model.h"
#include "foundation/server/task_runner.h"
#include "http/application.h"
#include "http/body_reader.h"
#include "http/errors.h"
#include "http/route_models.h"
#include "http/router.h"
#include "http/routes/system_routes.h"
#include "http/system_services.h"
#include "http/upload_record.h"
#include "market/candle_store.h"
#include "market/data_quality.h"
#include "market/download/download_jobs.h"
#include "market/download/progress_stream.h"
#include "market/download/range_stream.h"
#include "market/download/venue_fetchers.h"

namespace vexlo::http {

namespace asio = boost::asio;
using foundation::ExtraKeys;
using foundation::integer_field;
using foundation::list_field;
using foundation::ModelSpec;
using foundation::text_field;
using foundation::ValidatedModel;

namespace {

// The read route and the pause or resume route share this text, so an unknown job gets the same
// 404 body from both.
constexpr std::string_view DOWNLOAD_NOT_FOUND = "Download not found";

// Bodies of the download stream and the repair route. The spec checks shape and the fixed 1 to 365
// range of `days`; supported exchanges, supported bars and the configured day limit are checked
// afterwards by the handler that needs them. The function-local static gives the spec one lasting
// address, which data_route_models hands out.
const ModelSpec& download_request_model() {
  static const ModelSpec model{"DownloadRequest",
                               {text_field("exchange").require(), text_field("symbol").require(),
                                text_field("bar").with_default("1m"), integer_field("days").with_default(30).min(1).max(365)},
                               ExtraKeys::Keep,
                               {},
                               {}};
  return model;
}

// Like the plain download body plus a required `requestId`, which the handler passes on to
// DownloadJobs::start.
const ModelSpec& managed_download_request_model() {
  static const ModelSpec model{
      "ManagedDownloadRequest",
      {text_field("exchange").require(), text_field("symbol").require(), text_field("bar").with_default("1m"),
       integer_field("days").with_default(30).min(1).max(365), text_field("requestId").require()},
      ExtraKeys::Keep,
      {},
      [](ValidatedModel& record) {
        // Both bounds are inclusive: a length of 32 or 36 passes, 31 or 37 is refused. The field
        // is required text, so it can be read here as a string without another check.
        const std::size_t length = record["requestId"].get_ref<const std::string&>().size();
        if (length < 32 || length > 36) throw InvalidInputError("requestId: String should have 32 to 36 characters");
      }};
  return model;
}

// Builds one spec per model name on first use and keeps it for the life of the process, so the
// delete and fill bodies share their fields but not their name.
const ModelSpec& market_request_model(std::string name) {
  // A std::map keeps its nodes in place when others are added, so a reference returned for one
  // name stays valid after a later name is inserted. A container that moves its elements would
  // break the pointers held by data_route_models.
  static std::map<std::string, ModelSpec> models;
  static std::mutex guard;
  // Thread routes and loop coroutines both come here, so lookup and insertion happen under one
  // lock. The returned spec is read after the lock is released, which holds because entries are
  // not changed or erased once added.
  std::lock_guard lock(guard);
  auto it = models.find(name);
  if (it == models.end()) {
    it = models
             .emplace(name, ModelSpec{name,
                                      {text_field("exchange").require(), text_field("symbol").require(),
                                       text_field("bar").with_default("1m")},
                                      ExtraKeys::Keep,
                                      {},
                                      {}})
             .first;
  }
  return it->second;
}

// The spec asks for a `candles` list but sets no limits on its length; api_upload_data checks the
// number of rows itself.
const ModelSpec& upload_request_model() {
  static const ModelSpec model{"UploadDataRequest",
                               {text_field("exchange").require(), text_field("symbol").require(),
                                text_field("bar").with_default("1m"), list_field("candles").require()},
                               ExtraKeys::Keep,
                               {},
                               {}};
  return model;
}

// Parses the body that the thread route buffered before the handler ran. A body that was not sent
// is parsed as empty text, so it takes the same path as an empty one. Parser errors become
// UnprocessableRequest with the parser's message.
Json buffered_json(const Request& request) {
  const std::optional<std::string>& text = request.buffered_body();
  Json value;
  try {
    value = parse_json(text ? *text : std::string());
  } catch (const std::exception& e) {
    throw UnprocessableRequest(e.what());
  }
  // Valid JSON that is not an object, such as `[]` or `3`, is refused here, so the model check can
  // rely on having named fields.
  if (!value.is_object()) throw UnprocessableRequest("Input should be a valid dictionary");
  return value;
}

// Turns the model's InvalidInputError into UnprocessableRequest. This keeps two kinds of refusal
// apart: a body of the wrong shape answers 422, while an InvalidInputError thrown later by a
// handler, for example for an unsupported exchange, answers 400.
ValidatedModel validated(const ModelSpec& model, const Json& value) {
  try {
    return foundation::validate_model(model, value);
  } catch (const InvalidInputError& e) {
    throw UnprocessableRequest(e.what());
  }
}

// A thread route's body (read before it ran) as `model`: 422 when it does not fit.
ValidatedModel buffered_model(const Request& request, const ModelSpec& model) {
  return validated(model, buffered_json(request));
}

// Expects a record that has passed its model, where required and defaulted text fields are present
// as strings. It returns a copy, so the result does not depend on the record's lifetime.
std::string text_of(const ValidatedModel& record, std::string_view key) { return record[key].get<std::string>(); }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// plain char can produce for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The exchange lower-cased; 400 for one outside the store's list.
std::string checked_exchange(std::string exchange) {
  // The name is folded before the search, so callers must go on with the returned string and not
  // with their own input. The error text also shows the folded name.
  exchange = lower(std::move(exchange));
  if (std::find(market::SUPPORTED_EXCHANGES.begin(), market::SUPPORTED_EXCHANGES.end(), exchange) ==
      market::SUPPORTED_EXCHANGES.end())
    throw InvalidInputError("Unsupported exchange: " + exchange);
  return exchange;
}

// Bars are compared exactly as written, without the case folding that exchanges get, because case
// can carry meaning in an interval name.
void check_bar(const std::string& bar) {
  if (std::find(market::SUPPORTED_BARS.begin(), market::SUPPORTED_BARS.end(), bar) == market::SUPPORTED_BARS.end())
    throw InvalidInputError("Unsupported bar: " + bar);
}

// Only an absent parameter is refused, with 422 and a message such as "query.symbol: Field
// required". The value itself is not checked here.
std::string required_query(const Request& request, std::string_view name) {
  auto value = request.query_value(name);
  if (!value) throw UnprocessableRequest("query." + std::string(name) + ": Field required");
  return *value;
}

// The market named by a query string. When built by market_query, `exchange` is lower-cased and
// supported and `bar` is supported; `symbol` is passed on as the client sent it.
struct MarketQuery {
  std::string exchange;
  std::string symbol;
  std::string bar;
};

// Braced initialisers run from left to right, so the exchange is required and checked before a
// missing symbol is noticed, and the bar is checked last. A request with several mistakes is
// therefore always answered for the first of them in that order.
MarketQuery market_query(const Request& request) {
  MarketQuery q{checked_exchange(required_query(request, "exchange")), required_query(request, "symbol"),
                request.query_value("bar").value_or("1m")};
  check_bar(q.bar);
  return q;
}

// An empty input gives an empty array, not null, because the result starts out as an array.
Json candles_json(const std::vector<market::Candle>& candles) {
  Json rows = Json::array();
  for (const market::Candle& candle : candles) rows.push_back(candle.to_json());
  return rows;
}

// The second limit on `days`, after the model's fixed 1 to 365. With a configured maximum of 90, a
// request for 120 passes the model and is refused here; a configured maximum above 365 has no
// effect, since the model has already stopped larger values. `days` must already be a validated
// integer.
void check_days(const Application& app, const Json& days) {
  if (days.get<std::int64_t>() > app.settings().max_download_days)
    throw InvalidInputError("Days must be <= " + std::to_string(app.settings().max_download_days));
}

Json download_list(Application& app) {
  Json jobs = Json::array();
  // Each record is moved out of the listing, so this relies on list() handing over a container of
  // its own. Unlike the chart job list of the live routes, it keeps jobs whatever their `source`.
  for (Json& job : app.downloads().list()) jobs.push_back(std::move(job));
  return Json{{"jobs", std::move(jobs)}};
}

// Reports on the saved series without changing it. An empty series still goes through the
// inspection and gets a report and a coverage entry.
Response api_validate_data(Application& app, Request& request) {
  const MarketQuery q = market_query(request);
  market::CandleStore store(app.settings().data_dir);
  const std::vector<market::Candle> candles = store.load_candles(q.exchange, q.symbol, q.bar);
  const market::InspectionReport report = market::inspect_candles(candles, market::bar_to_ms(q.bar));
  // Stays null when the market has no saved candles. The digest service is looked up only when
  // there is something to hash, so a build without it can still answer for an empty market.
  Json fingerprint;
  if (!candles.empty()) {
    const auto& digest = app.system_services().fingerprint_candles;
    if (!digest) throw UnavailableError("Candle fingerprints are not available in this build.");
    fingerprint = digest(candles_json(candles));
  }
  return json_response(Json{{"exchange", q.exchange},
                            {"symbol", q.symbol},
                            {"bar", q.bar},
                            {"validation", report.to_json()},
                            {"coverage", store.get_coverage(q.exchange, q.symbol, q.bar).to_json()},
                            {"fingerprint", std::move(fingerprint)}});
}

// Handles an import in three stages: the text is read into rows and a record, the record is
// checked against the model, then the rows are stored. Text or fields that do not fit answer 422;
// a row count outside the limits raises InvalidInputError.
Response api_upload_data(Application& app, Request& request) {
  // Read row by row: a JSON tree of 600,000 rows costs more to build and
  // free than the import itself.
  const std::optional<std::string>& text = request.buffered_body();
  UploadRecord upload;
  try {
    // The reader works on a view of the buffered text, so that buffer must stay unchanged during
    // the call. The row limit is passed in as well, and the count it reports is compared again
    // below.
    upload = read_upload_record(text ? std::string_view(*text) : std::string_view(), MAX_UPLOAD_CANDLES);
  } catch (const std::exception& e) {
    throw UnprocessableRequest(e.what());
  }
  if (!upload.record.is_object()) throw UnprocessableRequest("Input should be a valid dictionary");
  const ValidatedModel body = validated(upload_request_model(), upload.record);
  // An empty `candles` list satisfies the model, as the field is present, and is stopped here.
  // Both tests use the reader's own count, and a count equal to the maximum still passes.
  if (upload.row_count == 0) throw InvalidInputError("No candles provided");
  if (upload.row_count > MAX_UPLOAD_CANDLES) throw InvalidInputError("Maximum 600,000 candles per upload");
  const std::string exchange = text_of(body, "exchange");
  const std::string symbol = text_of(body, "symbol");
  const std::string bar = text_of(body, "bar");
  market::CandleStore store(app.settings().data_dir);
  // The import comes before the coverage query, so the returned coverage already includes the new
  // rows. `stored` is the number reported by the import, which need not be read as the number of
  // rows sent.
  const std::size_t stored = market::import_candles(store, exchange, symbol, bar, upload.rows);
  const Json result{{"stored", stored}, {"coverage", store.get_coverage(exchange, symbol, bar).to_json()}};
  return json_response(_wrap_success(result, app.settings()));
}

// Repairs a market from local data alone: it loads the saved candles and writes the same list back
// through the store. No venue is asked, so it cannot supply candles that were never saved.
Response api_repair_data(Application& app, Request& request) {
  const ValidatedModel body = buffered_model(request, download_request_model());
  const std::string exchange = text_of(body, "exchange");
  const std::string symbol = text_of(body, "symbol");
  const std::string bar = text_of(body, "bar");
  market::CandleStore store(app.settings().data_dir);
  std::vector<market::Candle> candles;
  try {
    // Whatever goes wrong while loading, its message is passed on as an InvalidInputError, so the
    // client learns the reason. Errors from the later save are not converted.
    candles = store.load_candles(exchange, symbol, bar);
  } catch (const std::exception& e) {
    throw InvalidInputError(e.what());
  }
  // Without this stop, an unknown market would reach save_candles with an empty list.
  if (candles.empty()) throw InvalidInputError("No local data found for that market.");
  const std::size_t repaired = store.save_candles(exchange, symbol, bar, candles);
  return json_response(Json{{"exchange", exchange},
                            {"symbol", symbol},
                            {"bar", bar},
                            {"repairedCount", repaired},
                            {"coverage", store.get_coverage(exchange, symbol, bar).to_json()}});
}

// The request-scoped streams: the work belongs to the stream, leaving it
// cancels the work and waits for it.
Response progress_response(Application& app, market::download::StreamedDownload work,
                           market::download::ResultWrap wrap) {
  // Both callbacks below hold this pointer, so the stream lives as long as either does, well past
  // the return of this function. The log is captured by reference and must outlive the stream; its
  // lines are redacted before they are written.
  auto stream = std::make_shared<market::download::ProgressStream>(
      app.loop(), std::move(work), std::move(wrap),
      [&log = app.log()](const std::string& line) { log.warning(redact_text(line)); });
  return _sse_response([stream]() { return stream->next(); }, [stream]() { return stream->close(); });
}

// Collects what the range streams need from the application. The options outlive this call, so the
// callbacks must not refer to its locals.
market::download::RangeDownloadOptions range_options(Application& app) {
  market::download::RangeDownloadOptions options;
  // The fetch callback keeps its own shared pointer, so the fetchers stay alive for as long as the
  // work may still ask for a page.
  std::shared_ptr<const market::download::VenueFetchers> fetchers = app.system_services().venue_fetchers;
  options.fetch = [fetchers](std::string_view exchange, std::string_view symbol, std::string_view bar, int limit,
                             std::int64_t cursor) { return fetchers->fetch(exchange, symbol, bar, limit, cursor); };
  options.now_ms = app.system_services().now_ms;
  options.log_warning = [&log = app.log()](const std::string& line) { log.warning(line); };
  return options;
}

// Every check runs before the stream is created, so a refused request gets an ordinary error
// status instead of a failure inside an event stream that has already begun.
asio::awaitable<Response> api_download(Application& app, Request& request) {
  const ValidatedModel body = co_await read_request_model(request, download_request_model(), SMALL_REQUEST_BYTES);
  const std::string exchange = checked_exchange(text_of(body, "exchange"));
  const std::string bar = text_of(body, "bar");
  check_bar(bar);
  check_days(app, body["days"]);
  // The store is shared with the work, which goes on after this coroutine has returned its
  // response.
  auto store = std::make_shared<market::CandleStore>(app.settings().data_dir);
  auto work = market::download::download_candles_stream(store, exchange, text_of(body, "symbol"), bar,
                                                        static_cast<double>(body["days"].get<std::int64_t>()),
                                                        range_options(app));
  // The wrapping callback runs later, when a result arrives, and uses these settings by reference.
  // They belong to the application, not to this coroutine's frame, and must remain in place until
  // the stream ends.
  const foundation::RuntimeSettings& settings = app.settings();
  co_return progress_response(app, std::move(work),
                              [&settings](const Json& result) { return _wrap_success(result, settings); });
}

// Follows the same order as api_download, checks first and stream second, but the body has no
// `days`, so the configured day limit does not apply.
asio::awaitable<Response> api_fill(Application& app, Request& request) {
  const ValidatedModel body =
      co_await read_request_model(request, market_request_model("FillRequest"), SMALL_REQUEST_BYTES);
  const std::string exchange = checked_exchange(text_of(body, "exchange"));
  const std::string bar = text_of(body, "bar");
  check_bar(bar);
  auto store = std::make_shared<market::CandleStore>(app.settings().data_dir);
  auto work =
      market::download::fill_candles_stream(store, exchange, text_of(body, "symbol"), bar, range_options(app));
  // No wrapping callback is given, so results are not passed through _wrap_success as those of
  // api_download are.
  co_return progress_response(app, std::move(work), {});
}

}  // namespace

// Registers two kinds of handler: `add` takes coroutines that run on the loop and must push
// blocking work to the pool, while `add_thread` takes plain functions that may block and find
// their body already buffered.
void add_data_routes(Router& router, Application& app) {
  // The handlers copy this pointer, so the application must outlive the router. In the coroutine
  // lambdas the capture lives in the lambda object, not in the coroutine frame, so the router must
  // also keep each handler alive while a request is suspended in it.
  Application* a = &app;
  router.add(
      {"GET"}, "/api/exchanges",
      [](Request&) -> asio::awaitable<Response> {
        Json exchanges = Json::array();
        for (std::string_view e : market::SUPPORTED_EXCHANGES) exchanges.push_back(std::string(e));
        Json bars = Json::array();
        for (std::string_view b : market::SUPPORTED_BARS) bars.push_back(std::string(b));
        co_return json_response(Json{{"exchanges", std::move(exchanges)}, {"bars", std::move(bars)}});
      },
      "api_exchanges");
  router.add(
      {"GET"}, "/api/instruments",
      [a](Request& request) -> asio::awaitable<Response> {
        const std::string exchange = checked_exchange(required_query(request, "exchange"));
        // References only: what run_blocking's frame owns is destroyed twice by this compiler.
        const market::download::VenueFetchers& fetchers = *a->system_services().venue_fetchers;
        // The loop stays free while a pool thread waits for the venue. `exchange` lives in this
        // coroutine's frame, which stays suspended until the task is done, so the reference
        // remains valid.
        const std::vector<std::string> names = co_await foundation::run_blocking(
            a->blocking_pool(), [&fetchers, &exchange] { return fetchers.fetch_instruments(exchange); });
        Json instruments = Json::array();
        for (const std::string& name : names) instruments.push_back(name);
        co_return json_response(Json{{"exchange", exchange}, {"instruments", std::move(instruments)}});
      },
      "api_instruments");
  router.add_thread(
      {"GET"}, "/api/data",
      [a](Request&) {
        Json data = Json::array();
        for (const auto& entry : market::CandleStore(a->settings().data_dir).list_local_data())
          data.push_back(entry.to_json());
        return json_response(Json{{"data", std::move(data)}});
      },
      "api_data");
  router.add_thread(
      {"GET"}, "/api/data/coverage",
      [a](Request& request) {
        const MarketQuery q = market_query(request);
        return json_response(market::CandleStore(a->settings().data_dir).get_coverage(q.exchange, q.symbol, q.bar).to_json());
      },
      "api_coverage");
  router.add_thread({"GET"}, "/api/data/validate", [a](Request& request) { return api_validate_data(*a, request); },
                    "api_validate_data");
  router.add_thread(
      {"DELETE"}, "/api/data",
      [a](Request& request) {
        const ValidatedModel body = buffered_model(request, market_request_model("DeleteDataRequest"));
        const std::string exchange = text_of(body, "exchange");
        const std::string symbol = text_of(body, "symbol");
        const std::string bar = text_of(body, "bar");
        // A false result means nothing was deleted, so repeating a successful delete answers 404.
        if (!market::CandleStore(a->settings().data_dir).delete_candles(exchange, symbol, bar))
          return detail_response(404, "Data not found");
        return json_response(Json{{"deleted", true}, {"exchange", exchange}, {"symbol", symbol}, {"bar", bar}});
      },
      "api_delete_data", SMALL_REQUEST_BYTES);
  // The last argument is the body limit for this route. Uploads need the large one; the other
  // thread routes that read a body use SMALL_REQUEST_BYTES.
  router.add_thread({"POST"}, "/api/data/upload", [a](Request& request) { return api_upload_data(*a, request); },
                    "api_upload_data", MAX_UPLOAD_BYTES);
  router.add_thread({"POST"}, "/api/data/repair", [a](Request& request) { return api_repair_data(*a, request); },
                    "api_repair_data", SMALL_REQUEST_BYTES);
  router.add(
      {"GET"}, "/api/data/downloads",
      [a](Request&) -> asio::awaitable<Response> { co_return json_response(download_list(*a)); }, "api_download_jobs");
  router.add(
      {"POST"}, "/api/data/downloads",
      [a](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel body =
            co_await read_request_model(request, managed_download_request_model(), SMALL_REQUEST_BYTES);
        // Checked on the loop before the job is handed over, so a request over the limit creates
        // no job.
        check_days(*a, body["days"]);
        // `body` is captured by reference, which holds because this frame waits for the task.
        // `symbol` and `days` are passed as JSON values, the other fields as strings.
        const Json record = co_await foundation::run_blocking(a->blocking_pool(), [a, &body] {
          return a->downloads().start(text_of(body, "exchange"), body["symbol"], text_of(body, "bar"), body["days"],
                                      text_of(body, "requestId"));
        });
        co_return json_response(record);
      },
      "api_start_download_job");
  router.add(
      {"GET"}, "/api/data/downloads/{key}",
      [a](Request& request) -> asio::awaitable<Response> {
        // An unknown key and a malformed key both fall through to the same 404, so the answer does
        // not tell them apart.
        try {
          co_return json_response(a->downloads().read(request.path_param("key")));
        } catch (const NotFoundError&) {
        } catch (const InvalidInputError&) {
        }
        co_return detail_response(404, DOWNLOAD_NOT_FOUND);
      },
      "api_read_download_job");
  router.add(
      {"POST"}, "/api/data/downloads/{key}/{action}",
      [a](Request& request) -> asio::awaitable<Response> {
        const std::string action = request.path_param("action");
        // Only the two known actions get past this line, so the choice on the pool thread can
        // treat everything that is not "pause" as "resume".
        if (action != "pause" && action != "resume") co_return detail_response(404, "Unknown download action");
        const std::string key = request.path_param("key");
        bool missing = false;
        // The worker reports an unknown job through `missing` instead of an exception. The flag is
        // read only after the co_await has resumed, when the worker has finished with it. Other
        // errors travel through the co_await to the router.
        const Json record = co_await foundation::run_blocking(a->blocking_pool(), [a, &action, &key, &missing] {
          try {
            return action == "pause" ? a->downloads().pause(key) : a->downloads().resume(key);
          } catch (const NotFoundError&) {
            missing = true;
            return Json();
          }
        });
        if (missing) co_return detail_response(404, DOWNLOAD_NOT_FOUND);
        co_return json_response(record);
      },
      "api_control_download_job");
  // These two lambdas are not coroutines themselves. They return the coroutine of a named
  // function, whose parameters are kept in its own frame, so it no longer needs the lambda once
  // called.
  router.add({"POST"}, "/api/data/download", [a](Request& request) { return api_download(*a, request); },
             "api_download");
  router.add({"POST"}, "/api/data/fill", [a](Request& request) { return api_fill(*a, request); }, "api_fill");
}

// Pairs route names with the specs their handlers validate against. The names must match those
// given to the router above; a new route with a body needs an entry here too.
std::vector<RouteModel> data_route_models() {
  return {{"api_delete_data", &market_request_model("DeleteDataRequest")},
          {"api_upload_data", &upload_request_model()},
          {"api_repair_data", &download_request_model()},
          {"api_start_download_job", &managed_download_request_model()},
          {"api_download", &download_request_model()},
          {"api_fill", &market_request_model("FillRequest")}};
}

}  // namespace vexlo::http
