#pragma once
// What the golden tests of runs share: files read whole, a fixed engine
// identity, the worker behind a wrapper that records both pipes, and the
// frames of a recorded pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/canonical.h"
#include "common/json.h"
#include "oxle/check/semantics.h"

namespace vexlo::runner::golden {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An engine identity of the development shape over one file of digest `fill`
// repeated, so that results do not follow the digests of the engine's sources.
inline Json fixed_engine_identity(char fill) {
  Json files = Json::object();
  files["engine.cpp"] = std::string(64, fill);
  Json identity = Json::object();
  identity["compiler"] = std::string(oxle::COMPILER_REVISION);
  identity["files"] = files;
  identity["engineSha256"] = digest(files);
  return identity;
}

// The worker executable behind a wrapper that copies the child's input pipe
// (descriptor 3) and result pipe (descriptor 4) into numbered files. The
// input tee writes its file before it passes the bytes on (tee writes its
// outputs in order: the file, then the pipe reopened through /dev/fd). The
// result is kept whole in its file and passed on once the worker has exited,
// so every run hands the host its frames after the worker is gone: the host
// must read them all, and the wrapper must outlive its copies (the host ends
// whatever is left of the child's group once the child exits). So both copies
// are the wrapper's own children, started by `exec` and waited for: a process
// substitution on the worker's command line belongs to the forked command,
// and bash's `wait` does not wait for it.
inline fs::path tee_wrapper(const fs::path& dir) {
  const fs::path script = dir / "tee-worker.sh";
  std::ofstream out(script);
  const std::string folder = "'" + dir.string() + "'";
  out << "#!/bin/bash\n"
      << "n=$(date +%s%N)\n"
      << "exec 7< <(exec tee " << folder << "/in.$n /dev/fd/5 5>&1 >/dev/null <&3)\n"
      << "input=$!\n"
      << "exec 8> >(exec 7<&-; cat >" << folder << "/out.$n; exec cat " << folder << "/out.$n >&4)\n"
      << "output=$!\n"
      << "'" << VEXLO_WORKER_EXECUTABLE << "' \"$@\" 3<&7 4>&8 7<&- 8>&-\n"
      << "status=$?\n"
      << "exec 7<&- 8>&-\n"
      << "wait \"$input\" \"$output\"\n"
      << "exit $status\n";
  out.close();
  ::chmod(script.c_str(), 0700);
  return script;
}

// The frames of one pipe file: 4-byte little-endian length, kind, payload.
inline std::vector<std::string> frames_of(const std::string& bytes) {
  std::vector<std::string> frames;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + k])); };
    const std::uint32_t length = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
    frames.push_back(bytes.substr(at + 4, length));
    at += 4 + length;
  }
  EXPECT_EQ(at, bytes.size()) << "a pipe file ends inside a frame";
  return frames;
}

}  // namespace vexlo::runner::golden
