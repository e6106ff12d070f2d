#pragma once
// Saved data contexts: immutable, content-addressed snapshots on the local disk.
//
// A snapshot is the canonical encoding of one normalised envelope, stored as
// "<id>.json" where the id is the SHA-256 of those bytes. Data enters only by
// an explicit import; the store never fetches, replaces or deletes a snapshot,
// and every read verifies the file (bounded regular file, checksum, decodes,
// re-encodes to the same bytes) before its data is used.
//
// No lock: temporary names are unique and exclusive, publication is one hard
// link that never replaces a name, and files never change once published, so
// any number of threads and processes may import and read at once. Every call
// blocks on the disk; run it off the event loop.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "oxle/core/value.h"
#include "oxle/eval/contexts/data_context.h"

namespace vexlo::oxle {

// Largest encoded snapshot, and largest encoded set of resolved contexts.
inline constexpr std::size_t CONTEXT_SNAPSHOT_MAX_BYTES = 67108864;
inline constexpr std::size_t CONTEXT_READ_CHUNK_BYTES = 1048576;
inline constexpr std::size_t SNAPSHOT_ID_LENGTH = 64;
inline constexpr std::size_t MAX_CONTEXT_NAME_LENGTH = 128;
// The store folder under the data directory.
inline constexpr std::string_view CONTEXT_STORE_FOLDER = "oxle-contexts";

// A failure of the store itself (a value error, like the envelope's own).
class ContextStoreError : public InvalidInputError {
 public:
  using InvalidInputError::InvalidInputError;
};
// Only a snapshot or store folder that does not exist, as distinct from a
// damaged file or unsafe storage.
class ContextSnapshotMissing : public ContextStoreError {
 public:
  ContextSnapshotMissing();
  int status() const noexcept override { return 404; }
};

// Contexts by name, in the caller's order.
using NamedContexts = std::vector<std::pair<std::string, ContextPtr>>;

// ^[0-9a-f]{64}$
bool is_snapshot_id(std::string_view text) noexcept;
// ^[A-Za-z_][A-Za-z0-9_]{0,127}$
bool is_context_name(std::string_view text) noexcept;

// The store's validation of an envelope: its own row rules first (row count,
// row keys, completeness flag types), then the envelope rules, then the
// encoding must fit.
ContextPtr store_normalize(const Value& payload);
// The canonical bytes of a normalised envelope: sorted keys, no blanks, UTF-8
// text unescaped, integers plain, floats shortest round-trip ("100.0",
// "1e-05"). Refuses past CONTEXT_SNAPSHOT_MAX_BYTES as soon as it is passed.
std::string encode_context(const ContextEnvelope& envelope);
// The receipt of a normalised context stored under `id`.
Json context_receipt(const ContextEnvelope& envelope, std::string_view id);
// The joint limits of a set: name rules, combined rows, combined encoding.
void check_context_bounds(const NamedContexts& contexts);
// The set as a map of name to envelope JSON, as an evaluation takes it.
Json named_contexts_json(const NamedContexts& contexts);

class ContextStore {
 public:
  // `directory` is the store folder itself (see default_directory).
  explicit ContextStore(std::filesystem::path directory);
  static std::filesystem::path default_directory(const std::filesystem::path& data_dir);

  const std::filesystem::path& directory() const noexcept { return directory_; }

  // Validates and publishes the envelope unless that content is stored
  // already; returns the receipt (the same one for the same content).
  Json import_context(const Value& envelope) const;
  // The receipt of a stored snapshot after full verification.
  Json context_metadata(std::string_view id) const;
  // name -> id (at most MAX_CONTEXTS entries) into verified contexts, in order.
  NamedContexts resolve_contexts(const Value& refs) const;
  // Inline envelopes (name -> envelope, or null) first, then the resolved
  // references (name -> id, or null).
  NamedContexts merge_context_refs(const Value& inline_contexts, const Value& refs) const;
  // The same over JSON maps (null or an object each), as a run's payload
  // carries them; the result is the map named_contexts_json gives.
  Json merge_context_refs(const Json& inline_contexts, const Json& refs) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace vexlo::oxle
