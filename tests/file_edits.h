#pragma once
// Edits to a file that tests make as another program would.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vexlo::testing {

// Zeros over [from, to) of the file (to its end without `to`), in place:
// same file, same size.
inline void zero_file_range(const std::filesystem::path& path, std::uintmax_t from,
                            std::optional<std::uintmax_t> to = std::nullopt) {
  const std::string zeros(static_cast<std::size_t>(to.value_or(std::filesystem::file_size(path)) - from), '\0');
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(from));
  out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// The file replaced under its name by a copy of itself: the same bytes in a
// new file.
inline void replace_with_copy(const std::filesystem::path& path) {
  const std::filesystem::path copy = path.string() + ".copy";
  std::filesystem::copy_file(path, copy);
  std::filesystem::rename(copy, path);
}

}  // namespace vexlo::testing
