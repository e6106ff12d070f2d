/*
 * Wraps OpenSSL digest calls so that a failure surfaces as RuntimeFailure. The one-shot and file
 * helpers run the streaming class underneath: constructing it starts the digest, update feeds it
 * any number of times, and finish ends it. HMAC goes through its own OpenSSL call but shares the
 * same algorithm object, and the hex variants pass the raw digest through to_hex.
 */
#include "common/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <vector>

#include "common/errors.h"

namespace vexlo {

namespace {

// The implementation fetched from the provider once for the process: EVP_sha256()
// makes every init look it up again under the provider store's lock, which
// costs more than hashing a short text. Fetched objects stay for the process.
const EVP_MD* sha256_md() {
  // The function-local static is initialised once even when several threads arrive together.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context is allowed, so this also covers a constructor that failed to get one.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex2(state_->ctx, sha256_md(), nullptr) != 1) {
    throw RuntimeFailure("SHA-256 is unavailable");
  }
}

// Defaulted here, where State is complete: the unique_ptr could not delete the type the header
// only declares.
Sha256::~Sha256() = default;
// A moved-from object has a null state_, so it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) {
    throw RuntimeFailure("SHA-256 update failed");
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) {
    throw RuntimeFailure("SHA-256 finish failed");
  }
  return out;
}

std::string Sha256::finish_hex() {
  auto d = finish();
  return to_hex(d.data(), d.size());
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char LOWER_HEX[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: byte 0xAF becomes "af".
    out[2 * i] = LOWER_HEX[data[i] >> 4];
    out[2 * i + 1] = LOWER_HEX[data[i] & 0x0f];
  }
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return to_hex(d.data(), d.size());
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeFailure("Cannot read file for hashing: " + path.filename().string());
  Sha256 h;
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    auto n = in.gcount();
    // The last read is usually short and sets the fail bit, yet its bytes still count, so the
    // length comes from gcount and not from the stream's state.
    if (n > 0) h.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  // End of file also sets the fail bit, so only bad() tells a real read error.
  if (in.bad()) throw RuntimeFailure("Cannot read file for hashing: " + path.filename().string());
  return h.finish_hex();
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  static const char EMPTY_KEY = 0;  // HMAC treats a null key as "reuse", so never pass one
  const void* key_ptr = key.empty() ? &EMPTY_KEY : key.data();
  if (HMAC(sha256_md(), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    throw RuntimeFailure("HMAC-SHA-256 failed");
  }
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  auto d = hmac_sha256(key, data);
  return to_hex(d.data(), d.size());
}

bool constant_time_equals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vexlo
