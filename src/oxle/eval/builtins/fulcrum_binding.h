#pragma once
// The binding of the fulcrum pivot-levels library that `fulcrum_signal_v1`
// runs: its engine version text and its entry point, checked once per process.
#include <string_view>
#include <vector>

#include "fulcrum/fulcrum.h"

namespace vexlo::oxle {

using FulcrumEntriesFn = std::vector<int> (*)(const fulcrum::Candles&, const fulcrum::FulcrumParams&);

struct FulcrumBinding {
  // The engine version text; enters the series cache key of
  // `fulcrum_signal_v1`.
  std::string_view engine_version;
  FulcrumEntriesFn compute_entries = nullptr;
};

// Binds the library on first use (thread-safe) and returns the binding. There
// is no fallback: a missing entry point or an unusable version text fails with
// UnavailableError and leaves nothing bound (the next call tries again).
const FulcrumBinding& fulcrum_binding();

// The check fulcrum_binding() applies: the version must be a non-empty text of
// printable ASCII without blanks (it is part of cache keys) and the entry point
// must be present. UnavailableError otherwise.
void check_fulcrum_binding(std::string_view version, FulcrumEntriesFn entries);

}  // namespace vexlo::oxle
