#include "worker/host/protocol.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/side_threads.h"
#include "common/text.h"
#include "oxle/core/diagnostics.h"
#include "oxle/core/errors.h"
#include "oxle/engine_identity.h"
#include "worker/host/transport.h"

namespace vexlo::worker {

namespace {

constexpr std::size_t LENGTH_BYTES = 4;
constexpr std::string_view LAUNCH_ENGINE_IDENTITY = "engineIdentity";

// A failure of the transport itself; its text is the short kind name.
class TransportFailure : public RuntimeFailure {
 public:
  using RuntimeFailure::RuntimeFailure;
};

// false on end of file before `size` bytes; throws nothing, reports errno through `error`.
bool read_exact(int fd, char* out, std::size_t size, bool& error) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno != EINTR) {
      error = true;
      return false;
    }
  }
  return true;
}

std::string cut(std::string_view text, std::size_t characters) {
  if (text::length(text) <= characters) return std::string(text);
  return text::substring(text, 0, characters);
}

// The short name of a failure of no user-facing kind.
std::string failure_kind(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TransportFailure& kind) {
    return kind.what();
  } catch (const Json::out_of_range&) {
    return "missing member";
  } catch (const Json::type_error&) {
    return "type mismatch";
  } catch (const TypeMismatchError&) {
    return "type mismatch";
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::system_error&) {
    return "system error";
  } catch (const Error&) {
    return "runtime failure";
  } catch (const std::exception&) {
    return "internal error";
  } catch (...) {
    return "unknown failure";
  }
}

// The packet a sender fills before cutting it into D frames.
class PacketSink final : public TextSink {
 public:
  PacketSink(ResultChannel& send, std::int64_t limit) : send_(send), limit_(limit) { pending_.reserve(PACKET_BYTES); }
  void write(std::string_view bytes) override {
    size_ += static_cast<std::int64_t>(bytes.size());
    if (size_ > limit_) {
      throw InvalidInputError("Study output exceeds the configured render budget; reduce plots or history range.");
    }
    while (!bytes.empty()) {
      const std::string_view segment = bytes.substr(0, PACKET_BYTES);
      bytes.remove_prefix(segment.size());
      if (pending_.size() + segment.size() > PACKET_BYTES) flush();
      pending_.append(segment);
    }
  }
  void flush() {
    if (pending_.empty()) return;
    send_.send(FRAME_DATA, pending_);
    pending_.clear();
  }

 private:
  ResultChannel& send_;
  std::int64_t limit_;
  std::int64_t size_ = 0;
  std::string pending_;
};

struct WorkerInput {
  Json launch;  // null when the parent sent none
  Json request;
};

// The length at the head of a frame: the frame's bytes, kind byte included.
FrameStatus read_length(int fd, std::uint32_t& length) {
  unsigned char length_bytes[LENGTH_BYTES];
  bool error = false;
  if (!read_exact(fd, reinterpret_cast<char*>(length_bytes), LENGTH_BYTES, error)) {
    return error ? FrameStatus::PipeError : FrameStatus::EndOfFile;
  }
  length = static_cast<std::uint32_t>(length_bytes[0]) | static_cast<std::uint32_t>(length_bytes[1]) << 8 |
           static_cast<std::uint32_t>(length_bytes[2]) << 16 | static_cast<std::uint32_t>(length_bytes[3]) << 24;
  return length > MAX_FRAME_BYTES ? FrameStatus::Oversize : FrameStatus::Frame;
}

[[noreturn]] void raise_transport(FrameStatus status) {
  switch (status) {
    case FrameStatus::EndOfFile: throw TransportFailure("end of input");
    case FrameStatus::Oversize: throw TransportFailure("oversize frame");
    default: throw TransportFailure("pipe error");
  }
}

