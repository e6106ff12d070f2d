#pragma once
// Acquisition of native source candles, synchronously: one bounded public
// acquisition on a private event loop, polled for cancellation and its own
// time limit, then imported into the snapshot store. Every caller (an agent's
// context job, the native preparation of any run) takes this one path, so
// the history folder's admission, the saved pages and their count on a
// failure are the same for all of them.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/json.h"

namespace vexlo::market {
class HistoryStorage;
}

namespace vexlo::contexts {

class ContextProvider;

inline constexpr std::chrono::milliseconds NATIVE_SOURCE_POLL{50};
inline constexpr std::string_view NATIVE_PUBLICATION =
    "Evaluate on the native source clock, then join completed values at chart closes.";
// The page folder under an explicit snapshot root.
inline constexpr std::string_view PAGES_FOLDER = "downloaded-pages";

struct NativeSourceServices {
  ContextProvider* provider = nullptr;  // required to acquire
  std::filesystem::path root{};         // the snapshot store; empty: the data directory's
  std::filesystem::path data_dir{};     // pages go to its "backfills" without a root
  // The process's history storage admission (a private one when empty).
  std::shared_ptr<market::HistoryStorage> storage{};
};

// The snapshot store the services publish to.
std::filesystem::path snapshot_directory(const NativeSourceServices& services);
// The folder retained pages are saved in.
std::filesystem::path pages_directory(const NativeSourceServices& services);

// `request`: "exchange", "symbol", "market", "bar", "start", "end", "maxRows",
// optional "staleAfterMs" (bar length - 1), "maxSeconds" (120) and
// "retainPages". Returns {"snapshot": receipt, "coverage", "market",
// "publication"}; with "retainPages" the coverage lists the saved pages as
// "retainedPages". Gaps are always "null". A failure after saved pages names
// their candle count.
Json acquire_native_source(const Json& request, const std::atomic<bool>* cancel, const NativeSourceServices& services);

}  // namespace vexlo::contexts
