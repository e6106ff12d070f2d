// Waits for the host to exit, points the install root's "current" link at the
// new version and starts it. Arguments: host pid, install root, version,
// executable relative to the version folder.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "unpack.h"

namespace {

constexpr int WAIT_LIMIT_MS = 10 * 60 * 1000;

bool wait_for_exit(pid_t pid) {
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, WAIT_LIMIT_MS);
  ::close(fd);
  return rc == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: vexlo-updater-install PID ROOT VERSION EXECUTABLE\n");
    return 2;
  }
  pid_t host = pid_t(std::atol(argv[1]));
  std::filesystem::path root = argv[2];
  std::string version = argv[3];
  std::string executable = argv[4];
  if (!wait_for_exit(host)) {
    std::fprintf(stderr, "vexlo-updater-install: the application did not quit\n");
    return 1;
  }
  try {
    vexlo::updater::switch_current(root, version);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexlo-updater-install: %s\n", e.what());
    return 1;
  }
  std::string program = (root / "current" / executable).string();
  ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
  std::fprintf(stderr, "vexlo-updater-install: could not start %s\n", program.c_str());
  return 1;
}
