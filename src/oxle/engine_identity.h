#pragma once
// The identity of the running engine build and of one evaluation. Replay
// stores, saved-run checks and alert sessions compare the engine identity with
// the one stored beside a run; studies and backtests stamp their results with
// the execution identity. Nothing here reads the clock, the network or user
// settings: the same build and inputs give the same identity everywhere.
//
// Two forms of the engine identity:
//  - packaged: the build writes desktop/build-info.json under the application
//    root, listing the digests of the engine's module sources and its native
//    modules (src/oxle.so, src/backtest.so); the native modules are hashed again
//    and must match. {compiler, engineSha256, files, nativeBinarySha256,
//    nativeBinaries}.
//  - development (no manifest): every module source listing directly in the
//    root's src/ ("<module>.sources", the build's list of the module's source
//    files with their digests) is hashed. {compiler, engineSha256, files}.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/application_files.h"
#include "common/json.h"
#include "oxle/core/value.h"
#include "oxle/syntax/program.h"

namespace vexlo::oxle {

inline constexpr std::string_view BUILD_INFO_PATH = application_files::BUILD_INFO;
inline constexpr std::uintmax_t BUILD_INFO_MAX_BYTES = 2097152;
// Native modules are hashed in blocks of this size, never read whole.
inline constexpr std::size_t NATIVE_HASH_BLOCK_BYTES = 1048576;
// The extension of a module source listing (development form and manifest names).
inline constexpr std::string_view MODULE_SOURCE_EXTENSION = ".sources";
inline constexpr std::string_view NATIVE_MODULE_EXTENSION = ".so";

inline constexpr std::string_view ENGINE_METADATA_MISSING = "Packaged engine identity metadata is missing or oversized.";
inline constexpr std::string_view ENGINE_IDENTITY_INVALID =
    "Packaged engine source/binary identity is invalid; do not replay saved runs with this build.";

// Checks the manifest under `root` against the native modules in root/src.
// RuntimeFailure ENGINE_METADATA_MISSING for a manifest that is no regular file
// or is larger than BUILD_INFO_MAX_BYTES; RuntimeFailure ENGINE_IDENTITY_INVALID
// for every other fault, the short reason nested as its cause.
Json packaged_engine_identity(const std::filesystem::path& root);

// The development form over the module source listings in root/src.
Json development_engine_identity(const std::filesystem::path& root);

// The packaged form when root holds a manifest (any file system entry at
// BUILD_INFO_PATH), the development form otherwise. Not cached.
Json compute_engine_identity(const std::filesystem::path& root);

// A one-entry cache of a computed identity: a success is kept for the life of
// the object, a failure is not (the next call computes again). Safe from any
// thread; two first calls may both compute, and they agree.
class EngineIdentityCache {
 public:
  explicit EngineIdentityCache(std::function<Json()> compute);
  Json get();
  // Holds `identity` as the value unless one is held already; nothing is computed.
  void seed(Json identity);

 private:
  std::function<Json()> compute_;
  std::mutex mutex_;
  std::optional<Json> value_;
};

// The identity of the running process, computed once under application_root().
Json engine_identity();

// Makes `identity` the running process's engine identity, unless one was
// computed already: a worker child takes the record its parent computed
// instead of hashing the engine again. The record must hold together (the
// compiler revision of this build, engineSha256 the digest of files and, in
// the packaged form, nativeBinarySha256 that of nativeBinaries); anything else
// is refused with InvalidInputError and leaves the process's identity alone.
void adopt_engine_identity(const Json& identity);

// The identity of one evaluation: `engine` (a map; anything else adds nothing)
// first, then sourceSha256, languageVersion, semantics, dataSha256, inputsSha256,
// settingsSha256 ({script: the program's settings, execution: `config`}),
// candleCount, contextsSha256 (non-empty contexts only), and libraryLock with
// librariesSha256 (non-empty lock only). Fails as digest() does on a value the
// canonical form refuses.
// `data_sha256`, when given, stands for digest(rows) (a caller that digested
// the same candles from typed records passes it to avoid a second pass).
Json execution_identity(const Json& engine, std::string_view source, const OxleProgram& program, const Json& rows,
                        const ValueMap& inputs, const Json& config = Json(), const Json& contexts = Json(),
                        const std::string* data_sha256 = nullptr);

}  // namespace vexlo::oxle