// The request's text as its D frames bring it, each payload read straight to
// the end of the text. Where it can, one reservation of the whole input
// budget holds it: its pages are taken only as the text reaches them, and
// growing never copies or touches again what came before (megabytes of
// candles in a fresh process, which pays a fault for every page).
class InputText {
 public:
  explicit InputText(std::int64_t limit) {
    const auto bytes = static_cast<std::size_t>(limit);
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at != MAP_FAILED) {
      mapped_ = static_cast<char*>(at);
      capacity_ = bytes;
      // Megabytes of candles: in large pages where the system has them, a
      // fault for every two megabytes instead of every four kilobytes.
      ::madvise(at, bytes, MADV_HUGEPAGE);
    }
  }
  ~InputText() {
    if (mapped_ != nullptr) ::munmap(mapped_, capacity_);
  }
  InputText(const InputText&) = delete;
  InputText& operator=(const InputText&) = delete;

  std::size_t size() const noexcept { return mapped_ != nullptr ? size_ : grown_.size(); }
  std::string_view text() const noexcept {
    return mapped_ != nullptr ? std::string_view(mapped_, size_) : std::string_view(grown_);
  }

  // Reads `bytes` more from `fd` onto the end; the caller has checked them against the budget.
  FrameStatus read_more(int fd, std::size_t bytes) {
    char* at = nullptr;
    if (mapped_ != nullptr) {
      at = mapped_ + size_;
      size_ += bytes;
    } else {
      grown_.resize(grown_.size() + bytes);
      at = grown_.data() + grown_.size() - bytes;
    }
    bool error = false;
    if (!read_exact(fd, at, bytes, error)) return error ? FrameStatus::PipeError : FrameStatus::EndOfFile;
    return FrameStatus::Frame;
  }

 private:
  char* mapped_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::string grown_;  // without the reservation
};

// Collects the launch record and the request from the input pipe.
WorkerInput receive_worker_input(int fd, std::int64_t input_limit) {
  std::string launch;
  InputText collected(input_limit);
  // Read while the rest of it is on its way.
  ArrivingText request;
  bool data_seen = false;
  std::string frame;
  while (true) {
    std::uint32_t length = 0;
    if (const FrameStatus status = read_length(fd, length); status != FrameStatus::Frame) raise_transport(status);
    frame.resize(length == 0 ? 0 : 1);
    bool error = false;
    if (length > 0 && !read_exact(fd, frame.data(), 1, error)) {
      raise_transport(error ? FrameStatus::PipeError : FrameStatus::EndOfFile);
    }
    if (length > 1 && frame[0] == FRAME_DATA) {
      data_seen = true;
      if (static_cast<std::int64_t>(collected.size() + length - 1) > input_limit) {
        throw InvalidInputError("Worker input exceeds its JSON transport budget.");
      }
      if (const FrameStatus status = collected.read_more(fd, length - 1); status != FrameStatus::Frame) {
        raise_transport(status);
      }
      request.advance(collected.text());
      continue;
    }
    if (length > 1) {
      frame.resize(length);
      if (!read_exact(fd, frame.data() + 1, length - 1, error)) {
        raise_transport(error ? FrameStatus::PipeError : FrameStatus::EndOfFile);
      }
    }
    if (frame.size() > 1 && frame[0] == FRAME_LAUNCH && !data_seen) {
      if (static_cast<std::int64_t>(launch.size() + frame.size() - 1) > MAX_LAUNCH_BYTES) {
        throw InvalidInputError("Worker launch record exceeds its bound.");
      }
      launch.append(frame, 1, std::string::npos);
    } else if (frame.size() == 1 && frame[0] == FRAME_END) {
      WorkerInput input;
      if (!launch.empty()) {
        input.launch = strict_loads(launch);
        if (!input.launch.is_object()) throw InvalidInputError("Invalid worker launch record.");
      }
      input.request = request.finish(collected.text());
      if (!input.request.is_object()) throw InvalidInputError("Worker input must be a JSON object.");
      return input;
    } else {
      throw InvalidInputError("Invalid worker input transport frame.");
    }
  }
}

