// Saved results and research charts: the listing, one result file, deleting
// one or all, the frozen chart of a saved single run with its paged visual and
// inspection, the saved-run profile, and the market chart read from the local
// candle store and the saved backfills.
#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/errors.h"
#include "common/request_times.h"
#include "foundation/server/state_db.h"
#include "foundation/server/task_runner.h"
#include "http/application.h"
#include "http/body_reader.h"
#include "http/errors.h"
#include "http/router.h"
#include "http/routes/run_routes.h"
#include "market/backfill/planned_market.h"
#include "market/download/market_services.h"
#include "market/download/saved_history.h"
#include "market/public_markets.h"
#include "market/receipts/quality_receipt.h"
#include "market/snapshots/research_chart.h"
#include "market/snapshots/saved_visual.h"
#include "oxle/context_store.h"
#include "oxle/engine_identity.h"
#include "runner/runner.h"
#include "runner/saved_runs.h"
#include "worker/capture/decision_receipts.h"
#include "worker/capture/saved_profile.h"
#include "worker/studies/account_visual.h"
#include "worker/studies/study_services.h"

namespace vexlo::http {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_MARKET_SYMBOL = 100;
// Applies to one start-to-end range, counted in candles of the bar that is read.
constexpr std::int64_t MAX_RANGE_SOURCE_CANDLES = 100'000;
// Applies to the sum over all windows of one query, not to a single window.
constexpr std::int64_t MAX_GAP_SOURCE_CANDLES = 250'000;
constexpr std::int64_t MINUTE_MS = 60'000;
// The refusal text in page_query spells this number out, so the two must change together.
constexpr std::size_t IDENTITY_LENGTH = 64;
// Serves as both the largest and the default page size of the visual route.
constexpr std::int64_t MAX_VISUAL_LIMIT = 1024;
constexpr std::int64_t MAX_INSPECTION_LIMIT = 64;
constexpr std::size_t PROFILE_BODY_BYTES = 65'536;
constexpr std::string_view UNSUPPORTED_MARKET = "Unsupported market selection";
constexpr std::string_view DATASET_NOT_FOUND = "Downloaded dataset not found";

// A saved result that cannot be shown as asked (no snapshot, changed digests,
// an unreadable or malformed file): 409 with the underlying text.
class SavedResultConflict : public Error {
 public:
  using Error::Error;
  int status() const noexcept override { return 409; }
};

// Meant for work on a file already known to exist. NotFoundError is mapped as well, so something
// missing inside or beside the saved result answers 409, while a missing result file gets its 404
// from existing_result, which callers run outside this wrapper. A SavedResultConflict from a
// nested call matches none of the handlers and passes through unchanged.
template <class Fn>
auto conflicts_as_409(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const InvalidInputError& e) {
    throw SavedResultConflict(e.what());
  } catch (const TypeMismatchError& e) {
    throw SavedResultConflict(e.what());
  } catch (const NotFoundError& e) {
    throw SavedResultConflict(e.what());
  } catch (const Json::exception& e) {
    throw SavedResultConflict(e.what());
  } catch (const fs::filesystem_error& e) {
    throw SavedResultConflict(e.what());
  } catch (const std::ios_base::failure& e) {
    throw SavedResultConflict(e.what());
  }
}

// Reads bytes unchanged. The failure type is one that conflicts_as_409 maps, and its text names
// the file without its folder.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::ios_base::failure("Result file could not be read: " + path.filename().string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Json parse_result_text(const std::string& text) {
  try {
    return parse_json(text);
  } catch (const std::exception& e) {
    throw SavedResultConflict(e.what());
  }
}

bool is_regular(const fs::path& path) {
  std::error_code ignored;
  // The error_code overload makes a missing or inaccessible path count as false instead of
  // throwing.
  return fs::is_regular_file(path, ignored);
}

// The checked path of a result that must be a regular file (404 otherwise).
fs::path existing_result(Application& app, std::string_view filename) {
  fs::path path = _safe_result_path(app.runner().results_dir(), filename);
  if (!is_regular(path)) throw NotFoundError(std::string(RESULT_NOT_FOUND));
  return path;
}

