#pragma once
// SHA-256 and HMAC-SHA-256 over OpenSSL. `Sha256` is streaming so that large
// payloads (canonical JSON of a long candle list) are hashed without one big string.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vexlo {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Finishes the hash; the object must not be updated afterwards.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string to_hex(const std::uint8_t* data, std::size_t size);
std::string sha256_hex(std::string_view bytes);
Sha256Digest sha256(std::string_view bytes);
// Reads the file in 1 MiB blocks; throws RuntimeFailure when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);

Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// True when both texts have the same length and bytes; the time taken does not
// depend on where the first difference lies.
bool constant_time_equals(std::string_view a, std::string_view b) noexcept;

}  // namespace vexlo
