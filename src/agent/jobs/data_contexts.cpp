#include "agent/jobs/data_contexts.h"

// GCC 12 takes the coroutine frames' own operator new and delete (Asio's frame
// allocator) for a mismatched pair once they are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "agent/action_service.h"
#include "agent/errors.h"
#include "agent/store/records.h"
#include "common/errors.h"
#include "contexts/acquisition.h"
#include "contexts/captured.h"
#include "contexts/native_source.h"
#include "market/download/backfill_file.h"
#include "market/public_markets.h"
#include "market/storage/history_storage.h"
#include "oxle/check/input_checks.h"
#include "oxle/context_store.h"
#include "oxle/core/errors.h"
#include "oxle/eval/contexts/align.h"
#include "oxle/eval/contexts/resample.h"
#include "oxle/history_requirements.h"
#include "oxle/syntax/program.h"

namespace vexlo::agent {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t DEFAULT_MAX_SECONDS = 120;
constexpr const char* REFS_MALFORMED = "Use declared stream names and exact context snapshot IDs.";
constexpr const char* REFS_NOT_OWNED =
    "Context snapshot requires a completed acquisition in this workspace; acquire it before plotting or backtesting.";
constexpr const char* CANCELLED = "Context acquisition cancelled.";

std::int64_t integer_or(const Json& request, const char* key, std::int64_t fallback) {
  const Json& value = member(request, key);
  return value.is_number_integer() ? value.get<std::int64_t>() : fallback;
}

// Ticks every 50 ms until `tick` reports the end.
asio::awaitable<void> watch(asio::steady_timer& poll, std::function<bool()> tick) {
  for (;;) {
    poll.expires_after(contexts::NATIVE_SOURCE_POLL);
    boost::system::error_code ignored;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (tick()) co_return;
  }
}

bool stream_name(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  const auto word = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!word(text[0])) return false;
  for (const char c : text) {
    if (!word(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool snapshot_id(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The candle columns of a venue row as a page file keeps them; the row's
// provenance texts stay with the snapshot.
Json page_row(const Json& row) {
  Json out = Json::object();
  for (const char* key : {"time", "open", "high", "low", "close", "volume"}) out[key] = row.at(key);
  for (const char* key : {"final", "partial"}) {
    const Json& flag = member(row, key);
    if (flag.is_boolean()) out[key] = flag;
  }
  return out;
}

std::shared_ptr<market::HistoryStorage> private_storage() {
  static const std::shared_ptr<market::HistoryStorage> storage = std::make_shared<market::HistoryStorage>();
  return storage;
}

std::int64_t json_time(const Json& candle) { return candle.at("time").get<std::int64_t>(); }

// The final rows of `context` published and closed by `limit`, as {time} rows.
Json rows_by(const oxle::ContextEnvelope& context, std::int64_t limit) {
  Json rows = Json::array();
  const oxle::ContextCandles& c = context.candles;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c.final[i] == 0 || c.time[i] + context.timeframe_ms > limit) continue;
    if (i < c.available_at.size() && c.available_at[i] > limit) continue;
    rows.push_back(Json{{"time", c.time[i]}});
  }
  return rows;
}

// Chart closes with no available value of `context` resampled to `step`.
std::int64_t unavailable_closes(const Json& chart, std::int64_t chart_ms, const oxle::ContextPtr& context,
                                std::int64_t step) {
  const oxle::ContextPtr requested = oxle::resample_context(context, step);
  const std::size_t n = chart.size();
  std::vector<double> time(n), flat(n, 1.0), observed(n, NAN);
  std::vector<std::uint8_t> observed_missing(n, 1);
  for (std::size_t i = 0; i < n; ++i) time[i] = static_cast<double>(json_time(chart[i]));
  oxle::ChartRows rows;
  rows.time = {time, {}};
  rows.open = rows.high = rows.low = rows.close = rows.volume = {flat, {}};
  rows.observed_at = {observed, observed_missing};
  const oxle::AlignedContext aligned = oxle::align_context(rows, chart_ms, *requested);
  std::int64_t missing = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const oxle::Value v = aligned.available.at(i);
    if (!(v.is_bool() && v.as_bool())) ++missing;
  }
  return missing;
}

}  // namespace

Json entry_coverage(const oxle::OxleProgram& program, const Json& inputs, const NamedEnvelopes& contexts,
                    const Json& candles, std::int64_t chart_ms) {
  Json out = Json::object();
  if (contexts.empty() || !candles.is_array() || candles.empty()) return out;
  const std::int64_t first_close = json_time(candles.front()) + chart_ms;
  const std::int64_t last_close = json_time(candles.back()) + chart_ms;
  const oxle::ValueMap overrides =
      oxle::validate_inputs(program, oxle::value_from_json(inputs.is_object() ? inputs : Json::object()));
  for (const auto& [name, context] : contexts) {
    const std::int64_t own = context->timeframe_ms;
    const std::vector<oxle::HistoryRequirement> requirements =
        oxle::entry_history_requirements(program, overrides, name);
    Json coverage = oxle::history_coverage(requirements, rows_by(*context, last_close), own);
    if (!requirements.empty() && member(coverage, "insufficient") == true) {
      throw InvalidInputError("Insufficient strategy history in context " + name + ": " +
                              coverage["availableCandles"].dump() +
                              " native candles available by the final chart close; needs at least " +
                              coverage["minimumCandles"].dump() +
                              ". Acquire more source history with context_acquire; keep the chart interval. No "
                              "backtest ran.");
    }
    coverage["warmupAtStart"] = oxle::history_coverage(requirements, rows_by(*context, first_close), own);
    std::set<std::int64_t> steps;
    for (const oxle::HistoryRequirement& requirement : requirements) {
      std::int64_t step = own;
      if (requirement.timeframe && requirement.timeframe->is_text()) {
        try {
          step = market::market_bar_ms(requirement.timeframe->as_text());
        } catch (const std::exception&) {
          step = own;
        }
      }
      steps.insert(step);
    }
    for (const std::int64_t step : steps) {
      const std::int64_t missing = unavailable_closes(candles, chart_ms, context, step);
      if (missing > 0) {
        throw InvalidInputError("Incomplete strategy data in context " + name + ": " + std::to_string(missing) +
                                " tested chart closes have no available native source value. Acquire source coverage "
                                "through the entire tested range with context_acquire; keep the chart interval. No "
                                "backtest ran.");
      }
    }
    out[name] = std::move(coverage);
  }
  return out;
}

std::string with_thousands(std::int64_t count) {
  std::string digits = std::to_string(count < 0 ? -count : count);
  std::string out;
  const std::size_t lead = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (i + 3 - lead) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return count < 0 ? "-" + out : out;
}

void validate_owned_refs(ActionService& service, const std::string& workspace, const Json& refs) {
  if (!refs.is_object()) throw ActionError(REFS_MALFORMED);
  for (auto it = refs.begin(); it != refs.end(); ++it) {
    if (!stream_name(it.key()) || !it.value().is_string() || !snapshot_id(it.value().get<std::string>())) {
      throw ActionError(REFS_MALFORMED);
    }
  }
  std::set<std::string> owned;
  SQLite::Statement q(service.db().connection(), "SELECT document FROM completed_jobs WHERE workspace = ?");
  q.bind(1, workspace);
  while (q.executeStep()) {
    Json document;
    try {
      document = parse_json(q.getColumn(0).getString());
    } catch (const std::exception&) {
      continue;
    }
    if (member(document, "status") != "complete") continue;
    const Json& snapshot = member(member(member(document, "result"), "snapshot"), "id");
    if (member(document, "kind") == "context" && snapshot.is_string()) owned.insert(snapshot.get<std::string>());
    const Json& sources = member(document, "nativeTimeframeSources");
    if (member(document, "kind") != "backtest" || !sources.is_array()) continue;
    for (const Json& entry : sources) {
      const Json& context = member(entry, "context");
      const Json& id = member(entry, "snapshotId");
      if (member(entry, "version") == 1 && context.is_string() && context.get<std::string>().starts_with(NATIVE_PREFIX) &&
          id.is_string()) {
        owned.insert(id.get<std::string>());
      }
    }
  }
  for (auto it = refs.begin(); it != refs.end(); ++it) {
    if (!owned.contains(it.value().get<std::string>())) throw ActionError(REFS_NOT_OWNED);
  }
}

Json acquire(const Json& request, const std::atomic<bool>* cancel, const AcquireServices& services) {
  if (services.provider == nullptr) throw RuntimeFailure("Context acquisition requires a public market provider");
  const std::string bar = member(request, "bar").is_string() ? request["bar"].get<std::string>() : std::string();
  const std::int64_t step = market::market_bar_ms(bar);
  const std::int64_t start = integer_or(request, "start", 0);
  const std::int64_t end = integer_or(request, "end", 0);
  if (start % step != 0 || end % step != 0) {
    throw oxle::OxleError("Context range must align to native source candle boundaries.");
  }
  const std::int64_t max_seconds = integer_or(request, "maxSeconds", DEFAULT_MAX_SECONDS);
  const bool retain = member(request, "retainPages") == true;
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  if (cancelled()) throw contexts::AcquisitionCancelled(CANCELLED);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::int64_t>(max_seconds, 0));

