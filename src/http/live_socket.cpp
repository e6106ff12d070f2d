/*
 * One WebSocket client is served with the live view of one market, and the JSON text is shared
 * between the sockets that show the same market. The route checks the upgrade, accepts it and
 * hands the socket to a session, which starts a separate reader task and then waits on its inbox,
 * the market's views and a timer together. The session authenticates, resolves and subscribes in
 * that order, then pushes views until the client speaks or leaves. Whatever ends it, control
 * returns to run, which reports a failure if there is one and then undoes the join and the lease.
 * The session may end only after its reader has, since both use the same socket.
 */
#include "http/live_socket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <optional>

#include "common/errors.h"
#include "foundation/request_model.h"
#include "http/application.h"
#include "http/router.h"
#include "http/system_services.h"
#include "http/websocket.h"
#include "market/live/live_catalog.h"

namespace vexlo::http {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Relaxed ordering is enough because the number is only a tally and no other data is published
// through it.
std::atomic<std::uint64_t> encodings{0};
constexpr std::size_t INBOX_MESSAGES = 4;

// One text per view and market: the sockets of one market share the newest
// view's encoding instead of each writing the same JSON again.
class ViewEncoder {
 public:
  // A published view is shared by every watcher of its market, so the same
  // object means the same text; a view read afresh (the keep-alive) is compared.
  const std::string& encode(const std::string& market, std::shared_ptr<const Json> view) {
    Entry& entry = entries_[market];
    // Empty text marks an entry that was never encoded. Otherwise the cheap pointer test comes
    // first and the contents are compared only for a different object. The view can be
    // dereferenced here because text and view are filled in the same call.
    if (entry.text.empty() || (entry.view != view && *entry.view != *view)) {
      entry.text = write_json(*view, JsonWriteOptions{.non_finite = NonFinite::Null});
      encodings.fetch_add(1, std::memory_order_relaxed);
    }
    // The newer object is kept even when its contents were equal, so the next socket that brings
    // it passes on the pointer test alone.
    entry.view = std::move(view);
    return entry.text;
  }
  // Each join needs one matching leave. With two sockets on a market the count goes 1, 2, 1, 0,
  // and the entry with its cached text is dropped at 0.
  void join(const std::string& market) { ++entries_[market].users; }
  void leave(const std::string& market) {
    const auto it = entries_.find(market);
    if (it != entries_.end() && --it->second.users <= 0) entries_.erase(it);
  }

