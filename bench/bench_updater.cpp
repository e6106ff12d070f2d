// The updater's archive check beside sha512sum of the same file: checking an
// Ed25519 signature hashes the whole message once with SHA-512, so the check
// should cost about one sha512sum pass (goal: within 1.5 times).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <openssl/evp.h>

#include "signing.h"

namespace {

namespace fs = std::filesystem;

// A file of 104,857,600 pseudo-random bytes is written and signed once, then read by both
// benchmarks: one verifies its signature in this process, the other runs sha512sum on it through a
// shell. The shared fixture owns the file and removes it at exit. Both report bytes per second
// over the same size, so the rates compare directly.
constexpr std::size_t ARCHIVE_BYTES = std::size_t(100) << 20;

struct Fixture {
  fs::path file;
  vexlo::updater::PublicKey key{};
  std::string signature;

  Fixture() {
    file = fs::temp_directory_path() / ("vexlo-bench-updater-" + std::to_string(::getpid()) + ".tar.gz");
    std::string data(ARCHIVE_BYTES, '\0');
    std::mt19937_64 random(7);
    // The size is a multiple of 8, so the loop fills the buffer exactly. The fixed seed gives the
    // same content in every run.
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      auto v = random();
      std::memcpy(data.data() + i, &v, 8);
    }
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // benchmark opens it.
    std::ofstream(file, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
    std::size_t key_len = key.size();
    EVP_PKEY_get_raw_public_key(pkey, key.data(), &key_len);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing; the message must then go
    // to EVP_DigestSign in one call.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
    unsigned char sig[64];
    std::size_t sig_len = sizeof sig;
    EVP_DigestSign(md, sig, &sig_len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    // Base64 turns 64 bytes into 4 * 22 = 88 characters, and EVP_EncodeBlock adds a NUL, hence 89.
    // It returns 88, so the resize drops the NUL.
    std::string encoded(89, '\0');
    encoded.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), sig, int(sig_len))));
    signature = encoded;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove(file, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyArchive100MiB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    bool ok = vexlo::updater::verify_file_signature(f.key, f.file, f.signature);
    if (!ok) state.SkipWithError("signature check failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(ARCHIVE_BYTES));
}
BENCHMARK(BM_VerifyArchive100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Sha512sum100MiB(benchmark::State& state) {
  auto& f = fixture();
  std::string command = "sha512sum '" + f.file.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha512sum failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(ARCHIVE_BYTES));
}
// Wall time is needed here because the hashing runs in a child process, whose CPU time is not this
// process's own.
BENCHMARK(BM_Sha512sum100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
