#pragma once
// What the HTTP application needs of the node link (uplink::NodeLinkClient):
// the token checks and sign-in storage of the member credential, and the link
// task's start and stop. uplink_binding.cpp binds the real client; tests use
// a recording fake. Calls marked "loop" run on the event loop, calls marked
// "blocking" on a worker thread.
#include <boost/asio/awaitable.hpp>

#include <optional>

#include "common/json.h"
#include <string>
#include <string_view>

namespace vexlo::http {

class NodeLink {
 public:
  virtual ~NodeLink() = default;

  // Whether the link keeps its credentials in the credential vault; native
  // local sessions exist exactly then.
  virtual bool has_credential_vault() const = 0;
  // Loop: whether the trimmed token is the linked member's token. Reads the
  // state database only, never the vault.
  virtual bool is_authorized_token(std::string_view token) = 0;
  // Loop: enrols with the token when no link is saved, or accepts it again for
  // the saved link; whether it was accepted. CredentialUnavailable when the
  // vault cannot be used; other failures are the enrolment's.
  virtual boost::asio::awaitable<bool> activate_token(std::string token) = 0;
  // Blocking: loads the saved link (and its node credential from the vault).
  virtual void load_link() = 0;
  // Blocking: makes the token, as given, the authorized member token.
  virtual void store_authorized_token(std::string_view token) = 0;
  // Blocking: the member token remembered in the vault, or nothing.
  virtual std::optional<std::string> remembered_member_token() = 0;
  // Loop: the link status object (state, nodeLinked, ...); texts redacted.
  virtual Json public_status() = 0;
  // Blocking: stores the bootstrap token (with a saved link, authorizes it)
  // and wakes the link loop.
  virtual void set_bootstrap_token(std::string_view token) = 0;
  // Loop: starts the link task unless it runs; stops it and its remote jobs.
  virtual boost::asio::awaitable<void> start() = 0;
  virtual boost::asio::awaitable<void> stop() = 0;
};

}  // namespace vexlo::http