 private:
  struct Entry {
    std::shared_ptr<const Json> view;
    std::string text;
    int users = 0;
  };
  std::map<std::string, Entry> entries_;  // used on the loop only
};

const foundation::ModelSpec& socket_market_model() {
  using foundation::text_field;
  static const foundation::ModelSpec model{"LiveMarketRequest",
                                           {text_field("exchange").require(), text_field("symbol").require(),
                                            text_field("bar").require(), text_field("tradingType").with_default("futures")},
                                           foundation::ExtraKeys::Keep,
                                           {},
                                           {}};
  return model;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The frame carries an empty candle list and a zero time beside the error, so those fields are
// present in a failure as well.
Json failure_frame(const std::string& error) {
  return Json{{"status", "unavailable"}, {"stale", true}, {"error", error}, {"candles", Json::array()}, {"lastMessageMs", 0}};
}

// The client's messages, read by one task of their own so that waiting for a
// view and for the client never reads the socket twice at once.
struct Inbox {
  explicit Inbox(asio::any_io_executor executor) : queue(executor, INBOX_MESSAGES), ended(executor) {
    // The timer serves as a signal, not a clock: it is set to the end of time, so a wait on it
    // ends through the cancel in read_client.
    ended.expires_at(asio::steady_timer::time_point::max());
  }
  market::live::EventQueue queue;
  asio::steady_timer ended;
  bool done = false;
};

asio::awaitable<void> read_client(WebSocket& socket, std::shared_ptr<Inbox> inbox) {
  try {
    while (auto message = co_await socket.receive()) inbox->queue.put(Json{{"text", std::move(*message)}});
  } catch (...) {
  }
  // Both a normal end and a swallowed exception arrive here, so the session sees one "closed"
  // marker in either case. The flag is set before the cancel, because a cancel wakes only waits
  // already begun; a later waiter must find the flag instead.
  inbox->queue.put(Json{{"closed", true}});
  inbox->done = true;
  inbox->ended.cancel();
}

class SocketSession {
 public:
  SocketSession(Application& app, ViewEncoder& encoder, WebSocket& socket)
      : app_(app), encoder_(encoder), socket_(socket) {}

  asio::awaitable<void> run() {
    const auto executor = co_await asio::this_coro::executor;
    inbox_ = std::make_shared<Inbox>(executor);
    asio::co_spawn(executor, read_client(socket_, inbox_), asio::detached);
    // A coroutine cannot await inside a catch handler, so the handlers only choose the text and
    // the frame is sent afterwards. Invalid input, busy and not-found failures show their own
    // message, and the last handler replaces the message with a fixed one. An aborted operation
    // leaves this empty, so nothing is sent for a cancellation.
    std::optional<std::string> failure;
    try {
      co_await serve(executor);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) failure = std::string(STREAM_UNAVAILABLE);
    } catch (const InvalidInputError& e) {
      failure = e.what();
    } catch (const BusyError& e) {
      failure = e.what();
    } catch (const NotFoundError& e) {
      failure = e.what();
    } catch (const std::exception&) {
      failure = std::string(STREAM_UNAVAILABLE);
    }
    // After a cancellation the next await would throw at once. Clearing the state lets the failure
    // frame, the lease release and the final wait still run.
    co_await asio::this_coro::reset_cancellation_state();
    if (failure) {
      try {
        co_await socket_.send_text(write_json(failure_frame(*failure)));
        co_await socket_.close(1011, "");
      } catch (...) {
      }
    }
    co_await finish();
  }

 private:
  asio::awaitable<void> serve(const asio::any_io_executor& executor) {
    asio::steady_timer timer(executor);
    timer.expires_after(FIRST_MESSAGE_WAIT);
    // The first of the two to complete wins and the other is cancelled; index 0 is the client's
    // message, index 1 the five-second limit.
    auto first = co_await (inbox_->queue.get() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) throw RuntimeFailure("No subscription arrived in time.");
    const Json message = std::get<0>(std::move(first));
    if (message.contains("closed")) co_return;
    const std::string& text = message["text"].get_ref<const std::string&>();
    // The length is checked before parsing, so a text of 4097 bytes is refused without building
    // any JSON from it.
    if (text.size() > MAX_SUBSCRIPTION_CHARS) throw InvalidInputError(std::string(INVALID_SUBSCRIPTION));
    const Json subscription = parse_json(text);
    if (!subscription.is_object()) throw InvalidInputError(std::string(INVALID_SUBSCRIPTION));
    const auto token = subscription.find("token");
    // The token is checked before the market record is read or resolved. A refusal returns instead
    // of throwing, which keeps the 1011 failure path in run out of it.
    if (token == subscription.end() || !token->is_string() || !app_.validate_token(token->get<std::string>())) {
      co_await socket_.close(1008, "Authentication required");
      co_return;
    }
    const auto market_record = subscription.find("market");
    if (market_record == subscription.end() || !market_record->is_object())
      throw InvalidInputError(std::string(INVALID_SUBSCRIPTION));
    const foundation::ValidatedModel wanted = foundation::validate_model(socket_market_model(), *market_record);
    const auto& resolve = app_.system_services().resolve;
    if (!resolve) throw UnavailableError("No public market catalogue is configured.");
    const market::Market resolved =
        co_await resolve(wanted["exchange"].get<std::string>(), wanted["symbol"].get<std::string>(),
                         wanted["bar"].get<std::string>(), wanted["tradingType"].get<std::string>());
    market::live::MarketFeeds& feeds = app_.live_market();
    // The lease goes straight into the member, so that finish can release it if a later step
    // throws. The market name below is likewise set just before the join, which tells finish that
    // a leave is due.
    lease_ = co_await feeds.subscribe(resolved);
    const auto key = resolved.key();
    market_ = key[0] + "/" + key[1] + "/" + key[2] + "/" + key[3];
    encoder_.join(*market_);
    const market::live::QueueHandle views = feeds.watch(*lease_);
    while (true) {
      // The timer is set anew in each round, so the ten seconds count from the last send and its
      // pause, not from the subscription.
      timer.expires_after(KEEP_ALIVE_WAIT);
      auto next = co_await (views->get_shared() || inbox_->queue.get() || timer.async_wait(asio::use_awaitable));
      if (next.index() == 1) co_return;  // any client message after the first ends the stream
      if (next.index() == 2) {
        auto current = std::make_shared<const Json>(feeds.read(*lease_));
        co_await socket_.send_text(encoder_.encode(*market_, std::move(current)));
        continue;
      }
      co_await socket_.send_text(encoder_.encode(*market_, std::move(std::get<0>(next))));
      // The pause follows pushed views only: 16,667 microseconds between sends gives about 60 a
      // second. A client message that arrives meanwhile is noticed in the next round.
      timer.expires_after(VIEW_PAUSE);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // Runs on every path, whatever the failure or cancellation before it.
  asio::awaitable<void> finish() {
    if (market_) encoder_.leave(*market_);
    if (lease_) {
      try {
        co_await app_.live_market().release(*lease_);
      } catch (...) {
      }
    }
    try {
      co_await socket_.close(1000, "");
    } catch (...) {
    }
    // The reader holds a reference to the socket, which the caller may destroy once run returns.
    // The flag is tested before each wait, in case the reader has already ended, and the error
    // code absorbs the cancel that wakes the timer.
    while (!inbox_->done) {
      boost::system::error_code ec;
      co_await inbox_->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  Application& app_;
  ViewEncoder& encoder_;
  WebSocket& socket_;
  std::shared_ptr<Inbox> inbox_;
  std::optional<std::string> lease_;
  std::optional<std::string> market_;
};

}  // namespace

bool local_socket_upgrade(const Request& upgrade) {
  const std::optional<std::string> host = upgrade.header("host");
  const std::optional<std::string> origin = upgrade.header("origin");
  if (!host || !origin || host->empty()) return false;
  std::string_view name = *host;
  if (name.find_first_of("/?#@ ") != std::string_view::npos) return false;
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = name.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    name = name.substr(0, colon);
  }
  const std::string host_name = lower(name);
  if (host_name != "127.0.0.1" && host_name != "localhost") return false;
  return *origin == "http://" + *host;
}

std::uint64_t live_view_encodings() noexcept { return encodings.load(std::memory_order_relaxed); }

void add_live_socket_route(Router& router, Application& app) {
  // The handler owns this one encoder and each session borrows it, which is what lets separate
  // sockets share a market's text.
  auto encoder = std::make_shared<ViewEncoder>();
  router.add_websocket(
      "/api/live/socket",
      [&app, encoder](Request& upgrade, WebSocket& socket) -> asio::awaitable<void> {
        if (!local_socket_upgrade(upgrade)) co_return;  // not accepted: the upgrade is answered 403
        co_await socket.accept();
        SocketSession session(app, *encoder, socket);
        co_await session.run();
      },
      "api_live_socket");
}

}  // namespace vexlo::http