  const std::filesystem::path pages_dir =
      services.root.empty() ? services.data_dir / "backfills" : services.root / PAGES_FOLDER;
  const std::shared_ptr<market::HistoryStorage> storage = services.storage ? services.storage : private_storage();
  Json retained = Json::array();
  std::int64_t retained_candles = 0;

  Json acquisition = Json::object();
  acquisition["exchange"] = member(request, "exchange");
  acquisition["symbol"] = member(request, "symbol");
  acquisition["market"] = member(request, "market");
  acquisition["bar"] = bar;
  acquisition["start"] = start;
  acquisition["end"] = end;
  acquisition["max_rows"] = member(request, "maxRows").is_null() ? Json(contexts::MAX_ACQUIRE_ROWS) : request["maxRows"];
  acquisition["stale_after_ms"] = member(request, "staleAfterMs").is_null() ? Json(step - 1) : request["staleAfterMs"];
  acquisition["gaps"] = "null";

  asio::io_context io;
  std::optional<market::Admission> admission;
  std::exception_ptr failure;
  std::optional<Json> acquired;
  bool stopped_cancel = false;
  bool stopped_time = false;

  auto body = [&]() -> asio::awaitable<void> {
    if (retain) {
      std::filesystem::create_directories(pages_dir);
      const auto estimate = static_cast<std::uintmax_t>((end - start) / step * 160 + 8192);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      admission = co_await storage->acquire_async(
          pages_dir, estimate,
          {.current = [&] { if (cancelled()) throw contexts::AcquisitionCancelled(CANCELLED); },
           .timeout = std::max(left, std::chrono::milliseconds(0)),
           .progress = {}});
    }
    contexts::AcquireOptions options;
    options.provider = services.provider;
    options.control = [&](std::string_view, std::int64_t, std::int64_t) {
      if (cancelled()) throw contexts::AcquisitionCancelled(CANCELLED);
    };
    if (admission) {
      // Each accepted page is saved as it arrives: a later failure keeps it.
      // The write runs to its end before any cancellation is looked at.
      options.on_page = [&](const market::Market& resolved, const Json& rows) -> asio::awaitable<void> {
        std::map<std::int64_t, Json> keyed;
        for (const Json& row : rows) keyed.emplace(row.at("time").get<std::int64_t>(), page_row(row));
        const auto path = market::download::save_download(pages_dir, resolved.description(), keyed,
                                                [&](const std::filesystem::path& dir, std::uint64_t bytes) {
                                                  storage->check_budget(dir, bytes);
                                                });
        if (path) {
          retained.push_back(Json{{"file", path->filename().string()}, {"candles", static_cast<std::int64_t>(keyed.size())}});
          retained_candles += static_cast<std::int64_t>(keyed.size());
        }
        co_return;
      };
    }
    acquired = co_await contexts::acquire_context(acquisition, options);
  };

