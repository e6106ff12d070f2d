// Arbitrary bytes on both pipes of a worker child, all in this process.
//
// The first byte picks the side. Child side (an odd byte): the rest is the
// child's input pipe, read by its bootstrap with an entry that answers its
// request back. Whatever arrives, the result pipe must carry one well-formed
// answer: E, or R P* then D* F or D* E.
//
// Host side (an even byte): the rest is what a child wrote on its result pipe,
// read frame by frame as a run reads it; the second bit of the first byte
// makes the run a backtest's, whose result needs no render plan, the third
// keeps only the lengths of its result lists, as a summary run does, the fourth
// gives it a small output budget. The host
// must answer a result or one of the system's errors.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "oxle/core/errors.h"
#include "worker/host/host.h"
#include "worker/host/protocol.h"

namespace {

using vexlo::Json;
namespace worker = vexlo::worker;

constexpr std::int64_t OUTPUT_LIMIT = 1 << 20;
constexpr std::int64_t INPUT_LIMIT = 1 << 20;
constexpr int PIPE_BYTES = 1 << 20;  // far above anything one input can produce

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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

// The frames as supervised_run reads them: until end of file, a broken frame
// or the frame that completes the answer.
void host_side(std::uint8_t options, std::string_view bytes) {
  static constexpr std::array<std::string_view, 3> SUMMARY_LISTS = {"trades", "equity", "panels"};
  int result[2];
  check(::pipe2(result, O_CLOEXEC) == 0);
  ::fcntl(result[1], F_SETPIPE_SZ, PIPE_BYTES);
  write_all(result[1], bytes);
  ::close(result[1]);
  worker::WorkerRun run;
  run.cancelled = std::make_shared<worker::Cancellation>();
  run.progress = [](std::string_view, double fraction) { check(fraction >= 0.0 && fraction <= 0.99); };
  // A small budget for some, so that its exact edge is within reach.
  run.output_limit = (options & 8) ? 64 : OUTPUT_LIMIT;
  if (options & 2) run.worker = "backtest";
  if (options & 4) run.summary_lists = SUMMARY_LISTS;
  try {
    std::string frame;
    std::string data;
    bool ready = false;
    while (worker::read_frame(result[0], frame) == worker::FrameStatus::Frame) {
      if (worker::apply_result_frame(frame, run, data, ready)) {
        check(worker::decode_worker_result(data, run).is_object());
        break;
      }
    }
  } catch (const vexlo::oxle::OxleError&) {
  }
  ::close(result[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    host_side(data[0], bytes.substr(1));
  } else {
    child_side(bytes.substr(1));
  }
  return 0;
}
