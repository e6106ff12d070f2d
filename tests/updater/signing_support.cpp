/*
 * Produces signed feeds and tar archives for tests. Each TestKey generates a fresh Ed25519 key
 * pair and keeps its OpenSSL handle in pkey until destruction. Files and feeds both go through
 * sign, which signs the exact bytes given and returns base64 text.
 */
#include "signing_support.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

namespace vexlo::updater::testing {

TestKey::TestKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  pkey = key;
}

TestKey::~TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey)); }

PublicKey TestKey::public_key() const {
  PublicKey out{};
  size_t len = out.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey), out.data(), &len);
  return out;
}

std::string TestKey::public_base64() const {
  auto k = public_key();
  return encode_base64(std::string(reinterpret_cast<const char*>(k.data()), k.size()));
}

std::string TestKey::sign(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest stays null because Ed25519 does its own hashing; OpenSSL then accepts only the
  // one-shot EVP_DigestSign, not piecewise updates.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey));
  // An Ed25519 signature is 64 bytes, which become 88 base64 characters.
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return encode_base64(std::string(reinterpret_cast<char*>(sig), len));
}

std::string TestKey::sign_file(const std::filesystem::path& file) const {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return sign(s.str());
}

std::string encode_base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus room for the NUL that
  // EVP_EncodeBlock appends. A 32-byte key gives 4 * 11 + 1 = 45, and the resize below drops the
  // NUL to leave 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(std::size_t(n));
  return out;
}

// The signature covers only the JSON, not itself or the newline. EVP_EncodeBlock emits no line
// breaks, so the first newline ends the signature.
std::string signed_feed(const TestKey& key, const std::string& json) { return key.sign(json) + "\n" + json; }

void write_tar_gz(const std::filesystem::path& out, const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  // Filter and format have to be chosen before the archive is opened.
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write tar");
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, which is written before the content, and libarchive takes
        // no more data than it states.
        archive_entry_set_size(entry, la_int64_t(e.content.size()));
        break;
      case TarEntry::directory: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::hardlink:
        // A hard link is a regular entry that names its target; it gets no size, as it carries no
        // data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case TarEntry::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
      case TarEntry::character_device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, 0x0103);
        break;
    }
    archive_write_header(a, entry);
    // For links, content is the target and already stands in the header, so only files have a
    // body.
    if (e.kind == TarEntry::file) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and finishes the gzip stream.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace vexlo::updater::testing
