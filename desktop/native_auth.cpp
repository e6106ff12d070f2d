#include "desktop/native_auth.h"

#include <openssl/crypto.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <memory>

#include "common/errors.h"
#include "desktop/loopback_client.h"
#include "foundation/server/credential_vault.h"
#include "foundation/server/session_tickets.h"
#include "foundation/server/vault_helper.h"
#include "foundation/server/wal_index.h"
#include "uplink/link_keys.h"

namespace vexlo::desktop {

namespace fs = std::filesystem;

namespace {

// Set by sign-out, cleared by the server at the next sign-in with a token;
// the server's token check reads the same key.
constexpr std::string_view DESKTOP_SIGNED_OUT_KEY = "vexloDesktopSignedOut";

// Thrown inside the challenge block for any refusal of the server's answer;
// replaced by the one restore error like every other failure there.
class ExchangeRefused : public RuntimeFailure {
 public:
  using RuntimeFailure::RuntimeFailure;
};

// The state database the shell may open beside the server's connection. A
// shared-memory index cut short under its header would be grown back with
// zeros by this connection's SQLite and trusted, as would one zeroed under
// its header: its reads would then come from stale pages and a write built
// on them would lose the server's rows. Nothing is opened then, and the
// server ends on its next look at the file.
std::optional<fs::path> state_db_path(const fs::path& profile_dir) {
  const fs::path path = profile_dir / STATE_DB_FILE;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (fs::is_symlink(status)) throw foundation::CredentialUnavailable("invalid-profile");
  if (!fs::exists(status)) return std::nullopt;
  switch (foundation::wal_index_unsafe_to_open(path)) {
    case foundation::WalIndexDamage::none:
    case foundation::WalIndexDamage::removed:
      break;
    case foundation::WalIndexDamage::cut_short:
      throw UnavailableError(std::string(DAMAGED_INDEX_MESSAGE));
    case foundation::WalIndexDamage::zeroed:
      throw UnavailableError(std::string(ZEROED_INDEX_MESSAGE));
  }
  return path;
}

bool exactly_true(const std::optional<Json>& value) { return value && value->is_boolean() && value->get<bool>(); }
bool exactly_true(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
}
bool exactly_false(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_boolean() && !object[key].get<bool>();
}

std::string text_member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
  return object[key].get<std::string>();
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ticket_text(std::string_view token) {
  const std::string_view prefix = foundation::SESSION_TICKET_PREFIX;
  if (!token.starts_with(prefix) || token.size() != prefix.size() + TICKET_RANDOM_CHARS) return false;
  for (const char c : token.substr(prefix.size())) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The port of "http://127.0.0.1:<port>" written exactly so: the proofs bind
// the origin text, and the server derives its own from the Host it is sent,
// so any other spelling of the same origin could never verify.
std::optional<std::uint16_t> local_origin_port(std::string_view origin) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!origin.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = origin.substr(prefix.size());
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
  unsigned port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> saved_reference(const std::optional<Json>& value) {
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

std::optional<Json> metadata(const fs::path& profile_dir, std::string_view key) {
  const std::optional<fs::path> path = state_db_path(profile_dir);
  if (!path) return std::nullopt;
  SQLite::Database db(path->string(), SQLite::OPEN_READONLY, STATE_DB_BUSY_TIMEOUT_MS);
  SQLite::Statement query(db, "SELECT value FROM meta WHERE key = ?");
  query.bind(1, std::string(key));
  if (!query.executeStep()) return std::nullopt;
  return parse_json(query.getColumn(0).getString());
}

NativeSessionExchange loopback_native_session(std::uint16_t port) {
  return [port](std::string_view method, const std::optional<Json>& body) -> Json {
    LoopbackRequest request;
    request.method = std::string(method);
    request.path = std::string(NATIVE_SESSION_PATH);
    request.headers = {{"Content-Type", "application/json"}};
    if (body) request.body = write_json(*body);
    request.timeout_seconds = NATIVE_SESSION_TIMEOUT_SECONDS;
    request.limit = NATIVE_SESSION_ANSWER_LIMIT;
    const std::optional<LoopbackAnswer> answer = loopback_request(port, request);
    if (!answer) throw ExchangeRefused("no answer from the local server");
    // A redirect is a status like any other here: never followed.
    if (answer->status < 200 || answer->status > 299) throw ExchangeRefused("refused by the local server");
    if (answer->over_limit) throw ExchangeRefused("answer over its limit");
    return parse_json(answer->body);
  };
}

Json restore(std::string_view origin, const fs::path& profile_dir, const RestoreOptions& options) {
  const std::optional<std::uint16_t> port = local_origin_port(origin);
  if (!port) throw InvalidInputError(std::string(LOCAL_ORIGIN_MESSAGE));
  if (exactly_true(metadata(profile_dir, DESKTOP_SIGNED_OUT_KEY))) {
    return Json{{"valid", false}, {"signedOut", true}};
  }
  const std::optional<std::string> member_ref = saved_reference(metadata(profile_dir, uplink::MEMBER_REF_META_KEY));
  if (!member_ref) return Json{{"valid", false}, {"reason", "no-saved-member"}};

  std::unique_ptr<foundation::CredentialVault> own_vault;
  foundation::CredentialVault* vault = options.vault;
  if (vault == nullptr) {
    own_vault = std::make_unique<foundation::CredentialVault>(
        profile_dir, foundation::make_helper_process_store(foundation::self_helper_command(), options.interactive));
    vault = own_vault.get();
  }
  if (options.interactive) {
    // Every item a later silent restore needs is read once while the user can
    // still answer the system's prompt; the values are discarded.
    const std::optional<Json> link = metadata(profile_dir, uplink::LINK_META_KEY);
    if (link && link->is_object()) {
      if (auto reference = saved_reference(link->contains("credentialRef") ? std::optional<Json>((*link)["credentialRef"])
                                                                           : std::nullopt)) {
        vault->read(*reference);
      }
    }
    if (auto reference = saved_reference(metadata(profile_dir, uplink::BOOTSTRAP_REF_META_KEY))) {
      vault->read(*reference);
    }
  }
  const Json member = vault->read(*member_ref);
  if (!member.is_string()) throw foundation::CredentialUnavailable("invalid-member");
  const std::string& credential = member.get_ref<const std::string&>();

  const NativeSessionExchange exchange = options.exchange ? options.exchange : loopback_native_session(*port);
  Json completion;
  try {
    const Json offered = exchange("GET", std::nullopt);
    if (exactly_false(offered, "valid")) {
      return Json{{"valid", false}, {"signedOut", exactly_true(offered, "signedOut")}};
    }
    if (!offered.is_object()) throw ExchangeRefused("challenge is no map");
    const std::string nonce = text_member(offered, "nonce");
    if (text_member(offered, "profile") != foundation::NATIVE_PROOF_PROFILE) throw ExchangeRefused("profile");
    if (nonce.size() < NONCE_MIN_CHARS || nonce.size() > NONCE_MAX_CHARS) throw ExchangeRefused("nonce");
    const std::string expected = foundation::native_proof(credential, "server", origin, nonce);
    if (!same_text(text_member(offered, "proof"), expected)) throw ExchangeRefused("server proof");
    completion = exchange("POST", Json{{"nonce", nonce},
                                       {"proof", foundation::native_proof(credential, "client", origin, nonce)}});
  } catch (const std::exception&) {
    throw UnavailableError(std::string(RESTORE_FAILED_MESSAGE));
  }

  if (!completion.is_object()) throw UnavailableError(std::string(INCOMPATIBLE_TICKET_MESSAGE));
  if (!exactly_true(completion, "valid")) {
    return Json{{"valid", false}, {"signedOut", exactly_true(completion, "signedOut")}};
  }
  const Json session = completion.contains("localSession") ? completion["localSession"] : Json();
  const auto incompatible = [] { return UnavailableError(std::string(INCOMPATIBLE_TICKET_MESSAGE)); };
  if (!session.is_object() || text_member(session, "profile") != foundation::LOCAL_SESSION_PROFILE) throw incompatible();
  const std::string token = text_member(session, "token");
  if (!ticket_text(token)) throw incompatible();
  const Json expires = session.contains("expiresAtMs") ? session["expiresAtMs"] : Json();
  // Booleans and floats are not integers here, whatever their value.
  if (!expires.is_number_integer()) throw incompatible();
  const std::int64_t now = options.now_ms ? options.now_ms() : system_now_ms();
  if (expires.is_number_unsigned() && expires.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw incompatible();
  }
  const std::int64_t expires_at = expires.get<std::int64_t>();
  if (expires_at <= now || expires_at - now > TICKET_MAX_AHEAD_MS) throw incompatible();
  return Json{{"valid", true},
              {"localSession", Json{{"token", token},
                                    {"expiresAtMs", expires_at},
                                    {"profile", std::string(foundation::LOCAL_SESSION_PROFILE)}}}};
}

Json sign_out(const fs::path& profile_dir) {
  const std::optional<fs::path> path = state_db_path(profile_dir);
  if (path) {
    SQLite::Database db(path->string(), SQLite::OPEN_READWRITE, STATE_DB_BUSY_TIMEOUT_MS);
    db.exec("PRAGMA synchronous = FULL");
    SQLite::Transaction transaction(db);
    SQLite::Statement write(db, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, 'true')");
    write.bind(1, std::string(DESKTOP_SIGNED_OUT_KEY));
    write.exec();
    transaction.commit();
  }
  return Json{{"signedOut", true}};
}

}  // namespace vexlo::desktop
