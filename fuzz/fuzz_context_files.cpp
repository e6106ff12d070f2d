// Arbitrary bytes as a stored context file under their own digest, read through
// the store's verified reads (context_metadata and resolve_contexts). A damaged
// file must be refused with the store's value error; a file that is read must
// re-encode to exactly its bytes, and both reads must agree. Bytes that make a
// valid envelope are also imported, and their stored file must read back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "scratch.h"
#include "common/json.h"
#include "common/sha256.h"
#include "oxle/context_store.h"
#include "oxle/core/value.h"

namespace {

namespace fs = std::filesystem;
using vexlo::Json;
namespace oxle = vexlo::oxle;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const fs::path& store_dir() {
  static const fs::path dir = [] {
    const fs::path d = vexlo::fuzz::scratch_folder("contexts") /
                       std::string(oxle::CONTEXT_STORE_FOLDER);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Both verified reads of the file stored under `id`: refused alike, or read alike.
void read_back(const oxle::ContextStore& store, const std::string& id, const std::string& bytes, bool must_read) {
  bool metadata_read = false;
  try {
    const Json receipt = store.context_metadata(id);
    check(receipt.is_object());
    metadata_read = true;
  } catch (const vexlo::InvalidInputError&) {
  }
  bool resolved = false;
  try {
    const Json refs = Json{{"ctx", id}};
    const oxle::NamedContexts contexts = store.resolve_contexts(oxle::value_from_json(refs));
    check(contexts.size() == 1 && contexts[0].first == "ctx");
    check(oxle::encode_context(*contexts[0].second) == bytes);
    resolved = true;
  } catch (const vexlo::InvalidInputError&) {
  }
  check(metadata_read == resolved);
  if (must_read) check(resolved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const oxle::ContextStore store(store_dir());
  const std::string id = vexlo::sha256_hex(bytes);
  const fs::path file = store_dir() / (id + ".json");
  std::ofstream(file, std::ios::binary) << bytes;
  read_back(store, id, bytes, false);
  fs::remove(file);

  // The same bytes as an envelope to import: what the store wrote must verify.
  oxle::ContextPtr context;
  try {
    context = oxle::store_normalize(oxle::value_from_json(vexlo::parse_json(bytes)));
  } catch (const vexlo::InvalidInputError&) {
    return 0;
  }
  const std::string canonical = oxle::encode_context(*context);
  store.import_context(oxle::value_from_json(vexlo::parse_json(bytes)));
  const std::string stored = vexlo::sha256_hex(canonical);
  read_back(store, stored, canonical, true);
  fs::remove(store_dir() / (stored + ".json"));
  return 0;
}
