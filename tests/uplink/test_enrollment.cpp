// Enrolment and token activation against a loopback HTTPS stand-in of the
// service; vault cases on the real Secret Service of the private bus.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "common/sha256.h"
#include "enroll_stand_in.h"
#include "market/net/public_reader.h"
#include "uplink_fixtures.h"

namespace vexlo::uplink::testing {
namespace {

const std::string ENROLLED =
    R"({"nodeId":"node-42","nodeToken":"node-tok-91b3","wsUrl":"wss://ws.vexlo.test/node","region":"eu"})";

class Enrollment : public LinkFixture {
 protected:
  // A client whose base address is the stand-in's origin followed by `path`.
  void make_enrolling_client(bool vault, const std::string& path = "",
                             std::function<void(foundation::RuntimeSettings&)> adjust = {}) {
    make_client(
        vault,
        [&](foundation::RuntimeSettings& s) {
          s.vexlo_api_base_url = stand_in.origin() + path;
          if (adjust) adjust(s);
        },
        [&](NodeLinkOptions& o) { o.trust_root_file = stand_in.trust_file(); });
  }

  void reply(int status, std::string body, std::chrono::milliseconds delay = {}) {
    stand_in.set_handler([this, status, body, delay](const SeenRequest&) {
      StandInReply r;
      r.status = status;
      r.body = body;
      r.delay = delay;
      if (status == 302) r.headers = {{"Location", stand_in.origin() + "/elsewhere"}};
      return r;
    });
  }

  bool activate(const std::string& token) { return run_on(io, client->activate_token(token)); }

  int linked_lines() {
    int n = 0;
    for (const LogLine& line : logs()) n += line.message.starts_with("Linked node") ? 1 : 0;
    return n;
  }

  Json bootstrap_state() { return Json::array({meta("vexloBootstrapToken"), meta("vexloBootstrapCredentialRef")}); }

  EnrollStandIn stand_in{[](const SeenRequest&) { return StandInReply{201, ENROLLED}; }};
};

TEST_F(Enrollment, ActivationEnrolsWithSixKeysInTheBodyAndNoAuthorization) {
  make_enrolling_client(true, "/v1///");
  EXPECT_TRUE(activate("  member-tok-55e0  "));
  const auto requests = stand_in.requests();
  ASSERT_EQ(requests.size(), 1u);
  const SeenRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/backtester/nodes/enroll");
  EXPECT_FALSE(request.has_header("Authorization"));
  EXPECT_FALSE(request.has_header("x-backtester-token"));
  const Json body = parse_json(request.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bootstrapToken", "displayName", "engineVersion", "schemaVersion",
                                            "appVersion", "capabilities"}));
  EXPECT_EQ(body["bootstrapToken"], "member-tok-55e0");
  EXPECT_EQ(body["displayName"], "test-node");
  EXPECT_EQ(body["appVersion"], "1.4.3");
  EXPECT_EQ(body["capabilities"], client->_node_capabilities());

  // The link saved, the token authorized and remembered, the loop woken once.
  const auto link = client->_load_link();
  ASSERT_TRUE(link);
  EXPECT_EQ((*link)["region"], "eu");
  EXPECT_TRUE(client->is_authorized_token("member-tok-55e0"));
  EXPECT_EQ(client->remembered_member_token(), "member-tok-55e0");
  EXPECT_EQ(bootstrap_state(), Json::array({nullptr, nullptr}));
  EXPECT_EQ(client->wakes(), 1u);
  EXPECT_EQ(linked_lines(), 1);
  const std::string bytes = database_bytes();
  EXPECT_EQ(bytes.find("member-tok-55e0"), std::string::npos);
  EXPECT_EQ(bytes.find("node-tok-91b3"), std::string::npos);

  // Proven now: no second request, no second wake.
  EXPECT_TRUE(activate("member-tok-55e0"));
  EXPECT_EQ(stand_in.requests().size(), 1u);
  EXPECT_EQ(client->wakes(), 1u);
}

