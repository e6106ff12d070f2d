#pragma once
// Line input and output shared by the two stand-in programs: every line the
// stand-in reads is appended to "received.jsonl" in its working directory so
// that a test can see what the client really sent.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace standin {

inline void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

inline void write_line(const std::string& text) { write_all(1, text + "\n"); }

inline void log_received(const std::string& line) {
  std::ofstream log("received.jsonl", std::ios::app);
  log << line << "\n";
}

inline std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

}  // namespace standin
