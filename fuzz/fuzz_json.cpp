// Arbitrary bytes into the JSON reader; whatever it accepts must write back out
// and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/canonical.h"
#include "common/errors.h"
#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vexlo::Json value;
  try {
    value = vexlo::parse_json(text, 64);
  } catch (const vexlo::InvalidInputError&) {
    return 0;
  }
  const std::string written = vexlo::write_json(value);
  const vexlo::Json again = vexlo::parse_json(written, 64);
  if (vexlo::write_json(again) != written) __builtin_trap();
  (void)vexlo::canonical_json(value, vexlo::CanonicalForm::Stable);
  return 0;
}
