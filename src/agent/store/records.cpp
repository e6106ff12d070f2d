/*
 * Decodes chart target texts and draws random identities from the kernel's random source.
 */
#include "agent/store/records.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <exception>

#include "common/errors.h"
#include "common/sha256.h"

namespace vexlo::agent {

std::optional<Json> chart_target(const Json& text) {
  if (!text.is_string()) return std::nullopt;
  try {
    Json parsed = parse_json(text.get<std::string>());
    if (parsed.is_array() && parsed.size() == 6) return parsed;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string new_random_id() {
  unsigned char bytes[16];
  std::size_t done = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop resumes
  // at done.
  while (done < sizeof bytes) {
    const ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RuntimeFailure("The secure random source is unavailable");
    }
    done += static_cast<std::size_t>(n);
  }
  // Sets the UUID version and variant bits: 0xff becomes 0x4f here and 0xbf in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return to_hex(bytes, sizeof bytes);
}

}  // namespace vexlo::agent
