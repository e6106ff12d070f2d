#include "common/env_secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/errors.h"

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

// The starting environment's addresses, fields 50 and 51 of /proc/self/stat
// (after the command name, which may hold spaces and parentheses); none when
// they cannot be read.
std::optional<Block> starting_environment() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return std::nullopt;
  // Field 3, the state, is a letter; the rest are numbers.
  std::vector<std::uintptr_t> fields;  // fields[0] is field 4
  const char* at = std::strchr(text.c_str() + name_end + 2, ' ');
  while (at != nullptr && *at != '\0') {
    char* next = nullptr;
    const unsigned long long value = std::strtoull(at, &next, 10);
    if (next == at) break;
    fields.push_back(static_cast<std::uintptr_t>(value));
    at = next;
  }
  if (fields.size() < 48 || fields[46] == 0 || fields[47] <= fields[46]) return std::nullopt;
  return Block{fields[46], fields[47]};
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
