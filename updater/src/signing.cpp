/*
 * Checks Ed25519 signatures over data in memory and over whole files. Both routes end in
 * verify_signature(), which decodes the base64 signature, insists on its exact length and hands
 * key, message and signature to OpenSSL. A failure to decode, open, map or set up gives the same
 * false as a signature that does not match, so callers must treat every false as unverified.
 */
#include "signing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <openssl/evp.h>

namespace vexlo::updater {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr std::size_t SIGNATURE_BYTES = 64;

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the final group; anywhere else '=' has no
      // base64 value and the text is rejected.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "TWE=" gives 19, 22, 4 and 0, which pack to 0x4D6100; with one pad the first two bytes,
    // "Ma", are kept. "TWF=" is refused because its third value, 5, has a low bit set.
    unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    // Unused bits under the padding must be zero, so one text has one meaning.
    if (pad == 1 && (v[2] & 0x3) != 0) return std::nullopt;
    if (pad == 2 && (v[1] & 0xf) != 0) return std::nullopt;
    out.push_back(char((triple >> 16) & 0xff));
    if (pad < 2) out.push_back(char((triple >> 8) & 0xff));
    if (pad < 1) out.push_back(char(triple & 0xff));
  }
  return out;
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool verify_signature(const PublicKey& key, std::string_view message, std::string_view signature_base64) {
  auto signature = decode_base64(signature_base64);
  if (!signature || signature->size() != SIGNATURE_BYTES) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL expects null here and the
  // whole message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; errors can be negative, so a plain truth test would accept them.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool verify_file_signature(const PublicKey& key, const std::filesystem::path& file, std::string_view signature_base64) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // mmap refuses a length of zero, so an empty file is checked as an empty message.
  if (st.st_size == 0) {
    ::close(fd);
    return verify_signature(key, {}, signature_base64);
  }
  void* map = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  bool ok = verify_signature(key, std::string_view(static_cast<const char*>(map), std::size_t(st.st_size)),
                             signature_base64);
  ::munmap(map, std::size_t(st.st_size));
  return ok;
}

}  // namespace vexlo::updater
