// End to end: the member token given to the program a user starts
// (`vexlo --headless` with MEMBER_TOKEN) reaches the server child's node link,
// and no process of the program shows it in its environment.
// A loopback HTTPS stand-in of the service answers the enrolment; the link's
// credentials go to the private Secret Service of this suite.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "desktop/loopback_client.h"
#include "headless_server.h"
#include "member_service.h"

namespace vexlo::desktop {
namespace {

using market::net::testing::StubRequest;

constexpr std::string_view MEMBER = "member-token-link-0123456789";
constexpr std::string_view USER_UPDATE_TOKEN = "update-token-the-user-left-set-0123456789";

TEST(MemberTokenSetting, EnrolsAtStartAndIsAcceptedAsABearer) {
  testing::MemberService service;
  market::net::testing::TempDir dir;
  std::map<std::string, std::string> env = service.environment(dir.path(), MEMBER);
  env.emplace("VEXLO_NATIVE_UPDATE_TOKEN", std::string(USER_UPDATE_TOKEN));
  http::testing::HeadlessServer server(dir.path() / "profile", dir.path() / "headless.out", env);
  const auto log = [&] { return http::testing::read_text(dir.path() / "profile" / "desktop.log"); };
  const std::optional<int> port = server.port();
  ASSERT_TRUE(port.has_value()) << server.output() << log();

  // The environment each process started with stays readable for its life:
  // neither the supervisor nor its server child (nor any child of theirs)
  // may show a secret there.
  const std::vector<pid_t> processes = http::testing::process_tree(server.pid());
  EXPECT_GE(processes.size(), 2U);
  for (const pid_t pid : processes) {
    const std::string environment = http::testing::read_text("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_FALSE(environment.empty()) << pid;
    EXPECT_EQ(environment.find(MEMBER), std::string::npos) << pid;
    EXPECT_EQ(environment.find(USER_UPDATE_TOKEN), std::string::npos) << pid;
    EXPECT_EQ(environment.find("VEXLO_NATIVE_UPDATE_TOKEN="), std::string::npos) << pid;
  }

  // No sign-in call is made: the link loop enrols with the setting at start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (service.enrolments().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::vector<StubRequest> sent = service.enrolments();
  ASSERT_EQ(sent.size(), 1U) << log();
  EXPECT_EQ(parse_json(sent[0].body).value("bootstrapToken", ""), MEMBER);

  EXPECT_TRUE(testing::member_accepted(*port, MEMBER)) << log();
  EXPECT_EQ(testing::bearer_status(*port, "/api/data", "not-the-member-token"), 401);
  EXPECT_TRUE(server.stop()) << log();
}

// A headless machine without a Secret Service: the sign-in fails before any
// enrolment, the refusal names the keyring and the log says why, once.
TEST(MemberTokenSetting, WithoutASecretServiceSignInNamesTheKeyringAndLogsWhy) {
  market::net::testing::TempDir dir;
  http::testing::HeadlessServer server(dir.path() / "profile", dir.path() / "headless.out",
                                       {{"VEXLO_API_BASE_URL", "https://127.0.0.1:9"}, {"VEXLO_AGENT_ENABLED", "0"}});
  const auto log = [&] { return http::testing::read_text(dir.path() / "profile" / "desktop.log"); };
  const std::optional<int> port = server.port();
  ASSERT_TRUE(port.has_value()) << server.output() << log();

  LoopbackRequest request;
  request.method = "POST";
  request.path = "/api/auth/validate";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = write_json(Json{{"token", std::string(MEMBER)}});
  request.timeout_seconds = 20;
  const auto answer = loopback_request(*port, request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(parse_json(answer->body).value("detail", ""),
            "Saved sign-in could not be accessed in the system keyring (Secret Service). Retry saved sign-in, or sign "
            "in with your access token. Your existing credentials were retained.");
  EXPECT_TRUE(server.stop()) << log();

  const std::string text = log();
  const std::string prefix = "Sign-in could not use the credential vault in the system keyring (Secret Service): ";
  std::size_t warnings = 0;
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1U) << text;
  // The reason and, in brackets, the session bus's own words.
  const std::size_t at = text.find(prefix);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string rest = text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
  EXPECT_TRUE(rest.starts_with("unavailable (")) << rest;
  EXPECT_TRUE(rest.ends_with(")")) << rest;
}

}  // namespace
}  // namespace vexlo::desktop
