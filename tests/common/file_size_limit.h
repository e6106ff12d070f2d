#pragma once
// The process's file size limit lowered for a scope, with SIGXFSZ ignored so
// that a write past it fails with EFBIG instead of ending the test.
#include <sys/resource.h>

#include <csignal>

namespace vexlo::testing {

// A file-size limit makes the kernel cut the write short and then refuse it,
// which is a real write failure without needing a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace vexlo::testing
