#pragma once
// The compiled-loop peers of <peers>/c/loops.c, built here with gcc -O2
// -ffp-contract=off (VEXLO_PEERS_DIR, or ../shared/peers beside the source
// tree) and run on the candles a benchmark times itself on.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace vexlo::bench {

inline constexpr int PEER_RUNS = 15;

struct PeerCandle {
  std::int64_t time;
  double open, high, low, close, volume;
};

inline std::filesystem::path peers_dir() {
  if (const char* env = std::getenv("VEXLO_PEERS_DIR")) return env;
  return std::filesystem::path(VEXLO_SOURCE_DIR) / ".." / "shared" / "peers";
}

inline std::string run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return "";
  std::string out;
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), pipe.get()) != nullptr) out += buf.data();
  return out;
}

// The best time in seconds of the peer whose report line starts with `label`
// ("C signal backtest:", "C strategy loop:") over these candles, or a negative
// value when it could not be built or run.
inline double peer_seconds(const std::vector<PeerCandle>& candles, std::string_view label) {
  namespace fs = std::filesystem;
  const fs::path source = peers_dir() / "c" / "loops.c";
  if (!fs::exists(source)) return -1.0;
  const fs::path dir = fs::temp_directory_path() / ("vexlo_bench_peer_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path binary = dir / "loops";
  const fs::path csv = dir / "candles.csv";
  double seconds = -1.0;
  if (run_command("gcc -O2 -ffp-contract=off -o '" + binary.string() + "' '" + source.string() + "' -lm 2>&1")
          .empty()) {
    if (FILE* f = std::fopen(csv.c_str(), "w")) {
      std::fputs("time,open,high,low,close,volume\n", f);
      for (const PeerCandle& c : candles) {
        std::fprintf(f, "%lld,%.17g,%.17g,%.17g,%.17g,%.17g\n", static_cast<long long>(c.time), c.open, c.high,
                     c.low, c.close, c.volume);
      }
      std::fclose(f);
      const std::string out =
          run_command("'" + binary.string() + "' '" + csv.string() + "' " + std::to_string(PEER_RUNS) + " 2>&1");
      const std::size_t line = out.find(label);
      const std::size_t at = line == std::string::npos ? line : out.find("best ", line);
      if (at != std::string::npos) seconds = std::strtod(out.c_str() + at + 5, nullptr) / 1000.0;
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return seconds;
}

}  // namespace vexlo::bench
