/*
 * Puts the application's node link interface over a client of the uplink library by forwarding
 * each call to it. One adapter serves both ownership cases: the factories that build a client hand
 * it over to the adapter, while binding an existing client leaves it with the caller. Calls go
 * through the same reference either way.
 */
#include "http/uplink_binding.h"

#include "foundation/server/state_db.h"
#include "foundation/settings.h"
#include "uplink/node_link.h"

namespace vexlo::http {

namespace {

class NodeLinkBinding final : public NodeLink {
 public:
  // When `owned` is set, `client` must be the object it points to; a null `owned` means the client
  // belongs to someone else and must outlive this binding.
  NodeLinkBinding(std::unique_ptr<uplink::NodeLinkClient> owned, uplink::NodeLinkClient& client)
      : owned_(std::move(owned)), client_(client) {}

  bool has_credential_vault() const override { return client_.credentials() != nullptr; }
  bool is_authorized_token(std::string_view token) override { return client_.is_authorized_token(token); }
  // The token is taken by value so that it lives in the coroutine's frame across suspension. The
  // binding itself must stay alive until the coroutine ends, as the client is reached through it.
  boost::asio::awaitable<bool> activate_token(std::string token) override {
    co_return co_await client_.activate_token(std::move(token));
  }
  // The client's result is dropped, so callers of the interface do not see it.
  void load_link() override { (void)client_._load_link(); }
  void store_authorized_token(std::string_view token) override { client_._store_authorized_token(token); }
  std::optional<std::string> remembered_member_token() override { return client_.remembered_member_token(); }
  Json public_status() override { return client_.public_status(); }
  void set_bootstrap_token(std::string_view token) override { client_.set_bootstrap_token(token); }
  boost::asio::awaitable<void> start() override { co_await client_.start(); }
  boost::asio::awaitable<void> stop() override { co_await client_.stop(); }

 private:
  // Held only for its lifetime; calls use the reference below, which is valid in both cases.
  std::unique_ptr<uplink::NodeLinkClient> owned_;
  uplink::NodeLinkClient& client_;
};

}  // namespace

std::unique_ptr<NodeLink> make_node_link(boost::asio::any_io_executor loop, const foundation::RuntimeSettings& settings,
                                         foundation::StateDB& state_db) {
  return make_node_link_with(std::move(loop), settings, state_db, uplink::NodeLinkOptions{});
}

std::unique_ptr<NodeLink> make_node_link_with(boost::asio::any_io_executor loop,
                                              const foundation::RuntimeSettings& settings,
                                              foundation::StateDB& state_db, uplink::NodeLinkOptions options) {
  auto client = std::make_unique<uplink::NodeLinkClient>(std::move(loop), settings, state_db, std::move(options));
  // Taken before the move, which empties `client`. The object itself stays where it is, so the
  // reference remains valid inside the binding.
  uplink::NodeLinkClient& ref = *client;
  return std::make_unique<NodeLinkBinding>(std::move(client), ref);
}

std::unique_ptr<NodeLink> bind_node_link(uplink::NodeLinkClient& client) {
  // With no owner passed, destroying the binding leaves the client untouched.
  return std::make_unique<NodeLinkBinding>(nullptr, client);
}

}  // namespace vexlo::http