// Lets the snapshot reader call the worker's checks through callbacks supplied here.
market::snapshots::RunCaptureServices capture_services() {
  market::snapshots::RunCaptureServices capture;
  capture.require_saved_run_visual = [](const Json& result, const Json& candles,
                                        const std::optional<std::string>& source) {
    return worker::require_saved_run_visual(result, candles, source);
  };
  capture.requires_saved_visuals = [](const std::string& code, const Json& libraries) {
    return worker::requires_saved_visuals(code, libraries);
  };
  return capture;
}

// The frozen chart of a saved single run (document and chart).
std::pair<Json, Json> frozen_chart(Application& app, const fs::path& path, const std::string& filename) {
  // Call existing_result first: a file that is absent at this point answers 409, not 404. The
  // document is parsed before the chart because read_chart takes it as input, and both are
  // returned so the caller works with the same reading of the file.
  return conflicts_as_409([&] {
    Json document = parse_result_text(read_text(path));
    Json chart = app.runner().services().read_chart(app.runner().results_dir(), filename, document);
    return std::make_pair(std::move(document), std::move(chart));
  });
}

// An absent parameter gives nullopt, which callers can tell from 0. Leading blanks are skipped by
// stoll and count as used, so " 7" is 7, while "7 " leaves one character over and is refused.
std::optional<std::int64_t> integer_query(const Request& request, std::string_view name) {
  const std::optional<std::string> text = request.query_value(name);
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long value = std::stoll(*text, &used);
    if (used != text->size()) throw std::invalid_argument("trailing");
    return value;
  } catch (const std::exception&) {
    throw UnprocessableRequest("query." + std::string(name) + ": Input should be a valid integer");
  }
}

bool bool_query(const Request& request, std::string_view name, bool fallback) {
  const std::optional<std::string> text = request.query_value(name);
  if (!text) return fallback;
  std::string lower;
  // The loop variable is unsigned because tolower is undefined for negative char values, which
  // non-ASCII bytes would give where char is signed.
  for (unsigned char c : *text) lower.push_back(static_cast<char>(std::tolower(c)));
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "on" || lower == "t" || lower == "y") return true;
  if (lower == "false" || lower == "0" || lower == "no" || lower == "off" || lower == "f" || lower == "n") return false;
  // Empty text is in neither list and is refused too, rather than taken as the fallback.
  throw UnprocessableRequest("query." + std::string(name) + ": Input should be a valid boolean");
}

// Checks presence only; an empty value passes. For the market chart an empty symbol is refused
// later, in _read_research_market.
std::string required_text(const Request& request, std::string_view name) {
  std::optional<std::string> value = request.query_value(name);
  if (!value) throw UnprocessableRequest("query." + std::string(name) + ": Field required");
  return *value;
}

struct PageQuery {
  std::string identity;
  std::int64_t offset = 0;
  std::int64_t limit = 1;
};

// Refuses out-of-range values instead of trimming them: with the inspection limits (default 1, at
// most 64) an absent limit reads one entry and limit=65 is a 422.
PageQuery page_query(const Request& request, std::int64_t max_limit, std::int64_t default_limit) {
  PageQuery q;
  q.identity = required_text(request, "identity");
  // Only the length in bytes is tested; which characters the identity holds is not looked at here.
  if (q.identity.size() != IDENTITY_LENGTH)
    throw UnprocessableRequest("query.identity: String should have exactly 64 characters");
  q.offset = integer_query(request, "offset").value_or(0);
  if (q.offset < 0) throw UnprocessableRequest("query.offset: Input should be greater than or equal to 0");
  q.limit = integer_query(request, "limit").value_or(default_limit);
  if (q.limit < 1 || q.limit > max_limit)
    throw UnprocessableRequest("query.limit: Input should be between 1 and " + std::to_string(max_limit));
  return q;
}

// Only a ".json" result has a snapshot; any other name has none to remove.
void remove_snapshot_of(const fs::path& results_dir, const std::string& filename) {
  try {
    market::snapshots::remove_snapshot(results_dir, filename);
  } catch (const InvalidInputError&) {
  }
}

Response api_result_delete(Application& app, Request& request) {
  const std::string filename = request.path_param("filename");
  const fs::path path = _safe_result_path(app.runner().results_dir(), filename);
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is gone still counts as present
  // and can be deleted.
  if (!fs::exists(fs::symlink_status(path, error))) return detail_response(404, RESULT_NOT_FOUND);
  // The throwing overload: if the file cannot be removed, the snapshot and the index entry are
  // left in place with it.
  fs::remove(path);
  remove_snapshot_of(app.runner().results_dir(), filename);
  app.runner().state_db().remove_result_index(filename);
  return json_response(Json{{"deleted", filename}});
}

