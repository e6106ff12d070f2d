#pragma once
// A venue's public candle history in memory, served page by page the way the
// market facade serves it (the newest `limit` rows at or before the cursor,
// oldest first), with counters and knobs for the failure cases.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contexts/acquisition.h"
#include "market/public_markets.h"

namespace vexlo::contexts::testing {

namespace asio = boost::asio;

inline constexpr std::int64_t MIN = 60000;
inline constexpr std::int64_t HOUR = 60 * MIN;
// 2026-01-01 00:00 UTC: a midnight far from the epoch, so warmup never clamps.
inline constexpr std::int64_t DAY0 = 1767225600000;

inline Json venue_row(std::int64_t time, double close) {
  return Json{{"time", time},          {"open", close},     {"high", close + 1.0}, {"low", close - 1.0},
              {"close", close},        {"volume", 2.0},     {"final", true},       {"finality", "closed"},
              {"source", "rest"},      {"volumeUnit", "base"}};
}

class FakeProvider final : public ContextProvider {
 public:
  std::string catalogue_symbol = "BTCUSDT";
  std::map<std::int64_t, Json> history;  // by time
  std::atomic<int> resolves{0};
  std::atomic<int> fetches{0};
  std::atomic<int> closes{0};
  std::vector<std::int64_t> limits;
  std::chrono::milliseconds delay{0};
  // Replaces the page (given the normal one) when set.
  std::function<Json(Json page)> tamper{};
  // Called as each fetch begins, before its delay.
  std::function<void()> on_fetch{};

  // Rows every `step` from `from` (inclusive) to `to` (exclusive), close = 100 + index.
  void fill(std::int64_t from, std::int64_t to, std::int64_t step) {
    for (std::int64_t t = from, i = 0; t < to; t += step, ++i) history[t] = venue_row(t, 100.0 + static_cast<double>(i));
  }

  asio::awaitable<market::Market> resolve(std::string exchange, std::string, std::string bar,
                                          std::string trading_type) override {
    ++resolves;
    co_return market::Market{exchange, catalogue_symbol, bar, trading_type};
  }

  asio::awaitable<Json> fetch(market::Market, std::int64_t limit, std::optional<std::int64_t> before) override {
    ++fetches;
    limits.push_back(limit);
    if (on_fetch) on_fetch();
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::vector<Json> rows;
    for (auto it = history.rbegin(); it != history.rend() && static_cast<std::int64_t>(rows.size()) < limit; ++it) {
      if (before && it->first > *before) continue;
      rows.push_back(it->second);
    }
    Json page = Json::array();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) page.push_back(*it);
    co_return tamper ? tamper(std::move(page)) : page;
  }

  asio::awaitable<void> close() override {
    ++closes;
    co_return;
  }
};

// Runs one coroutine to its end on a fresh loop in the calling thread.
template <class T>
T run_coroutine(asio::awaitable<T> body) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run();
  return done.get();
}

}  // namespace vexlo::contexts::testing
