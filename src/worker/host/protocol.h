#pragma once
// The framed pipe protocol between the worker host and its child, and the
// child's side of it: start-up, entries, and the two answers an entry sends.
//
// On the pipe a frame is a 4-byte little-endian length, then the kind byte and
// the payload; a receiver refuses a length over MAX_FRAME_BYTES unread.
//   input pipe:  L* D* F
//   result pipe: E            (request not received)
//                R P* (D* F | D* E)
// L frames carry the launch record: what the parent hands every child besides
// its request (the engine identity it computed), pieces of one JSON object
// that the first D frame closes. A child without them does without.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vexlo::worker {

inline constexpr char FRAME_DATA = 'D';
inline constexpr char FRAME_END = 'F';
inline constexpr char FRAME_READY = 'R';
inline constexpr char FRAME_PROGRESS = 'P';
inline constexpr char FRAME_ERROR = 'E';
inline constexpr char FRAME_LAUNCH = 'L';
inline constexpr std::size_t MAX_ERROR_CHARACTERS = 4096;
inline constexpr std::size_t MAX_STAGE_CHARACTERS = 128;
// The launch record's bound, apart from the request's input budget: twice the
// largest build manifest an engine identity is read from.
inline constexpr std::int64_t MAX_LAUNCH_BYTES = std::int64_t{4} << 20;

// Descriptors of the two pipe ends in the child, and the marker argument that
// starts an executable in its worker mode.
inline constexpr int CHILD_INPUT_FD = 3;
inline constexpr int CHILD_RESULT_FD = 4;
inline constexpr std::string_view WORKER_MODE_FLAG = "--vexlo-worker";

enum class FrameStatus { Frame, EndOfFile, Oversize, PipeError };

// Reads one whole frame into `frame` (kind byte first). Blocking.
FrameStatus read_frame(int fd, std::string& frame);
// Writes one frame; throws RuntimeFailure on a pipe error.
void write_frame(int fd, char kind, std::string_view payload);

// The child's send end of the result pipe.
class ResultChannel {
 public:
  explicit ResultChannel(int fd) : fd_(fd) {}
  ResultChannel(const ResultChannel&) = delete;
  ResultChannel& operator=(const ResultChannel&) = delete;
  ~ResultChannel() { close(); }

  void send(char kind, std::string_view payload = {});
  // A P frame; progress is min(0.99, done / max(1, total)).
  void progress(std::string_view stage, double done, double total);
  void close() noexcept;
  bool closed() const noexcept { return fd_ < 0; }

 private:
  int fd_;
};

// Sends the result as D frames and F. Over `output_limit` bytes it fails with
// "Study output exceeds the configured render budget; reduce plots or history
// range." after the D frames already sent.
void send_worker_result(ResultChannel& send, const Json& result, std::int64_t output_limit);
// Sends the failure as one E frame; pipe errors are ignored.
void send_worker_error(ResultChannel& send, std::exception_ptr failure);
// The E payload for a failure: {message[, diagnostic]}.
Json worker_error_payload(std::exception_ptr failure);

// A worker entry: a fixed, named function of the program. It sends one result
// or one error and catches every failure of its own work.
using WorkerEntry = std::function<void(ResultChannel& send, const Json& request, std::int64_t output_limit)>;
using EntryTable = std::map<std::string, WorkerEntry, std::less<>>;

// The ASCII JSON text the L frames carry: the launch record {engineIdentity}.
std::string launch_record_text(const Json& engine_identity);

// The child's whole life: receive the launch record and the request; adopt the
// record's engine identity as the process's own (oxle::adopt_engine_identity;
// any other member is refused); send R, run the entry. Every failure goes out
// as E and both ends are closed.
void bootstrap_worker(int result_fd, int input_fd, const WorkerEntry& entry, std::int64_t output_limit,
                      std::int64_t input_limit);

// In a worker child (started through worker_main), keeps `value` to the end of
// the process, whose exit returns its memory at once instead of freeing it
// node by node; elsewhere frees it now.
void keep_until_exit(Json&& value);
// The same for any record a run leaves behind (its condition trace).
void keep_until_exit(std::shared_ptr<const void> held);

// The optional last worker-mode argument: this prefix and the data digest of
// the request's "candles" (64 lowercase hex digits), which the parent formed
// once for many runs over the same candles. It travels beside the pipes, so
// that the frames stay those of a run without it.
inline constexpr std::string_view CANDLES_DIGEST_ARGUMENT = "candles-sha256=";

// True for the digest part of that argument: 64 lowercase hex digits.
bool is_candles_digest(std::string_view text);

// In a worker child, the candle digest its parent handed over (the same text
// the run would write from its candles); null where none was handed over and
// outside a worker child.
const std::string* handed_candles_digest();

// True when argv starts the executable in its worker mode.
bool is_worker_invocation(int argc, char** argv);
// Runs the worker mode (argv: program, flag, entry, output limit, input limit
// and, optionally, the candle digest argument); returns the process exit
// status, 2 for arguments of another form.
int worker_main(int argc, char** argv, const EntryTable& entries);

}  // namespace vexlo::worker
