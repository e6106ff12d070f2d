#pragma once
// Ed25519 checks of the feed and the archives, before anything in them is read.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexlo::updater {

using PublicKey = std::array<unsigned char, 32>;

// Standard base64 with padding and nothing else; nullopt on any other text.
std::optional<std::string> decode_base64(std::string_view text);
// The key text of the manifest: base64 of exactly 32 bytes.
std::optional<PublicKey> parse_public_key(std::string_view text);

bool verify_signature(const PublicKey& key, std::string_view message, std::string_view signature_base64);
// The whole file is mapped and checked in one pass (Ed25519 hashes the message twice,
// so it is not streamed through a buffer).
bool verify_file_signature(const PublicKey& key, const std::filesystem::path& file, std::string_view signature_base64);

}  // namespace vexlo::updater
