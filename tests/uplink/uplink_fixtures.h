#pragma once
// Shared pieces of the node link tests: a temporary profile with settings and
// a state database, a clock in virtual time, a secret store on the real Secret
// Service that can be told to fail, and a way to run coroutines on a loop.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/server/credential_vault.h"
#include "foundation/server/secret_service_store.h"
#include "foundation/server/state_db.h"
#include "market/net/tls_stub.h"
#include "uplink/async_kit.h"
#include "uplink/node_link.h"

namespace vexlo::uplink::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using market::net::testing::TempDir;

// Wall time that moves only when told to, or by a sleep.
class FakeLinkClock final : public LinkClock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    std::lock_guard lock(guard_);
    return now_;
  }
  asio::awaitable<void> sleep(duration span) override {
    advance(span);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  void set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(guard_);
    now_ = t;
  }
  void advance(std::chrono::system_clock::duration span) {
    std::lock_guard lock(guard_);
    now_ += span;
  }

 private:
  mutable std::mutex guard_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'800'000'000)};
};

// The real Secret Service store, with failures on demand: an operation fails
// with CredentialUnavailable("denied") while its switch is on and the account
// holds the text (empty: every account).
class FaultyStore final : public foundation::SecretStore {
 public:
  explicit FaultyStore(std::unique_ptr<foundation::SecretStore> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> get(const std::string& account) override {
    if (fails(fail_get, account)) throw foundation::CredentialUnavailable("denied");
    return inner_->get(account);
  }
  void put(const std::string& account, std::string_view bytes) override {
    if (fails(fail_put, account)) throw foundation::CredentialUnavailable("denied");
    ++puts;
    inner_->put(account, bytes);
  }
  void remove(const std::string& account) override {
    if (fails(fail_remove, account)) throw foundation::CredentialUnavailable("denied");
    inner_->remove(account);
  }
  void probe() override { inner_->probe(); }

  std::optional<std::string> fail_get, fail_put, fail_remove;
  std::atomic<int> puts{0};

 private:
  static bool fails(const std::optional<std::string>& rule, const std::string& account) {
    return rule && account.find(*rule) != std::string::npos;
  }
  std::unique_ptr<foundation::SecretStore> inner_;
};

inline foundation::RuntimeSettings link_settings(const fs::path& root) {
  foundation::RuntimeSettings s;
  s.app_version = "1.4.3";
  s.engine_version = "2026.10.29-quality1";
  s.schema_version = "1";
  s.node_display_name = "test-node";
  s.state_dir = root / "state";
  s.data_dir = root / "data";
  s.results_dir = root / "results";
  s.vexlo_api_base_url = "https://api.vexlo.test";
  s.credential_storage = "legacy";
  s.oxle_max_streams = 8;
  s.oxle_max_external_streams = 2;
  s.oxle_max_panels = 4;
  s.oxle_max_alerts = 8;
  s.oxle_warning_cap = 20;
  return s;
}

inline constexpr const char* TEST_SUFFIX = ".vexlo.test";

// Runs the loop in the calling thread until the coroutine has ended; tasks
// it started may go on waiting.
template <class F>
auto run_on(asio::io_context& io, F body) {
  auto done = asio::co_spawn(io, std::move(body), asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  return done.get();
}

struct LogLine {
  LogLevel level;
  std::string message;
};

// A profile in a temporary folder and a client on `io`; `vault` selects vault
// storage on the real Secret Service (the test runs on a private bus).
class LinkFixture : public ::testing::Test {
 protected:
  void make_client(bool vault, std::function<void(foundation::RuntimeSettings&)> adjust = {},
                   std::function<void(NodeLinkOptions&)> options_adjust = {}) {
    client.reset();
    settings = link_settings(dir.path());
    if (adjust) adjust(settings);
    if (!db) db = std::make_unique<foundation::StateDB>(settings);
    NodeLinkOptions options;
    if (vault) {
      auto faulty = std::make_unique<FaultyStore>(foundation::make_secret_service_store(false));
      store = faulty.get();
      vault_ = std::make_shared<foundation::CredentialVault>(settings.state_dir, std::move(faulty));
      options.credentials = vault_;
    }
    options.clock = clock;
    options.trusted_ws_host_suffix = TEST_SUFFIX;
    options.log = [this](LogLevel level, const std::string& message) {
      std::lock_guard lock(log_guard);
      logged.push_back({level, message});
    };
    if (options_adjust) options_adjust(options);
    client = std::make_unique<NodeLinkClient>(io.get_executor(), settings, *db, std::move(options));
  }

  void TearDown() override {
    client.reset();
    NodeLinkClient::reset_inventory_cache();
  }

  Json meta(std::string_view key) { return db->get_meta(std::string(key)); }

  // Every byte of the database, its WAL and its shared-memory file.
  std::string database_bytes() {
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::ifstream in(db->path().string() + suffix, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  std::vector<LogLine> logs() {
    std::lock_guard lock(log_guard);
    return logged;
  }

  asio::io_context io;
  TempDir dir;
  foundation::RuntimeSettings settings;
  std::unique_ptr<foundation::StateDB> db;
  std::shared_ptr<FakeLinkClock> clock = std::make_shared<FakeLinkClock>();
  std::shared_ptr<foundation::CredentialVault> vault_;
  FaultyStore* store = nullptr;
  std::unique_ptr<NodeLinkClient> client;
  std::mutex log_guard;
  std::vector<LogLine> logged;
};

// The failure reason of CredentialUnavailable, or "no failure".
template <class F>
std::string reason_of(F call) {
  try {
    call();
  } catch (const foundation::CredentialUnavailable& e) {
    return e.reason();
  }
  return "no failure";
}

// A link record as the service hands it out.
inline Json link_record(const std::string& node_id = "node-1", const std::string& token = "node-secret-7f3a",
                        const std::string& ws_url = "wss://ws.vexlo.test/node?v=2") {
  return Json{{"nodeId", node_id}, {"nodeToken", token}, {"wsUrl", ws_url}};
}

}  // namespace vexlo::uplink::testing
