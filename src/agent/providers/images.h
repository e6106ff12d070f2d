#pragma once
// Attached images: the format is read from the bytes, never from the name.
// An image is accepted only as a single still frame of at most
// MAX_IMAGE_PIXELS that its decoder verifies and decodes in full.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexlo::agent {

inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 16000000;

// "image/png", "image/jpeg" or "image/webp" for an acceptable image, else nothing.
std::optional<std::string> checked_image_mime(std::string_view bytes);

}  // namespace vexlo::agent
