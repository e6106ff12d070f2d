// The synchronous native source acquisition: boundaries, cancellation and its
// own time limit on a private loop, and the import of a complete result.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "contexts/native_source.h"
#include "fake_provider.h"
#include "oxle/context_store.h"
#include "oxle/core/errors.h"
#include "../temp_folder.h"

namespace vexlo::contexts {
namespace {

using namespace testing;
namespace fs = std::filesystem;

Json native_source_request(std::int64_t start, std::int64_t end) {
  return Json{{"exchange", "bybit"}, {"symbol", "BTCUSDT"}, {"market", "futures"}, {"bar", "1H"},
              {"start", start},      {"end", end},          {"maxRows", 100000},   {"retainPages", true}};
}

std::string native_source_failure(const Json& req, const NativeSourceOptions& options) {
  try {
    acquire_native_source(req, options);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(NativeSource, ImportsAndRefuses) {
  const vexlo::testing::TempFolder folder;
  const fs::path root = folder / "contexts";
  FakeProvider provider;
  provider.fill(DAY0 - 5 * HOUR, DAY0 + 10 * HOUR, HOUR);
  const NativeSourceOptions options{nullptr, &provider, root};

  const Json r = acquire_native_source(native_source_request(DAY0, DAY0 + 4 * HOUR), options);
  EXPECT_EQ(r["snapshot"]["rowCount"], 4);
  EXPECT_EQ(r["snapshot"]["staleAfterMs"], HOUR - 1);
  EXPECT_EQ(r["snapshot"]["gaps"], "null");
  EXPECT_EQ(r["coverage"]["retainedPages"], Json::array());
  EXPECT_EQ(r["publication"], NATIVE_PUBLICATION);
  EXPECT_EQ(oxle::ContextStore(root).context_metadata(r["snapshot"]["id"].get<std::string>())["rowCount"], 4);
  EXPECT_EQ(provider.closes.load(), 1) << "the loop's public connections are closed";

  EXPECT_EQ(native_source_failure(native_source_request(DAY0 + 1, DAY0 + 4 * HOUR), options),
            "Context range must align to native source candle boundaries.");

  std::atomic<bool> cancel{false};
  provider.delay = std::chrono::seconds(20);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  EXPECT_EQ(native_source_failure(native_source_request(DAY0, DAY0 + 4 * HOUR), {&cancel, &provider, root}), "Context acquisition cancelled.");
  canceller.join();

  Json limited = native_source_request(DAY0, DAY0 + 4 * HOUR);
  limited["maxSeconds"] = 0;
  EXPECT_EQ(native_source_failure(limited, options),
            "Native source acquisition reached its time limit; existing snapshots were retained.");
}

}  // namespace
}  // namespace vexlo::contexts
