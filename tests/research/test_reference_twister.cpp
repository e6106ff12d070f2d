// The resampling generator against the reference outputs of the 32-bit
// Mersenne Twister and against python3's random module (the same generator,
// array seeding and draw rule), run here at test time.
#include "research/experiments/reference_twister.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "research/experiments/contracts.h"

namespace vexlo::research {
namespace {

TEST(ReferenceTwister, ReferenceArraySeedingOutputs) {
  const std::uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
  ReferenceTwister generator = ReferenceTwister::from_key(key);
  const std::uint32_t first[] = {1067595299U, 955945823U, 477289528U, 4107218783U, 4228976476U,
                                 3344332714U, 3355579695U, 227628506U, 810200273U,  2591290167U};
  for (std::uint32_t expected : first) EXPECT_EQ(generator.next(), expected);
  // Past the first block of 624 outputs the state has been regenerated once.
  for (int i = 10; i < 999; ++i) generator.next();
  EXPECT_EQ(generator.next(), 3460025646U);  // output 1000 of the reference run
}

TEST(ReferenceTwister, SeedWordsAndDraws) {
  // A seed is its 32-bit words, least significant first; 0 is the word 0.
  const std::uint32_t zero[] = {0};
  const std::uint32_t wide[] = {5, 1};
  ReferenceTwister a(0), b = ReferenceTwister::from_key(zero);
  ReferenceTwister c((std::uint64_t{1} << 32) + 5), d = ReferenceTwister::from_key(wide);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(a.next(), b.next());
    EXPECT_EQ(c.next(), d.next());
  }
  // A draw below n keeps the top bit_length(n) bits and rejects n or more.
  ReferenceTwister raw(109), drawn(109);
  for (int i = 0; i < 200; ++i) {
    std::uint32_t expected = raw.next() >> 29;
    while (expected >= 7) expected = raw.next() >> 29;
    EXPECT_EQ(drawn.below(7), expected);
  }
}

std::optional<std::string> find_python() {
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream parts(path);
  std::string dir;
  while (std::getline(parts, dir, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / "python3";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Runs `python3 -c script` and returns its standard output; the script holds
// no single quote.
std::string run_python(const std::string& python, const std::string& script) {
  const std::string command = "'" + python + "' -c '" + script + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  EXPECT_EQ(::pclose(pipe), 0) << out.substr(0, 2000);
  return out;
}

constexpr std::uint64_t SEEDS[] = {0, 1, 109, std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 5};
constexpr std::uint32_t CHOICES[] = {1, 2, 4, 7, 10000};
constexpr int DRAWS = 100000;

TEST(ReferenceTwister, DrawsEqualPythonRandrange) {
  const std::optional<std::string> python = find_python();
  if (!python) GTEST_SKIP() << "python3 is not installed";
  std::string seeds, choices;
  for (std::uint64_t s : SEEDS) seeds += std::to_string(s) + ",";
  for (std::uint32_t n : CHOICES) choices += std::to_string(n) + ",";
  const std::string script =
      "import random, sys\n"
      "for seed in (" + seeds + "):\n"
      "    for n in (" + choices + "):\n"
      "        r = random.Random(seed)\n"
      "        sys.stdout.write(\" \".join(str(r.randrange(n)) for _ in range(" + std::to_string(DRAWS) + ")) + \"\\n\")\n";
  std::istringstream lines(run_python(*python, script));
  for (std::uint64_t seed : SEEDS) {
    for (std::uint32_t n : CHOICES) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line)) << "seed " << seed << " n " << n;
      std::istringstream values(line);
      ReferenceTwister generator(seed);
      int count = 0;
      for (std::uint32_t expected; values >> expected; ++count) {
        const std::uint32_t got = generator.below(n);
        if (got != expected) {
          ADD_FAILURE() << "seed " << seed << " n " << n << " draw " << count << ": " << got << " != " << expected;
          break;
        }
      }
      EXPECT_EQ(count, DRAWS) << "seed " << seed << " n " << n;
    }
  }
}

// The whole resampling report beside the same algorithm written out in python:
// draws, the order of the double arithmetic, depletion and lower-rank quantiles.
TEST(ReferenceTwister, ResamplingReportEqualsPython) {
  const std::optional<std::string> python = find_python();
  if (!python) GTEST_SKIP() << "python3 is not installed";
  // Both sides read the same decimal texts.
  const std::vector<std::string> pnl = {"-31.25", "12.5", "7.1", "-3.3", "48.0", "-90.7",
                                        "0.1",    "22.2", "-5.5", "64.9", "-120.0"};
  std::string listed;
  Json trades = Json::array();
  for (const std::string& v : pnl) {
    listed += v + ",";
    trades.push_back({{"netPnl", std::strtod(v.c_str(), nullptr)}});
  }
  const std::string script =
      "import random, math\n"
      "pnl = [" + listed + "]\n"
      "capital, samples, seed = 250.0, 333, 4294967301\n"
      "rng = random.Random(seed)\n"
      "rets, dds, depleted = [], [], 0\n"
      "for _ in range(samples):\n"
      "    cash = peak = capital\n"
      "    dd = 0.0\n"
      "    for _ in range(len(pnl)):\n"
      "        cash += pnl[rng.randrange(len(pnl))]\n"
      "        peak = max(peak, cash)\n"
      "        dd = max(dd, (peak - cash) / peak * 100)\n"
      "    depleted += cash <= 0\n"
      "    rets.append((cash / capital - 1) * 100)\n"
      "    dds.append(dd)\n"
      "for xs in (sorted(rets), sorted(dds)):\n"
      "    print(\" \".join(repr(xs[math.floor((len(xs) - 1) * q)]) for q in (0.05, 0.5, 0.95)))\n"
      "print(repr(depleted / samples))\n";
  std::istringstream out(run_python(*python, script));
  const Json report = bootstrap_trades(trades, 250.0, 333, 4294967301ULL);
  for (const char* key : {"returnPct", "maxDrawdownPct"}) {
    for (const char* q : {"p05", "p50", "p95"}) {
      std::string text;
      ASSERT_TRUE(out >> text);
      EXPECT_EQ(report[key][q].get<double>(), std::strtod(text.c_str(), nullptr)) << key << " " << q;
    }
  }
  std::string fraction;
  ASSERT_TRUE(out >> fraction);
  EXPECT_EQ(report["endingCapitalNonpositiveFraction"].get<double>(), std::strtod(fraction.c_str(), nullptr));
}

}  // namespace
}  // namespace vexlo::research
