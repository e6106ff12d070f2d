#pragma once
// The HTTP application in process on a loopback socket: real settings in a
// private temporary folder, the real state database, job manager, feeds,
// downloads and study jobs, and recording fakes where the node link and the
// slot services of later parts go. A few plain routes stand in for the route
// sets of other parts.
#include <stdlib.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/json.h"
#include "foundation/settings.h"
#include "http/application.h"
#include "http/node_link.h"
#include "../temp_folder.h"
#include "test_client.h"
#include "linked_profile.h"

namespace vexlo::foundation {
class StateDB;
}

namespace vexlo::http::testing {

inline constexpr std::string_view MEMBER_TOKEN = "member-token-0123456789";

using TempDir = ::vexlo::testing::TempFolder;

foundation::RuntimeSettings server_settings(const std::filesystem::path& root);

// The defaults of a real start over the harness's folders (two job threads,
// four pending jobs) and the sweep and job routes, for the run tests.
void use_start_settings(ApplicationParts& parts);

// The calls of every fake, in order, from any thread.
class CallLog {
 public:
  void add(std::string call);
  std::vector<std::string> calls() const;
  bool contains(const std::string& call) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

// The node link's contract over the real state database: a token is
// authorized when a link is saved and its digest is the authorized one;
// activation accepts the tokens it was told to and authorizes them.
class FakeNodeLink final : public NodeLink {
 public:
  FakeNodeLink(bool vault, std::shared_ptr<CallLog> calls) : vault_(vault), calls_(std::move(calls)) {}
  void bind(foundation::StateDB& state_db) { state_db_ = &state_db; }

  bool has_credential_vault() const override { return vault_; }
  bool is_authorized_token(std::string_view token) override;
  boost::asio::awaitable<bool> activate_token(std::string token) override;
  void load_link() override;
  void store_authorized_token(std::string_view token) override;
  std::optional<std::string> remembered_member_token() override;
  Json public_status() override;
  void set_bootstrap_token(std::string_view token) override;
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;

  // Set-up.
  void save_link();
  void authorize(std::string_view token);  // the digest, and the vault's member credential
  void accept_on_activation(const std::string& token);
  void forget_remembered();

  std::exception_ptr activation_failure;
  std::exception_ptr load_failure;
  std::exception_ptr store_failure;
  std::exception_ptr remembered_failure;
  std::atomic<int> activations{0};
  std::atomic<int> stores{0};
  std::atomic<int> remembered_reads{0};

 private:
  bool vault_;
  std::shared_ptr<CallLog> calls_;
  foundation::StateDB* state_db_ = nullptr;
  std::mutex lock_;
  std::set<std::string> accepted_;
  std::optional<std::string> remembered_;
};

struct HarnessOptions {
  bool vault = true;
  bool linked = true;
  bool authorize_member = true;  // MEMBER_TOKEN authorized and remembered
  bool agent = false;            // a stub agent API with its tools route
  bool slot_fakes = false;       // recording LOCAL_OXLE_API and RESEARCH_API
  std::exception_ptr research_start_failure{};
  std::exception_ptr research_close_failure{};
  std::optional<std::filesystem::path> web_dir{};  // default: the repository's web/
  std::function<void(ApplicationParts&)> adjust{};
  // Runs once the application is built, before it serves.
  std::function<void(Application&)> built{};
};

class AppHarness {
 public:
  explicit AppHarness(HarnessOptions options = {});
  ~AppHarness();
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  Application& app() { return *app_; }
  FakeNodeLink& link() { return *link_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::unique_ptr<TestClient> client() const { return std::make_unique<TestClient>(port_); }
  CallLog& calls() { return *calls_; }
  std::vector<std::string> log_lines() const;

  // The ticket of a member-token sign-in (fails the test otherwise).
  std::string sign_in(const std::string& token);
  void set_signed_out(bool value);

  // Whether the server listens; the start failure otherwise.
  bool serving() const { return port_ != 0; }
  std::exception_ptr start_failure() const { return start_failure_; }
  // Stops serving; the result of the stop sequence.
  bool stop();

  // The owner routes' hits, and the gate of the streamed test route.
  std::atomic<int> owner_hits{0};
  std::atomic<bool> release_stream{false};
  std::atomic<bool> saw_disconnect{false};

 private:
  TempDir dir_;
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  FakeNodeLink* link_ = nullptr;
  mutable std::mutex log_lock_;
  std::vector<std::string> log_lines_;
  boost::asio::io_context io_;
  std::unique_ptr<Application> app_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::exception_ptr start_failure_;
  std::future<bool> served_;
  std::optional<bool> stopped_;
};

}  // namespace vexlo::http::testing