Response api_results_delete_all(Application& app) {
  const fs::path& folder = app.runner().results_dir();
  std::error_code error;
  // No folder yet means there is nothing to delete, which is a success with a count of 0.
  if (!fs::is_directory(folder, error)) return json_response(Json{{"deleted", 0}});
  std::int64_t deleted = 0;
  // The names are collected first, because whether a running directory_iterator notices removals
  // is unspecified.
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".json" && entry.is_regular_file(error)) files.push_back(entry.path());
  }
  for (const fs::path& file : files) {
    // A file that cannot be removed, or is already gone, is skipped: its snapshot is not touched
    // and it is not counted.
    if (!fs::remove(file, error)) continue;
    remove_snapshot_of(folder, file.filename().string());
    ++deleted;
  }
  app.runner().state_db().clear_result_index();
  return json_response(Json{{"deleted", deleted}});
}

Response api_research_result(Application& app, Request& request) {
  const std::string filename = request.path_param("filename");
  const fs::path path = existing_result(app, filename);
  auto [document, chart] = frozen_chart(app, path, filename);
  // The chart's own fields are read inside the wrapper, so a chart without an exchange, or with
  // one that is refused, answers 409.
  conflicts_as_409([&] {
    // A chart whose tradingType is absent or not text is treated as futures.
    const std::string trading_type =
        chart.contains("tradingType") && chart["tradingType"].is_string() ? chart["tradingType"].get<std::string>()
                                                                          : std::string(market::FUTURES);
    Json bars = Json::array();
    for (const std::string& bar : market::bars(chart.at("exchange").get<std::string>(), trading_type))
      bars.push_back(bar);
    chart["liveBars"] = std::move(bars);
    return 0;
  });
  return json_response(chart);
}

asio::awaitable<Response> api_saved_result_visual(Application& app, Request& request) {
  const std::string filename = request.path_param("filename");
  // Checked before any file work, so a bad page query is a 422 even when the file does not exist.
  const PageQuery q = page_query(request, MAX_VISUAL_LIMIT, MAX_VISUAL_LIMIT);
  const fs::path folder = app.runner().results_dir();
  // The captures are references into this coroutine's frame, which stays alive because the pool
  // call is awaited. The file test sits outside the wrapper to keep its 404; failures while
  // reading the page become 409.
  auto read = [&app, &filename, &q, &folder] {
    (void)existing_result(app, filename);
    return conflicts_as_409([&] {
      return market::snapshots::read_saved_visual_page(folder, filename, q.identity, q.offset, q.limit,
                                                       capture_services());
    });
  };
  const Json page = co_await foundation::run_blocking(app.blocking_pool(), read);
  co_return json_response(page);
}

asio::awaitable<Response> api_saved_result_inspection(Application& app, Request& request) {
  const std::string filename = request.path_param("filename");
  const PageQuery q = page_query(request, MAX_INSPECTION_LIMIT, 1);
  // Nothing is kept between requests: each page reads the document and the chart again.
  auto read = [&app, &filename, &q] {
    const fs::path path = existing_result(app, filename);
    auto [document, chart] = frozen_chart(app, path, filename);
    return conflicts_as_409(
        [&] { return worker::inspection_page(document.at("result"), chart.at("candles"), q.identity, q.offset, q.limit); });
  };
  const Json page = co_await foundation::run_blocking(app.blocking_pool(), read);
  co_return json_response(page);
}