// What the parent handed over besides the request; null when it sent nothing.
void apply_launch_record(const Json& record) {
  if (record.is_null()) return;
  for (const auto& [key, value] : record.items()) {
    if (key != LAUNCH_ENGINE_IDENTITY) throw InvalidInputError("Invalid worker launch record.");
    oxle::adopt_engine_identity(value);
  }
}

// Set by worker_main: this process is a worker child, which ends after its answer.
std::atomic<bool> worker_child{false};
// Set by worker_main before any entry runs, never changed after.
std::optional<std::string> candles_digest;

// The digest of a candle digest argument; nothing for any other text.
std::optional<std::string> digest_argument(std::string_view text) {
  if (!text.starts_with(CANDLES_DIGEST_ARGUMENT)) return std::nullopt;
  text.remove_prefix(CANDLES_DIGEST_ARGUMENT.size());
  if (!is_candles_digest(text)) return std::nullopt;
  return std::string(text);
}

bool parse_limit(const char* text, std::int64_t& out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v <= 0) return false;
  out = v;
  return true;
}

}  // namespace

FrameStatus read_frame(int fd, std::string& frame) {
  std::uint32_t length = 0;
  if (const FrameStatus status = read_length(fd, length); status != FrameStatus::Frame) return status;
  frame.resize(length);
  bool error = false;
  if (!read_exact(fd, frame.data(), length, error)) return error ? FrameStatus::PipeError : FrameStatus::EndOfFile;
  return FrameStatus::Frame;
}

void write_frame(int fd, char kind, std::string_view payload) {
  const std::uint32_t length = static_cast<std::uint32_t>(payload.size() + 1);
  char head[LENGTH_BYTES + 1] = {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                                 static_cast<char>((length >> 16) & 0xFF), static_cast<char>(length >> 24), kind};
  iovec parts[2] = {{head, sizeof head}, {const_cast<char*>(payload.data()), payload.size()}};
  std::size_t remaining = sizeof head + payload.size();
  int first = 0;
  while (remaining > 0) {
    const ssize_t n = ::writev(fd, parts + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw TransportFailure("pipe error");
    }
    std::size_t wrote = static_cast<std::size_t>(n);
    remaining -= wrote;
    while (first < 2 && wrote >= parts[first].iov_len) {
      wrote -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + wrote;
      parts[first].iov_len -= wrote;
    }
  }
}

void ResultChannel::send(char kind, std::string_view payload) {
  if (fd_ < 0) throw RuntimeFailure("Worker result pipe is closed.");
  write_frame(fd_, kind, payload);
}

void ResultChannel::progress(std::string_view stage, double done, double total) {
  const double denominator = total > 1.0 ? total : 1.0;
  const double value = done / denominator < 0.99 ? done / denominator : 0.99;
  Json payload = Json::object();
  payload["stage"] = cut(stage, MAX_STAGE_CHARACTERS);
  payload["progress"] = value;
  send(FRAME_PROGRESS, write_json(payload, JsonWriteOptions{.ensure_ascii = true, .spaced = true}));
}

void ResultChannel::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void send_worker_result(ResultChannel& send, const Json& result, std::int64_t output_limit) {
  PacketSink sink(send, output_limit);
  write_json(result, sink, JsonWriteOptions{.ensure_ascii = true});
  sink.flush();
  send.send(FRAME_END);
}

Json worker_error_payload(std::exception_ptr failure) {
  Json payload = Json::object();
  try {
    std::rethrow_exception(failure);
  } catch (const oxle::OxleError& error) {
    payload["message"] = cut(error.text(), MAX_ERROR_CHARACTERS);
    Json record = oxle::diagnostic(error);
    // The record carries the bare message: the parent puts the position back.
    record["message"] = cut(error.message(), MAX_ERROR_CHARACTERS);
    payload["diagnostic"] = std::move(record);
  } catch (const InvalidInputError& error) {
    payload["message"] = cut(error.what(), MAX_ERROR_CHARACTERS);
  } catch (...) {
    payload["message"] = "Study worker failed (" + failure_kind(std::current_exception()) + ").";
  }
  return payload;
}

