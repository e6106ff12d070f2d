// Arbitrary bytes on both pipes of a worker child.
//
// The first byte picks the side. Child side: the rest is the child's input
// pipe, read by its bootstrap with an entry that answers its request back.
// Whatever arrives, the result pipe must carry one well-formed answer: E, or
// R P* then D* F or D* E.
//
// Host side (a first byte that is a multiple of four): a real child process
// (this program in its worker mode) writes the rest, unframed, on its
// result pipe and exits. The host must answer a result or one of the system's
// errors, and must never be left refusing work.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/errors.h"
#include "common/json.h"
#include "worker/host.h"
#include "worker/protocol.h"

namespace {

using vexlo::Json;
namespace worker = vexlo::worker;

constexpr std::int64_t OUTPUT_LIMIT = 1 << 20;
constexpr std::int64_t INPUT_LIMIT = 1 << 20;
constexpr int PIPE_BYTES = 1 << 20;  // far above anything one input can produce

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 15]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  return out;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The hostile child: the request's "bytes" (hex) go out raw on the result pipe.
[[noreturn]] void hostile_child() {
  std::string request;
  std::string frame;
  while (worker::read_frame(worker::CHILD_INPUT_FD, frame) == worker::FrameStatus::Frame) {
    if (frame[0] == worker::FRAME_DATA) request.append(frame, 1);
    if (frame[0] == worker::FRAME_END) break;
  }
  std::string bytes;
  try {
    bytes = from_hex(vexlo::parse_json(request).value("bytes", std::string()));
  } catch (const std::exception&) {
  }
  write_all(worker::CHILD_RESULT_FD, bytes);
  ::close(worker::CHILD_RESULT_FD);
  char sink[4096];
  while (::read(worker::CHILD_INPUT_FD, sink, sizeof sink) > 0) {
  }
  ::_exit(0);
}

// The frames on the result pipe form one answer.
void check_answer(int fd) {
  std::string frame;
  bool ready = false;
  bool data = false;
  for (;;) {
    const worker::FrameStatus status = worker::read_frame(fd, frame);
    check(status == worker::FrameStatus::Frame);
    const char kind = frame[0];
    if (kind == worker::FRAME_ERROR) break;
    if (kind == worker::FRAME_READY) {
      check(!ready);
      ready = true;
      continue;
    }
    check(ready);
    if (kind == worker::FRAME_PROGRESS) {
      check(!data);
      continue;
    }
    if (kind == worker::FRAME_DATA) {
      data = true;
      continue;
    }
    check(kind == worker::FRAME_END);
    break;
  }
  check(worker::read_frame(fd, frame) == worker::FrameStatus::EndOfFile);
}

void child_side(std::string_view bytes) {
  int input[2];
  int result[2];
  check(::pipe2(input, O_CLOEXEC) == 0 && ::pipe2(result, O_CLOEXEC) == 0);
  ::fcntl(input[1], F_SETPIPE_SZ, PIPE_BYTES);
  ::fcntl(result[1], F_SETPIPE_SZ, PIPE_BYTES);
  write_all(input[1], bytes);
  ::close(input[1]);
  const worker::WorkerEntry echo = [](worker::ResultChannel& send, const Json& request, std::int64_t limit) {
    try {
      send.progress("echo", 1, 2);
      worker::send_worker_result(send, request, limit);
    } catch (...) {
      worker::send_worker_error(send, std::current_exception());
    }
  };
  worker::bootstrap_worker(result[1], input[0], echo, OUTPUT_LIMIT, INPUT_LIMIT);
  check_answer(result[0]);
  ::close(result[0]);
}

void host_side(std::string_view bytes) {
  worker::WorkerRun run;
  run.cancelled = std::make_shared<worker::Cancellation>();
  run.progress = [](std::string_view, double) {};
  run.seconds = 10;
  run.output_limit = OUTPUT_LIMIT;
  try {
    worker::run_study_worker(Json{{"bytes", to_hex(bytes)}}, run);
  } catch (const vexlo::Error&) {
  }
  check(!worker::worker_concurrency()["cleanupUnverified"].get<bool>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (worker::is_worker_invocation(*argc, *argv)) hostile_child();
  std::signal(SIGPIPE, SIG_IGN);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  check(n > 0);
  worker::HostSettings settings;
  settings.executable = std::string(self, static_cast<std::size_t>(n));
  // No child hashes the engine: the launch record carries none.
  settings.engine_identity = [] { return Json(); };
  worker::configure_worker_host(std::move(settings));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size == 0) return 0;
  // The first byte picks the side; a real child per input is slow, so the host
  // side gets one input in four.
  if (data[0] % 4 == 0) {
    host_side(bytes.substr(1));
  } else {
    child_side(bytes.substr(1));
  }
  return 0;
}