asio::awaitable<Response> api_saved_result_profile(Application& app, Request& request) {
  const std::string filename = request.path_param("filename");
  // The body is read and validated before the result file is touched.
  const Json raw = co_await body_json(request, PROFILE_BODY_BYTES);
  Json selection;
  try {
    selection = worker::validate_profile_selection(raw);
  } catch (const InvalidInputError& e) {
    throw UnprocessableRequest(e.what());
  }
  const std::string identity = selection.at("identity").get<std::string>();
  const fs::path contexts = oxle::ContextStore::default_directory(app.settings().data_dir);
  // Runs on the pool and only prepares the worker's input. The profile itself runs afterwards
  // through _isolated_inline, under the time and output limits set below.
  auto build = [&app, &filename, &identity, &contexts] {
    const fs::path path = existing_result(app, filename);
    auto [document, chart] = frozen_chart(app, path, filename);
    worker::SavedRunServices services;
    services.engine_identity = [] { return oxle::engine_identity(); };
    services.decode = [](const Json& receipt, const Json& result, const Json& rows) {
      return worker::decode_inspection(receipt, result, rows);
    };
    // The closure owns its store, which is opened on the default context directory under the data
    // folder.
    services.merge_context_refs = [store = oxle::ContextStore(contexts)](const Json& inline_contexts,
                                                                          const Json& refs) {
      return store.merge_context_refs(inline_contexts, refs);
    };
    return conflicts_as_409(
        [&] { return worker::saved_profile_request(document.at("result"), chart.at("candles"), identity, services); });
  };
  Json work = co_await foundation::run_blocking(app.blocking_pool(), build);
  worker::InlineOptions options;
  options.worker = std::string(worker::SAVED_PROFILE_ENTRY);
  options.seconds = worker::PROFILE_SECONDS;
  options.output_limit = worker::PROFILE_OUTPUT_BYTES;
  InlineOutcome outcome = co_await _isolated_inline(app, request, std::move(work), std::move(options));
  // Without a result the outcome already carries the response to send.
  if (!outcome.result) co_return std::move(outcome.answer);
  co_return json_response(*outcome.result);
}

ResearchMarketQuery research_query(const Request& request) {
  ResearchMarketQuery q;
  q.exchange = required_text(request, "exchange");
  q.symbol = required_text(request, "symbol");
  q.bar = required_text(request, "bar");
  // An absent trading type means futures; any other text is passed on and judged in
  // _read_research_market.
  q.trading_type = request.query_value("tradingType").value_or(std::string(market::FUTURES));
  q.is_public = bool_query(request, "public", false);
  q.display_ms = integer_query(request, "displayMs");
  // Only the two times are clamped; the display interval is kept as sent and checked against the
  // bar later. No query parameter fills `windows`.
  q.start_ms = clamp_request_time(integer_query(request, "startMs"));
  q.end_ms = clamp_request_time(integer_query(request, "endMs"));
  return q;
}

}  // namespace

// Works in two steps: the text of the name is checked first, then the resolved location. The
// second step catches what the text cannot show, such as a link in the folder that leads outside
// it.
fs::path _safe_result_path(const fs::path& results_dir, std::string_view filename) {
  const auto refuse = [] { return InvalidInputError(std::string(INVALID_FILENAME)); };
  // Two adjacent dots are refused anywhere in the name, so "a..b.json" is turned down as well.
  if (filename.empty() || filename.find('/') != std::string_view::npos ||
      filename.find('\\') != std::string_view::npos || filename.find("..") != std::string_view::npos ||
      filename.find('\0') != std::string_view::npos)
    throw refuse();
  fs::path path = results_dir / std::string(filename);
  std::error_code error;
  // weakly_canonical accepts paths that do not exist, so a missing result passes this check and
  // the caller can answer 404.
  const fs::path base = fs::weakly_canonical(results_dir, error);
  if (error) throw refuse();
  const fs::path resolved = fs::weakly_canonical(path, error);
  if (error) throw refuse();
  // Inside means below the folder: the folder itself is no result either.
  const auto [stop, _] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
  // The comparison goes component by component, not by characters: with the base /d/results, a
  // resolved /d/results-old/a.json stops at "results" and is refused. The name "." resolves to an
  // existing folder itself and is caught by the second test.
  if (stop != base.end() || resolved == base) throw refuse();
  // The unresolved path is returned, so deleting a link removes the link and not its target.
  return path;
}

