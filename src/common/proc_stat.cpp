/*
 * Reads the whole file first, then splits what follows the last ')' on white space, so a file with
 * nothing after it gives an empty list.
 */
#include "common/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace vexlo {

std::optional<std::vector<std::string>> proc_stat_fields(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  // close may set errno itself, so the value left by read is carried across it.
  const int read_error = errno;
  ::close(fd);
  errno = read_error;
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(name_end + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

}  // namespace vexlo
