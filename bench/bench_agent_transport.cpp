// The provider transport's reading: frames per second from a child writing
// 1 MiB lines, read by the adapter (4,096-byte chunks, line cutting, JSON
// parsing, dispatch under its lock), beside a plain read loop that cuts and
// parses the same lines from the same kind of pipe in the same run. The
// program is its own writing child ("--write-lines N").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "agent/providers/discovery.h"
#include "agent/providers/transport.h"
#include "common/json.h"
#include "common/sha256.h"

namespace {

namespace fs = std::filesystem;
using namespace vexlo;
using namespace vexlo::agent;

// Seven full frames fit the output budget of one child.
constexpr int LINES = 7;

std::string self_path() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink writes no terminator, so one byte of the buffer is held back for it here. When the
  // link cannot be read, n is -1 and the result is an empty string.
  self[n > 0 ? n : 0] = '\0';
  return self;
}

// A notification of FRAME_LIMIT bytes with its newline, as the child writes it.
std::string frame_line() {
  // The padding takes what the limit leaves after the newline, head and tail. With a limit of
  // 1,048,576 bytes, the 37-byte head and 3-byte tail leave 1,048,535 letters.
  const std::string head = R"({"method":"bench/pad","params":{"p":")";
  const std::string tail = R"("}})";
  return head + std::string(FRAME_LIMIT - 1 - head.size() - tail.size(), 'a') + tail + "\n";
}

int write_lines(int count) {
  const std::string line = frame_line();
  for (int i = 0; i < count; ++i)
    for (std::size_t done = 0; done < line.size();) {
      // A line is far larger than a pipe usually holds, so a write may take only part of it or
      // block until the reader drains some. The next write resumes at done.
      const ssize_t n = ::write(1, line.data() + done, line.size() - done);
      if (n <= 0) return 1;
      done += static_cast<std::size_t>(n);
    }
  // Stay until the reader closes standard input, so that the end of output
  // is not what the adapter measures.
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}

fs::path bench_root() {
  // Built once, on the first call, so both paths derived from it share one directory that lasts
  // until main removes it.
  static const fs::path root = [] {
    char pattern[] = "/tmp/vexlo-bench-transport-XXXXXX";
    const fs::path made = ::mkdtemp(pattern);
    const fs::path bundle = made / "bundle";
    fs::create_directories(bundle);
    Json files = Json::object();
    for (const char* name : {BUNDLE_TOOLS, BUNDLE_CLIENT, BUNDLE_HELPER}) {
      // Each file holds its own name, which lets the manifest's size and hash be computed from the
      // name. The temporary stream closes at the end of the statement, so the file is complete.
      std::ofstream(bundle / name) << name;
      files[name] = Json{{"bytes", std::string(name).size()}, {"sha256", sha256_hex(name)}};
    }
    std::ofstream(bundle / "manifest.json") << write_json(Json{{"kind", BUNDLE_KIND}, {"files", files}, {"tools", 31}});
    return made;
  }();
  return root;
}

// Subclassing gives access to the adapter's state and launch, so its ordinary reading path can be
// run on this program as the writing child.
class WriterSession : public CodexReviewAdapter {
 public:
  using CodexReviewAdapter::CodexReviewAdapter;
  void run_writer() {
    env_ = {"PATH=/usr/bin:/bin"};
    set_state("ready");
    launch({self_path(), "--write-lines", std::to_string(LINES)});
  }
};

double adapter_seconds() {
  AdapterOptions options;
  options.root = bench_root() / "agent-processes";
  options.bundle = bench_root() / "bundle";
  options.url = "http://127.0.0.1:1";
  options.capability = "bench-capability";
  // The clock starts after the options, which keeps the first call's bundle creation out of the
  // figure. Session construction and child start are counted, as pipe setup and spawning are in
  // plain_seconds.
  const auto began = std::chrono::steady_clock::now();
  WriterSession session(options);
  session.run_writer();
  while (session.diagnostic_snapshot()["receivedFrames"].get<long long>() < LINES)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  session.close();
  return seconds;
}

double plain_seconds() {
  const auto began = std::chrono::steady_clock::now();
  int in[2], out[2];
  // Close-on-exec leaves the child only the duplicates on descriptors 0 and 1. If it inherited the
  // write end of its own input pipe, it would never see end of input and waitpid would hang.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string self = self_path();
  const std::string count = std::to_string(LINES);
  // These pointers borrow from self and count, which must outlive the spawn call.
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--write-lines"), const_cast<char*>(count.c_str()),
                  nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t pid = -1;
  ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  std::string buffer;
  char chunk[65536];
  int frames = 0;
  while (frames < LINES) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Cuts every complete line and keeps the rest for the next read. With "ab\ncd" buffered, "ab"
    // is parsed, start becomes 3 and "cd" stays.
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      benchmark::DoNotOptimize(parse_json(std::string_view(buffer).substr(start, nl - start)));
      ++frames;
    }
    buffer.erase(0, start);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ::close(in[1]);
  ::close(out[0]);
  // Closing in[1] above ends the read loop in write_lines, so the child can exit; waiting before
  // that close would block both processes.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seconds;
}

void BM_AdapterFramesBesidePlainReadLoop(benchmark::State& state) {
  double adapter = 0, plain = 0;
  for (auto _ : state) {
    adapter += adapter_seconds();
    plain += plain_seconds();
  }
  const double rounds = static_cast<double>(state.iterations());
  // Ten rounds of seven frames taking 0.5 s in total give 140 frames per second. A ratio above 1
  // means the adapter was slower.
  state.counters["adapter_frames_per_s"] = LINES * rounds / adapter;
  state.counters["plain_frames_per_s"] = LINES * rounds / plain;
  state.counters["ratio"] = adapter / plain;
}

// Real time is used because much of the work happens in the child process and while waiting, which
// this thread's CPU time would miss.
BENCHMARK(BM_AdapterFramesBesidePlainReadLoop)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library sees the arguments, so a spawned copy only writes lines
  // and never starts benchmarks of its own.
  if (argc == 3 && std::string(argv[1]) == "--write-lines") return write_lines(std::stoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_root());
  return 0;
}