TEST_F(Enrollment, RefusedAnswersSaveNothingAndPutTheBootstrapStateBack) {
  make_enrolling_client(true);
  client->set_bootstrap_token("old-boot");
  const Json before = bootstrap_state();
  const std::uint64_t wakes = client->wakes();
  for (int status : {302, 401, 403, 500}) {
    SCOPED_TRACE(status);
    reply(status, R"({"detail":"no"})");
    try {
      activate("new-tok");
      ADD_FAILURE() << "accepted";
    } catch (const market::net::HttpStatusError& e) {
      EXPECT_EQ(e.response().status, status);
    }
    EXPECT_TRUE(meta("vexloLink").is_null());
    EXPECT_TRUE(meta("vexloAuthorizedTokenHash").is_null());
    EXPECT_EQ(bootstrap_state(), before);
  }
  struct Invalid {
    const char* body;
    bool parse_error;
  };
  const std::vector<Invalid> invalid = {
      {"[1,2]", false},
      {R"({"nodeId":"n","nodeToken":"t","wsUrl":""})", false},
      {R"({"nodeId":"n","nodeToken":null,"wsUrl":"wss://ws.vexlo.test/"})", false},
      {R"({"nodeId":0,"nodeToken":"t","wsUrl":"wss://ws.vexlo.test/"})", false},
      {"not json", true},
  };
  for (const Invalid& c : invalid) {
    SCOPED_TRACE(c.body);
    reply(200, c.body);
    try {
      activate("new-tok");
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInputError&) {
      EXPECT_TRUE(c.parse_error);
    } catch (const RuntimeFailure& e) {
      EXPECT_FALSE(c.parse_error);
      EXPECT_STREQ(e.what(), "Invalid enroll response from Vexlo");
    }
    EXPECT_TRUE(meta("vexloLink").is_null());
    EXPECT_EQ(bootstrap_state(), before);
  }
  EXPECT_EQ(client->wakes(), wakes);
  EXPECT_EQ(client->_load_bootstrap_token(), "old-boot");
  vault_->clear_cache();
  EXPECT_EQ(client->_load_bootstrap_token(), "old-boot");  // its vault entry is intact
}

TEST_F(Enrollment, AConflictLogsOnceAndKeepsTheStoredBootstrapToken) {
  make_enrolling_client(false);
  client->set_bootstrap_token("old-boot");
  reply(409, R"({"detail":"already linked"})");
  EXPECT_FALSE(activate("new-tok"));
  int warnings = 0;
  for (const LogLine& line : logs()) {
    if (line.level == LogLevel::Warning &&
        line.message == "Vexlo already has an active linked node for this account; unlink it before enrolling "
                        "this machine.")
      ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(meta("vexloLink").is_null());
  EXPECT_EQ(meta("vexloBootstrapToken"), "old-boot");
  EXPECT_EQ(run_on(io, client->_enroll()), std::nullopt);  // the loop's enrolment gets nothing either
  EXPECT_EQ(meta("vexloBootstrapToken"), "old-boot");
  EXPECT_EQ(stand_in.requests().size(), 2u);
  EXPECT_EQ(linked_lines(), 0);
}

TEST_F(Enrollment, ConcurrentActivationsShareOneRequest) {
  make_enrolling_client(true);
  reply(201, ENROLLED, std::chrono::milliseconds(300));
  auto first = asio::co_spawn(io, client->activate_token("member-tok"), asio::use_future);
  auto second = asio::co_spawn(io, client->activate_token(" member-tok"), asio::use_future);
  while (first.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
         second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_one();
  }
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());  // found the saved link and the authorized token
  EXPECT_EQ(stand_in.requests().size(), 1u);
  EXPECT_EQ(client->wakes(), 1u);
}

TEST_F(Enrollment, TheLoopEnrolsWithTheBootstrapTokenOnlyWithoutALink) {
  make_enrolling_client(false, "/", [](foundation::RuntimeSettings& s) { s.member_token = "   "; });
  EXPECT_EQ(run_on(io, client->_enroll()), std::nullopt);  // nothing to enrol with
  EXPECT_TRUE(stand_in.requests().empty());
  client->set_bootstrap_token(" boot-tok ");
  const auto enrolled = run_on(io, client->_enroll());
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(*enrolled, parse_json(ENROLLED));  // extra members returned unchanged
  EXPECT_EQ(parse_json(stand_in.requests().at(0).body)["bootstrapToken"], "boot-tok");
  EXPECT_EQ(stand_in.requests().at(0).target, "/backtester/nodes/enroll");
  EXPECT_TRUE(meta("vexloBootstrapToken").is_null());  // now the authorized token
  EXPECT_EQ(meta("vexloAuthorizedTokenHash"), auth::token_digest("boot-tok"));
  client->set_bootstrap_token("second-boot");  // with a link: authorized, not kept for enrolment
  EXPECT_EQ(run_on(io, client->_enroll()), parse_json(ENROLLED));
  EXPECT_EQ(stand_in.requests().size(), 1u);
}

TEST_F(Enrollment, WithASavedLinkOnlyTheStoredBootstrapTokenIsProven) {
  make_enrolling_client(true);
  client->set_bootstrap_token("boot-tok");
  client->_save_link(link_record());  // saved meanwhile, e.g. by the loop
  const std::uint64_t wakes = client->wakes();
  EXPECT_FALSE(activate("stranger-tok-7c1d"));
  // The refusal is logged, without the token.
  const auto refusals = [this] {
    int n = 0;
    for (const LogLine& line : logs()) {
      EXPECT_EQ(line.message.find("stranger-tok"), std::string::npos) << line.message;
      n += line.level == LogLevel::Warning && line.message.starts_with("Sign-in refused: this machine is enrolled");
    }
    return n;
  };
  EXPECT_EQ(refusals(), 1);
  EXPECT_FALSE(activate("stranger-tok-7c1e"));  // a stream of wrong tokens leaves one line a minute
  EXPECT_EQ(refusals(), 1);
  EXPECT_TRUE(activate(" boot-tok "));
  EXPECT_EQ(refusals(), 1);
  EXPECT_TRUE(client->is_authorized_token("boot-tok"));
  EXPECT_EQ(client->wakes(), wakes);
  for (const char* blank : {"", "   "}) EXPECT_FALSE(activate(blank));
  EXPECT_TRUE(stand_in.requests().empty());

  make_enrolling_client(false);  // legacy: only what is_authorized_token accepts
  db->set_meta("vexloAuthorizedTokenHash", auth::token_digest("someone"));
  EXPECT_FALSE(activate("stranger-tok-7c1d"));
  EXPECT_TRUE(stand_in.requests().empty());
}

TEST_F(Enrollment, AnHttpBaseFailsBeforeAnyByteIsSent) {
  const std::string port = stand_in.origin().substr(stand_in.origin().rfind(':') + 1);
  make_client(false, [&](foundation::RuntimeSettings& s) { s.vexlo_api_base_url = "http://localhost:" + port; });
  EXPECT_THROW(activate("member-tok"), InvalidInputError);
  EXPECT_TRUE(stand_in.requests().empty());
  EXPECT_TRUE(meta("vexloBootstrapToken").is_null());
}

TEST_F(Enrollment, ASaveFailureInsideAnActivationAuthorizesNothing) {
  make_enrolling_client(true);
  reply(201, R"({"nodeId":"node-42","nodeToken":"t","wsUrl":"wss://evil.example/node"})");
  try {
    activate("member-tok");
    ADD_FAILURE() << "accepted";
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "wsUrl hostname not trusted");
  }
  EXPECT_TRUE(meta("vexloLink").is_null());
  EXPECT_TRUE(meta("vexloAuthorizedTokenHash").is_null());
  EXPECT_EQ(bootstrap_state(), Json::array({nullptr, nullptr}));
  EXPECT_EQ(client->wakes(), 0u);
  EXPECT_EQ(linked_lines(), 0);
  // The kept token's vault entry went with it.
  vault_->clear_cache();
  EXPECT_EQ(reason_of([&] { vault_->read("bootstrap-" + sha256_hex("\"member-tok\"")); }),
            "missing-item");
}

TEST_F(Enrollment, AnActivationWhoseAuthorizationFailsCompletesOnTheNextTry) {
  make_enrolling_client(true);
  store->fail_put = "member-";  // the vault refuses the member credential after the link is saved
  EXPECT_EQ(reason_of([&] { activate("member-tok"); }), "denied");
  EXPECT_EQ(meta("vexloLink")["nodeId"], "node-42");
  EXPECT_TRUE(meta("vexloAuthorizedTokenHash").is_null());
  EXPECT_EQ(client->wakes(), 0u);
  EXPECT_EQ(linked_lines(), 1);

  store->fail_put.reset();
  EXPECT_TRUE(activate("member-tok"));  // the kept bootstrap token proves it
  EXPECT_EQ(stand_in.requests().size(), 1u);
  EXPECT_TRUE(client->is_authorized_token("member-tok"));
  EXPECT_EQ(bootstrap_state(), Json::array({nullptr, nullptr}));
  EXPECT_EQ(client->remembered_member_token(), "member-tok");
}

TEST_F(Enrollment, ACancelledActivationReleasesTheLockAndPutsTheStateBack) {
  make_enrolling_client(false);
  reply(201, ENROLLED, std::chrono::milliseconds(3000));
  asio::cancellation_signal cancel;
  auto cancelled = asio::co_spawn(io, client->activate_token("member-tok"),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  while (stand_in.requests().empty()) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  cancel.emit(asio::cancellation_type::terminal);
  while (cancelled.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_one();
  }
  EXPECT_ANY_THROW(cancelled.get());
  EXPECT_TRUE(meta("vexloBootstrapToken").is_null());
  EXPECT_TRUE(meta("vexloLink").is_null());
  EXPECT_EQ(run_on(io, client->_enroll()), std::nullopt);  // the lock is free again
}

}  // namespace
}  // namespace vexlo::uplink::testing
