#pragma once
// Reading TOML text into the system's JSON values, for the Codex client's
// configuration and our own inline overrides. The parser's own messages never
// leave this module: a text that does not parse is simply absent.
#include <optional>
#include <string_view>

#include "common/json.h"

namespace vexlo::agent {

// The document as a JSON object (tables become objects with their keys in
// ascending order, integers stay whole numbers and floats stay floats; dates
// and times become their TOML text), or nothing when the text is not valid
// UTF-8, is not a TOML document or nests deeper than the reader admits.
std::optional<Json> read_toml(std::string_view text);

// One inline TOML value ("10.0", "[\"a\"]", "{\"k\"=true}"), or nothing.
std::optional<Json> read_toml_value(std::string_view text);

// A configuration value that sets nothing: null, false, zero, or an empty
// text, list or table.
bool empty_config_value(const Json& value);

}  // namespace vexlo::agent
