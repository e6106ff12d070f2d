// The updater's feed document (as it reads it once the signature held), the
// signed envelope and the base64 reader: any input gives items or a refusal.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "feed.h"
#include "signing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vexlo::updater::decode_base64(input);
  try {
    auto items = vexlo::updater::parse_feed_document(input);
    vexlo::updater::select_update(items, "1.2.3", {"beta"});
  } catch (const std::runtime_error&) {
  }
  try {
    vexlo::updater::parse_signed_feed(input, vexlo::updater::PublicKey{});
  } catch (const std::runtime_error&) {
  }
  return 0;
}
