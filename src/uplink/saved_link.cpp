// The saved node link under the meta key "vexloLink": under vault storage a
// reference record {credentialStorage, credentialRef, nodeId, wsOrigin} beside
// the whole link record in the vault; under legacy storage the link record
// itself, node token included.
#include "foundation/server/credential_vault.h"
#include "foundation/server/state_db.h"
#include "uplink/node_link.h"
#include "uplink/wire.h"

namespace vexlo::uplink {

namespace {

constexpr std::string_view LINK_KIND = "link";
constexpr std::string_view KEPT_COPY_MESSAGE =
    "The node link was removed; an inaccessible Keychain copy remains protected.";

const std::string& link_key() {
  static const std::string key(LINK_META_KEY);
  return key;
}

Json member_or_null(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : Json();
}

bool tagged_for_vault(const Json& record) {
  const Json tag = member_or_null(record, "credentialStorage");
  return tag.is_string() && tag.get_ref<const std::string&>() == VAULT_STORAGE_TAG;
}

// The reference of a reference record; a record without one is refused.
std::string credential_ref(const Json& record) {
  if (!record.is_object() || !record.contains("credentialRef"))
    throw RuntimeFailure("The saved node link has no credentialRef");
  return text_form(record["credentialRef"]).value_or("");
}

}  // namespace

void NodeLinkClient::_save_link(const Json& payload) {
  if (!credentials_) {
    state_db_.set_meta(link_key(), payload);
    return;
  }
  // An unusable record never reaches the vault, and a vault failure leaves
  // the previous meta value in place.
  for (const char* key : {"nodeId", "nodeToken", "wsUrl"}) {
    const Json value = member_or_null(payload, key);
    if (!value.is_string() || value.get_ref<const std::string&>().empty())
      throw foundation::CredentialUnavailable("invalid-link");
  }
  const std::string endpoint = _node_websocket_url(payload["wsUrl"].get<std::string>(), settings_.vexlo_api_base_url,
                                                   trusted_ws_host_suffix_);
  const std::string reference = credentials_->retain(LINK_KIND, payload);
  Json record = Json::object();
  record["credentialStorage"] = VAULT_STORAGE_TAG;
  record["credentialRef"] = reference;
  record["nodeId"] = payload["nodeId"];
  record["wsOrigin"] = ws_origin(endpoint);
  state_db_.replace_meta(Json{{link_key(), record}});
}

std::optional<Json> NodeLinkClient::_load_link() {
  Json data = state_db_.get_meta(link_key());
  if (!data.is_object()) return std::nullopt;
  if (!credentials_) return data;
  if (!tagged_for_vault(data)) {
    // A record stored in the clear: this one write replaces it, node token
    // included, by the reference record.
    _save_link(data);
    data = state_db_.get_meta(link_key());
  }
  const Json saved = credentials_->read(credential_ref(data));
  if (!saved.is_object() || member_or_null(saved, "nodeId") != member_or_null(data, "nodeId"))
    throw foundation::CredentialUnavailable("invalid-link");
  return saved;
}

void NodeLinkClient::_clear_link() {
  const Json old = state_db_.get_meta(link_key());
  state_db_.delete_meta(link_key());
  if (!credentials_ || !old.is_object() || !tagged_for_vault(old)) return;
  const std::string reference = credential_ref(old);
  try {
    credentials_->remove(reference);
  } catch (const foundation::CredentialUnavailable&) {
    std::lock_guard lock(status_guard_);
    status_.last_error = std::string(KEPT_COPY_MESSAGE);
  }
}

}  // namespace vexlo::uplink
