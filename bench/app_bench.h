#pragma once
// What the benchmarks that serve the HTTP application share: settings in a
// private folder, a quiet log, a node link whose member token is the bearer,
// and the signed-in form, where a session ticket is checked against the link's
// stored token digest as for a real owner.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/auth.h"
#include "common/json.h"
#include "foundation/server/session_tickets.h"
#include "foundation/server/state_db.h"
#include "foundation/settings.h"
#include "http/application.h"
#include "http/auth_layer.h"
#include "http/node_link.h"

namespace vexlo::bench {

inline constexpr std::string_view MEMBER = "bench-member-token";

// A node link without a vault: the member token itself is the bearer.
class TokenLink : public http::NodeLink {
 public:
  bool has_credential_vault() const override { return false; }
  bool is_authorized_token(std::string_view token) override { return token == MEMBER; }
  boost::asio::awaitable<bool> activate_token(std::string) override { co_return false; }
  void load_link() override {}
  void store_authorized_token(std::string_view) override {}
  std::optional<std::string> remembered_member_token() override { return std::nullopt; }
  Json public_status() override { return Json::object(); }
  void set_bootstrap_token(std::string_view) override {}
  boost::asio::awaitable<void> start() override { co_return; }
  boost::asio::awaitable<void> stop() override { co_return; }
};

// The application's parts over `root`: its data, results and state folders,
// no front-end, no log, the token link and no worker host.
inline http::ApplicationParts app_parts(const std::filesystem::path& root) {
  http::ApplicationParts parts;
  foundation::RuntimeSettings settings;
  settings.schema_version = "1";
  settings.data_dir = root / "data";
  settings.results_dir = root / "results";
  settings.state_dir = root / "state";
  settings.max_job_threads = 2;
  settings.max_pending_jobs = 4;
  settings.job_retention_records = 200;
  parts.settings = settings;
  parts.web_dir = root / "web";
  parts.log_sink = [](const std::string&) {};
  parts.node_link = [](boost::asio::any_io_executor, const foundation::RuntimeSettings&, foundation::StateDB&) {
    return std::make_unique<TokenLink>();
  };
  parts.resume_workers = [] {};
  parts.stop_workers = [] {};
  return parts;
}

// A node link with a vault: a token is authorised when its digest is the one
// the state database keeps.
class SignedInLink final : public TokenLink {
 public:
  explicit SignedInLink(foundation::StateDB& db) : db_(db) {}
  bool has_credential_vault() const override { return true; }
  bool is_authorized_token(std::string_view token) override {
    const Json digest = db_.get_meta(std::string(http::AUTHORIZED_TOKEN_HASH_META_KEY));
    return digest.is_string() && auth::token_digest_matches(token, digest.get<std::string>());
  }

 private:
  foundation::StateDB& db_;
};

inline void use_signed_in_link(http::ApplicationParts& parts) {
  parts.node_link = [](boost::asio::any_io_executor, const foundation::RuntimeSettings&, foundation::StateDB& db) {
    return std::make_unique<SignedInLink>(db);
  };
}

// Links the application with `member` authorised and returns a session ticket
// issued to it.
inline std::string sign_in(http::Application& app, std::string_view member) {
  app.state_db().set_meta(std::string(http::LINK_META_KEY), Json{{"nodeId", "bench"}});
  app.state_db().set_meta(std::string(http::AUTHORIZED_TOKEN_HASH_META_KEY), auth::token_digest(member));
  return app.local_sessions()->issue(member)["token"].get<std::string>();
}

}  // namespace vexlo::bench
