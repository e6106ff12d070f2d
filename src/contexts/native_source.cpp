#include "contexts/native_source.h"

// GCC 12 takes the coroutine frames' own operator new and delete (Asio's frame
// allocator) for a mismatched pair once they are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <optional>

#include "common/errors.h"
#include "market/public_markets.h"
#include "oxle/context_store.h"
#include "oxle/core/errors.h"

namespace vexlo::contexts {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t DEFAULT_MAX_SECONDS = 120;

std::int64_t integer_member(const Json& request, std::string_view key, std::int64_t fallback) {
  const auto it = request.find(key);
  if (it == request.end() || it->is_null()) return fallback;
  return oxle::_integer(oxle::value_from_json(*it), key);
}

// Polls `tick` every NATIVE_SOURCE_POLL until it reports the end; the timer is
// cancelled early when the acquisition completes.
asio::awaitable<void> watch(asio::steady_timer& poll, std::function<bool()> tick) {
  for (;;) {
    poll.expires_after(NATIVE_SOURCE_POLL);
    boost::system::error_code ignored;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (tick()) co_return;
  }
}

}  // namespace

Json acquire_native_source(const Json& request, const NativeSourceOptions& options) {
  if (options.provider == nullptr) throw RuntimeFailure("Native source acquisition requires a public market provider");
  const std::string bar = request.value("bar", std::string());
  const std::int64_t step = market::market_bar_ms(bar);
  const std::int64_t start = integer_member(request, "start", 0);
  const std::int64_t end = integer_member(request, "end", 0);
  if (start % step != 0 || end % step != 0) {
    throw oxle::OxleError("Context range must align to native source candle boundaries.");
  }
  const std::int64_t max_seconds = integer_member(request, "maxSeconds", DEFAULT_MAX_SECONDS);
  const bool retain_pages = request.value("retainPages", false);

  Json acquisition = Json::object();
  acquisition["exchange"] = request.value("exchange", Json());
  acquisition["symbol"] = request.value("symbol", Json());
  acquisition["market"] = request.value("market", Json());
  acquisition["bar"] = bar;
  acquisition["start"] = start;
  acquisition["end"] = end;
  acquisition["max_rows"] = request.value("maxRows", Json(MAX_ACQUIRE_ROWS));
  acquisition["stale_after_ms"] = request.contains("staleAfterMs") ? request["staleAfterMs"] : Json(step - 1);
  acquisition["gaps"] = "null";

  const auto cancelled = [&] { return options.cancel != nullptr && options.cancel->load(); };
  AcquireOptions acquire;
  acquire.provider = options.provider;
  acquire.time_budget = std::min<std::chrono::milliseconds>(std::chrono::seconds(std::max<std::int64_t>(max_seconds, 0)),
                                                            MAX_ACQUIRE_SECONDS);
  acquire.control = [&](std::string_view, std::int64_t, std::int64_t) {
    if (cancelled()) throw AcquisitionCancelled("Context acquisition cancelled.");
  };

  asio::io_context io;
  asio::cancellation_signal stop;
  asio::steady_timer poll(io);
  std::optional<Json> result;
  std::exception_ptr failure;
  bool finished = false;
  enum class Stop { None, Cancelled, TimeLimit } reason = Stop::None;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::int64_t>(max_seconds, 0));

  asio::co_spawn(io, acquire_context(acquisition, acquire),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, Json r) {
                   finished = true;
                   failure = e;
                   if (!e) result = std::move(r);
                   poll.cancel();
                 }));
  const auto tick = [&]() -> bool {
    if (finished) return true;
    if (cancelled()) {
      reason = Stop::Cancelled;
    } else if (std::chrono::steady_clock::now() >= limit) {
      reason = Stop::TimeLimit;
    }
    if (reason == Stop::None) return false;
    stop.emit(asio::cancellation_type::terminal);
    return true;
  };
  asio::co_spawn(io, watch(poll, tick), asio::detached);
  io.run();
  // The public connections of this loop end with it.
  io.restart();
  asio::co_spawn(io, options.provider->close(), asio::detached);
  io.run();

  if (reason == Stop::Cancelled || (failure && cancelled())) throw AcquisitionCancelled("Context acquisition cancelled.");
  if (reason == Stop::TimeLimit) {
    throw oxle::OxleError("Native source acquisition reached its time limit; existing snapshots were retained.");
  }
  if (failure) std::rethrow_exception(failure);

  const Json receipt = oxle::ContextStore(options.root).import_context(oxle::value_from_json((*result)["context"]));
  Json coverage = (*result)["coverage"];
  if (retain_pages) coverage["retainedPages"] = Json::array();
  Json out = Json::object();
  out["snapshot"] = receipt;
  out["coverage"] = std::move(coverage);
  out["market"] = (*result)["market"];
  out["publication"] = std::string(NATIVE_PUBLICATION);
  return out;
}

}  // namespace vexlo::contexts
