#pragma once
// Acquisition of native source candles for a run, synchronously: one bounded
// public acquisition on a private event loop, polled for cancellation and its
// own time limit, then imported into the snapshot store.
//
// The native preparation's acquisition when its caller hands in none: no
// history folder, so no admission and no saved pages. Hosts with a data
// directory pass the full data-context acquisition instead.
#include <atomic>
#include <chrono>
#include <filesystem>

#include "common/json.h"
#include "contexts/acquisition.h"

namespace vexlo::contexts {

inline constexpr std::chrono::milliseconds NATIVE_SOURCE_POLL{50};
inline constexpr std::string_view NATIVE_PUBLICATION =
    "Evaluate on the native source clock, then join completed values at chart closes.";

struct NativeSourceOptions {
  const std::atomic<bool>* cancel = nullptr;  // set: stop
  ContextProvider* provider = nullptr;        // required
  std::filesystem::path root;                 // the snapshot store folder
};

// `request`: "exchange", "symbol", "market", "bar", "start", "end", "maxRows",
// optional "staleAfterMs" (bar length - 1), "maxSeconds" (120) and
// "retainPages". Returns {"snapshot": receipt, "coverage", "market",
// "publication"}. Gaps are always "null". Retained download pages are not
// kept by this form: with "retainPages" the coverage lists none.
Json acquire_native_source(const Json& request, const NativeSourceOptions& options);

}  // namespace vexlo::contexts
