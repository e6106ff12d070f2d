#pragma once
// Native timeframe preparation before a run: for each native clock the
// strategy needs (oxle/native_contexts.h), find data that already covers the
// chart range and its warmup, or acquire and store it, then add the snapshot
// ids to the strategy's "streamContextRefs". Code and inputs stay as they
// were; the run reads the prepared data by snapshot id.
//
// One preparation at a time per process: the gate is a plain lock taken with
// a timed wait, so a waiting preparation still reacts to cancellation and its
// deadline. The reuse cache (most recent NATIVE_REUSE_ENTRIES ids per scope,
// step and warmup) is only a hint: a cached id is verified by resolving it, and
// a missing snapshot drops the entry. It is read and written under the gate.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "contexts/native_source.h"

namespace vexlo::contexts {

inline constexpr std::size_t NATIVE_REUSE_ENTRIES = 32;
inline constexpr std::chrono::seconds NATIVE_PREPARE_SECONDS{120};
inline constexpr std::chrono::milliseconds NATIVE_GATE_POLL{50};

struct NativePrepareOptions {
  const std::atomic<bool>* cancel = nullptr;            // set: stop
  std::function<void(std::string_view message)> progress{};
  // Where missing sources come from and where they and their pages are kept;
  // its snapshot store is also where covering snapshots are looked for.
  NativeSourceServices source{};
  std::chrono::milliseconds deadline = NATIVE_PREPARE_SECONDS;  // shorter only in tests
};

struct NativePrepared {
  Json strategy;  // the copy with its updated "streamContextRefs"
  Json evidence;  // one record per native request
};

class NativePreparation {
 public:
  // `strategy`: {"code", optional "libraries", "inputs", "streamContextRefs",
  // "streamCandles"}; `identity`: {"exchange", "symbol", "market"}.
  NativePrepared prepare(const Json& strategy, const Json& chart_candles, std::int64_t chart_ms, const Json& identity,
                         const NativePrepareOptions& options);

  // The gate, for callers that must hold preparation off (and for tests).
  std::timed_mutex& gate() noexcept { return gate_; }

 private:
  std::timed_mutex gate_;
  std::list<std::pair<std::string, std::string>> reuse_;  // key -> snapshot id, least recent first
};

// The process-wide preparation.
NativePreparation& native_preparation();

}  // namespace vexlo::contexts