void send_worker_error(ResultChannel& send, std::exception_ptr failure) {
  const std::string payload = write_json(worker_error_payload(failure), JsonWriteOptions{.ensure_ascii = true});
  try {
    send.send(FRAME_ERROR, payload);
  } catch (const RuntimeFailure&) {
    // The parent is gone or no longer listening.
  }
}

std::string launch_record_text(const Json& engine_identity) {
  Json record = Json::object();
  record[std::string(LAUNCH_ENGINE_IDENTITY)] = engine_identity;
  return write_json(record, JsonWriteOptions{.ensure_ascii = true});
}

void bootstrap_worker(int result_fd, int input_fd, const WorkerEntry& entry, std::int64_t output_limit,
                      std::int64_t input_limit) {
  ResultChannel send(result_fd);
  try {
    WorkerInput input = receive_worker_input(input_fd, input_limit);
    ::close(input_fd);
    input_fd = -1;
    apply_launch_record(input.launch);
    send.send(FRAME_READY);
    entry(send, input.request, output_limit);
    keep_until_exit(std::move(input.request));
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      send_worker_error(send, failure);
    } catch (...) {
      const std::string generic =
          write_json(Json{{"message", "Study worker failed (" + failure_kind(std::current_exception()) + ")."}});
      try {
        send.send(FRAME_ERROR, generic);
      } catch (...) {
      }
    }
  }
  if (input_fd >= 0) ::close(input_fd);
  send.close();
}

void keep_until_exit(Json&& value) {
  if (!worker_child.load()) {
    Json gone = std::move(value);
    return;
  }
  // Never destroyed, and still reachable from here, so no leak either.
  static std::mutex lock;
  static auto* kept = new std::vector<Json>();
  const std::lock_guard guard(lock);
  kept->push_back(std::move(value));
}

void keep_until_exit(std::shared_ptr<const void> held) {
  if (!worker_child.load()) return;
  static std::mutex lock;
  static auto* kept = new std::vector<std::shared_ptr<const void>>();
  const std::lock_guard guard(lock);
  kept->push_back(std::move(held));
}

bool is_candles_digest(std::string_view text) {
  constexpr std::size_t HEX_DIGITS = 64;
  return text.size() == HEX_DIGITS &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const std::string* handed_candles_digest() { return candles_digest ? &*candles_digest : nullptr; }

bool is_worker_invocation(int argc, char** argv) { return argc >= 2 && argv[1] == WORKER_MODE_FLAG; }

int worker_main(int argc, char** argv, const EntryTable& entries) {
  constexpr int WORKER_ARGUMENTS = 5;
  constexpr int USAGE_STATUS = 2;
  std::signal(SIGPIPE, SIG_IGN);
  // A worker child is one of several evaluations on the machine: helper
  // threads of its own would take the cores of the others.
  set_side_threads(0);
  worker_child.store(true);
  std::int64_t output_limit = 0;
  std::int64_t input_limit = 0;
  if ((argc != WORKER_ARGUMENTS && argc != WORKER_ARGUMENTS + 1) || !is_worker_invocation(argc, argv) ||
      !parse_limit(argv[3], output_limit) || !parse_limit(argv[4], input_limit)) {
    return USAGE_STATUS;
  }
  if (argc == WORKER_ARGUMENTS + 1) {
    candles_digest = digest_argument(argv[WORKER_ARGUMENTS]);
    if (!candles_digest) return USAGE_STATUS;
  }
  const auto found = entries.find(std::string_view(argv[2]));
  if (found == entries.end()) {
    ResultChannel send(CHILD_RESULT_FD);
    send_worker_error(send, std::make_exception_ptr(TransportFailure("unknown entry")));
    ::close(CHILD_INPUT_FD);
    return USAGE_STATUS;
  }
  bootstrap_worker(CHILD_RESULT_FD, CHILD_INPUT_FD, found->second, output_limit, input_limit);
  return 0;
}

}  // namespace vexlo::worker
