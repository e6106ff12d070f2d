#pragma once
// The state-database meta keys and storage tags of the node link. The HTTP
// application's token check and the desktop's saved sign-in restore read some
// of these keys straight from the database, so every reader uses these texts.
// Kept free of any other include so that those readers can take it alone.
#include <string_view>

namespace vexlo::uplink {

// The saved node link: a reference record under vault storage, the link record
// itself under legacy storage.
inline constexpr std::string_view LINK_META_KEY = "vexloLink";
// The bootstrap token in the clear: legacy storage only; under vault storage a
// value left from a legacy profile is moved into the vault on first read.
inline constexpr std::string_view BOOTSTRAP_TOKEN_META_KEY = "vexloBootstrapToken";
// token_digest of the member token this machine accepted.
inline constexpr std::string_view AUTHORIZED_TOKEN_HASH_META_KEY = "vexloAuthorizedTokenHash";
// Vault references ("bootstrap-<hex>", "member-<hex>").
inline constexpr std::string_view BOOTSTRAP_REF_META_KEY = "vexloBootstrapCredentialRef";
inline constexpr std::string_view MEMBER_REF_META_KEY = "vexloMemberCredentialRef";

// The storage tag of a link held in the credential vault; also what the status
// reports for a client with a vault, whatever the platform store behind it.
inline constexpr std::string_view VAULT_STORAGE_TAG = "macos-keychain-1";
// The status tag of a client without a vault.
inline constexpr std::string_view LEGACY_STORAGE_TAG = "legacy";

}  // namespace vexlo::uplink
