#include "runner/context_services.h"

// GCC 12 takes the coroutine frames' own operator new and delete (Asio's frame
// allocator) for a mismatched pair once they are inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "contexts/acquisition.h"
#include "contexts/native_prepare.h"
#include "market/market_facade.h"
#include "market/net/public_transport.h"
#include "market/venue_backend.h"
#include "oxle/context_store.h"
#include "worker/host/host.h"

namespace vexlo::runner {
namespace {

namespace asio = boost::asio;

// The facade's narrow interface over a public market side that exists only
// once a source has to be acquired: a run whose native sources are all saved
// already opens no transport.
class OnDemandMarkets final : public contexts::ContextProvider {
 public:
  explicit OnDemandMarkets(PublicMarketAccess access) : access_(std::move(access)) {}

  asio::awaitable<market::Market> resolve(std::string exchange, std::string symbol, std::string bar,
                                          std::string trading_type) override {
    co_return co_await side().provider.resolve(std::move(exchange), std::move(symbol), std::move(bar),
                                               std::move(trading_type));
  }
  asio::awaitable<Json> fetch(market::Market market, std::int64_t limit, std::optional<std::int64_t> before) override {
    co_return co_await side().provider.fetch(std::move(market), limit, before);
  }
  asio::awaitable<void> close() override {
    if (Side* made = made_.load()) co_await made->provider.close();
  }

 private:
  struct Side {
    explicit Side(const PublicMarketAccess& access)
        : transport(market::public_transport_config(access.origins, client_options(access))),
          backend(transport, access.origins),
          markets(backend, transport),
          provider(markets) {}
    static market::net::HttpClientOptions client_options(const PublicMarketAccess& access) {
      market::net::HttpClientOptions options;
      options.trust_root_file = access.trust_root_file;
      return options;
    }
    market::net::PublicTransport transport;
    market::VenueMarketBackend backend;
    market::PublicMarkets markets;
    contexts::PublicMarketsProvider provider;
  };

  Side& side() {
    std::call_once(once_, [this] {
      side_ = std::make_unique<Side>(access_);
      made_.store(side_.get());
    });
    return *side_;
  }

  PublicMarketAccess access_;
  std::once_flag once_;
  std::unique_ptr<Side> side_;
  std::atomic<Side*> made_{nullptr};
};

}  // namespace

decltype(RunnerServices::prepare) native_prepare_service(const PublicMarketAccess& markets) {
  std::shared_ptr<contexts::ContextProvider> provider =
      markets.provider ? markets.provider : std::make_shared<OnDemandMarkets>(markets);
  return [provider, storage = markets.storage](const Json& strategy, const Json& candles, std::int64_t bar_ms,
                                               const Json& identity, const std::filesystem::path& data_dir,
                                               const std::shared_ptr<worker::Cancellation>& cancel,
                                               const NativeProgress& progress) {
    contexts::NativePrepareOptions options;
    // Latch an outer cancellation before the preparation reads the flag alone.
    if (cancel) cancel->is_set();
    options.cancel = cancel ? cancel->flag() : nullptr;
    if (progress) options.progress = [&progress](std::string_view message) { progress(Json(std::string(message))); };
    // The data folder's own stores: snapshots in its context store, pages in
    // its history folder, as an agent's acquisition keeps them.
    options.source = {.provider = provider.get(), .root = {}, .data_dir = data_dir, .storage = storage};
    contexts::NativePrepared prepared =
        contexts::native_preparation().prepare(strategy, candles, bar_ms, identity, options);
    return PreparedStrategy{.strategy = std::move(prepared.strategy), .evidence = std::move(prepared.evidence)};
  };
}

Json merge_saved_contexts(const Json& inline_contexts, const Json& references,
                          const std::filesystem::path& context_store) {
  return oxle::ContextStore(context_store).merge_context_refs(inline_contexts, references);
}

}  // namespace vexlo::runner
