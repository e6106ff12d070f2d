// A stand-in for libvexlo-updater.so with the same six C functions: the host
// side's tests load it by path as they would the real library. What it
// answers comes from the environment at each call; what it was asked is
// counted for the test to read back through fake_updater_calls.
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Callback = void (*)(int);
Callback callback = nullptr;
int starts = 0, checks = 0, continues = 0;

std::string env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int vexlo_updater_start(Callback host, const char* channel, char* error,
                                                               size_t error_size) {
  ++starts;
  if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", "fake start error");
  ::setenv("FAKE_UPDATER_CHANNEL", channel != nullptr ? channel : "(null)", 1);
  if (env("FAKE_UPDATER_START", "1") != "1") return 0;
  callback = host;
  return 1;
}

__attribute__((visibility("default"))) int vexlo_updater_check(void) {
  ++checks;
  return std::atoi(env("FAKE_UPDATER_CHECK", "1").c_str());
}

__attribute__((visibility("default"))) int vexlo_updater_pending_install(void) { return 0; }

__attribute__((visibility("default"))) void vexlo_updater_continue_install(void) { ++continues; }

__attribute__((visibility("default"))) int vexlo_updater_copy_progress(char*, size_t) { return 0; }

__attribute__((visibility("default"))) int vexlo_updater_copy_status(char* buffer, size_t size) {
  if (env("FAKE_UPDATER_COPY", "1") != "1") return 0;
  const std::string text = env("FAKE_UPDATER_STATUS", "{}");
  if (buffer == nullptr || text.size() >= size) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

// The test's side.
__attribute__((visibility("default"))) int fake_updater_calls(const char* name) {
  const std::string which = name;
  return which == "start" ? starts : which == "check" ? checks : which == "continue" ? continues : -1;
}

__attribute__((visibility("default"))) void fake_updater_fire(int kind) {
  if (callback != nullptr) callback(kind);
}

}