// Validates the whole selection before reading any history, then reads the candles, builds the
// chart and attaches the quality receipt. `bar` may differ from `query.bar` after the public
// switch, so later steps must use `bar`.
Json _read_research_market(const fs::path& data_dir, const ResearchMarketQuery& query) {
  const auto unsupported = [] { return InvalidInputError(std::string(UNSUPPORTED_MARKET)); };
  // Tested first, so the list of bars is only requested for a known exchange and trading type.
  if (!market::is_exchange(query.exchange)) throw unsupported();
  if (query.trading_type != market::SPOT && query.trading_type != market::FUTURES) throw unsupported();
  const std::vector<std::string> offered = market::bars(query.exchange, query.trading_type);
  if (std::find(offered.begin(), offered.end(), query.bar) == offered.end()) throw unsupported();
  if (query.symbol.empty() || query.symbol.size() > MAX_MARKET_SYMBOL) throw unsupported();

  std::string bar = query.bar;
  const std::int64_t source_ms = market::market_bar_ms(bar);
  // With a source bar of 60,000 ms, a display of 300,000 passes, while 90,000 leaves a remainder
  // of 30,000 and is refused.
  if (query.display_ms && (*query.display_ms < source_ms || *query.display_ms % source_ms != 0))
    throw InvalidInputError("Display interval must be an exact multiple of source candles");
  // A public query reads a bar as long as the display interval when the exchange offers one,
  // instead of the finer source: a 60,000 ms source shown at 300,000 ms switches to an offered
  // 300,000 ms bar. Windows rule the switch out, so their lengths are measured in the bar the
  // caller named.
  if (query.is_public && query.display_ms && !query.windows) {
    for (const std::string& candidate : offered) {
      if (market::market_bar_ms(candidate) == *query.display_ms) {
        bar = candidate;
        break;
      }
    }
  }
  // Taken after the possible switch, so the limits below count candles of the bar actually read.
  const std::int64_t bar_ms = market::market_bar_ms(bar);
  // Applies only when both ends are given. The division drops a remainder: for a 60,000 ms bar,
  // 6,000,000,000 ms is exactly 100,000 candles and is allowed, and one more full candle is
  // refused.
  if (query.start_ms && query.end_ms &&
      (*query.start_ms >= *query.end_ms || (*query.end_ms - *query.start_ms) / bar_ms > MAX_RANGE_SOURCE_CANDLES))
    throw InvalidInputError("Choose a bounded cache range of up to 100,000 source candles");

  std::optional<market::download::HistoryWindows> windows;
  if (query.windows) {
    const auto invalid = [] { return InvalidInputError("Invalid source cache windows"); };
    // Starting at 0 and then following each window's end makes the list ascending and free of
    // overlaps; a window may begin exactly where the last one ended.
    std::int64_t previous_end = 0;
    std::int64_t candles = 0;
    for (const auto& [start, end] : *query.windows) {
      // The start needs only a whole minute, but the length must be whole candles. With a 300,000
      // ms bar, 60,000 to 360,000 is one candle and passes; 60,000 to 300,000 is refused.
      if (start < previous_end || start < 0 || start >= end || start % MINUTE_MS != 0 || (end - start) % bar_ms != 0)
        throw invalid();
      previous_end = end;
      candles += (end - start) / bar_ms;
      // Tested while adding up, so the loop stops at the first window that takes the sum over the
      // budget.
      if (candles > MAX_GAP_SOURCE_CANDLES)
        throw InvalidInputError("Selected gaps exceed the 250,000 source-candle cache-work budget");
    }
    windows.emplace(*query.windows);
  }

  const market::Market selected{query.exchange, query.symbol, bar, query.trading_type};
  const market::download::PlannedMarket planned = market::planned_market(selected);
  const market::download::HistoryReadServices services = market::download::history_read_services();
  std::vector<Json> warnings;
  market::download::HistoryReadOptions options;
  options.start = query.start_ms;
  options.end = query.end_ms;
  // The options point at the local `warnings` and `windows`, which must therefore outlive both
  // reads below. Both reads add to the same list of warnings.
  options.warnings = &warnings;
  options.windows = windows ? &*windows : nullptr;
  std::vector<Json> rows;
  bool found = false;
  // Only futures have a named history to look up. For spot `found` stays false, so a spot query
  // that is not public ends in the 404 below.
  if (query.trading_type == market::FUTURES) {
    std::tie(rows, found) = market::download::read_named_history(data_dir, planned, services, options);
  }
  if (!query.is_public && !found) throw NotFoundError(std::string(DATASET_NOT_FOUND));
  // The rows found so far go in as input and the result replaces them. A public query without a
  // named dataset starts from no rows and can still be served from the backfills.
  rows = market::download::read_saved_history(data_dir / "backfills", planned, rows, services, options);

  Json candles = Json::array();
  for (Json& row : rows) candles.push_back(std::move(row));
  Json chart = market::snapshots::market_chart(query.exchange, query.symbol, bar, candles, query.trading_type);
  market::ReceiptOptions receipt;
  receipt.exchange = query.exchange;
  receipt.symbol = query.symbol;
  receipt.bar = bar;
  receipt.trading_type = query.trading_type;
  // An open end is recorded as null, so it cannot be mistaken for time 0.
  receipt.start = query.start_ms ? Json(*query.start_ms) : Json(nullptr);
  receipt.end = query.end_ms ? Json(*query.end_ms) : Json(nullptr);
  // The hash is passed on only when the chart carries one as text; otherwise the receipt option
  // keeps its default.
  if (chart.contains("verification") && chart["verification"].contains("candlesSha256") &&
      chart["verification"]["candlesSha256"].is_string())
    receipt.candle_hash = chart["verification"]["candlesSha256"].get<std::string>();
  // Takes the candles from the finished chart, not from the rows read above, so the receipt
  // describes what the client receives.
  chart["qualityReceipt"] = market::quality_receipt(chart["candles"], receipt);
  chart["tradingType"] = query.trading_type;
  chart["public"] = query.is_public;
  Json live_bars = Json::array();
  for (const std::string& offered_bar : offered) live_bars.push_back(offered_bar);
  chart["liveBars"] = std::move(live_bars);
  // Null when no interval was asked for. The requested interval is reported even if the public
  // switch changed the bar.
  chart["displayMs"] = query.display_ms ? Json(*query.display_ms) : Json(nullptr);
  Json cache_warnings = Json::array();
  for (Json& warning : warnings) cache_warnings.push_back(std::move(warning));
  chart["cacheWarnings"] = std::move(cache_warnings);
  return chart;
}

