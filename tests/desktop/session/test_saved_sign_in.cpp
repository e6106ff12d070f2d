// End to end: the HTTP application in this process with its real node link
// and credential vault (helper processes on a private Secret Service), a
// member-token sign-in, then the supervisor's saved sign-in restore and
// sign-out over loopback HTTP against that application.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <thread>

#include "common/json.h"
#include "desktop/loopback_client.h"
#include "desktop/native_auth.h"
#include "desktop/window_actions.h"
#include "desktop_test_support.h"
#include "foundation/settings.h"
#include "foundation/server/state_db.h"
#include "http/application.h"
#include "http/uplink_binding.h"

namespace vexlo::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view MEMBER = "member-token-e2e-0123456789";

// The application on 127.0.0.1 with the real node link, a saved link in the
// clear (moved into the vault at the first sign-in) and MEMBER as the
// configured member token.
class LiveApplication {
 public:
  LiveApplication() {
    http::ApplicationParts parts;
    foundation::RuntimeSettings settings;
    settings.schema_version = "1";
    settings.app_version = "1.4.3";
    settings.data_dir = dir_.path() / "data";
    settings.results_dir = dir_.path() / "results";
    settings.state_dir = dir_.path() / "state";
    settings.max_job_threads = 2;
    settings.max_pending_jobs = 4;
    settings.job_retention_records = 200;
    settings.bind_host = "127.0.0.1";
    settings.member_token = std::string(MEMBER);
    settings.credential_storage = std::string(foundation::CREDENTIAL_STORAGE_PLATFORM);
    parts.settings = settings;
    parts.web_dir = fs::path(VEXLO_SOURCE_DIR) / "web";
    parts.log_sink = [](const std::string&) {};
    parts.node_link = http::make_node_link;
    parts.agent_enabled = false;
    parts.resume_workers = [] {};
    parts.stop_workers = [] {};
    parts.stop_inline_evaluations = []() -> asio::awaitable<void> { co_return; };
    app_ = std::make_unique<http::Application>(io_.get_executor(), std::move(parts));
    // The link loop only ever finds nothing listening on this address.
    app_->state_db().set_meta("vexloLink",
                              Json{{"nodeId", "node-e2e"}, {"nodeToken", "node-token-e2e"}, {"wsUrl", "ws://127.0.0.1:9/node"}});
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    http::ServeOptions serve;
    serve.grace = std::chrono::milliseconds(500);
    serve.on_listening = [listening](std::uint16_t bound) { listening->set_value(bound); };
    asio::co_spawn(io_, app_->serve(serve), [listening](std::exception_ptr failure, bool) {
      if (failure) {
        try {
          listening->set_exception(failure);
        } catch (const std::future_error&) {
        }
      }
    });
    auto port = listening->get_future();
    thread_ = std::thread([this] { io_.run(); });
    port_ = port.get();
  }
  ~LiveApplication() {
    io_.stop();
    thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path profile() const { return dir_.path() / "state"; }

  Json validate(std::string_view token) const {
    LoopbackRequest request;
    request.method = "POST";
    request.path = "/api/auth/validate";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = write_json(Json{{"token", std::string(token)}});
    request.timeout_seconds = 20;
    const auto answer = loopback_request(port_, request);
    if (!answer || answer->status != 200) return Json{{"status", answer ? answer->status : 0}};
    return parse_json(answer->body);
  }
  int data_status(std::string_view ticket) const {
    LoopbackRequest request;
    request.path = "/api/data";
    request.headers = {{"Authorization", "Bearer " + std::string(ticket)}};
    request.timeout_seconds = 20;
    const auto answer = loopback_request(port_, request);
    return answer ? answer->status : 0;
  }

 private:
  testing::TempDir dir_;
  asio::io_context io_;
  std::unique_ptr<http::Application> app_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST(SavedSignIn, RestoreThenSignOutAgainstTheApplication) {
  LiveApplication server;
  const Json signed_in = server.validate(MEMBER);
  ASSERT_EQ(signed_in["valid"], true) << signed_in.dump();
  ASSERT_TRUE(signed_in.contains("localSession")) << signed_in.dump();
  // The sign-in saved the member credential's reference, and the link's.
  ASSERT_TRUE(metadata(server.profile(), "vexloMemberCredentialRef").has_value());

  // A silent restore and an interactive one (which reads the link credential
  // too) both yield a ticket the application accepts.
  const Json restored = restore(server.origin(), server.profile());
  ASSERT_EQ(restored["valid"], true) << restored.dump();
  const std::string ticket = restored["localSession"]["token"].get<std::string>();
  EXPECT_EQ(restored["localSession"]["profile"], "native-local-session-1");
  EXPECT_EQ(server.validate(ticket), (Json{{"valid", true}}));
  EXPECT_EQ(server.data_status(ticket), 200);
  EXPECT_EQ(server.data_status("vexlo-local-" + std::string(43, 'A')), 401);
  EXPECT_EQ(restore(server.origin(), server.profile(), RestoreOptions{.interactive = true})["valid"], true);

  // The same through the window actions of a window on the origin.
  struct OnOrigin final : WindowHandle {
    std::string url;
    std::string current_url() override { return url; }
    void toggle_fullscreen() override {}
    std::optional<fs::path> file_dialog(FileDialogKind, const std::string&, const std::vector<std::string>&) override {
      return std::nullopt;
    }
  };
  auto window = std::make_shared<OnOrigin>();
  window->url = server.origin() + "/";
  WindowActions actions(server.origin(), std::nullopt, server.profile());
  actions.set_window(window);
  EXPECT_EQ(actions.auth_session()["valid"], true);

  EXPECT_EQ(actions.auth_logout(), (Json{{"signedOut", true}}));
  EXPECT_EQ(server.validate(ticket), (Json{{"valid", false}}));
  EXPECT_EQ(server.data_status(ticket), 401);
  EXPECT_EQ(restore(server.origin(), server.profile()), (Json{{"valid", false}, {"signedOut", true}}));

  // A new sign-in with the token clears the flag, and restoring works again.
  ASSERT_EQ(server.validate(MEMBER)["valid"], true);
  const Json again = restore(server.origin(), server.profile());
  ASSERT_EQ(again["valid"], true) << again.dump();
  EXPECT_EQ(server.validate(again["localSession"]["token"].get<std::string>()), (Json{{"valid", true}}));
}

}  // namespace
}  // namespace vexlo::desktop
