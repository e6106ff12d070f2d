#include "contexts/native_source.h"
#include "contexts/captured.h"

// GCC 12 takes the coroutine frames' own operator new and delete (Asio's frame
// allocator) for a mismatched pair once they are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <optional>
#include <variant>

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

// The body's outcome, or nothing when `stop` is cancelled first (the body is
// then cancelled too).
asio::awaitable<std::optional<Captured<Json>>> until_stopped(asio::awaitable<Json> body, asio::steady_timer& stop) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code woken;
  std::variant<Captured<Json>, std::monostate> raced =
      co_await (captured(std::move(body)) || stop.async_wait(asio::redirect_error(asio::use_awaitable, woken)));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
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
  acquire.control = [&](std::string_view, std::int64_t, std::int64_t) {
    if (cancelled()) throw AcquisitionCancelled("Context acquisition cancelled.");
  };

  asio::io_context io;
  asio::steady_timer stop(io, asio::steady_timer::time_point::max());
  asio::steady_timer poll(io);
  std::optional<Captured<Json>> outcome;
  bool finished = false;
  enum class Stop { None, Cancelled, TimeLimit } reason = Stop::None;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::int64_t>(max_seconds, 0));

  asio::co_spawn(io, until_stopped(acquire_context(acquisition, acquire), stop),
                 [&](std::exception_ptr e, std::optional<Captured<Json>> r) {
                   finished = true;
                   outcome = e ? Captured<Json>{std::nullopt, e} : std::move(r);
                   poll.cancel();
                 });
  const auto tick = [&]() -> bool {
    if (finished) return true;
    if (cancelled()) {
      reason = Stop::Cancelled;
    } else if (std::chrono::steady_clock::now() >= limit) {
      reason = Stop::TimeLimit;
    }
    if (reason == Stop::None) return false;
    stop.cancel();
    return true;
  };
  asio::co_spawn(io, watch(poll, tick), asio::detached);
  io.run();
  // The public connections of this loop end with it.
  io.restart();
  asio::co_spawn(io, options.provider->close(), asio::detached);
  io.run();

  const bool failed = !outcome || outcome->failure;
  if (reason == Stop::Cancelled || (failed && cancelled())) throw AcquisitionCancelled("Context acquisition cancelled.");
  if (reason == Stop::TimeLimit) {
    throw oxle::OxleError("Native source acquisition reached its time limit; existing snapshots were retained.");
  }
  const Json result = outcome->take();

  const Json receipt = oxle::ContextStore(options.root).import_context(oxle::value_from_json(result["context"]));
  Json coverage = result["coverage"];
  if (retain_pages) coverage["retainedPages"] = Json::array();
  Json out = Json::object();
  out["snapshot"] = receipt;
  out["coverage"] = std::move(coverage);
  out["market"] = result["market"];
  out["publication"] = std::string(NATIVE_PUBLICATION);
  return out;
}

}  // namespace vexlo::contexts
