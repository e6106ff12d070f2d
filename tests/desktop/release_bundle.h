/*
 * Builds a bundle folder on disk and signs it. write_bundle lays out the files first; sign_bundle
 * then hashes what is there, so a file added or changed after signing no longer agrees with the
 * signed list. The manifest is passed in by the caller, who can alter the one from
 * release_manifest before it is written. The public key inside that manifest is a fixed value,
 * separate from the SigningKey pairs that sign the file list.
 */
#pragma once
// An installed build as the release would ship it: a version folder with
// bin/, lib/ (the updater library, here the stand-in, and its manifest) and
// the signed list of its files, signed with Ed25519 keys made for the test.
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/sha256.h"
#include "desktop_test_support.h"
#include "foundation/server/base64.h"

namespace vexlo::desktop::testing {

// Owns one freshly generated key pair. Copying is deleted because two objects holding the same
// pointer would both free it.
class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key_) != 1) {
      throw std::runtime_error("no Ed25519 key");
    }
    EVP_PKEY_CTX_free(context);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string public_base64() const {
    unsigned char raw[32];
    // Holds the buffer's capacity going in and the number of bytes written coming out.
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &size);
    return foundation::base64_encode(std::string(reinterpret_cast<char*>(raw), size));
  }
  std::string sign_base64(std::string_view message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // The digest argument is null because Ed25519 does its own hashing, which is also why the
    // whole message is signed in one call.
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(context);
    return foundation::base64_encode(std::string(reinterpret_cast<char*>(signature), size));
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// The list the release signs, made the way sha256sum makes it.
inline std::string list_files(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).generic_string();
    // The signature folder is left out, so the list never has to hash itself and signing a bundle
    // again gives the same list.
    if (name == "signature" || name.starts_with("signature/") || !entry.is_regular_file()) continue;
    names.push_back(name);
  }
  // Directory iteration has no specified order; sorting makes the same tree give the same bytes to
  // sign.
  std::sort(names.begin(), names.end());
  std::string list;
  for (const auto& name : names) list += sha256_file_hex(root / name) + "  " + name + "\n";
  return list;
}

// Signs with `signer` and puts `carried` (default the signer's own key) beside it.
inline void sign_bundle(const std::filesystem::path& root, const SigningKey& signer, const SigningKey* carried = nullptr) {
  std::filesystem::create_directories(root / "signature");
  const std::string list = list_files(root);
  write_text(root / "signature" / "files.sha256", list);
  // The signature covers the exact bytes of files.sha256; the newline added here belongs to the
  // signature file, not to the signed message.
  write_text(root / "signature" / "files.sig", signer.sign_base64(list) + "\n");
  // Passing another key as `carried` yields a bundle whose signer.pub does not match its
  // signature.
  write_text(root / "signature" / "signer.pub", (carried ? *carried : signer).public_base64() + "\n");
}

// 32 bytes is the length of a raw Ed25519 public key.
inline std::string feed_key() { return foundation::base64_encode(std::string(32, 'k')); }

inline Json release_manifest() {
  return Json{{"VexloUpdaterEnabled", true},
              {"SUFeedURL", "https://updates.vexlo.example/linux/appcast.json"},
              {"SUPublicEDKey", feed_key()},
              {"VexloUpdateChannel", "stable"},
              {"SUVerifyUpdateBeforeExtraction", true},
              {"SURequireSignedFeed", true},
              {"SUAllowsAutomaticUpdates", false}};
}

// root/<version>/{bin/vexlo, lib/libvexlo-updater.so, lib/updater-manifest.json, share/...}
inline std::filesystem::path write_bundle(const std::filesystem::path& folder, const Json& manifest,
                                          const std::filesystem::path& library) {
  namespace fs = std::filesystem;
  fs::create_directories(folder / "bin");
  fs::create_directories(folder / "lib");
  fs::create_directories(folder / "share" / "web");
  write_text(folder / "bin" / "vexlo", "#!/bin/sh\nexit 0\n");
  write_text(folder / "share" / "web" / "index.html", "<!doctype html><title>Vexlo</title>");
  write_text(folder / "lib" / "updater-manifest.json", write_json(manifest));
  // An empty path gives a bundle without the library. copy_file throws if the target exists, so a
  // folder that already has the library can't be given it again.
  if (!library.empty()) fs::copy_file(library, folder / "lib" / "libvexlo-updater.so");
  return folder;
}

}  // namespace vexlo::desktop::testing
