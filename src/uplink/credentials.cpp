// The member and bootstrap credentials: the bootstrap token the link loop
// enrols with, the member token last authorized (kept so that the desktop can
// restore a sign-in), and that token's digest, against which request
// authentication checks presented tokens. Under vault storage the tokens live
// in the vault and the state database holds references and the digest.
#include "auth/auth.h"
#include "common/json_truth.h"
#include "common/text.h"
#include "foundation/server/credential_vault.h"
#include "foundation/server/state_db.h"
#include "uplink/node_link.h"
#include "uplink/wire.h"

namespace vexlo::uplink {

namespace {

constexpr std::string_view BOOTSTRAP_KIND = "bootstrap";
constexpr std::string_view MEMBER_KIND = "member";

std::string key(std::string_view name) { return std::string(name); }

// A value the vault answered, as the token text it should be.
std::optional<std::string> as_token(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return text_form(value);
}

}  // namespace

bool NodeLinkClient::link_saved() { return json_truthy(state_db_.get_meta(key(LINK_META_KEY))); }

std::optional<std::string> NodeLinkClient::_load_bootstrap_token() {
  const Json plain = state_db_.get_meta(key(BOOTSTRAP_TOKEN_META_KEY));
  if (plain.is_string()) {
    const std::string text(text::trim(plain.get_ref<const std::string&>()));
    if (!text.empty() && credentials_) {
      // A token left in the clear by legacy storage moves into the vault.
      const std::string reference = credentials_->retain(BOOTSTRAP_KIND, text);
      state_db_.replace_meta(Json{{key(BOOTSTRAP_REF_META_KEY), reference}}, {key(BOOTSTRAP_TOKEN_META_KEY)});
    }
    if (text.empty()) return std::nullopt;
    return text;
  }
  const Json reference = state_db_.get_meta(key(BOOTSTRAP_REF_META_KEY));
  if (!json_truthy(reference) || !credentials_) return std::nullopt;
  return as_token(credentials_->read(text_form(reference).value_or("")));
}

std::optional<std::string> NodeLinkClient::_current_bootstrap_token() {
  auto stored = _load_bootstrap_token();
  if (stored && !stored->empty()) return stored;
  const std::string setting(text::trim(settings_.member_token.value_or("")));
  if (setting.empty()) return std::nullopt;
  return setting;
}

bool NodeLinkClient::is_authorized_token(std::string_view token) {
  const std::string supplied(text::trim(token));
  if (supplied.empty()) return false;
  // No token is authorized while no link is saved.
  if (!link_saved()) return false;
  const Json digest = state_db_.get_meta(key(AUTHORIZED_TOKEN_HASH_META_KEY));
  if (digest.is_string() && auth::token_digest_matches(supplied, digest.get_ref<const std::string&>())) return true;
  if (credentials_) {
    // The vault is never opened here: a bootstrap token that lives only in
    // the vault does not count.
    const std::optional<std::string> candidates[] = {text_form(state_db_.get_meta(key(BOOTSTRAP_TOKEN_META_KEY))),
                                                     settings_.member_token};
    return auth::token_matches(supplied, candidates);
  }
  const std::optional<std::string> candidates[] = {_load_bootstrap_token(), settings_.member_token};
  if (!auth::token_matches(supplied, candidates)) return false;
  _store_authorized_token(supplied);
  return true;
}

void NodeLinkClient::_store_authorized_token(std::string_view token) {
  if (credentials_) {
    const std::string reference = credentials_->retain(MEMBER_KIND, std::string(token));
    Json values = Json::object();
    values[key(AUTHORIZED_TOKEN_HASH_META_KEY)] = auth::token_digest(token);
    values[key(MEMBER_REF_META_KEY)] = reference;
    state_db_.replace_meta(values, {key(BOOTSTRAP_TOKEN_META_KEY), key(BOOTSTRAP_REF_META_KEY)});
    return;
  }
  state_db_.set_meta(key(AUTHORIZED_TOKEN_HASH_META_KEY), auth::token_digest(token));
  state_db_.delete_meta(key(BOOTSTRAP_TOKEN_META_KEY));
}

std::string NodeLinkClient::store_bootstrap_token(const std::string& text) {
  if (credentials_) {
    std::string reference = credentials_->retain(BOOTSTRAP_KIND, text);
    state_db_.replace_meta(Json{{key(BOOTSTRAP_REF_META_KEY), reference}}, {key(BOOTSTRAP_TOKEN_META_KEY)});
    return reference;
  }
  state_db_.set_meta(key(BOOTSTRAP_TOKEN_META_KEY), text);
  return {};
}

void NodeLinkClient::set_bootstrap_token(std::string_view token) {
  const std::string text(text::trim(token));
  if (text.empty()) {
    clear_bootstrap_token();  // wakes the loop itself
    return;
  }
  if (link_saved()) {
    _store_authorized_token(text);
  } else {
    store_bootstrap_token(text);
  }
  wake();
}

void NodeLinkClient::clear_bootstrap_token() {
  const Json bootstrap_ref = state_db_.get_meta(key(BOOTSTRAP_REF_META_KEY));
  const Json member_ref = state_db_.get_meta(key(MEMBER_REF_META_KEY));
  state_db_.delete_meta(key(BOOTSTRAP_TOKEN_META_KEY));
  state_db_.delete_meta(key(AUTHORIZED_TOKEN_HASH_META_KEY));
  if (credentials_) {
    state_db_.delete_meta(key(BOOTSTRAP_REF_META_KEY));
    state_db_.delete_meta(key(MEMBER_REF_META_KEY));
    for (const Json* reference : {&bootstrap_ref, &member_ref}) {
      if (json_truthy(*reference)) credentials_->remove(text_form(*reference).value_or(""));
    }
  }
  wake();
}

std::optional<std::string> NodeLinkClient::remembered_member_token() {
  if (!credentials_) return std::nullopt;
  const Json reference = state_db_.get_meta(key(MEMBER_REF_META_KEY));
  if (!json_truthy(reference)) return std::nullopt;
  const Json value = credentials_->read(text_form(reference).value_or(""));
  // The desktop restores only a text credential.
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace vexlo::uplink
