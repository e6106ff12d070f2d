// The live market routes: the public catalogue, view leases over HTTP and the
// live socket, the history storage usage, the chart backfills and the gap
// repair of chart history.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <typeinfo>

#include "common/errors.h"
#include "foundation/request_model.h"
#include "foundation/server/task_runner.h"
#include "http/application.h"
#include "http/body_reader.h"
#include "http/errors.h"
#include "http/live_socket.h"
#include "http/route_models.h"
#include "http/router.h"
#include "http/routes/system_routes.h"
#include "http/system_services.h"
#include "market/backfill/managed_backfills.h"
#include "market/backfill/planned_market.h"
#include "market/download/download_jobs.h"
#include "market/download/history_ranges.h"
#include "market/download/market_services.h"
#include "market/live/live_catalog.h"
#include "market/repair/history_repair.h"
#include "market/storage/history_storage.h"

namespace vexlo::http {

namespace asio = boost::asio;
using foundation::ExtraKeys;
using foundation::integer_field;
using foundation::ModelSpec;
using foundation::text_field;
using foundation::ValidatedModel;

namespace {

// 10,000 candles with their completeness fields.
constexpr std::size_t LIVE_REPAIR_BYTES = 8'388'608;
constexpr std::string_view LEASE_EXPIRED = "Live view expired; reconnect explicitly.";
constexpr std::string_view BACKFILL_NOT_FOUND = "Backfill job not found";
// The one answer for whatever stops a repair; the route gives no detail about the cause.
constexpr std::string_view REPAIR_FAILED =
    "Automatic gap repair could not finish. Valid saved history is retained; unresolved gaps remain visible.";

// Thrown from the repair's check callback to unwind out of a repair nobody is waiting for. The
// route's own catch block ends it, so it is not an error other code has to handle.
class ClientGone : public Error {
 public:
  ClientGone() : Error("The client left before the repair finished.") {}
};

// The strictest of the live bodies: unknown keys are refused here, while the other live models
// keep them. The final check adds the length and list limits that the field specs do not state.
const ModelSpec& history_repair_model() {
  static const ModelSpec model{
      "HistoryRepairRequest",
      {text_field("exchange").require(), text_field("symbol").require(), text_field("bar").require(),
       text_field("tradingType").with_default("futures"), foundation::list_field("candles").require()},
      ExtraKeys::Refuse,
      {},
      [](ValidatedModel& record) {
        // Both ends are allowed, so a symbol of 128 passes and one of 129 is refused. The key
        // doubles as the start of the message, as in "bar: String should have 1 to 16 characters".
        const auto length = [&](const char* key, std::size_t low, std::size_t high) {
          const std::size_t n = record[key].get_ref<const std::string&>().size();
          if (n < low || n > high)
            throw InvalidInputError(std::string(key) + ": String should have " + std::to_string(low) + " to " +
                                    std::to_string(high) + " characters");
        };
        length("exchange", 1, 32);
        length("symbol", 1, 128);
        length("bar", 1, 16);
        const std::size_t candles = record["candles"].size();
        // Lists of 2 and of 10,000 candles pass; 1 and 10,001 do not. The size is tested first, so
        // the loop below never walks more than 10,000 rows.
        if (candles < 2 || candles > 10'000)
          throw InvalidInputError("candles: List should have 2 to 10000 items");
        // Only the row type is settled here. The fields inside each candle are left to the repair.
        for (const Json& candle : record["candles"])
          if (!candle.is_object()) throw InvalidInputError("candles: Input should be a valid dictionary");
      }};
  return model;
}

// Returns a new vector on each call, so the range and download models can append their own fields
// without affecting each other. `bar` is required here, whereas the data routes fall back to "1m".
std::vector<foundation::FieldSpec> market_fields() {
  return {text_field("exchange").require(), text_field("symbol").require(), text_field("bar").require(),
          text_field("tradingType").with_default("futures")};
}

const ModelSpec& live_market_model() {
  static const ModelSpec model{"LiveMarketRequest", market_fields(), ExtraKeys::Keep, {}, {}};
  return model;
}

// The immediately called lambda allows several statements while still building the spec once,
// under the language's thread-safe static initialisation. The spec checks that both times are
// integers, not that the start precedes the end.
const ModelSpec& live_range_model() {
  static const ModelSpec model = [] {
    auto fields = market_fields();
    fields.push_back(integer_field("startMs").require());
    fields.push_back(integer_field("endMs").require());
    return ModelSpec{"LiveRangeRequest", std::move(fields), ExtraKeys::Keep, {}, {}};
  }();
  return model;
}

const ModelSpec& live_download_model() {
  static const ModelSpec model = [] {
    auto fields = market_fields();
    fields.push_back(integer_field("startMs").require());
    fields.push_back(integer_field("endMs").require());
    fields.push_back(text_field("requestId").require());
    // A body without a purpose counts as "manual"; a value outside the two choices is refused by
    // the model, so the backfill start sees one of these two.
    fields.push_back(text_field("purpose").with_default("manual").choice({"manual", "history-navigation"}));
    return ModelSpec{"LiveDownloadRequest", std::move(fields), ExtraKeys::Keep, {}, {}};
  }();
  return model;
}

// For validated records only: the field must be present and hold a string.
std::string live_routes_text_of(const ValidatedModel& record, std::string_view key) {
  return record[key].get<std::string>();
}

// The initialisers follow the member order of Market. All four are strings, so swapping two would
// still compile and would name the wrong market. It fits each live model, as all of them carry
// these fields.
market::Market market_of(const ValidatedModel& record) {
  return market::Market{live_routes_text_of(record, "exchange"), live_routes_text_of(record, "symbol"),
                        live_routes_text_of(record, "bar"), live_routes_text_of(record, "tradingType")};
}

// Asks the configured resolver for the market the venue really offers. `wanted` is held by
// reference across the suspension, so it must live until the await ends; a temporary inside the
// awaiting expression, as the callers use, does.
asio::awaitable<market::Market> resolve(Application& app, const market::Market& wanted) {
  const auto& resolver = app.system_services().resolve;
  // An empty callback would throw std::bad_function_call when called. This gives callers a named
  // error, which they report as 409 with the class name.
  if (!resolver) throw UnavailableError("No public market catalogue is configured.");
  co_return co_await resolver(wanted.exchange, wanted.symbol, wanted.bar, wanted.trading_type);
}

// Lists only the download jobs whose `source` is "chart". A record without a `source` is left out,
// and an empty result is an empty array. The kept records are moved, so the listing is spent
// afterwards.
Response job_list(Application& app) {
  Json jobs = Json::array();
  for (Json& record : app.downloads().list()) {
    const auto source = record.find("source");
    if (source != record.end() && *source == "chart") jobs.push_back(std::move(record));
  }
  return json_response(Json{{"jobs", std::move(jobs)}});
}

// Lets the status, cancel and resume routes share one pool call and one mapping of errors to
// answers.
enum class BackfillOp { Read, Cancel, Resume };

// A backfill operation on the worker pool with the status, cancel and resume
// answers (resume answers a refused key with the parser's own text).
asio::awaitable<Response> backfill_call(Application& app, BackfillOp op, std::string key) {
  // Set on the pool thread and read only after the co_await has resumed, so the two threads never
  // use it at the same time.
  std::optional<Response> refusal;
  market::backfill::ManagedBackfills& backfills = app.live_backfills();
  // The lambda may capture everything by reference because this frame stays suspended until it has
  // run. `key` is a by-value parameter, so it lives in the frame even when the caller passed a
  // temporary.
  Json record = co_await foundation::run_blocking(app.blocking_pool(), [&] {
    try {
      switch (op) {
        case BackfillOp::Read:
          return backfills.read(key);
        case BackfillOp::Cancel:
          return backfills.cancel(key);
        case BackfillOp::Resume:
          return backfills.resume(key);
      }
    } catch (const NotFoundError&) {
      refusal = detail_response(404, BACKFILL_NOT_FOUND);
    } catch (const InvalidInputError& e) {
      refusal = detail_response(400, op == BackfillOp::Resume ? std::string(e.what()) : std::string("Invalid download ID"));
    }
    // Reached after a refusal, where the empty value is ignored. An operation added to the enum
    // without a case would also end here and be answered as an empty record.
    return Json();
  });
  if (refusal) co_return std::move(*refusal);
  co_return json_response(record);
}

// Reads the whole file into memory, in binary mode so that no byte is translated. An empty file
// gives an empty string.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Also covers a file that disappears between the route's own test and this open.
  if (!in) throw NotFoundError("Saved backfill not found");
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

}  // namespace

// Gives the class name of the exception's real type without namespaces, so a client sees what kind
// of failure occurred but not its message.
std::string failure_kind(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // If demangling fails, the raw type name is used instead. The text is copied into `name` before
  // the buffer is released.
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  // __cxa_demangle allocates with malloc, so the buffer needs free and not delete; free accepts
  // the null pointer left by a failed call.
  std::free(demangled);
  // Keeps what follows the last "::", so "vexlo::http::ClientGone" becomes "ClientGone". A name
  // without a namespace is left whole.
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

void add_live_routes(Router& router, Application& app) {
  // Copied into the handlers, so the application must outlive the router, and the router must keep
  // the handler objects while their coroutines are suspended.
  Application* a = &app;
  router.add(
      {"GET"}, "/api/live/catalogue",
      [a](Request& request) -> asio::awaitable<Response> {
        const auto exchange = request.query_value("exchange");
        // Thrown outside the try block on purpose of status: a missing parameter stays a 422 and
        // is not turned into the 409 used for catalogue failures.
        if (!exchange) throw UnprocessableRequest("query.exchange: Field required");
        const std::string kind = request.query_value("tradingType").value_or("futures");
        std::string failure;
        // Every standard exception ends as a 409 with only its class name. A catalogue that is not
        // configured takes the same path and reads "Public catalogue unavailable:
        // UnavailableError".
        try {
          const auto& catalogue = a->system_services().catalogue;
          if (!catalogue) throw UnavailableError("No public market catalogue is configured.");
          const Json answer = co_await catalogue(*exchange, kind);
          co_return json_response(answer);
        } catch (const std::exception& e) {
          failure = failure_kind(e);
        }
        co_return detail_response(409, "Public catalogue unavailable: " + failure);
      },
      "api_live_catalogue");
  router.add(
      {"POST"}, "/api/live/subscribe",
      [a](Request& request) -> asio::awaitable<Response> {
        // Read before the try block, so a body that does not fit keeps its own refusal and is not
        // reported as a feed failure.
        const ValidatedModel body = co_await read_request_model(request, live_market_model(), SMALL_REQUEST_BYTES);
        // Each catch block fills this in and the success path returns earlier, so it always holds
        // a response when it is dereferenced at the end.
        std::optional<Response> refusal;
        try {
          // The subscription uses the resolved market, not the text the client typed.
          const market::Market resolved = co_await resolve(*a, market_of(body));
          const std::string lease = co_await a->live_market().subscribe(resolved);
          co_return json_response(Json{{"lease", lease}});
        } catch (const InvalidInputError& e) {
          // The specific catches must stay ahead of the std::exception one. Bad input and a busy
          // service answer 400 with their own message; everything else answers 409 with a class
          // name only.
          refusal = detail_response(400, e.what());
        } catch (const BusyError& e) {
          refusal = detail_response(400, e.what());
        } catch (const std::exception& e) {
          refusal = detail_response(409, "Public feed unavailable: " + failure_kind(e));
        }
        co_return std::move(*refusal);
      },
      "api_live_subscribe");
  router.add(
      {"GET"}, "/api/live/stream/{lease}",
      [a](Request& request) -> asio::awaitable<Response> {
        try {
          co_return json_response(a->live_market().read(request.path_param("lease")));
        } catch (const NotFoundError&) {
        }
        co_return detail_response(404, LEASE_EXPIRED);
      },
      "api_live_state");
  router.add(
      {"DELETE"}, "/api/live/stream/{lease}",
      [a](Request& request) -> asio::awaitable<Response> {
        // Releasing is repeatable: a lease that is unknown or already gone also answers `released:
        // true`, so a client may send it again without handling an error.
        try {
          co_await a->live_market().release(request.path_param("lease"));
        } catch (const NotFoundError&) {
        }
        co_return json_response(Json{{"released", true}});
      },
      "api_live_release");
  router.add(
      {"GET"}, "/api/live/storage",
      [a](Request&) -> asio::awaitable<Response> {
        const std::filesystem::path folder = a->settings().data_dir / std::string(BACKFILLS_DIRECTORY);
        // Measuring the folder touches the disk, so it runs on the pool. `folder` is a local of
        // this frame and outlives the task.
        const Json usage = co_await foundation::run_blocking(
            a->blocking_pool(), [&folder] { return market::HistoryStorage().usage(folder); });
        co_return json_response(usage);
      },
      "api_history_storage");
  router.add(
      {"POST"}, "/api/live/backfill/plan",
      [a](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel body = co_await read_request_model(request, live_range_model(), SMALL_REQUEST_BYTES);
        const market::Market m = market_of(body);
        // Planning works from the market as the client named it, without the resolver, and starts
        // no job. The current time is passed in from the system services.
        co_return json_response(market::download::plan_market_range(
            market::planned_market(m), body["startMs"].get<std::int64_t>(), body["endMs"].get<std::int64_t>(),
            a->system_services().now_ms()));
      },
      "api_live_plan");
  router.add(
      {"POST"}, "/api/live/backfill",
      [a](Request& request) -> asio::awaitable<Response> {
        const ValidatedModel body = co_await read_request_model(request, live_download_model(), SMALL_REQUEST_BYTES);
        std::optional<Response> refusal;
        try {
          // Resolving is a coroutine and belongs on the loop; starting the job blocks and goes to
          // the pool. Resolution comes first, so a market that cannot be resolved leaves no job
          // behind.
          const market::Market resolved = co_await resolve(*a, market_of(body));
          const std::string id = co_await foundation::run_blocking(a->blocking_pool(), [a, &body, &resolved] {
            return a->live_backfills().start(body["startMs"].get<std::int64_t>(), body["endMs"].get<std::int64_t>(),
                                             live_routes_text_of(body, "requestId"), resolved,
                                             live_routes_text_of(body, "purpose"));
          });
          co_return json_response(Json{{"id", id}});
        } catch (const InvalidInputError& e) {
          refusal = detail_response(400, e.what());
        } catch (const ConflictError& e) {
          // A conflict answers 400 here, like bad input and a busy service, with the message kept
          // for the client.
          refusal = detail_response(400, e.what());
        } catch (const BusyError& e) {
          refusal = detail_response(400, e.what());
        } catch (const std::exception& e) {
          refusal = detail_response(409, "Public history unavailable: " + failure_kind(e));
        }
        co_return std::move(*refusal);
      },
      "api_live_backfill");
  router.add(
      {"GET"}, "/api/live/backfill",
      [a](Request&) -> asio::awaitable<Response> {
        Response listed = co_await foundation::run_blocking(a->blocking_pool(), [a] { return job_list(*a); });
        co_return listed;
      },
      "api_live_backfill_list");
  router.add(
      {"GET"}, "/api/live/backfill/{key}",
      [a](Request& request) -> asio::awaitable<Response> {
        Response answer = co_await backfill_call(*a, BackfillOp::Read, request.path_param("key"));
        co_return answer;
      },
      "api_live_backfill_status");
  router.add(
      {"DELETE"}, "/api/live/backfill/{key}",
      [a](Request& request) -> asio::awaitable<Response> {
        Response answer = co_await backfill_call(*a, BackfillOp::Cancel, request.path_param("key"));
        co_return answer;
      },
      "api_live_backfill_cancel");
  router.add(
      {"POST"}, "/api/live/backfill/{key}/resume",
      [a](Request& request) -> asio::awaitable<Response> {
        Response answer = co_await backfill_call(*a, BackfillOp::Resume, request.path_param("key"));
        co_return answer;
      },
      "api_live_backfill_resume");
  router.add_thread(
      {"GET"}, "/api/live/backfill/{key}/file",
      [a](Request& request) {
        // A local copy of the job table, so the iterator below stays valid even if jobs change
        // meanwhile.
        const auto jobs = a->live_backfills().jobs();
        const auto it = jobs.find(request.path_param("key"));
        // The type test guards the conversion to a string below: a record whose path is not text
        // answers 404 like an unknown job.
        if (it == jobs.end() || !it->second["path"].is_string()) return detail_response(404, "Saved backfill not found");
        const std::filesystem::path path = it->second["path"].get<std::string>();
        std::error_code ec;
        // The error_code overload does not throw, so a path that cannot be examined counts as no
        // file and answers 404.
        if (!std::filesystem::is_regular_file(path, ec)) return detail_response(404, "Saved backfill not found");
        Response response;
        response.body = file_bytes(path);
        response.set_header("Content-Type", "application/octet-stream");
        // Only the last part of the path is sent, so the download name does not show the server's
        // folders.
        response.set_header("Content-Disposition", "attachment; filename=\"" + path.filename().string() + "\"");
        return response;
      },
      "api_live_backfill_file");
  add_live_socket_route(router, app);
}

void add_live_repair_route(Router& router, Application& app) {
  Application* a = &app;
  // The handler keeps a share of the storage, which is what makes the raw pointer given to the
  // repair services valid for as long as the handler exists.
  std::shared_ptr<market::HistoryStorage> storage = app.history_storage();
  router.add(
      {"POST"}, "/api/live/repair",
      [a, storage](Request& request) -> asio::awaitable<Response> {
        // Strict types: the body is read with the model's own refusals (422).
        const ValidatedModel body = co_await read_request_model(request, history_repair_model(), LIVE_REPAIR_BYTES);
        // Set only after repair_history has returned, so a failure anywhere before that leaves it
        // false and leads to the common 409.
        bool repaired = false;
        Json record;
        try {
          const market::Market m = market_of(body);
          const std::vector<std::string> offered = market::bars(m.exchange, m.trading_type);
          // The interval must be one that this exchange offers for this trading type. The message
          // thrown here does not reach the client, since the catch below replaces it with
          // REPAIR_FAILED.
          if (std::find(offered.begin(), offered.end(), m.bar) == offered.end())
            throw InvalidInputError("Unsupported source interval");
          const auto& page = a->system_services().history_page;
          if (!page) throw UnavailableError("No public market history is configured.");
          market::repair::RepairServices services;
          services.fetch = page;
          services.storage = storage.get();
          services.clock = market::live::system_feed_clock();
          services.history = market::download::history_read_services();
          services.workers = &a->blocking_pool();
          market::repair::RepairOptions options;
          // The repair looks at its check points whether the client is still there.
          options.current = [&request] {
            // `request` is captured by reference, which holds because the repair is awaited inside
            // this handler. Throwing is how the callback stops the repair.
            if (request.disconnected()) throw ClientGone();
          };
          // The candles are passed from `body`, and `services` is a local too; both stay in this
          // frame until the await ends.
          record = co_await market::repair::repair_history(m, body["candles"],
                                                           a->settings().data_dir / std::string(BACKFILLS_DIRECTORY),
                                                           std::move(options), services);
          repaired = true;
        } catch (const std::exception&) {
        }
        if (!repaired) co_return detail_response(409, REPAIR_FAILED);
        co_return json_response(record);
      },
      "api_history_repair");
}

// Lists the live routes that read a JSON body, by the names given to the router. The repair route
// appears here although add_live_repair_route registers it separately.
std::vector<RouteModel> live_route_models() {
  return {{"api_live_subscribe", &live_market_model()},
          {"api_live_plan", &live_range_model()},
          {"api_live_backfill", &live_download_model()},
          {"api_history_repair", &history_repair_model()}};
}

}  // namespace vexlo::http
