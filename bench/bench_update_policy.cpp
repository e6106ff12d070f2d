// The updater's signature check of the installed build: hashing every
// installed file for verify_application beside sha256sum over the same files
// in the same run. The installation is made once: a few large libraries and
// many small files, as an installed build has them, read from the page cache
// by both.
//
// BM_verify_application: the whole check (file list, two Ed25519 checks,
// every file hashed), bytes per second. Counters: our best time, sha256sum's
// best time over the same files and ours / sha256sum.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "desktop/updater_policy.h"
#include "foundation/server/base64.h"

namespace {

namespace fs = std::filesystem;
using vexlo::desktop::UpdaterDeployment;

constexpr int LARGE_FILES = 12;
constexpr std::size_t LARGE_BYTES = 8u << 20;
constexpr int SMALL_FILES = 600;
constexpr std::size_t SMALL_BYTES = 6000;

struct Installation {
  fs::path root;
  fs::path bundle;
  UpdaterDeployment deployment;
  std::size_t bytes = 0;
  std::string sha256sum_command;

  Installation() {
    std::string pattern = (fs::temp_directory_path() / "vexlo-bench-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    bundle = root / "1.4.3";
    fs::create_directories(bundle / "lib");
    fs::create_directories(bundle / "share" / "web");
    std::string block(LARGE_BYTES, '\0');
    unsigned state = 12345;
    for (char& c : block) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
    for (int i = 0; i < LARGE_FILES; ++i) {
      block[0] = static_cast<char>(i);
      std::ofstream(bundle / "lib" / ("lib" + std::to_string(i) + ".so"), std::ios::binary) << block;
      bytes += block.size();
    }
    for (int i = 0; i < SMALL_FILES; ++i) {
      std::ofstream(bundle / "share" / "web" / ("asset-" + std::to_string(i) + ".js"), std::ios::binary)
          << block.substr(static_cast<std::size_t>(i) * 7, SMALL_BYTES);
      bytes += SMALL_BYTES;
    }
    // Signed with a key of the run's own, which the deployment takes as its release key.
    const std::string list = vexlo::desktop::hash_installed_files(
        bundle, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key);
    EVP_PKEY_CTX_free(context);
    unsigned char raw[32];
    std::size_t raw_size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &raw_size);
    unsigned char signature[64];
    std::size_t signature_size = sizeof signature;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, signature, &signature_size, reinterpret_cast<const unsigned char*>(list.data()), list.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    const std::string public_key =
        vexlo::foundation::base64_encode(std::string(reinterpret_cast<char*>(raw), raw_size));
    fs::create_directories(bundle / "signature");
    std::ofstream(bundle / "signature" / "files.sha256", std::ios::binary) << list;
    std::ofstream(bundle / "signature" / "files.sig")
        << vexlo::foundation::base64_encode(std::string(reinterpret_cast<char*>(signature), signature_size)) << "\n";
    std::ofstream(bundle / "signature" / "signer.pub") << public_key << "\n";
    deployment = vexlo::desktop::build_deployment();
    deployment.release_key = public_key;
    // The same files in the same order, NUL-separated for xargs.
    std::ofstream names(root / "names");
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t end = list.find('\n', at);
      names << list.substr(at + 66, end - at - 66) << '\0';
      at = end + 1;
    }
    sha256sum_command = "cd '" + bundle.string() + "' && xargs -0 sha256sum < '" + (root / "names").string() +
                        "' > /dev/null";
  }
  ~Installation() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

double seconds_of(const auto& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_verify_application(benchmark::State& state) {
  static Installation installation;
  // Both read from the page cache.
  vexlo::desktop::verify_application(installation.bundle, installation.deployment);
  if (std::system(installation.sha256sum_command.c_str()) != 0) {
    state.SkipWithError("sha256sum is not available");
    return;
  }
  double ours = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    ours = std::min(ours, seconds_of([&] {
                      vexlo::desktop::verify_application(installation.bundle, installation.deployment);
                    }));
  }
  double peer = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 5; ++i) {
    peer = std::min(peer, seconds_of([&] {
                      if (std::system(installation.sha256sum_command.c_str()) != 0) std::abort();
                    }));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * installation.bytes));
  state.counters["ours_s"] = ours;
  state.counters["sha256sum_s"] = peer;
  state.counters["ours_per_sha256sum"] = ours / peer;
}
BENCHMARK(BM_verify_application)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