  asio::steady_timer poll(io);
  bool finished = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    poll.cancel();
  });
  asio::co_spawn(io,
                 watch(poll,
                       [&]() -> bool {
                         if (finished) return true;
                         if (cancelled()) {
                           stopped_cancel = true;
                         } else if (std::chrono::steady_clock::now() >= deadline) {
                           stopped_time = true;
                         }
                         if (!stopped_cancel && !stopped_time) return false;
                         io.stop();
                         return true;
                       }),
                 asio::detached);
  io.run();
  if (!finished) {
    // Destroying the loop's pending work unwinds the acquisition's frames.
    io.restart();
    io.poll();
  }
  if (admission) storage->release(*admission);
  {
    asio::io_context closing;
    asio::co_spawn(closing, services.provider->close(), asio::detached);
    closing.run();
  }

  std::string message;
  if (stopped_cancel) {
    message = CANCELLED;
  } else if (stopped_time) {
    message = "Native source acquisition reached its time limit; existing snapshots were retained.";
  } else if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      if (retained_candles == 0) throw;
      message = e.what();
    }
  }
  if (!message.empty() || !acquired) {
    if (message.empty()) message = "Context acquisition did not finish.";
    if (retained_candles > 0) {
      throw oxle::OxleError(message + " " + with_thousands(retained_candles) +
                            " completed native candles were saved; existing chart data and snapshots were retained.");
    }
    if (stopped_cancel) throw contexts::AcquisitionCancelled(message);
    throw oxle::OxleError(message);
  }
  if (cancelled()) throw contexts::AcquisitionCancelled(CANCELLED);
  const std::filesystem::path store_dir =
      services.root.empty() ? oxle::ContextStore::default_directory(services.data_dir) : services.root;
  const Json receipt = oxle::ContextStore(store_dir).import_context(oxle::value_from_json((*acquired)["context"]));
  Json coverage = (*acquired)["coverage"];
  if (retain) coverage["retainedPages"] = retained;
  return Json{{"snapshot", receipt},
              {"coverage", std::move(coverage)},
              {"market", (*acquired)["market"]},
              {"publication", std::string(contexts::NATIVE_PUBLICATION)}};
}

}  // namespace vexlo::agent