void add_result_routes(Router& router, Application& app) {
  // The handlers copy this pointer, so the application must outlive the router's use of them.
  Application* a = &app;
  // Handlers given to add_thread are plain functions that read files directly. Those given to
  // `add` are coroutines and send their file work to the blocking pool themselves.
  router.add_thread(
      {"GET"}, "/api/results",
      [a](Request&) {
        Json results = Json::array();
        for (Json& row : runner::list_results(a->runner())) results.push_back(std::move(row));
        return json_response(Json{{"results", std::move(results)}});
      },
      "api_results");
  router.add_thread(
      {"GET"}, "/api/results/{filename}",
      [a](Request& request) {
        const fs::path path = _safe_result_path(a->runner().results_dir(), request.path_param("filename"));
        if (!is_regular(path)) return detail_response(404, RESULT_NOT_FOUND);
        // A file that exists but cannot be read or parsed answers 409, distinct from the 404
        // above.
        const Json document = conflicts_as_409([&] { return parse_result_text(read_text(path)); });
        return json_response(document);
      },
      "api_result_detail");
  router.add_thread({"GET"}, "/api/research/results/{filename}",
                    [a](Request& request) { return api_research_result(*a, request); }, "api_research_result");
  router.add({"GET"}, "/api/research/results/{filename}/visual",
             [a](Request& request) { return api_saved_result_visual(*a, request); }, "api_saved_result_visual");
  router.add({"GET"}, "/api/research/results/{filename}/inspection",
             [a](Request& request) { return api_saved_result_inspection(*a, request); },
             "api_saved_result_inspection");
  router.add({"POST"}, "/api/research/results/{filename}/profile",
             [a](Request& request) { return api_saved_result_profile(*a, request); }, "api_saved_result_profile");
  router.add(
      {"GET"}, "/api/research/market",
      [a](Request& request) -> asio::awaitable<Response> {
        const ResearchMarketQuery query = research_query(request);
        const fs::path data_dir = a->settings().data_dir;
        // Refers to locals of this coroutine, which stay alive until the awaited read returns.
        auto read = [&data_dir, &query] { return _read_research_market(data_dir, query); };
        const Json chart = co_await foundation::run_blocking(a->blocking_pool(), read);
        co_return json_response(chart);
      },
      "api_research_market");
}

// Registered by a call of its own, so the reading routes above can be added without these two.
void add_result_deletion_routes(Router& router, Application& app) {
  Application* a = &app;
  router.add_thread({"DELETE"}, "/api/results/{filename}",
                    [a](Request& request) { return api_result_delete(*a, request); }, "api_result_delete");
  router.add_thread({"DELETE"}, "/api/results", [a](Request&) { return api_results_delete_all(*a); },
                    "api_results_delete_all");
}

}  // namespace vexlo::http
