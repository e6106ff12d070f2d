#include "common/env_secrets.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/proc_stat.h"

extern char** environ;

namespace vexlo {
namespace {

constexpr std::size_t SECRET_COUNT = std::size(ENV_SECRET_NAMES);

struct Captured {
  std::optional<std::string> values[SECRET_COUNT];
};

struct Block {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

// The starting environment's addresses, fields 50 and 51 of /proc/self/stat;
// none when they cannot be read.
std::optional<Block> starting_environment() {
  const std::optional<std::vector<std::string>> fields = proc_stat_fields("/proc/self/stat");
  if (!fields || fields->size() < 49) return std::nullopt;  // (*fields)[0] is field 3
  const auto address = [&](std::size_t field) -> std::uintptr_t {
    const std::string& text = (*fields)[field - 3];
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' ? static_cast<std::uintptr_t>(value) : 0;
  };
  const Block block{address(50), address(51)};
  if (block.start == 0 || block.end <= block.start) return std::nullopt;
  return block;
}

Captured& captured() {
  // Function-local, so that the capture happens exactly once whichever comes
  // first: the load-time trigger below or a caller's early use.
  static Captured values = [] {
    Captured c;
    // Only entries inside the starting block are cleared: one that setenv
    // made lives on the heap, where glibc keeps it for reuse.
    const std::optional<Block> block = starting_environment();
    std::vector<char*> starting;
    for (std::size_t i = 0; i < SECRET_COUNT; ++i) {
      const std::string name(ENV_SECRET_NAMES[i]);
      if (const char* v = std::getenv(name.c_str())) c.values[i] = std::string(v);
      const std::string prefix = name + "=";
      for (char** entry = environ; block && entry != nullptr && *entry != nullptr; ++entry) {
        const auto address = reinterpret_cast<std::uintptr_t>(*entry);
        const bool inside = address >= block->start && address < block->end;
        if (inside && std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0) starting.push_back(*entry);
      }
      ::unsetenv(name.c_str());
    }
    for (char* entry : starting) std::memset(entry, 0, std::strlen(entry));
    return c;
  }();
  return values;
}

// Runs when the library is loaded, before any code of the program can start a
// child process.
[[maybe_unused]] const bool CAPTURED_AT_LOAD = (captured(), true);

std::size_t secret_index(std::string_view name) {
  for (std::size_t i = 0; i < SECRET_COUNT; ++i) {
    if (ENV_SECRET_NAMES[i] == name) return i;
  }
  throw InvalidInputError("Not an environment secret: " + std::string(name));
}

}  // namespace

std::optional<std::string> env_secret(std::string_view name) { return captured().values[secret_index(name)]; }

void set_env_secret(std::string_view name, std::optional<std::string> value) {
  captured().values[secret_index(name)] = std::move(value);
}

}  // namespace vexlo
