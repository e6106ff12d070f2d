// Arbitrary bytes as a context snapshot file: the store's validation either
// refuses them with a value error or yields a context whose canonical bytes
// decode to the same context and encode to the same bytes again (the verified
// read compares exactly that).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "oxle/context_store.h"
#include "oxle/core/value.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vexlo::oxle::ContextPtr context;
  try {
    context = vexlo::oxle::store_normalize(vexlo::oxle::value_from_json(vexlo::parse_json(text)));
  } catch (const vexlo::InvalidInputError&) {
    return 0;  // script and store errors are both value errors
  }
  const std::string bytes = vexlo::oxle::encode_context(*context);
  const vexlo::oxle::ContextPtr again =
      vexlo::oxle::store_normalize(vexlo::oxle::value_from_json(vexlo::parse_json(bytes)));
  check(vexlo::oxle::encode_context(*again) == bytes);
  return 0;
}
