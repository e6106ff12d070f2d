/*
 * Feeds one market's candles to many consumers from a single WebSocket connection, backed by
 * fetched history. A broker's reconnecting loop merges stream rows into a candle buffer and then
 * publishes whole views to watchers, finished bars to closed-bar observers and open-bar changes to
 * update observers. History loads run in a second task that fills the same buffer, and both the
 * loop's exit and a stop wait for it. A registry maps market keys to brokers and leases to their
 * owners, bounds the leases across markets, and queues subscribers behind a coroutine lock. The
 * shared state relies on everything running on one event loop.
 */
#include "market/live/live_catalog.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>

#include "common/errors.h"
#include "market/market_facade.h"

namespace vexlo::market::live {
namespace asio = boost::asio;
namespace {

constexpr const char* INVALID_HISTORY_SUFFIX =
    " invalid history candles omitted; automatic recovery checks missing intervals.";

// A missing or non-boolean field matches neither value, so a row without "complete" is not taken
// for an incomplete one.
bool flag(const Json& row, const char* key, bool value) {
  auto it = row.find(key);
  return it != row.end() && it->is_boolean() && it->get<bool>() == value;
}
bool live_catalog_is_final(const Json& row) { return flag(row, "final", true); }
// This is the stricter of two levels of finality: a plain "final" is enough to confirm a bar from
// history, while a closed bar taken straight from the stream also needs the "provider" mark.
bool provider_final(const Json& row) {
  auto it = row.find("finality");
  return live_catalog_is_final(row) && it != row.end() && *it == "provider";
}
// Partial, or marked incomplete by the venue.
bool unfinished(const Json& row) { return flag(row, "partial", true) || flag(row, "complete", false); }

// Yields nothing for a row that is no object or whose time is missing or not an integer; callers
// skip such rows instead of failing the batch.
std::optional<std::int64_t> row_time(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("time");
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Sorting the keys gives rows that differ only in key order the same text, which is what lets
// publish_updates recognise a repeat.
std::string canonical_text(const Json& row) {
  JsonWriteOptions options;
  options.sort_keys = true;
  return write_json(row, options);
}

// Splits 32 digits into groups of 8, 4, 4, 4 and 12. Input shorter than 20 characters makes substr
// throw.
std::string hyphenated(const std::string& hex) {
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Json gap(const std::string& reason, std::int64_t observed_at) {
  Json out = Json::object();
  out["kind"] = "gap";
  out["reason"] = reason;
  out["observedAt"] = observed_at;
  return out;
}

std::size_t distinct(const std::vector<std::int64_t>& times) {
  std::vector<std::int64_t> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  return static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// The callbacks capture the markets, origins and stream services by reference, so those objects
// must outlive each broker that shares the result. Only the connect function is moved in.
BrokerServices broker_services(PublicMarkets& markets, const StreamOrigins& origins, StreamServices& streams,
                               SocketConnect connect) {
  BrokerServices services;
  services.fetch = [&markets](Market market, long long limit, std::optional<std::int64_t> before,
                              std::vector<std::int64_t>* rejected) -> asio::awaitable<Json> {
    co_return co_await markets.fetch(std::move(market), limit, before, rejected);
  };
  services.stream_spec = [&origins, &streams](Market market) -> asio::awaitable<StreamSpec> {
    co_return co_await websocket_spec(std::move(market), origins, streams);
  };
  services.connect = std::move(connect);
  services.close_transports = [&markets]() -> asio::awaitable<void> { co_await markets.close(); };
  return services;
}

// The one history load a broker may run beside its feed loop.
struct MarketBroker::HistoryTask {
  explicit HistoryTask(asio::any_io_executor ex) : ended(ex) { ended.expires_at(asio::steady_timer::time_point::max()); }
  asio::cancellation_signal cancel;
  asio::steady_timer ended;
  bool done = false;
};

// The base class is initialised first, so the interval is read before the market is moved into its
// member.
MarketBroker::MarketBroker(asio::any_io_executor executor, std::shared_ptr<FeedClock> clock, Market market,
                           std::shared_ptr<const BrokerServices> services)
    : LiveBroker(std::move(executor), std::move(clock), market.interval()),
      market_(std::move(market)),
      services_(std::move(services)) {}

MarketBroker::~MarketBroker() {
  if (history_task_ && !history_task_->done) history_task_->cancel.emit(asio::cancellation_type::all);
}

bool MarketBroker::bitunix_futures() const { return market_.exchange == "bitunix" && market_.trading_type == FUTURES; }

// Counts only ids that are still leased, since service_leases_ can hold expired ones until the
// next add_lease prunes them.
std::size_t MarketBroker::service_count() const {
  std::size_t n = 0;
  for (const auto& lease : service_leases_) n += leases_.count(lease);
  return n;
}

// ---- leases ----

void MarketBroker::expire() {
  const auto now = clock_->monotonic();
  // Watched and service leases are renewed just before the base sweep, so they do not idle out. A
  // view lease that has only observers gets no such renewal and still has to be read within
  // LEASE_IDLE.
  for (auto& [lease, used] : leases_)
    if (watchers_.count(lease) || service_leases_.count(lease)) used = now;
  LiveBroker::expire();
}

std::string MarketBroker::add_lease(bool service) {
  expire();
  // Pruning leaves service_leases_ a subset of leases_, so the subtraction below cannot wrap. With
  // eight leases, three of them service ones, five views are counted and a sixth is still allowed.
  for (auto it = service_leases_.begin(); it != service_leases_.end();)
    it = leases_.count(*it) ? std::next(it) : service_leases_.erase(it);
  const std::size_t services = service_leases_.size();
  if (service && services >= MAX_SERVICE_LEASES) throw BusyError("Public service lease bound reached.");
  if (!service && leases_.size() - services >= MAX_VIEW_LEASES)
    throw BusyError("Close another live view first (six-view limit).");
  std::string id = new_lease_id();
  leases_[id] = clock_->monotonic();
  if (service) service_leases_.insert(id);
  // The lease is stored before the task starts, because the feed loop ends as soon as it finds no
  // leases.
  start_task();
  return id;
}

std::string MarketBroker::subscribe() { return add_lease(false); }
std::string MarketBroker::subscribe_service() { return add_lease(true); }

QueueHandle MarketBroker::watch(const std::string& lease) {
  // Reading first rejects an unknown lease, renews a good one and supplies the first event, so a
  // new watcher need not wait for the next publish. Watching again replaces the queue, and the
  // earlier handle gets nothing more.
  Json current = read(lease);
  auto queue = std::make_shared<EventQueue>(executor_, STATE_QUEUE_EVENTS);
  queue->put(std::move(current));
  watchers_[lease] = queue;
  return queue;
}

QueueHandle MarketBroker::observe_closed(const std::string& lease, std::int64_t not_before_ms) {
  expire();
  if (!holds(lease)) throw NotFoundError("Public observation lease unavailable.");
  auto queue = std::make_shared<EventQueue>(executor_, OBSERVER_QUEUE_EVENTS);
  // A second call for the same lease replaces the earlier observer, whereas observe_updates
  // refuses one with a conflict.
  observers_[lease] = Observer{queue, not_before_ms};
  return queue;
}

QueueHandle MarketBroker::observe_updates(const std::string& lease, std::int64_t not_before_ms) {
  expire();
  if (!holds(lease)) throw NotFoundError("Public observation lease unavailable.");
  if (update_observers_.count(lease)) throw ConflictError("This lease already has a live-update observer.");
  auto queue = std::make_shared<EventQueue>(executor_, OBSERVER_QUEUE_EVENTS);
  update_observers_[lease] = Observer{queue, not_before_ms};
  return queue;
}

asio::awaitable<void> MarketBroker::release(std::string lease) {
  watchers_.erase(lease);
  observers_.erase(lease);
  update_observers_.erase(lease);
  update_blocked_.erase(lease);
  service_leases_.erase(lease);
  leases_.erase(lease);
  if (leases_.empty()) co_await stop();
}

asio::awaitable<void> MarketBroker::stop() {
  co_await LiveBroker::stop();
  co_await stop_history();  // a load started after the loop ended
  // These go only after both tasks have ended, since either may still publish while it unwinds.
  watchers_.clear();
  observers_.clear();
  update_observers_.clear();
  update_blocked_.clear();
  service_leases_.clear();
  observed_intervals_.clear();
}

Json MarketBroker::state() const {
  Json out = LiveBroker::state();
  const Json description = market_.description();
  // Description fields are laid over the base result and the history fields are written last, so
  // on a name clash the later one wins.
  for (auto& [key, value] : description.items()) out[key] = value;
  out["historyReady"] = history_ready_;
  out["historyWarning"] = history_warning_;
  out["historyStatus"] = history_status_;
  out["historyLoaded"] = history_loaded_;
  out["historyTarget"] = CAP;
  return out;
}

// ---- publishing ----

// One view for every watcher: six charts of a market share its 2,000 candles
// instead of each getting a copy (and their sockets its one encoding).
void MarketBroker::publish() {
  std::shared_ptr<Json> view;
  for (auto& [lease, queue] : watchers_) {
    // The view is built for the first watcher that still holds its lease, so with no such watcher
    // the candles are not copied at all.
    if (!holds(lease)) continue;
    if (!view) view = std::make_shared<Json>(state());
    // Each event is a complete view, so a slow watcher loses nothing current when its backlog is
    // dropped for the newest one.
    if (queue->full()) queue->clear();
    queue->put_shared(view);
  }
}

void MarketBroker::publish_updates(const Json& rows, std::int64_t observed_at) {
  if (!update_connection_ || update_observers_.empty()) return;
  const std::int64_t interval = market_.interval();
  for (const Json& row : rows) {
    auto time = row_time(row);
    // Only the bar that is open at the observation passes. With a 60,000 ms interval, a bar at
    // 120,000 is accepted from 120,000 up to 179,999.
    if (!time || live_catalog_is_final(row) || !(*time <= observed_at && observed_at < *time + interval)) continue;
    const Json* stored = buffer_.find(*time);
    // The row must equal what the buffer now holds for that time, so the merge has to run before
    // this method; a row the buffer did not take as it stands is not announced.
    if (!stored || *stored != row) continue;
    std::string text = canonical_text(row);
    if (text == update_last_) continue;
    update_last_ = std::move(text);
    // Counted once for each changed row, before the observers are filtered. Observers thus share
    // one numbering, and one with a later start time may begin at a number above 1. A reconnect
    // does not reset it.
    ++update_sequence_;
    for (auto& [lease, observer] : update_observers_) {
      if (!holds(lease) || update_blocked_.count(lease) || observed_at < observer.not_before) continue;
      if (observer.queue->full()) {
        observer.queue->clear();
        observer.queue->put(gap("public-live-update-overflow", observed_at));
        // The gap is the last event this lease gets from its update observer: the block stays
        // until a release or a stop, so a consumer cannot mistake a stream with a hole in it for a
        // whole one.
        update_blocked_.insert(lease);
        continue;
      }
      Json event = Json::object();
      event["kind"] = "live-update";
      event["source"] = "public-websocket-candle-update";
      event["connectionId"] = *update_connection_;
      event["sequence"] = update_sequence_;
      event["observedAt"] = observed_at;
      event["market"] = market_.description();
      event["candle"] = row;
      observer.queue->put(std::move(event));
    }
  }
}

void MarketBroker::interrupt_updates(const std::string& reason) {
  const std::int64_t now = clock_->wall_ms();
  for (auto& [lease, observer] : update_observers_) {
    // A lease that is already blocked keeps its first gap and that gap's reason. For the others
    // the queue is emptied, so the gap is the next thing they read.
    if (update_blocked_.count(lease)) continue;
    observer.queue->clear();
    observer.queue->put(gap(reason, now));
    update_blocked_.insert(lease);
  }
}

void MarketBroker::publish_closed(const Json& rows, std::int64_t observed_at) {
  const std::int64_t interval = market_.interval();
  if (!observers_.empty()) {
    for (const Json& row : rows) {
      auto time = row_time(row);
      if (!time || live_catalog_is_final(row) || unfinished(row) ||
          !(*time <= observed_at && observed_at < *time + interval))
        continue;
      // Records when an open bar was seen live: the first sighting stays and the last one moves.
      // Sightings at 125,000 and 140,000 give exactly that pair, which confirm_observed later
      // attaches as evidence.
      auto [it, fresh] = observed_intervals_.try_emplace(*time, Observation{observed_at, observed_at});
      if (!fresh) it->second.last = observed_at;
    }
    while (observed_intervals_.size() > MAX_OBSERVED_INTERVALS) observed_intervals_.erase(observed_intervals_.begin());
  }
  for (auto& [lease, observer] : observers_) {
    if (!holds(lease)) continue;
    for (const Json& row : rows) {
      auto time = row_time(row);
      if (!time || !provider_final(row) || unfinished(row)) continue;
      const std::int64_t close = *time + interval;
      // The bar must close after the observer's start and no later than now. With a 60,000 ms
      // interval, a bar at 120,000 closes at 180,000: a start of 179,999 receives it and a start
      // of 180,000 does not.
      if (!(observer.not_before < close && close <= observed_at)) continue;
      // Overflow costs this observer its backlog and the rest of this batch, but it is not
      // blocked: rows from later frames follow the gap. Other observers are not affected.
      if (observer.queue->full()) {
        observer.queue->clear();
        observer.queue->put(gap("public-observer-overflow", observed_at));
        break;
      }
      Json event = Json::object();
      event["kind"] = "closed-bar";
      event["source"] = "public-websocket-candle-final";
      event["market"] = market_.description();
      event["observedAt"] = observed_at;
      event["candle"] = row;
      observer.queue->put(std::move(event));
    }
  }
  // A bar the stream has finalised needs no confirmation from history. Forgetting it here, after
  // the observers have been served, keeps confirm_observed from sending the same close again.
  for (const Json& row : rows)
    if (auto time = row_time(row); time && provider_final(row)) observed_intervals_.erase(*time);
}

void MarketBroker::schedule_confirmation(std::int64_t now_ms) {
  if (observers_.empty() || now_ms - last_confirmation_check_ < CONFIRMATION_PERIOD_MS || history_running()) return;
  const std::int64_t interval = market_.interval();
  const bool due = std::any_of(observed_intervals_.begin(), observed_intervals_.end(), [&](const auto& entry) {
    // A bar becomes due once its close plus CONFIRMATION_DELAY_MS has passed.
    return entry.first + interval + CONFIRMATION_DELAY_MS <= now_ms;
  });
  if (!due) return;
  // Stamped only when a load really starts, so a check that finds nothing due does not use up the
  // waiting period.
  last_confirmation_check_ = now_ms;
  start_history(false);
}

void MarketBroker::confirm_observed(const Json& rows, std::int64_t now_ms) {
  const std::int64_t interval = market_.interval();
  for (const Json& row : rows) {
    auto time = row_time(row);
    if (!time) continue;
    auto seen = observed_intervals_.find(*time);
    // Only bars that were seen open on the stream can be confirmed, and only by a final, finished
    // row whose close has passed; other history rows go by without an event.
    if (seen == observed_intervals_.end() || !live_catalog_is_final(row) || unfinished(row) ||
        *time + interval > now_ms)
      continue;
    const std::int64_t close = *time + interval;
    for (auto& [lease, observer] : observers_) {
      // The observer must have started no later than the last live sighting and before the close;
      // otherwise the evidence would predate its request.
      if (!holds(lease) || seen->second.last < observer.not_before || close <= observer.not_before) continue;
      if (observer.queue->full()) {
        observer.queue->clear();
        observer.queue->put(gap("public-observer-overflow", now_ms));
        continue;
      }
      Json event = Json::object();
      event["kind"] = "closed-bar";
      event["source"] = "public-observed-interval-rest-confirmed";
      event["market"] = market_.description();
      event["observedAt"] = now_ms;
      event["candle"] = row;
      event["liveObservation"] = Json{{"firstObservedAt", seen->second.first}, {"lastObservedAt", seen->second.last}};
      event["confirmation"] = "same-exchange-recent-rest-after-live-observation";
      observer.queue->put(std::move(event));
    }
    // Erased after the loop because the events read both sighting times through this iterator.
    // Each bar is confirmed once, even if some observers were passed over.
    observed_intervals_.erase(seen);
  }
}

// ---- history ----

bool MarketBroker::history_running() const { return history_task_ && !history_task_->done; }

void MarketBroker::start_history(bool initial) {
  if (history_running()) return;
  auto task = std::make_shared<HistoryTask>(executor_);
  // Stored before the spawn, so history_running() is true at once and a second call cannot start a
  // parallel load.
  history_task_ = task;
  asio::co_spawn(
      executor_,
      [this, task, initial]() -> asio::awaitable<void> {
        try {
          co_await load_recent(initial);
        } catch (...) {
          // Only a cancellation leaves a load; it reports its own failures.
        }
        task->done = true;
        task->ended.cancel();
      },
      asio::bind_cancellation_slot(task->cancel.slot(), [](std::exception_ptr) {}));
}

asio::awaitable<void> MarketBroker::stop_history() {
  auto task = history_task_;
  if (task && !task->done) {
    task->cancel.emit(asio::cancellation_type::all);
    // The flag is tested again after each wake-up, so the method returns only when the load has
    // really finished.
    while (!task->done) {
      boost::system::error_code ec;
      co_await task->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

// For the bitunix futures market only final rows survive; other markets keep the whole page.
// Dropped rows still count in the times from history_page, so paging moves on even when a page
// keeps nothing.
Json MarketBroker::kept_rows(const Json& page) const {
  if (!bitunix_futures()) return page;
  Json kept = Json::array();  // the open bar comes from the stream
  for (const Json& row : page)
    if (live_catalog_is_final(row)) kept.push_back(row);
  return kept;
}

asio::awaitable<Json> MarketBroker::history_page(long long limit, std::optional<std::int64_t> cursor,
                                                 std::vector<std::int64_t>& rejected,
                                                 std::vector<std::int64_t>& times) {
  for (std::size_t attempt = 0;; ++attempt) {
    std::vector<std::int64_t> bad;
    try {
      Json page = co_await services_->fetch(market_, limit, cursor, &bad);
      std::vector<std::int64_t> seen;
      // Times of good and rejected rows are collected together, so a page made up only of invalid
      // candles still moves the cursor and does not look like the end of the history.
      for (const Json& row : page)
        if (auto t = row_time(row); t && *t >= 0) seen.push_back(*t);
      for (std::int64_t t : bad)
        if (t >= 0) seen.push_back(t);
      // A row newer than the cursor means the page did not respect it. The exception is caught
      // just below, so the page is asked for again before the load gives up.
      if (cursor && std::any_of(seen.begin(), seen.end(), [&](std::int64_t t) { return t > *cursor; }))
        throw InvalidInputError("History cursor did not advance");
      // The caller's lists are touched only after the page has passed its check, so a retried
      // attempt does not add its rejects twice.
      for (std::int64_t t : bad)
        if (t >= 0) rejected.push_back(t);
      times = std::move(seen);
      co_return page;
    } catch (const InvalidInputError&) {
      // With n delays there are n + 1 attempts. Only InvalidInputError is retried; other
      // exceptions leave at once.
      if (attempt >= std::size(PAGE_RETRY_DELAYS)) throw;
    }
    // The wait stands outside the handler because co_await is not allowed inside a catch block.
    co_await clock_->sleep(PAGE_RETRY_DELAYS[attempt]);
  }
}

asio::awaitable<void> MarketBroker::load_recent(bool initial) {
  std::string failed;
  try {
    if (initial) {
      history_status_ = "loading";
      publish();
    }
    std::vector<std::int64_t> rejected, times;
    // A refresh asks for a short recent page only; paging backwards belongs to the initial load.
    const long long limit = initial ? market_.page_limit() : HISTORY_REFRESH_ROWS;
    Json page = co_await history_page(limit, std::nullopt, rejected, times);
    Json kept = kept_rows(page);
    buffer_.merge(kept);
    history_ready_ = !buffer_.empty();
    // Runs on refreshes too: this is how a load started by schedule_confirmation turns observed
    // bars into closed-bar events.
    confirm_observed(kept, clock_->wall_ms());
    if (!rejected.empty()) history_warning_ = std::to_string(rejected.size()) + INVALID_HISTORY_SUFFIX;
    publish();
    if (initial) {
      const std::size_t count = distinct(times);
      // Three outcomes: no times at all means the venue has nothing, a full CAP needs no more
      // pages, and anything between goes on to older pages. Rejected rows count here as scanned.
      if (count > 0 && count < CAP) {
        history_loaded_ = count;
        co_await load_older(times, rejected);
      } else if (count == 0) {
        history_status_ = "exhausted";
      } else {
        history_status_ = "complete";
        history_loaded_ = std::min(CAP, count);
      }
    }
    history_ready_ = !buffer_.empty();
    publish();
  } catch (const std::exception& e) {
    // Only the kind is kept here. A cancelled wait also arrives as an exception, so the
    // cancellation state has to be looked at before this is reported as a failure.
    failed = failure_kind(e);
  }
  // A cancelled load reports nothing: the loop that cancelled it is ending.
  if (cancelled(co_await asio::this_coro::cancellation_state))
    throw boost::system::system_error(asio::error::operation_aborted);
  if (!failed.empty()) {
    if (initial) history_status_ = "partial";
    history_warning_ = "Recent history unavailable (" + failed + "); trying the live stream.";
    publish();
  }
}

asio::awaitable<void> MarketBroker::load_older(const std::vector<std::int64_t>& first_times,
                                               std::vector<std::int64_t> rejected) {
  std::size_t scanned = distinct(first_times);
  std::optional<std::int64_t> cursor;
  // One millisecond before the oldest time: if the page began at 600,000, the next asks for rows
  // up to 599,999, so the pages do not overlap.
  if (!first_times.empty()) cursor = *std::min_element(first_times.begin(), first_times.end()) - 1;
  bool failed = false;
  try {
    for (int pages = 0; pages < MAX_OLDER_PAGES && has_leases() && cursor && scanned < CAP; ++pages) {
      // Asks for no more than is still needed: if CAP is 2,000, with 1,500 scanned and a page
      // limit of 1,000, the request is for 500.
      const long long limit = std::min<long long>(market_.page_limit(), static_cast<long long>(CAP - scanned));
      std::vector<std::int64_t> times;
      Json page = co_await history_page(limit, cursor, rejected, times);
      if (times.empty()) {
        history_status_ = "exhausted";
        break;
      }
      // Rejected rows are included, so this measures how far back the load has looked, not how
      // many candles the buffer holds.
      scanned += distinct(times);
      cursor = *std::min_element(times.begin(), times.end()) - 1;
      history_loaded_ = std::min(CAP, scanned);
      buffer_.merge(kept_rows(page));
      history_ready_ = !buffer_.empty();
      if (!rejected.empty()) history_warning_ = std::to_string(distinct(rejected)) + INVALID_HISTORY_SUFFIX;
      publish();
    }
    if (scanned >= CAP) {
      // A status that is still "loading" after this test means the loop ended without reaching CAP
      // or an empty page.
      history_status_ = "complete";
    } else if (history_status_ == "loading") {
      history_status_ = "partial";
      history_warning_ = "Recent history reached its automatic page limit; download a date range for more.";
    }
  } catch (const std::exception&) {
    failed = true;
  }
  if (cancelled(co_await asio::this_coro::cancellation_state))
    throw boost::system::system_error(asio::error::operation_aborted);
  if (failed) {
    history_warning_ = "Older history unavailable; recent candles and live stream retained.";
    publish();
  }
  // After a failure the status is still "loading"; this settles it, so watchers are not left with
  // a load that seems to go on.
  if (history_status_ == "loading") history_status_ = "partial";
  publish();
}

// ---- the feed loop ----

asio::awaitable<void> MarketBroker::run() {
  // The exception is kept because the cleanup below has to await, which a handler cannot do; it is
  // rethrown once the cleanup is done.
  std::exception_ptr ended;
  try {
    co_await feed_loop();
  } catch (...) {
    ended = std::current_exception();
  }
  // A cancelled coroutine throws again at its next co_await by default. Without this reset
  // stop_history() would be cut short, and the load could outlive the loop.
  co_await asio::this_coro::reset_cancellation_state();
  co_await stop_history();
  buffer_.clear();
  status_ = "stopped";
  if (ended) std::rethrow_exception(ended);
}

void MarketBroker::fail_connection(const std::string& kind) {
  interrupt_updates("public-connection-interruption");
  status_ = "reconnecting";
  error_ = kind + ": public feed unavailable";
  // A bar watched across a break was not observed without a gap, so its sightings are dropped and
  // history will not confirm it.
  observed_intervals_.clear();
  const std::int64_t now = clock_->wall_ms();
  for (auto& [lease, observer] : observers_) {
    // Unlike update observers, closed-bar observers are not blocked: they get a gap behind
    // whatever is queued and go on after the reconnect. Only a full queue loses its backlog.
    if (observer.queue->full()) observer.queue->clear();
    observer.queue->put(gap("public-connection-interruption", now));
  }
  publish();
}

asio::awaitable<void> MarketBroker::feed_loop() {
  std::chrono::milliseconds delay{1000};
  bool first = true;
  while (has_leases()) {
    expire();
    if (!has_leases()) break;
    std::string kind;
    try {
      status_ = "connecting";
      publish();
      // The first pass loads the deep history; each later one asks for the short refresh, which
      // helps to fill what the break left out.
      if (!history_running()) start_history(first);
      first = false;
      StreamSpec spec = co_await services_->stream_spec(market_);
      if (!spec.parser || spec.endpoint.empty()) throw RuntimeFailure("Anonymous WebSocket unavailable");
      std::shared_ptr<FrameParser> parser = spec.parser;
      if (bitunix_futures()) {
        // The old parser is reused only while its last data is younger than one bar. With 60,000
        // ms bars, data from 40 seconds ago keeps it, and data from 60 seconds ago gives way to
        // the new parser.
        const bool fresh = retained_parser_ && retained_data_at_ &&
                           clock_->monotonic() - *retained_data_at_ < std::chrono::milliseconds(market_.interval());
        if (fresh)
          parser = retained_parser_;  // its bar state carries over the reconnect
        else {
          retained_parser_ = parser;
          retained_data_at_.reset();
        }
      }
      WebSocketOptions options;
      options.open_timeout = std::chrono::seconds(10);
      options.close_timeout = std::chrono::seconds(2);
      options.max_message_bytes = BROKER_MAX_MESSAGE_BYTES;
      options.max_queued_frames = BROKER_QUEUED_FRAMES;
      std::unique_ptr<FeedConnection> connection = co_await services_->connect(spec.endpoint, options);
      update_connection_ = hyphenated(new_lease_id());
      // Cleared with the new connection id, so the first open-bar row is announced even if its
      // text matches the last one before the break.
      update_last_.clear();
      std::exception_ptr failure;
      try {
        co_await connection->send_text(write_json(spec.subscribe));
        // The backoff starts over once the subscription has been sent, without waiting for data.
        delay = std::chrono::milliseconds(1000);
        co_await receive_loop(*connection, *parser);
      } catch (...) {
        failure = std::current_exception();
      }
      // On cancellation the close is skipped, as a further await would throw at once; the
      // connection object is then simply destroyed. After an ordinary failure or a normal end it
      // is closed first.
      if (!failure || !cancelled(co_await asio::this_coro::cancellation_state)) {
        try {
          co_await connection->close();
        } catch (...) {
          // A connection that fails while closing is gone either way.
        }
      }
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      kind = failure_kind(e);
    }
    // An empty kind means receive_loop returned normally, which happens when the leases have run
    // out, so the loop condition decides what follows.
    if (kind.empty()) continue;
    if (cancelled(co_await asio::this_coro::cancellation_state))
      throw boost::system::system_error(asio::error::operation_aborted);
    // Reached only when the task was not cancelled, so a deliberate stop is not shown to observers
    // as an interruption.
    fail_connection(kind);
    co_await clock_->sleep(delay);
    // Doubled after the sleep: repeated failures wait 1, 2 and 4 seconds and so on, up to
    // BACKOFF_MAX.
    delay = std::min<std::chrono::milliseconds>(delay * 2, BACKOFF_MAX);
  }
}

asio::awaitable<void> MarketBroker::receive_loop(FeedConnection& connection, FrameParser& parser) {
  const auto ping = parser.ping_interval();
  // The shorter of the two spans, so that a silent connection still wakes the loop in time for its
  // keep-alive.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min<std::chrono::seconds>(RECEIVE_WAIT, ping));
  auto keep_alive_at = clock_->monotonic();
  auto data_at = keep_alive_at;
  while (has_leases()) {
    expire();
    if (!has_leases()) break;
    std::optional<WsFrame> frame = co_await connection.receive(wait);
    const auto now = clock_->monotonic();
    if (now - keep_alive_at >= ping) {
      co_await connection.send_text(keep_alive(market_.exchange, market_.trading_type, clock_->wall_ms() / 1000).text);
      keep_alive_at = now;
    }
    // Only merged rows move data_at. A connection that merely answers pings therefore goes stale
    // here, and feed_loop reconnects.
    if (now - data_at > BROKER_STALE_DATA) throw StreamStalled("Public feed stale");
    schedule_confirmation(clock_->wall_ms());
    if (!frame || (!frame->binary && frame->data == "pong")) {
      // Nothing new has arrived, but the server time and the staleness in the view may have
      // changed, so watchers still get one.
      publish();
      continue;
    }
    Json rows;
    if (parser.raw_frames()) {
      rows = parser.parse_raw(frame->data, frame->binary);
    } else {
      Json message = parse_json(frame->data);
      if (!message.is_object()) continue;
      auto event = message.find("event");
      auto success = message.find("success");
      // A refused subscription is raised as an error, so it goes through the same backoff and
      // reconnect as a lost connection.
      if ((event != message.end() && *event == "error") || (success != message.end() && *success == false))
        throw InvalidInputError("Subscription rejected");
      rows = parser.parse(message);
    }
    if (!rows.is_array() || rows.empty()) continue;
    if (bitunix_futures() && !history_running()) {
      // This must look at the buffer before the merge; afterwards the newest candle would already
      // be the later bar, and the switch from one bar to the next could not be seen.
      const Json* newest = buffer_.newest();
      if (newest && !live_catalog_is_final(*newest)) {
        const std::int64_t newest_time = newest->at("time").get<std::int64_t>();
        const bool later = std::any_of(rows.begin(), rows.end(), [&](const Json& row) {
          auto t = row_time(row);
          return t && *t > newest_time;
        });
        if (later) start_history(false);  // the bar that just ended gets its final REST row
      }
    }
    // The merge comes before the publishing calls: publish_updates compares with the stored row,
    // and the view is built from the buffer.
    buffer_.merge(rows);
    data_at = now;
    if (bitunix_futures()) retained_data_at_ = now;
    last_message_ = clock_->wall_ms();
    status_ = "live";
    error_.clear();
    publish_closed(rows, last_message_);
    publish_updates(rows, last_message_);
    publish();
  }
}

// ---- the registry ----

// Serialises subscriptions across the awaited stops of idle brokers.
class MarketFeeds::Lock {
 public:
  explicit Lock(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<void> acquire() {
    // A loop, not a single test: release() clears the flag and wakes one waiter, but another
    // caller may take the lock before that waiter resumes. The waiter then queues again at the
    // back.
    while (held_) {
      auto timer = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
      waiters_.push_back(timer);
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (cancelled(co_await asio::this_coro::cancellation_state)) {
        // A cancelled waiter takes its timer out, so that a later release() does not spend its one
        // wake-up on it.
        std::erase(waiters_, timer);
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    held_ = true;
  }
  void release() {
    held_ = false;
    if (!waiters_.empty()) {
      waiters_.front()->cancel();
      waiters_.pop_front();
    }
  }

 private:
  asio::any_io_executor ex_;
  bool held_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

namespace {
// Releases the registry lock however the holder leaves.
template <class L>
struct Held {
  L& lock;
  ~Held() { lock.release(); }
};
}  // namespace

MarketFeeds::MarketFeeds(asio::any_io_executor executor, std::shared_ptr<FeedClock> clock, BrokerServices services)
    : executor_(executor),
      clock_(std::move(clock)),
      services_(std::make_shared<const BrokerServices>(std::move(services))),
      lock_(std::make_unique<Lock>(executor)) {}

MarketFeeds::~MarketFeeds() = default;

MarketBroker* MarketFeeds::broker_of(const Market& market) const {
  auto it = brokers_.find(market.key());
  return it == brokers_.end() ? nullptr : it->second.get();
}

std::shared_ptr<MarketBroker> MarketFeeds::take_broker(const Market& market) {
  // Indexing creates an empty slot for a new market, which is filled at once; an existing broker
  // is shared by each further lease on that market.
  auto& slot = brokers_[market.key()];
  if (!slot) slot = std::make_shared<MarketBroker>(executor_, clock_, market, services_);
  return slot;
}

MarketBroker& MarketFeeds::broker(const std::string& lease) const {
  auto it = leases_.find(lease);
  if (it == leases_.end()) throw NotFoundError("Live lease not found.");
  return *it->second;
}

asio::awaitable<std::string> MarketFeeds::subscribe(Market market) {
  co_await lock_->acquire();
  // Built only after acquire() has returned, so a wait that was cancelled does not release a lock
  // it never took.
  Held<Lock> held{*lock_};
  for (auto it = brokers_.begin(); it != brokers_.end();) {
    it->second->expire();
    if (it->second->lease_count() == 0) {
      // Taken out of the map before the wait, so lookups meanwhile do not find a broker that is
      // stopping; the local pointer keeps it alive until it has stopped.
      std::shared_ptr<MarketBroker> idle = std::move(it->second);
      it = brokers_.erase(it);
      co_await idle->stop();
    } else {
      ++it;
    }
  }
  std::size_t views = 0;
  for (auto it = leases_.begin(); it != leases_.end();) {
    // A broker can expire a lease without telling the registry, so the mapping is checked against
    // its owner before anything is counted.
    if (!it->second->holds(it->first)) {
      it = leases_.erase(it);
      continue;
    }
    views += it->second->is_service(it->first) ? 0 : 1;
    ++it;
  }
  // The broker's own limit covers one market, this one covers all: four views on one market and
  // two on another make six, and a seventh is refused. Service leases are not counted.
  if (views >= MAX_VIEW_LEASES) throw BusyError("Close another live chart first (six subscriptions maximum).");
  std::shared_ptr<MarketBroker> target = take_broker(market);
  std::string lease = target->subscribe();
  leases_[lease] = std::move(target);
  co_return lease;
}

asio::awaitable<std::string> MarketFeeds::subscribe_service(Market market) {
  co_await lock_->acquire();
  Held<Lock> held{*lock_};
  std::size_t services = 0;
  // Expired mappings are passed over here but not removed; the next subscribe() sweeps them out.
  for (const auto& [lease, owner] : leases_) services += owner->is_service(lease) && owner->holds(lease) ? 1 : 0;
  if (services >= MAX_SERVICE_LEASES) throw BusyError("Public service subscription bound reached.");
  std::shared_ptr<MarketBroker> target = take_broker(market);
  std::string lease = target->subscribe_service();
  leases_[lease] = std::move(target);
  co_return lease;
}

QueueHandle MarketFeeds::watch(const std::string& lease) { return broker(lease).watch(lease); }
QueueHandle MarketFeeds::observe_closed(const std::string& lease, std::int64_t not_before_ms) {
  return broker(lease).observe_closed(lease, not_before_ms);
}
QueueHandle MarketFeeds::observe_updates(const std::string& lease, std::int64_t not_before_ms) {
  return broker(lease).observe_updates(lease, not_before_ms);
}
Json MarketFeeds::read(const std::string& lease) { return broker(lease).read(lease); }

asio::awaitable<void> MarketFeeds::release(std::string lease) {
  auto it = leases_.find(lease);
  if (it == leases_.end()) co_return;
  std::shared_ptr<MarketBroker> owner = std::move(it->second);
  // The mapping goes before the wait, so a second release of the same id returns at once, while
  // the local pointer keeps the broker alive until its own release has finished.
  leases_.erase(it);
  co_await owner->release(std::move(lease));
}

asio::awaitable<void> MarketFeeds::stop() {
  // Each stop only cancels and waits, so stopping one after another on the one
  // loop ends every feed as soon as its own task has unwound. The registry lets
  // go of its brokers first; each lives on while its stop, or a release that
  // came in meanwhile, still waits on it.
  std::vector<std::shared_ptr<MarketBroker>> stopping;
  for (auto& [key, broker] : brokers_) stopping.push_back(broker);
  brokers_.clear();
  leases_.clear();
  for (const auto& broker : stopping) co_await broker->stop();
  // Comes after the brokers have stopped, since their history loads fetch through these
  // transports. The callback may be empty.
  if (services_->close_transports) co_await services_->close_transports();
}

}  // namespace vexlo::market::live
