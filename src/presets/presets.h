#pragma once
// The built-in strategy template catalogue the browser front-end lists: one
// template whose Oxle source is stored Base64-encoded, XOR-combined with a
// repeating key and zlib-compressed. That obscures the text; it protects
// nothing, and nothing here claims it does. Every call deciphers the text,
// serves it as a version-2 script through versioned_copy, and builds a new
// catalogue; nothing is cached.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"
#include "foundation/settings.h"

namespace vexlo::presets {

// The template key, the setting VEXLO_PRESETS_TEMPLATE_KEY's default.
inline constexpr std::string_view KORVAN_KEY_B64 = foundation::PRESETS_TEMPLATE_KEY_DEFAULT;
// The stored template.
extern const std::string_view KORVAN_CODE_B64;
// A deciphered text larger than this is refused while decompressing.
inline constexpr std::size_t TEMPLATE_TEXT_MAX_BYTES = 1048576;

// Base64 (standard alphabet, strict) of both texts, XOR of each data byte i
// with key byte i mod key length, one complete zlib stream, strict UTF-8.
// InvalidInputError for text that is no Base64, an empty key with data to
// decipher, data that is not one complete zlib stream (empty data included) or
// whose checksum fails, and bytes that are not UTF-8.
std::string decrypt_blob(std::string_view ciphertext_b64, std::string_view key_b64);

// The template's source as served: deciphered with `key_b64`, then
// versioned_copy to version "2" (its OxleError passes through).
std::string new_korvan_template(std::string_view key_b64 = KORVAN_KEY_B64);

// {"strategyTemplates": [{id, version, presetVersion, plotSupported, name, tag,
// desc, code}]}.
Json get_web_oxle_presets(std::string_view key_b64 = KORVAN_KEY_B64);

}  // namespace vexlo::presets
