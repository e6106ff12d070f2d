#pragma once
// The credential vault: long-lived credentials (node link, bootstrap token,
// member token) kept in the platform secret store, one profile apart from
// another, and named by references that are digests of their content. There
// is no fallback storage of any kind: without a store every access fails with
// CredentialUnavailable.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"

namespace vexlo::foundation {

// The one service name under which every item is stored (a build setting).
#ifdef VEXLO_VAULT_SERVICE_NAME
inline constexpr std::string_view VAULT_SERVICE_NAME = VEXLO_VAULT_SERVICE_NAME;
#else
inline constexpr std::string_view VAULT_SERVICE_NAME = "invalid.vexlo.quant.credentials.v1";
#endif
inline constexpr std::size_t VAULT_MAX_BYTES = 65536;
inline constexpr std::string_view CREDENTIAL_KINDS[] = {"link", "bootstrap", "member"};

// The reasons a helper reply may carry; every other reason travels as "unavailable".
inline constexpr std::string_view HELPER_REPLY_REASONS[] = {"interaction-required", "denied", "cancelled",
                                                            "missing-item", "timeout", "unsupported"};

// What the user-facing texts call the secret store. They were written for the
// macOS Keychain; a Linux build keeps their wording and names its own store.
#ifdef __APPLE__
inline constexpr std::string_view CREDENTIAL_STORE_NAME = "macOS Keychain";
#else
inline constexpr std::string_view CREDENTIAL_STORE_NAME = "the system keyring (Secret Service)";
#endif
// Bytes of a store's own failure text a helper passes on (see `detail`).
inline constexpr std::size_t CREDENTIAL_DETAIL_MAX_BYTES = 512;

// The user-facing text of a reason.
std::string credential_message(std::string_view reason);

class CredentialUnavailable : public UnavailableError {
 public:
  explicit CredentialUnavailable(std::string reason = "unavailable", std::string detail = {})
      : UnavailableError(credential_message(reason)), reason_(std::move(reason)), detail_(std::move(detail)) {}
  const std::string& reason() const noexcept { return reason_; }
  // The store's own words for the failure ("The name org.freedesktop.secrets
  // was not provided by any .service files"), empty when it gave none. For
  // the log only: the user sees the reason's text.
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string reason_;
  std::string detail_;
};

// A secret store holding items under the vault's service name by account.
// Every failure is CredentialUnavailable.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's bytes, or nothing when there is no such item.
  virtual std::optional<std::string> get(const std::string& account) = 0;
  // Stores a new item. An existing item is never changed: equal bytes succeed
  // without a write, other bytes fail with "conflicting-item".
  virtual void put(const std::string& account, std::string_view bytes) = 0;
  // An absent item is no failure.
  virtual void remove(const std::string& account) = 0;
  // Whether the store can be reached at all.
  virtual void probe() = 0;
};

// "link" | "bootstrap" | "member", "-", 64 lower-case hex digits.
bool is_credential_reference(std::string_view reference) noexcept;
// 64 lower-case hex, ":", a reference.
bool is_credential_account(std::string_view account) noexcept;
// SHA-256 hex of the profile directory's resolved absolute path.
std::string profile_identity(const std::filesystem::path& profile_dir);

class CredentialVault {
 public:
  // `store` default: the isolated helper process of this executable.
  explicit CredentialVault(const std::filesystem::path& profile_dir, std::unique_ptr<SecretStore> store = nullptr);

  // Stores the canonical JSON of the value and returns its reference.
  std::string retain(std::string_view kind, const Json& value);
  Json read(std::string_view reference);
  void remove(std::string_view reference);
  // Forgets the cached bytes, so that the next read goes to the store.
  void clear_cache();

  const std::string& profile() const { return profile_; }

 private:
  std::string account(std::string_view reference) const;

  std::string profile_;
  std::unique_ptr<SecretStore> store_;
  std::recursive_mutex lock_;
  std::map<std::string, std::string> cache_;
};

}  // namespace vexlo::foundation
