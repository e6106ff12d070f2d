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

// The worker executable behind a wrapper that tees the child's input pipe
// (descriptor 3) and result pipe (descriptor 4) into numbered files. Each tee
// writes its file before it passes the bytes on (tee writes its outputs in
// order: the file, then the pipe reopened through /dev/fd), so the host never
// reads a byte its file lacks. The wrapper stays the host's child until both
// tees are done: the host ends whatever is left of the child's group once the
// child exits, which would cut off a tee that had not passed on the last frame.
inline fs::path tee_wrapper(const fs::path& dir) {
  const fs::path script = dir / "tee-worker.sh";
  std::ofstream out(script);
  out << "#!/bin/bash\n"
      << "n=$(date +%s%N)\n"
      << "'" << VEXLO_WORKER_EXECUTABLE << "' \"$@\" "
      << "3< <(tee '" << dir.string() << "'/in.$n /dev/fd/5 5>&1 >/dev/null <&3) "
      << "4> >(tee '" << dir.string() << "'/out.$n /dev/fd/4 >/dev/null)\n"
      << "status=$?\n"
      << "wait\n"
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
