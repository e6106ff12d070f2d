#pragma once
// Test keys, signatures and archives for the updater tests.
#include <filesystem>
#include <string>
#include <vector>

#include "signing.h"

namespace vexlo::updater::testing {

struct TestKey {
  TestKey();
  ~TestKey();
  std::string public_base64() const;
  PublicKey public_key() const;
  std::string sign(const std::string& message) const;
  std::string sign_file(const std::filesystem::path& file) const;
  void* pkey = nullptr;
};

std::string encode_base64(const std::string& bytes);
std::string signed_feed(const TestKey& key, const std::string& json);

struct TarEntry {
  std::string name;
  enum Kind { file, directory, symlink, hardlink, fifo, character_device } kind = file;
  std::string content;  // file content, or the link target
  unsigned mode = 0644;
};
void write_tar_gz(const std::filesystem::path& out, const std::vector<TarEntry>& entries);

}  // namespace vexlo::updater::testing
