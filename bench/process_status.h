#pragma once
// A figure of a process's /proc status (VmRSS, VmHWM), in MB.
#include <sys/types.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace vexlo::bench {

inline double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

}  // namespace vexlo::bench
