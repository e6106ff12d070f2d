#include "presets/presets.h"

#include <zlib.h>

#include <optional>

#include "common/errors.h"
#include "common/text.h"
#include "foundation/server/base64.h"
#include "oxle/versioned_copy.h"

namespace vexlo::presets {

// Made from the template source by the inverse of decrypt_blob's steps.
const std::string_view KORVAN_CODE_B64 =
    "A37caeKuy0NOO2orfoJpY1Uk8N2nNm93xiycVSnanHlSxoW3nOHCrex9T9kts3No5JHrO1AqvMNjhjjw6Fp0jRUjTyThVTmCUn3w"
    "YgIPXTHwiIrXJQv2mYe+pLxzdtY5rGzbKkU87g5inbPghCMUb9bT9fr6FGVz6N+8QI+/RghNrUUP7od0u4rkrKJgliTtOvAqkrjE"
    "QTkP98qD9UZVK09+uU6RyRt7LcLnOAt95nDVt3t7468Vtn1TahIwjSqF8dhITv4OcEiHg9VoDJFSzQHT0ENuElGBhoyqAoWVkLvj"
    "UHOg1f4RIi1Lo08EUe9kLJf42olGEb0Vs0/KmTIbU85ESjO5KN7R9d2Mwei/60QmwDanhc2XUdrCPhKHKL/pJwKHRvQ8wNLiBuLj"
    "gsceqJc+UBikYeCyuGQSE6jVYJfsjTS+/1VTUM8i+OboiO9kELj/aAhqLKEFxX9m62PCmFsA6RQEZpOJv7skg0Lx/YxxFhEZgiKK"
    "HXZdSs7GoLZjNMQBEhi1gonX9tLdJguXUxFItRfPCU2fHhkBIbiNNMS39++Qn1X7GNyMW10Ac6sdh9iOADj2L9nQXqe0WmfjVwJM"
    "8ibwMFtRpdzxSqNIyzho/f1DVeeWWssU34gf6TjA9/uYNmOHY8Us+wmb7RZoSyiqtnrfcVY/0QYQibZLX63lwdMB59OjYPmYIDZV"
    "D07Pef1I4UDVctfMmFexUfuD+dhqrzcLxstbybNgAwP/ziTPqkKJy6ObZ87GGRvoZdaeaIAGXzLSf9XBqKNibXvb3hDVUVEU4Kkk"
    "JBW0prAA2A==";

namespace {

constexpr std::size_t INFLATE_CHUNK_BYTES = 16384;

std::string base64_bytes(std::string_view text, const char* what) {
  const std::optional<std::string> bytes = foundation::base64_decode(text);
  if (!bytes) throw InvalidInputError(std::string("The template ") + what + " is not valid Base64.");
  return *bytes;
}

std::string inflate_one_stream(const std::string& data) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw RuntimeFailure("The zlib decoder is unavailable.");
  std::string out;
  std::string chunk(INFLATE_CHUNK_BYTES, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
    const bool stalled = rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0);
    if ((rc != Z_OK && rc != Z_STREAM_END) || stalled || out.size() > TEMPLATE_TEXT_MAX_BYTES) {
      inflateEnd(&z);
      throw InvalidInputError("The template data is not one complete zlib stream.");
    }
  }
  const bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  if (trailing) throw InvalidInputError("The template data is not one complete zlib stream.");
  return out;
}

}  // namespace

std::string decrypt_blob(std::string_view ciphertext_b64, std::string_view key_b64) {
  const std::string key = base64_bytes(key_b64, "key");
  std::string data = base64_bytes(ciphertext_b64, "data");
  if (key.empty() && !data.empty()) throw InvalidInputError("The template key is empty.");
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ key[i % key.size()]);
  std::string text = inflate_one_stream(data);
  if (!text::is_valid_utf8(text)) throw InvalidInputError("The template text is not valid UTF-8.");
  return text;
}

std::string new_korvan_template(std::string_view key_b64) {
  return oxle::versioned_copy(decrypt_blob(KORVAN_CODE_B64, key_b64));
}

Json get_web_oxle_presets(std::string_view key_b64) {
  Json record = Json::object();
  record["id"] = "vexlo.builtin.korvan.v2";
  record["version"] = 2;
  record["presetVersion"] = 2;
  record["plotSupported"] = true;
  record["name"] = "Korvan [VEXLO]";
  record["tag"] = "Institutional";
  record["desc"] =
      "V2 Korvan strategy with managed stops, risk-sized entries and causal heat-colored chart plots. Add to chart "
      "draws visuals without running a backtest.";
  record["code"] = new_korvan_template(key_b64);
  Json catalogue = Json::object();
  catalogue["strategyTemplates"] = Json::array({std::move(record)});
  return catalogue;
}

}  // namespace vexlo::presets
